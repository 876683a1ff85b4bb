#include "host/panelread/objects.hpp"

namespace qp::host::panelread {

void add_object_context(PyObject* obj, Error& e) noexcept {
    if (!e.context().empty()) return;
    try {
        Ref qid = Ref::steal(PyObject_GetAttrString(obj, "qid"));
        if (qid && PyUnicode_Check(qid.get())) {
            e.set_context("object " + quoted(Utf8(qid.get()).view()));
        } else if (qid) {
            Ref r = Ref::steal(PyObject_Repr(qid.get()));
            if (r) e.set_context("object " + std::string(Utf8(r.get()).view()));
        }
    } catch (...) {
    }
    PyErr_Clear();  // a qid that cannot be read leaves the message as it is
}

}  // namespace qp::host::panelread
