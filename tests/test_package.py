"""The installed package: module names, load-time failures, calling conventions."""

import gc
import importlib
import inspect
import json
import subprocess
import sys

import pytest

MODULES = {
    "orvane.tesset.qlik_pbi.qlik.panelread": [
        "parse_charts", "parse_chart", "parse_sheets", "parse_sheet_cells", "_property",
        "_filterpane_fields", "_grid_off", "_general", "_axis_title", "_axis_bound", "_hex",
        "_single_color", "_dim_colors", "_ref_lines", "_direction", "_parse_sort",
    ],
    "orvane.tesset.qlik_pbi.numstyle": [
        "interval_format_dax", "divergent_numeric_format", "normalize_format_separators",
        "measure_number_format", "qlik_format_to_pbi",
    ],
    "orvane.tesset.qlik_pbi.qlik.dollarsub": ["expand_variables"],
    "orvane.tesset.qlik_pbi.qlik.qvstext": ["script_date_format"],
}

SIGNATURES = {
    ("panelread", "parse_charts"): "(objects, master_measures=(), master_dimensions=())",
    ("panelread", "parse_chart"): "(obj, mm_by_qid=None, md_by_qid=None)",
    ("panelread", "_axis_bound"): "(axis, which)",
    ("numstyle", "measure_number_format"): "(num_format, format_type, num_dec, num_thou)",
    ("numstyle", "interval_format_dax"): "(value_dax, qlik_format, format_type)",
    ("dollarsub", "expand_variables"): "(expr, variables, fields, _depth=0)",
    ("qvstext", "script_date_format"): "(qvstext)",
}


@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_is_a_native_extension_with_its_functions(name):
    mod = importlib.import_module(name)
    assert mod.__name__ == name
    assert mod.__file__.endswith(".abi3.so")
    for fn in MODULES[name]:
        f = getattr(mod, fn)
        assert callable(f)
        # every function shows its parameters to inspect
        inspect.signature(f)
        assert f.__doc__


@pytest.mark.parametrize("key,expected", sorted(SIGNATURES.items()))
def test_signatures(key, expected):
    short, fn = key
    name = next(n for n in MODULES if n.endswith("." + short))
    f = getattr(importlib.import_module(name), fn)
    assert str(inspect.signature(f)) == expected


def _panelread_binds():
    from orvane.tesset.qlik_pbi.qlik import objdefs
    import types
    return [json.loads, json.JSONDecodeError, objdefs.QlikObject, objdefs.QlikMasterDimension,
            objdefs.QlikMasterMeasure, objdefs.QlikChart, objdefs.QlikChartMeasure,
            objdefs.QlikGeoLayer, types.FunctionType]


def _numstyle_binds():
    from orvane.tesset.qlik_pbi import measurekit
    return [measurekit.interval_format]


@pytest.mark.parametrize("name,binds", [
    ("orvane.tesset.qlik_pbi.qlik.panelread", _panelread_binds),
    ("orvane.tesset.qlik_pbi.numstyle", _numstyle_binds),
])
def test_the_collector_sees_what_a_module_binds_at_load(name, binds):
    # the module state's references are traversed, so that a cycle through them is collected
    referents = gc.get_referents(importlib.import_module(name))
    missing = [o for o in binds() if not any(r is o for r in referents)]
    assert not missing


def test_modules_load_in_a_fresh_interpreter_each():
    code = "import importlib, sys\n" + "".join(
        f"importlib.import_module({n!r})\n" for n in MODULES
    )
    subprocess.run([sys.executable, "-c", code], check=True)
