// The chart decoder's functions (implemented in charts.cpp).
#pragma once

#include "host/base/pyhost.hpp"
#include "host/panelread/state.hpp"

namespace qp::host::panelread {

PyObject* parse_charts(const Call& call);       // (objects, master_measures, master_dimensions)
PyObject* parse_chart(const Call& call);        // (obj, mm_by_qid, md_by_qid)
PyObject* filterpane_fields(const Call& call);  // (tree, md_by_qid)

// Binds the decoder's fields of the state: its interned names, the records' keyword dicts and
// types.FunctionType.
void bind_chart_state(State& st);

}  // namespace qp::host::panelread
