// The chart decoder's functions (implemented in charts.cpp).
#pragma once

#include "host/base/pyhost.hpp"

namespace qp::host::panelread {

PyObject* parse_charts(const Call& call);       // (objects, master_measures, master_dimensions)
PyObject* parse_chart(const Call& call);        // (obj, mm_by_qid, md_by_qid)
PyObject* filterpane_fields(const Call& call);  // (tree, md_by_qid)

}  // namespace qp::host::panelread
