#include "host/panelread/charts.hpp"

namespace qp::host::panelread {
namespace {

PyObject* not_yet(const char* name) {
    PyErr_Format(PyExc_NotImplementedError, "%s() is not implemented yet", name);
    return nullptr;
}

}  // namespace

PyObject* parse_charts(const Call&) { return not_yet("parse_charts"); }
PyObject* parse_chart(const Call&) { return not_yet("parse_chart"); }
PyObject* filterpane_fields(const Call&) { return not_yet("_filterpane_fields"); }

}  // namespace qp::host::panelread
