// The module state of panelread: what the module binds when it is loaded, one slot each.
//
// Slots 0-9 are bound by the load step in host/panelread.cpp; slots 10-15 are free for the
// chart decoder (take them in order and note them here). Taken, in host/panelread/charts.cpp:
// 10 the interned names, 11-13 the keyword dicts of the three output records, 14
// types.FunctionType.
#pragma once

#include "host/base/pyhost.hpp"

namespace qp::host::panelread {

enum Slot : int {
    kJsonLoads = 0,        // json.loads
    kJsonDecodeError = 1,  // json.JSONDecodeError
    kQlikObject = 2,       // objdefs.QlikObject
    kQlikMasterDimension = 3,
    kQlikMasterMeasure = 4,
    kQlikChart = 5,
    kQlikChartMeasure = 6,
    kQlikGeoLayer = 7,
    kQlikSheet = 8,       // the module's own record class
    kChartQtypes = 9,     // the frozenset CHART_QTYPES
    kFirstFreeSlot = 10,  // 10..15: chart decoder
};

// A bound object (borrowed; lives as long as the module).
inline PyObject* bound(const Call& call, Slot s) {
    return call.st().slot[s];
}

}  // namespace qp::host::panelread
