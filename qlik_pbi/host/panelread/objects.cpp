#include "host/panelread/objects.hpp"

#include <string>

namespace qp::host::panelread {

void add_object_context(Error& e, PyObject* qid, std::int64_t pos) {
    if (!e.context().empty()) return;
    if (qid && PyUnicode_Check(qid)) {
        // A str's own data: nothing of the caller's runs. Should even that fail (no memory),
        // the position names the object instead.
        try {
            e.set_context("object " + quoted(Utf8(qid).view()));
            return;
        } catch (...) {
            PyErr_Clear();
        }
    }
    if (pos >= 0) e.set_context("objects[" + std::to_string(pos) + "]");
}

}  // namespace qp::host::panelread
