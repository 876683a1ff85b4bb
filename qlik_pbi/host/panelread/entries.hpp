// The implementations of panelread's functions, one per entry of the table in
// host/panelread.cpp. Arguments come in parameter order (call.arg(i)).
#pragma once

#include "host/base/pyhost.hpp"

namespace qp::host::panelread {

// sheets.cpp

// The fields of the module's own record class QlikSheet, in order: the sheet's qid, its title
// and its cells, each cell a tuple (name, col, row, colspan, rowspan).
inline constexpr const char* kSheetFields[] = {"qid", "title", "cells"};

PyObject* parse_sheets(const Call& call);       // (objects)
PyObject* parse_sheet_cells(const Call& call);  // (objects)

// readers.cpp
PyObject* property(const Call& call);      // (tree)
PyObject* grid_off(const Call& call);      // (prop)
PyObject* general(const Call& call);       // (prop)
PyObject* axis_title(const Call& call);    // (axis)
PyObject* axis_bound(const Call& call);    // (axis, which)
PyObject* hex(const Call& call);           // (value)
PyObject* single_color(const Call& call);  // (color)
PyObject* dim_colors(const Call& call);    // (color)
PyObject* ref_lines(const Call& call);     // (prop)
PyObject* direction(const Call& call);     // (numeric)
PyObject* parse_sort(const Call& call);    // (hc, dim_count)

}  // namespace qp::host::panelread
