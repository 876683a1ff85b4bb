#include "host/panelread/decode.hpp"

namespace qp::host::panelread {

Ref host_loads(const Call& call, PyObject* text) {
    Ref tree = Ref::steal(PyObject_CallFunctionObjArgs(bound(call, kJsonLoads), text, nullptr));
    if (tree) return tree;
    if (PyErr_ExceptionMatches(bound(call, kJsonDecodeError))) {
        PyErr_Clear();
        return Ref();
    }
    throw_py();
}

}  // namespace qp::host::panelread
