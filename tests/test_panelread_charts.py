"""Chart decoding: parse_chart, the presentation options, filter panes and parse_charts.

Every table case runs three ways and must agree: the native path (a definition simdjson reads),
the host path (the same definition with one extra key holding NaN, which sends the text to
json.loads) and the plain-Python model in chart_oracle.py. Hand-written expected values pin the
model itself down.
"""

from __future__ import annotations

import dataclasses
import functools
import json
import math
import os
import pickle
import subprocess
import sys
import textwrap
import types
from collections import Counter
from pathlib import Path

import pytest

from orvane.tesset.qlik_pbi.qlik import objdefs, panelread

import chart_oracle as oracle

SHARED = Path(__file__).resolve().parents[1].parent / "shared"
APPS = sorted((SHARED / "corpus" / "apps").glob("*.json"))

QlikObject = objdefs.QlikObject
MM = objdefs.QlikMasterMeasure
MD = objdefs.QlikMasterDimension


# --- helpers --------------------------------------------------------------------------------


def canon(v):
    """A form of a result that tells apart what == would not (1, 1.0, True; list vs tuple)."""
    if dataclasses.is_dataclass(v) and not isinstance(v, type):
        return (type(v).__name__,) + tuple(
            (f.name, canon(getattr(v, f.name))) for f in dataclasses.fields(v))
    if isinstance(v, tuple):
        return ("tuple",) + tuple(canon(x) for x in v)
    if isinstance(v, list):
        return ("list",) + tuple(canon(x) for x in v)
    if isinstance(v, dict):
        return ("dict",) + tuple((k, canon(x)) for k, x in v.items())
    if isinstance(v, float):
        return ("float", "nan" if math.isnan(v) else repr(v))
    return (type(v).__name__, v)


def ident(v):
    """A short test id for a case value."""
    if isinstance(v, type):
        return v.__name__
    try:
        return json.dumps(v)[:60]
    except (TypeError, ValueError):
        return repr(v)[:60]


def outcome(fn, *args):
    try:
        return ("ok", canon(fn(*args)))
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return ("raise", type(e))


def host_path_text(defn):
    """The same definition, sent down the host path by one unread key holding NaN."""
    if isinstance(defn, dict):
        return json.dumps({**defn, "zzUnreadNaN": float("nan")})
    return None


def obj(defn, qid="q1"):
    text = defn if isinstance(defn, str) or defn is None else json.dumps(defn)
    return QlikObject(qid=qid, definition_json=text)


def master_records(index):
    """The records of a master index as parse_charts takes them, when it is keyed by their qids
    (None otherwise)."""
    if index is None:
        return []
    if not isinstance(index, dict) or any(getattr(r, "qid", k) != k or r is None
                                          for k, r in index.items()):
        return None
    return list(index.values())


def in_a_list(o, mm, md):
    """parse_charts of the one object (read ahead and decoded without the lock), as
    parse_chart would answer."""
    charts = panelread.parse_charts([o], master_records(mm), master_records(md))
    assert len(charts) <= 1
    return charts[0] if charts else None


def three_ways(defn, mm=None, md=None, qid="q1"):
    """Runs parse_chart natively, on the host path and in the model; all must agree, and so must
    parse_charts of the object alone where the master items can be given to it."""
    o = obj(defn, qid)
    native = outcome(panelread.parse_chart, o, mm, md)
    model = outcome(lambda *a: oracle.parse_chart(*a, records=objdefs), o, mm, md)
    assert native == model, (defn, native, model)
    text = host_path_text(defn)
    if text is not None:
        host = outcome(panelread.parse_chart, QlikObject(qid=qid, definition_json=text), mm, md)
        assert host == native, (defn, host, native)
    if master_records(mm) is not None and master_records(md) is not None:
        listed = outcome(in_a_list, o, mm, md)
        assert listed == native, (defn, listed, native)
    return native


def chart(defn, mm=None, md=None, qid="q1"):
    result = three_ways(defn, mm, md, qid)
    assert result[0] == "ok", result
    return panelread.parse_chart(obj(defn, qid), mm, md)


def raises(defn, exc, mm=None, md=None):
    result = three_ways(defn, mm, md)
    assert result == ("raise", exc), result
    with pytest.raises(exc) as info:
        panelread.parse_chart(obj(defn), mm, md)
    return str(info.value)


def bar(**prop):
    return {"qInfo": {"qType": "barchart"}, **prop}


def hc(dims=(), meas=(), **extra):
    return {"qDimensions": list(dims), "qMeasures": list(meas), **extra}


def dim(field=None, label=None, **extra):
    qdef = {}
    if field is not None:
        qdef["qFieldDefs"] = [field]
    if label is not None:
        qdef["qFieldLabels"] = [label]
    return {"qDef": qdef, **extra}


def meas(expr="Sum(X)", label="", **extra):
    return {"qDef": {"qDef": expr, "qLabel": label, **extra.pop("mdef", {})}, **extra}


# --- module constants -----------------------------------------------------------------------


def test_chart_qtypes_is_the_frozenset_of_the_21_types():
    assert type(panelread.CHART_QTYPES) is frozenset
    assert panelread.CHART_QTYPES == oracle.CHART_QTYPES
    assert len(panelread.CHART_QTYPES) == 21


# --- decoding and the type gate -------------------------------------------------------------


@pytest.mark.parametrize("definition", [
    "{", "", "not json", "{'a': 1}", "\ufeff{}", None, 5, b"{}", ["{}"],
], ids=ident)
def test_undecodable_definition_gives_none(definition):
    assert panelread.parse_chart(QlikObject(qid="q", definition_json=definition)) is None


@pytest.mark.parametrize("defn", [
    {"qInfo": {"qType": "sheet"}}, {}, {"qInfo": {}}, {"qInfo": None}, {"qInfo": {"qType": None}},
    {"qInfo": {"qType": 1.0}}, {"qInfo": {"qType": "BarChart"}}, {"qInfo": {"qType": " barchart"}},
    {"qPropEntry": {}}, {"qPropEntry": {"qProperty": {"qInfo": {"qType": "listbox"}}}},
], ids=ident)
def test_type_gate_turns_down_other_objects(defn):
    assert three_ways(defn) == ("ok", canon(None))


@pytest.mark.parametrize("defn,exc", [
    ("null", TypeError), ("[]", TypeError), ('"barchart"', TypeError), ("3", TypeError),
    ({"qProperty": None}, TypeError), ({"qPropEntry": []}, TypeError),
    ({"qInfo": "barchart"}, TypeError), ({"qInfo": {"qType": ["barchart"]}}, TypeError),
    ({"qInfo": {"qType": {"a": 1}}}, TypeError),
], ids=ident)
def test_definitions_that_fail(defn, exc):
    result = three_ways(defn) if not isinstance(defn, str) else None
    if result is not None:
        assert result == ("raise", exc)
    with pytest.raises(exc):
        panelread.parse_chart(obj(defn))


@pytest.mark.parametrize("shape", ["plain", "qProperty", "qPropEntry"])
def test_property_tree_shapes(shape):
    prop = bar(qHyperCubeDef=hc([dim("A")]))
    defn = {"plain": prop, "qProperty": {"qProperty": prop, "qChildren": []},
            "qPropEntry": {"qPropEntry": {"qProperty": prop}}}[shape]
    c = chart(defn)
    assert (c.chart_type, c.dimensions) == ("barchart", ("A",))


def test_every_chart_type_is_accepted():
    for t in sorted(oracle.CHART_QTYPES):
        assert chart({"qInfo": {"qType": t}}).chart_type == t


# --- dimensions -----------------------------------------------------------------------------

MDS = {"lib1": MD(qid="lib1", field_defs=("Country", "Region")),
       "empty": MD(qid="empty", field_defs=()),
       None: MD(qid=None, field_defs=("NullKeyed",))}


@pytest.mark.parametrize("dims,md,expected", [
    # inline: first field, first label, suppression as truth
    ([{"qDef": {"qFieldDefs": ["A", "B"]}}], None, (("A",), ("",), (False,))),
    ([dim("A", "Label A", qNullSuppression=True)], None, (("A",), ("Label A",), (True,))),
    ([dim("A", qNullSuppression=1)], None, (("A",), ("",), (True,))),
    ([dim("A", qNullSuppression="")], None, (("A",), ("",), (False,))),
    # master: the record's first field, the chart's own label
    ([{"qDef": {"qFieldLabels": ["Mine"]}, "qLibraryId": "lib1"}], MDS,
     (("Country",), ("Mine",), (False,))),
    # dropped: unknown id, empty field_defs, no index, absent id; the lists stay parallel
    ([dim("A"), {"qLibraryId": "nope"}, {"qLibraryId": "empty"}, dim("B", "b")], MDS,
     (("A", "B"), ("", "b"), (False, False))),
    ([{"qLibraryId": "lib1"}], None, ((), (), ())),
    ([{"qLibraryId": "lib1"}], {}, ((), (), ())),
    # an absent qLibraryId is looked up as None, which an index may hold
    ([{"qDef": {}}], MDS, (("NullKeyed",), ("",), (False,))),
    # inline wins over the master
    ([{"qDef": {"qFieldDefs": ["Own"]}, "qLibraryId": "lib1"}], MDS, (("Own",), ("",), (False,))),
    # values as stored; a text field list yields its first character
    ([{"qDef": {"qFieldDefs": [7], "qFieldLabels": [{"x": 1}]}}], None,
     ((7,), ({"x": 1},), (False,))),
    ([{"qDef": {"qFieldDefs": "Field", "qFieldLabels": "Lab"}}], None, (("F",), ("L",), (False,))),
    ([{"qDef": None, "qLibraryId": "lib1"}], MDS, (("Country",), ("",), (False,))),
], ids=ident)
def test_dimensions(dims, md, expected):
    c = chart(bar(qHyperCubeDef={"qDimensions": dims}), md=md)
    assert (c.dimensions, c.dimension_titles, c.dimension_null_suppress) == expected
    assert all(type(x) is tuple for x in expected)
    assert all(type(x) is bool for x in c.dimension_null_suppress)


@pytest.mark.parametrize("hcdef,exc", [
    ({"qDimensions": None}, TypeError),
    ({"qDimensions": 3}, TypeError),
    ({"qDimensions": {"a": 1}}, TypeError),   # walked by keys, and a key is no object
    ({"qDimensions": [None]}, TypeError),
    ({"qDimensions": [{"qDef": "x"}]}, TypeError),
    ({"qDimensions": [{"qDef": {"qFieldDefs": {"a": 1}}}]}, KeyError),
    ({"qDimensions": [{"qDef": {"qFieldDefs": 5}}]}, TypeError),
    ({"qDimensions": [{"qDef": {"qFieldDefs": ["A"], "qFieldLabels": {"a": 1}}}]}, KeyError),
    ({"qDimensions": [{"qLibraryId": ["lib1"]}]}, TypeError),
    ({"qDimensions": [{"qLibraryId": {"a": 1}}]}, TypeError),
], ids=ident)
def test_dimension_failures(hcdef, exc):
    raises(bar(qHyperCubeDef=hcdef), exc, md=MDS)


@pytest.mark.parametrize("hcdef", [{}, {"qDimensions": {}}, {"qDimensions": ""}])
def test_no_dimensions(hcdef):
    assert chart(bar(qHyperCubeDef=hcdef)).dimensions == ()


# --- measures -------------------------------------------------------------------------------

MMS = {"m1": MM(qid="m1", expression="Sum(Sales)", label="Sales", title="Sales title"),
       "m2": MM(qid="m2", expression="Avg(X)", label="", title="Avg title"),
       "m3": MM(qid="m3", expression="Max(X)", label="", title=""),
       "m4": MM(qid="m4", expression="", label="L", title="T")}


@pytest.mark.parametrize("m,expected", [
    (meas("Sum(X)", "Total"), ("Sum(X)", "Total")),
    (meas("Sum(X)", ""), ("Sum(X)", "Sum(X)")),
    ({"qDef": {"qDef": "Sum(X)"}}, ("Sum(X)", "Sum(X)")),
    ({"qDef": {"qDef": "Inline"}, "qLibraryId": "m1"}, ("Inline", "Inline")),
    ({"qDef": {}, "qLibraryId": "m1"}, ("Sum(Sales)", "Sales")),
    ({"qDef": {"qLabel": "Mine"}, "qLibraryId": "m1"}, ("Sum(Sales)", "Mine")),
    ({"qDef": {"qDef": ""}, "qLibraryId": "m2"}, ("Avg(X)", "Avg title")),
    ({"qDef": None, "qLibraryId": "m3"}, ("Max(X)", "Max(X)")),
    ({"qDef": {"qDef": 5, "qLabel": 0}}, (5, 5)),
], ids=ident)
def test_measure_expression_and_label(m, expected):
    (cm,) = chart(bar(qHyperCubeDef=hc(meas=[m])), mm=MMS).measures
    assert (cm.expression, cm.label) == expected


@pytest.mark.parametrize("m", [
    {"qDef": {}}, {"qDef": {"qDef": ""}, "qLibraryId": "nope"}, {"qDef": {}, "qLibraryId": "m4"},
    {"qDef": {"qDef": None}, "qLibraryId": None}, {"qDef": {"qDef": 0, "qLabel": "L"}},
], ids=ident)
def test_dropped_measures(m):
    c = chart(bar(qHyperCubeDef=hc(meas=[meas("A"), m, meas("B")])), mm=MMS)
    assert [x.expression for x in c.measures] == ["A", "B"]


def test_measure_from_master_takes_format_series_and_colour_from_the_chart():
    m = {"qDef": {"qNumFormat": {"qFmt": "#,##0", "qType": "F", "qDec": ".", "qThou": ","},
                  "conditionalColoring": {"singleColor": 4}},
         "series": {"type": "line"}, "qLibraryId": "m1"}
    (cm,) = chart(bar(qHyperCubeDef=hc(meas=[m])), mm=MMS).measures
    assert cm == objdefs.QlikChartMeasure(
        expression="Sum(Sales)", label="Sales", series_type="line", num_format="#,##0",
        format_type="F", num_dec=".", num_thou=",", single_color=4)


def test_measure_defaults_and_values_as_stored():
    (a, b) = chart(bar(qHyperCubeDef=hc(meas=[
        meas("A"),
        meas("B", series={"type": None}, mdef={"qNumFormat": {"qFmt": 3, "qType": None,
                                                              "qDec": [","], "qThou": False}}),
    ]))).measures
    assert (a.series_type, a.num_format, a.format_type, a.num_dec, a.num_thou,
            a.single_color) == ("", "", "", "", "", None)
    assert canon((b.series_type, b.num_format, b.format_type, b.num_dec, b.num_thou)) == canon(
        (None, 3, None, [","], False))


@pytest.mark.parametrize("cc,expected", [
    ({"singleColor": 3}, 3), ({"singleColor": 3, "useConditionalColoring": False}, 3),
    ({"singleColor": 3, "useConditionalColoring": True}, None),
    ({"singleColor": 3, "useConditionalColoring": "yes"}, None),
    ({"singleColor": 3.0}, None), ({"singleColor": "3"}, None), ({}, None),
    ({"singleColor": True}, True), ({"singleColor": False}, False),
    ({"singleColor": -2}, -2), ({"singleColor": 2 ** 63}, 2 ** 63),
    ({"singleColor": 10 ** 30}, 10 ** 30), ({"singleColor": 1e400}, None),
    ({"singleColor": None, "useConditionalColoring": {"never": "read"}}, None),
], ids=ident)
def test_single_colour(cc, expected):
    (cm,) = chart(bar(qHyperCubeDef=hc(meas=[meas(mdef={"conditionalColoring": cc})]))).measures
    assert canon(cm.single_color) == canon(expected)


@pytest.mark.parametrize("m,exc", [
    (None, TypeError), ({"qDef": "Sum(X)"}, TypeError),
    ({"qDef": {}, "qLibraryId": ["m1"]}, TypeError),
    (meas(mdef={"conditionalColoring": "x"}), TypeError),
    (meas(mdef={"qNumFormat": "F"}), TypeError), (meas(series=[1]), TypeError),
], ids=ident)
def test_measure_failures(m, exc):
    raises(bar(qHyperCubeDef=hc(meas=[m])), exc, mm=MMS)


# --- maps -----------------------------------------------------------------------------------


def _map(layers=None, chart_hc=None):
    d = {"qInfo": {"qType": "map"}}
    if layers is not None:
        d["layers"] = layers
    if chart_hc is not None:
        d["qHyperCubeDef"] = chart_hc
    return d


AB = hc([dim("A"), dim("B")])


@pytest.mark.parametrize("defn,dims,geo", [
    (_map([{"type": "point", "qHyperCubeDef": AB}]), ("A", "B"), ("point", "B")),
    (_map([{"type": "area", "qHyperCubeDef": AB}, {"type": "point"}]), ("A", "B"), ("area", "A")),
    (_map([{"type": "point"}], chart_hc=hc([dim("C")])), ("C",), ("point", "C")),
    (_map([{"type": "line", "qHyperCubeDef": {}}], chart_hc=AB), ("A", "B"), ("line", "A")),
    (_map([{"type": {"k": 1}, "qHyperCubeDef": AB}]), ("A", "B"), ({"k": 1}, "A")),
    (_map([{"qHyperCubeDef": AB}]), ("A", "B"), None),
    (_map([{"type": "", "qHyperCubeDef": AB}]), ("A", "B"), None),
    (_map([{"type": "point", "qHyperCubeDef": hc([{"qLibraryId": "x"}])}]), (), None),
    (_map(None, chart_hc=AB), ("A", "B"), None),
    (_map({}, chart_hc=AB), ("A", "B"), None),
    (bar(layers=[{"type": "point", "qHyperCubeDef": hc([dim("Z")])}], qHyperCubeDef=AB),
     ("A", "B"), None),
    (bar(layers=5), (), None),   # the layers of other charts are never read
], ids=ident)
def test_map_layer(defn, dims, geo):
    c = chart(defn)
    assert c.dimensions == dims
    if geo is None:
        assert c.geo_layer is None
    else:
        assert type(c.geo_layer) is objdefs.QlikGeoLayer
        assert (c.geo_layer.kind, c.geo_layer.geo_field) == geo


@pytest.mark.parametrize("layers,exc", [
    ({"a": 1}, KeyError), ("ab", TypeError), (5, TypeError), ([None], TypeError),
    ([{"type": "point", "qHyperCubeDef": "x"}], TypeError),
])
def test_map_layer_failures(layers, exc):
    raises(_map(layers), exc)


def test_map_sort_reads_the_layer_hypercube():
    layer_hc = hc([dim("A")], [meas("S")], qInterColumnSortOrder=[1, 0])
    layer_hc["qMeasures"][0]["qSortBy"] = {"qSortByNumeric": -1}
    c = chart(_map([{"type": "point", "qHyperCubeDef": layer_hc}],
                   chart_hc=hc(qInterColumnSortOrder=[0])))
    assert c.sort == ((1, 2),)


# --- filter panes ---------------------------------------------------------------------------


def listbox(field=None, title=None, lib=None, lib_in_qdef=None, **prop):
    qdef = {}
    if field is not None:
        qdef["qFieldDefs"] = field if isinstance(field, list) else [field]
    if lib_in_qdef is not None:
        qdef["qLibraryId"] = lib_in_qdef
    lod = {"qDef": qdef}
    if lib is not None:
        lod["qLibraryId"] = lib
    p = {"qInfo": {"qType": "listbox"}, "qListObjectDef": lod, **prop}
    if title is not None:
        p["title"] = title
    return {"qProperty": p}


FP_MDS = {"lib1": MD(qid="lib1", field_defs=("Country", "Region")),
          "calc": MD(qid="calc", field_defs=("=If(A, B)",)),
          "empty": MD(qid="empty", field_defs=())}


@pytest.mark.parametrize("children,expected", [
    ([], ()),
    ([listbox("Year", "The year")], (("Year", "The year"),)),
    ([listbox("Year"), listbox("Month", {"qStringExpression": "x"})],
     (("Year", ""), ("Month", ""))),
    ([listbox(["=Calc", "Plain"], "t")], ()),
    ([listbox(["A", "=Calc"], "t")], (("A", "t"),)),
    ([listbox("Own", "T", lib="lib1")], (("Country", "T"),)),
    ([listbox("Own", "T", lib_in_qdef="lib1")], (("Country", "T"),)),
    ([listbox("Own", "T", lib="", lib_in_qdef="lib1")], (("Country", "T"),)),
    ([listbox("Own", "T", lib="nope")], ()),
    ([listbox("Own", "T", lib="empty")], ()),
    ([listbox(None, "T", lib="calc")], (("=If(A, B)", "T"),)),
    ([listbox("A"), listbox("=B"), listbox("C")], (("A", ""), ("C", ""))),
    ([listbox(" A ")], ((" A ", ""),)),
    ([{"qProperty": {"qListObjectDef": {"qDef": {"qFieldDefs": "Text"}}}}], (("T", ""),)),
    ([{}, {"qProperty": None}, {"qProperty": {"qListObjectDef": None}}], ()),
], ids=ident)
def test_filterpane_fields(children, expected):
    tree = {"qProperty": {"qInfo": {"qType": "filterpane"}}, "qChildren": children}
    for md in (FP_MDS, dict(FP_MDS)):
        assert panelread._filterpane_fields(tree, md) == expected
        assert oracle._filterpane_fields(tree, md) == expected
    assert type(panelread._filterpane_fields(tree, FP_MDS)) is tuple
    c = chart(tree, md=FP_MDS)
    assert c.dimensions == tuple(f for f, _ in expected)
    assert c.dimension_titles == tuple(t for _, t in expected)
    assert c.dimension_null_suppress == (False,) * len(expected)


@pytest.mark.parametrize("tree,exc", [
    ([], TypeError), ({"qChildren": None}, TypeError), ({"qChildren": 3}, TypeError),
    ({"qChildren": {"a": 1}}, TypeError), ({"qChildren": "ab"}, TypeError),
    ({"qChildren": [None]}, TypeError), ({"qChildren": [{"qProperty": "x"}]}, TypeError),
    ({"qChildren": [listbox([5])]}, TypeError), ({"qChildren": [listbox(lib=["x"])]}, TypeError),
    ({"qChildren": [{"qProperty": {"qListObjectDef": {"qDef": {"qFieldDefs": {"a": 1}}}}}]},
     KeyError),
], ids=ident)
def test_filterpane_field_failures(tree, exc):
    assert outcome(oracle._filterpane_fields, tree, FP_MDS) == ("raise", exc)
    with pytest.raises(exc):
        panelread._filterpane_fields(tree, FP_MDS)


@pytest.mark.parametrize("tree", [{}, {"qChildren": {}}, {"qChildren": ""}])
def test_filterpane_fields_empty(tree):
    assert panelread._filterpane_fields(tree, {}) == ()


def test_filterpane_with_a_hypercube_dimension_keeps_it():
    tree = {"qProperty": {"qInfo": {"qType": "filterpane"}, "qHyperCubeDef": hc([dim("H")])},
            "qChildren": [listbox("Year", "t")]}
    assert chart(tree).dimensions == ("H",)


def test_filterpane_fallback_sort_counts_the_fallback_dimensions():
    # one list-box dimension: column 0 is a dimension column, column 1 the first measure
    m = meas("S")
    m["qSortBy"] = {"qSortByNumeric": 1}
    tree = {"qProperty": {"qInfo": {"qType": "filterpane"},
                          "qHyperCubeDef": {"qMeasures": [m], "qInterColumnSortOrder": [1]}},
            "qChildren": [listbox("Year")]}
    c = chart(tree)
    assert (c.dimensions, c.sort) == (("Year",), ((1, 1),))


def test_filterpane_fallback_uses_the_whole_tree_not_the_property_tree():
    defn = {"qInfo": {"qType": "filterpane"}, "qChildren": [listbox("Year")]}
    wrapped = {"qProperty": {"qInfo": {"qType": "filterpane"}},
               "qChildren": [listbox("Year")]}
    assert chart(defn).dimensions == ("Year",)
    assert chart(wrapped).dimensions == ("Year",)
    assert chart({"qProperty": defn}).dimensions == ()


# --- presentation options -------------------------------------------------------------------

DEFAULTS = dict(
    orientation="", stacked=False, stack_mode="", donut=False, line_type="", stacked_area=False,
    label_mode="", axis_min=None, axis_max=None, title="", show_title=True, show_labels=False,
    color_mode="", color_hex="", dim_colors=(), color_expression="", legend_show=True,
    legend_dock="", cat_axis_title="", cat_axis_show=True, prefer_continuous_axis=False,
    val_axis_title="", val_axis_show=True, bg_color="", border_color="", ref_lines=(),
    grid_lines_off=False, subtitle="", footnote="", sort=())


def test_presentation_defaults_and_record_fields():
    c = chart(bar())
    fields = [f.name for f in dataclasses.fields(c)]
    assert fields[:7] == ["qid", "chart_type", "geo_layer", "dimensions", "measures",
                          "dimension_titles", "dimension_null_suppress"]
    assert fields[7:37] == list(DEFAULTS)
    assert canon({k: getattr(c, k) for k in DEFAULTS}) == canon(DEFAULTS)
    assert (c.qid, c.chart_type, c.geo_layer, c.measures) == ("q1", "barchart", None, ())


GEN = "components"


@pytest.mark.parametrize("prop,field,expected", [
    ({"orientation": "horizontal"}, "orientation", "horizontal"),
    ({"orientation": None}, "orientation", None),
    ({"orientation": {"a": [1, 2.5]}}, "orientation", {"a": [1, 2.5]}),
    ({"barGrouping": {"grouping": "stacked"}}, "stacked", True),
    ({"barGrouping": {"grouping": "grouped"}}, "stacked", False),
    ({"barGrouping": {"grouping": ["stacked"]}}, "stacked", False),
    ({"barGrouping": None}, "stacked", False),
    ({"stackMode": 3}, "stack_mode", 3),
    ({"donut": {"showAsDonut": True}}, "donut", True),
    ({"donut": {"showAsDonut": "no"}}, "donut", True),
    ({"lineType": "area"}, "line_type", "area"),
    ({"stackedArea": 1}, "stacked_area", True),
    ({"dataPoint": {"labelMode": "share"}}, "label_mode", "share"),
    ({"measureAxis": {"autoMinMax": False, "minMax": "minMax", "min": -5, "max": 2.5}},
     "axis_min", -5.0),
    ({"measureAxis": {"autoMinMax": False, "minMax": "minMax", "min": -5, "max": 2.5}},
     "axis_max", 2.5),
    ({"measureAxis": {"autoMinMax": False, "minMax": "min", "min": 0, "max": 10}},
     "axis_max", None),
    ({"title": "=Sum(X)"}, "title", "=Sum(X)"),
    ({"title": {"qStringExpression": {"qExpr": "x"}}}, "title", ""),
    ({"subtitle": "Sub"}, "subtitle", "Sub"), ({"subtitle": 3}, "subtitle", ""),
    ({"footnote": "F"}, "footnote", "F"), ({"footnote": None}, "footnote", ""),
    ({"showTitles": False}, "show_title", False), ({"showTitles": None}, "show_title", None),
    ({"showTitles": 0}, "show_title", 0),
    ({"dataPoint": {"showLabels": True}, "labels": {"mode": 0}}, "show_labels", True),
    ({"color": {"mode": "primary"}}, "color_mode", "primary"),
    ({"color": {"auto": False, "paletteColor": {"color": "#aabbcc"}}}, "color_hex", "#aabbcc"),
    ({"color": {"mode": "byDimension", "byDimDef": {"colors": [
        {"value": 2020, "baseColor": {"color": "#1"}}, {"value": None, "baseColor": {"color": "#"}},
        {"value": 3.5, "baseColor": {"color": "#2"}}, {"value": True, "baseColor": {"color": "#3"}},
        {"value": 1e16, "baseColor": {"color": "#4"}}]}}},
     "dim_colors", (("2020", "#1"), ("3.5", "#2"), ("True", "#3"), ("1e+16", "#4"))),
    ({"color": {"colorExpression": "=Rgb(1,2,3)"}}, "color_expression", "=Rgb(1,2,3)"),
    ({"legend": {"show": False}}, "legend_show", False),
    ({"legend": {"show": "x"}}, "legend_show", "x"),
    ({"legend": {"dock": "right"}}, "legend_dock", "right"),
    ({"legend": ""}, "legend_dock", ""),
    ({"dimensionAxis": {"title": "Dim"}}, "cat_axis_title", "Dim"),
    ({"dimensionAxis": {"title": "=x"}}, "cat_axis_title", ""),
    ({"dimensionAxis": {"show": "none"}}, "cat_axis_show", False),
    ({"dimensionAxis": {"show": "all"}}, "cat_axis_show", True),
    ({"dimensionAxis": {"show": None}}, "cat_axis_show", True),
    ({"dimensionAxis": {"show": "None"}}, "cat_axis_show", True),
    ({"preferContinuousAxis": True}, "prefer_continuous_axis", True),
    ({"measureAxis": {"title": " =x"}}, "val_axis_title", " =x"),
    ({"measureAxis": {"show": "none"}}, "val_axis_show", False),
    ({GEN: [{"key": "general", "bgColor": {"color": {"color": "#abc"}}}]}, "bg_color", "#abc"),
    ({GEN: [{"key": "general", "bgColor": {"color": {"color": "abc"}}}]}, "bg_color", ""),
    ({GEN: [{"key": "general", "bgColor": {}}]}, "bg_color", ""),
    ({GEN: [{"key": "x", "bgColor": "bad"}, {"key": "general", "borderColor": {"color": "#b"}}]},
     "border_color", "#b"),
    ({GEN: [{"key": "general", "borderColor": {"color": {"color": "#b"}}}]}, "border_color", ""),
    ({GEN: [{"key": "general", "borderColor": {"color": "#b"}}, {"key": "general",
                                                                 "borderColor": {"color": "#c"}}]},
     "border_color", "#b"),
    ({"refLine": {"refLines": [{"refLineExpr": {"qValueExpression": {"qExpr": "100"}},
                                "paletteColor": {"color": "#"}, "label": "L"}],
                  "refLinesX": [{"refLineExpr": {"value": {"qValueExpression": {"qExpr": 2.5}}}}]}},
     "ref_lines", (("L", "100", "#", "Y"), ("", 2.5, "", "X"))),
    ({"gridLine": {"auto": False, "spacing": 0}}, "grid_lines_off", True),
    ({"gridLine": {"auto": False, "spacing": False}}, "grid_lines_off", True),
    ({"gridLine": {"auto": 0, "spacing": 0}}, "grid_lines_off", False),
], ids=ident)
def test_presentation_rules(prop, field, expected):
    c = chart(bar(**prop))
    assert canon(getattr(c, field)) == canon(expected)


@pytest.mark.parametrize("prop,expected", [
    ({"labels": {"mode": 1}, "dataPoint": {"showLabels": False}}, True),
    ({"labels": {"mode": 0}, "dataPoint": {"showLabels": True}}, False),
    ({"labels": {"mode": "x"}}, True),
    ({"dataPoint": {"showLabels": True}}, False),
])
def test_scatter_plot_labels(prop, expected):
    assert chart({"qInfo": {"qType": "scatterplot"}, **prop}).show_labels is expected


@pytest.mark.parametrize("prop,exc", [
    ({"legend": "x"}, TypeError), ({"color": [1]}, TypeError), ({"dataPoint": 1}, TypeError),
    ({"measureAxis": "m"}, TypeError), ({"dimensionAxis": True}, TypeError),
    ({"barGrouping": "s"}, TypeError), ({"donut": [0]}, TypeError),
    ({"qInfo": {"qType": "scatterplot"}, "labels": "x"}, TypeError),
    ({GEN: [{"key": "general", "bgColor": None}]}, TypeError),
    ({GEN: [{"key": "general", "bgColor": {"color": "#abc"}}]}, TypeError),
    ({GEN: [{"key": "general", "bgColor": {"color": ""}}]}, TypeError),
    ({GEN: [{"key": "general", "borderColor": None}]}, TypeError),
    ({GEN: [{"key": "general", "borderColor": "#a"}]}, TypeError),
    ({GEN: {"key": "general"}}, TypeError), ({GEN: 3}, TypeError),
    ({"measureAxis": {"autoMinMax": False, "minMax": "min", "min": 10 ** 400}}, OverflowError),
    ({"refLine": {"refLines": [{"refLineExpr": {"qValueExpression": {"qExpr": 10 ** 400}}}]}},
     OverflowError),
    ({"gridLine": "x"}, TypeError), ({"refLine": [1]}, TypeError),
    ({"qHyperCubeDef": hc([dim("A")], qInterColumnSortOrder=["0"])}, TypeError),
    ({"qHyperCubeDef": {"qDimensions": [dim("A")], "qInterColumnSortOrder": [-2]}}, IndexError),
], ids=ident)
def test_presentation_failures(prop, exc):
    raises(bar(**prop), exc)


def test_sort_pairs():
    h = {"qDimensions": [{"qDef": {"qFieldDefs": ["A"],
                                    "qSortCriterias": [{"qSortByNumeric": -1}]}}],
         "qMeasures": [meas("S") | {"qSortBy": {"qSortByNumeric": 1}}],
         "qInterColumnSortOrder": [1, 0, 5]}
    assert chart(bar(qHyperCubeDef=h)).sort == ((1, 1), (0, 2))


# A chart whose objects each hold every key the decoder reads, so that a key read from the wrong
# object, or from the first of two duplicates, changes the record.
FULL_MEASURE = meas("Sum(X)", "Sales", qLibraryId="m1", series={"type": "line"},
                    qSortBy={"qSortByNumeric": 1},
                    mdef={"qNumFormat": {"qFmt": "#,##0", "qType": "F", "qDec": ".", "qThou": ","},
                          "conditionalColoring": {"singleColor": 3, "useConditionalColoring": False}})
FULL_DIM = dim("Region", "Area", qLibraryId="d1", qNullSuppression=True)
FULL_DIM["qDef"]["qSortCriterias"] = [{"qSortByNumeric": -1}]
FULL_CHART = bar(
    qHyperCubeDef=hc([FULL_DIM], [FULL_MEASURE], qInterColumnSortOrder=[1, 0]),
    measureAxis={"autoMinMax": False, "minMax": "minMax", "min": 1, "max": 9, "title": "V",
                 "show": "all"},
    dimensionAxis={"title": "C", "show": "none"},
    color={"auto": False, "mode": "primary", "paletteColor": {"color": "#123456"},
           "colorExpression": "=x"},
    legend={"show": False, "dock": "top"}, dataPoint={"labelMode": "share", "showLabels": True},
    orientation="horizontal", stackMode="s", lineType="area", stackedArea=True, title="T",
    showTitles=False, preferContinuousAxis=True, subtitle="S", footnote="F",
    barGrouping={"grouping": "stacked"}, donut={"showAsDonut": True},
    gridLine={"auto": False, "spacing": 0},
    refLine={"refLines": [{"show": True, "label": "L", "refLineExpr": {"value": 5}}]},
    components=[{"key": "general", "bgColor": {"color": {"color": "#abcdef"}}}])


def _decoy(value):
    """A value of another kind than `value` that a reader would take differently."""
    if isinstance(value, (dict, list)):
        return None
    return {"decoy": 1} if isinstance(value, str) else "decoy"


def _objects_with_keys(tree, path=()):
    """(path, keys) of every object in the tree."""
    if isinstance(tree, dict):
        yield path, list(tree)
        for k, v in tree.items():
            yield from _objects_with_keys(v, path + (k,))
    elif isinstance(tree, list):
        for i, v in enumerate(tree):
            yield from _objects_with_keys(v, path + (i,))


def _at(tree, path):
    for step in path:
        tree = tree[step]
    return tree


def _with_first_duplicate(tree, path, key):
    """The text of tree where the object at path holds key twice: a decoy first, the value last."""
    marker = "\u0000first"
    copy = json.loads(json.dumps(tree))
    target = _at(copy, path)
    items = dict(target)
    target.clear()
    target[marker] = 0
    target.update(items)
    decoy = json.dumps(key) + ": " + json.dumps(_decoy(items[key]))
    return json.dumps(copy).replace(json.dumps(marker) + ": 0", decoy, 1)


DUPLICATE_CASES = [(p, k) for p, keys in _objects_with_keys(FULL_CHART) for k in keys]


@pytest.mark.parametrize("path,key", DUPLICATE_CASES,
                         ids=[".".join(map(str, p + (k,))) for p, k in DUPLICATE_CASES])
def test_of_duplicate_keys_the_last_is_read_in_every_object(path, key):
    mm = {"m1": MM(qid="m1", expression="Sum(M)", label="ML", title="MT")}
    md = {"d1": MD(qid="d1", field_defs=("MD",))}
    text = _with_first_duplicate(FULL_CHART, path, key)
    assert json.loads(text) == FULL_CHART
    assert three_ways(text, mm, md) == three_ways(FULL_CHART, mm, md)


FULL_FILTERPANE = {"qProperty": {"qInfo": {"qType": "filterpane"}},
                   "qChildren": [listbox("Year", "The year"), listbox("Own", "T", lib="d1"),
                                 listbox("Own", "T", lib_in_qdef="d1")]}
FULL_SHEET = {"qInfo": {"qType": "sheet"}, "qMetaDef": {"title": "S"},
              "cells": [{"name": "a", "col": 0, "row": 1, "colspan": 3, "rowspan": 2}]}


def _path_text(path):
    out = ""
    for step in path:
        out += f"[{step}]" if isinstance(step, int) else ("." if out else "") + step
    # paths start at the property tree; the general component is named by its key
    return out.removeprefix("qProperty").removeprefix(".").replace(
        "components[0].", "components[general].")


# places where a list fails nothing: it stands for an empty object, or the value is not read
# (the list boxes' types, and the field definitions of one that names a master dimension)
NOT_FAILING = {"refLine.refLines[0].refLineExpr", "qChildren[1].qProperty.qListObjectDef.qDef",
               *(f"qChildren[{i}].qProperty.qInfo" for i in range(3))}
PLACES = ([("chart", p) for p, _ in _objects_with_keys(FULL_CHART) if p]
          + [("filterpane", p) for p, _ in _objects_with_keys(FULL_FILTERPANE) if p]
          + [("sheet", p) for p, _ in _objects_with_keys(FULL_SHEET) if p])


@pytest.mark.parametrize("kind,path", PLACES, ids=[f"{k}:{_path_text(p)}" for k, p in PLACES])
@pytest.mark.parametrize("reader", ["one", "read ahead", "host path"])
def test_a_failure_names_the_place_of_the_value_it_could_not_read(kind, path, reader):
    tree = json.loads(json.dumps({"chart": FULL_CHART, "filterpane": FULL_FILTERPANE,
                                  "sheet": FULL_SHEET}[kind]))
    _at(tree, path[:-1])[path[-1]] = [1]  # a list where an object is read
    if reader == "host path":
        tree["zzUnreadNaN"] = float("nan")
    o = QlikObject(qid="q", definition_json=json.dumps(tree))
    mm = [MM(qid="m1", expression="Sum(M)", label="ML", title="MT")]
    md = [MD(qid="d1", field_defs=("MD",))]
    if kind == "sheet":
        call = functools.partial(panelread.parse_sheets, [o])
    elif reader == "read ahead":
        call = functools.partial(panelread.parse_charts, [o], mm, md)
    else:
        call = functools.partial(panelread.parse_chart, o, {r.qid: r for r in mm},
                                 {r.qid: r for r in md})
    where = _path_text(path)
    if where in NOT_FAILING:
        call()
        return
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    for context in ("object 'q': ", "objects[0]: "):
        message = message.removeprefix(context)
    assert message.startswith(f"{where}: " if where else "cannot look up "), message


# --- errors name the object, the key path and the fault ------------------------------------


@pytest.mark.parametrize("defn,path,qid_read", [
    (bar(qHyperCubeDef={"qDimensions": [dim("A"), {"qDef": "x"}]}),
     "qHyperCubeDef.qDimensions[1].qDef: ", False),
    (bar(legend="x"), "legend: ", True),
    (bar(color={"mode": "byDimension", "byDimDef": {"colors": [1]}}),
     "color.byDimDef.colors[0]: ", True),
    (_map([{"qHyperCubeDef": {"qMeasures": [{"qDef": {"qDef": "x", "qNumFormat": "F"}}]}}]),
     "layers[0].qHyperCubeDef.qMeasures[0].qDef.qNumFormat: ", False),
    ({"qInfo": {"qType": "filterpane"}, "qChildren": [listbox("A"), 5]}, "qChildren[1]: ", False),
])
def test_error_names_the_object_and_the_path(defn, path, qid_read):
    # the qid is read just before the presentation options: a failure before that names the
    # object by its place among the objects only
    assert raises(defn, TypeError).startswith(("object 'q1': " if qid_read else "") + path)
    with pytest.raises(TypeError) as info:
        panelread.parse_charts([obj(bar(), "a"), obj(defn, "b")])
    assert str(info.value).startswith(("object 'b': " if qid_read else "objects[1]: ") + path)


class _Reads:
    """A QlikObject-like record that logs each attribute read; a qid read may raise."""

    def __init__(self, log, definition, qid):
        self._log, self._definition, self._qid = log, definition, qid

    @property
    def definition_json(self):
        self._log.append("definition_json")
        return self._definition

    @property
    def qid(self):
        self._log.append("qid")
        if isinstance(self._qid, BaseException):
            raise self._qid
        return self._qid


@pytest.mark.parametrize("qid", ["q", 7, RuntimeError("qid read")], ids=["str", "int", "raises"])
@pytest.mark.parametrize("defn,reads", [
    ([1], ["definition_json"]),  # fails before the type gate
    (bar(qHyperCubeDef={"qDimensions": [{"qDef": "x"}]}), ["definition_json"]),
    (bar(legend="x"), ["definition_json", "qid"]),  # fails after the qid is read
], ids=["before-type-gate", "before-qid", "after-qid"])
def test_a_failure_names_the_object_from_what_was_read(defn, reads, qid):
    log = []
    expected = TypeError
    if "qid" in reads and isinstance(qid, RuntimeError):
        expected = RuntimeError  # the qid's own failure reaches the caller
    named = "qid" in reads and qid == "q"
    with pytest.raises(expected) as info:
        panelread.parse_chart(_Reads(log, json.dumps(defn), qid))
    assert log == reads
    if expected is TypeError:
        assert str(info.value).startswith("object 'q': ") == named, info.value
        assert not str(info.value).startswith("object") or named
    log.clear()
    with pytest.raises(expected) as info:
        panelread.parse_charts([_Reads(log, json.dumps(defn), qid)])
    assert log == reads
    if expected is TypeError:
        assert str(info.value).startswith("object 'q': " if named else "objects[0]: "), info.value


class _ChangesObjects:
    """A master measure whose expression, when the decoder reads it, changes `objects`."""

    qid = "m"

    def __init__(self, change):
        self.change, self.label, self.title = change, "", "T"

    @property
    def expression(self):
        change, self.change = self.change, None
        if change:
            change()
        return "Sum(M)"


@pytest.mark.parametrize("change,expected", [
    (lambda objs: objs.__delitem__(1), "a c"),
    (lambda objs: objs.__setitem__(1, obj(bar(title="x"), "x")), "a x:x c"),
    (lambda objs: objs.insert(1, obj(bar(title="x"), "x")), "a x:x b c"),
    (lambda objs: objs.__delitem__(slice(1, None)), "a"),
    (lambda objs: object.__setattr__(objs[2], "definition_json", json.dumps({"qInfo": {}})),
     "a b"),
    (lambda objs: object.__setattr__(objs[1], "definition_json", json.dumps(bar(title="new"))),
     "a b:new c"),
], ids=["delete", "replace", "insert", "truncate", "not-a-chart-now", "new-title"])
def test_objects_changed_during_the_call_are_read_as_they_now_are(change, expected):
    # the first chart's master measure changes the list or a later object while it is read
    defn = bar(title="old", qHyperCubeDef=hc([], [{"qDef": {}, "qLibraryId": "m"}]))
    objs = [obj(defn, "a"), obj(bar(title="old"), "b"), obj(bar(title="old"), "c")]
    charts = panelread.parse_charts(objs, [_ChangesObjects(lambda: change(objs))])
    got = [c.qid if c.title == "old" else f"{c.qid}:{c.title}" for c in charts]
    assert got == expected.split()


class _RunsFirst:
    """An object that is no QlikObject (so never read ahead), whose definition, a sheet, runs
    `change` when it is read."""

    qid = "x"

    def __init__(self, change):
        self.change = change

    @property
    def definition_json(self):
        self.change()
        return json.dumps({"qInfo": {"qType": "sheet"}})


def test_master_records_changed_between_objects_are_read_as_they_now_are():
    # the charts after the change are read ahead and decoded after it, from what the master
    # records held when the call began
    m = MM(qid="m", expression="Old", label="", title="T")
    d = MD(qid="d", field_defs=("Old",))

    def change():
        object.__setattr__(m, "expression", "New")
        object.__setattr__(d, "field_defs", ("New",))

    uses = bar(qHyperCubeDef=hc([{"qLibraryId": "d"}], [{"qDef": {}, "qLibraryId": "m"}]))
    objs = ([obj(uses, f"a{i}") for i in range(3)] + [_RunsFirst(change)]
            + [obj(uses, f"b{i}") for i in range(3)])
    charts = panelread.parse_charts(objs, [m], [d])
    assert [(c.dimensions, c.measures[0].expression) for c in charts] == (
        [(("Old",), "Old")] * 3 + [(("New",), "New")] * 3)


def _one_by_one(objs, mm):
    return [c for o in objs if (c := panelread.parse_chart(o, {r.qid: r for r in mm}, {}))]


@pytest.mark.parametrize("call", [panelread.parse_charts, _one_by_one],
                         ids=["parse_charts", "parse_chart"])
def test_a_master_class_that_gains_a_property_is_read_through_it_once(call):
    # the charts after the change are read ahead from a snapshot the property makes stale
    class Rec:
        def __init__(self):
            self.qid, self.expression, self.label, self.title = "m", "E", "", "T"

    reads = []

    def change():
        Rec.expression = property(lambda self: reads.append(1) or f"E{len(reads)}")

    uses = bar(qHyperCubeDef=hc([], [{"qDef": {}, "qLibraryId": "m"}]))
    objs = [obj(uses, "a0"), obj(uses, "a1"), _RunsFirst(change), obj(uses, "b")]
    charts = call(objs, [Rec()])
    assert [c.measures[0].expression for c in charts] == ["E", "E", "E1"]
    assert reads == [1]


CHECKS_ONLY_WHAT_IT_MAKES = textwrap.dedent('''
    import json
    from orvane.tesset.qlik_pbi.qlik import objdefs, panelread

    class Refuses:
        def __get__(self, instance, owner):
            raise RuntimeError("looked up")

    objdefs.QlikGeoLayer.__new__ = Refuses()  # a class patched so is never quite itself again
    m = objdefs.QlikMasterMeasure(qid="m", expression="E", label="", title="T")
    uses = json.dumps({"qInfo": {"qType": "barchart"},
                       "qHyperCubeDef": {"qMeasures": [{"qDef": {}, "qLibraryId": "m"}]}})
    objs = [objdefs.QlikObject(qid=f"c{i}", definition_json=uses) for i in range(3)]
    print(json.dumps([c.measures[0].expression for c in panelread.parse_charts(objs, [m])]))
''')


def test_record_classes_are_checked_only_for_the_records_a_call_makes():
    # a bar chart makes no geographic layer: that class is never looked at
    proc = subprocess.run([sys.executable, "-c", CHECKS_ONLY_WHAT_IT_MAKES], capture_output=True,
                          text=True, check=True)
    assert json.loads(proc.stdout) == ["E"] * 3


@pytest.mark.parametrize("hook", ["__getattribute__", "properties"])
@pytest.mark.parametrize("call", ["parse_charts", "parse_sheets"])
def test_record_reads_keep_their_order_when_the_record_class_runs_code(monkeypatch, hook, call):
    # more objects than are ever read ahead; each must be read, definition then qid, in turn
    log = []
    if hook == "__getattribute__":
        def hooked(self, name):
            if name in ("qid", "definition_json"):
                log.append((self.__dict__["qid"], name))
            return object.__getattribute__(self, name)
        monkeypatch.setattr(QlikObject, "__getattribute__", hooked, raising=False)
    else:
        for name in ("qid", "definition_json"):
            def read(self, name=name):
                log.append((self.__dict__["qid"], name))
                return self.__dict__[name]
            monkeypatch.setattr(QlikObject, name, property(read), raising=False)
    defn = json.dumps(bar() if call == "parse_charts" else {"qInfo": {"qType": "sheet"}})
    objs = []
    for i in range(40):
        o = QlikObject.__new__(QlikObject)
        o.__dict__.update(qid=f"o{i}", definition_json=defn)
        objs.append(o)
    assert len(getattr(panelread, call)(objs)) == 40
    assert log == [(f"o{i}", name) for i in range(40) for name in ("definition_json", "qid")]


def test_qid_is_read_last_and_missing_qid_fails_only_for_charts():
    class Obj:
        def __init__(self, text):
            self.definition_json = text

    assert panelread.parse_chart(Obj(json.dumps({"qInfo": {"qType": "sheet"}}))) is None
    assert panelread.parse_chart(Obj("{")) is None
    with pytest.raises(AttributeError):
        panelread.parse_chart(Obj(json.dumps(bar())))
    with pytest.raises(AttributeError):
        panelread.parse_chart(object())


def test_input_attributes_are_read_in_order_and_only_when_needed():
    reads = []

    class Spy:
        def __init__(self, tag, **attrs):
            self._tag, self._attrs = tag, attrs

        def __getattr__(self, name):
            if name.startswith("_"):
                raise AttributeError(name)
            reads.append(f"{self._tag}.{name}")
            return self._attrs[name]

    md = {"d": Spy("md", field_defs=("F",))}
    mm = {"m": Spy("mm", expression="E", label="", title="T"),
          "n": Spy("mn", expression="E2", label="L", title="unread")}
    defn = bar(qHyperCubeDef=hc([{"qLibraryId": "d"}],
                                [{"qDef": {}, "qLibraryId": "m"},
                                 {"qDef": {"qLabel": "own"}, "qLibraryId": "n"},
                                 {"qDef": {}, "qLibraryId": "n"}]))
    c = panelread.parse_chart(Spy("obj", qid="q", definition_json=json.dumps(defn)), mm, md)
    assert [(m.expression, m.label) for m in c.measures] == [("E", "T"), ("E2", "own"),
                                                             ("E2", "L")]
    assert reads == ["obj.definition_json", "md.field_defs", "mm.expression", "mm.label",
                     "mm.title", "mn.expression", "mn.expression", "mn.label", "obj.qid"]
    reads.clear()
    assert panelread.parse_chart(Spy("obj", qid="q", definition_json="{}"), mm, md) is None
    assert reads == ["obj.definition_json"]


def test_master_index_lookups_use_the_mapping():
    class Lookup:
        """A mapping that only answers __getitem__."""

        def __init__(self, d):
            self.d = d
            self.keys_seen = []

        def __getitem__(self, key):
            self.keys_seen.append(key)
            return self.d[key]

    md = Lookup({"lib1": MD(qid="lib1", field_defs=("F",))})
    mm = Lookup({"m1": MMS["m1"]})
    defn = bar(qHyperCubeDef=hc([{"qLibraryId": "lib1"}, {"qLibraryId": 7}, {}],
                                [{"qDef": {}, "qLibraryId": "m1"}, {"qDef": {}}]))
    c = panelread.parse_chart(obj(defn), mm, md)
    assert c.dimensions == ("F",) and c.measures[0].expression == "Sum(Sales)"
    assert md.keys_seen == ["lib1", 7, None] and mm.keys_seen == ["m1", None]

    from collections import defaultdict
    dd = defaultdict(lambda: MD(qid="made", field_defs=("Made",)))
    assert panelread.parse_chart(obj(bar(qHyperCubeDef=hc([{"qLibraryId": "k"}]))),
                                 None, dd).dimensions == ()
    assert dict(dd) == {}


def test_parse_chart_leaves_inputs_unchanged():
    md = {"lib1": MD(qid="lib1", field_defs=("F",))}
    before = dict(md)
    panelread.parse_chart(obj(bar(qHyperCubeDef=hc([{"qLibraryId": "lib1"}]))), {}, md)
    assert md == before


# --- record construction --------------------------------------------------------------------

RECORDING = textwrap.dedent('''
    import json, sys, types
    calls = []

    def recorder(name, fail=False):
        class R:
            def __init__(self, *args, **kwargs):
                calls.append((name, len(args), list(kwargs)))
                if fail:
                    raise ValueError("rejected " + name)
                self.__dict__.update(kwargs)
        R.__name__ = name
        return R

    fail = sys.argv[1]
    mod = types.ModuleType("orvane.tesset.qlik_pbi.qlik.objdefs")
    for n in ("QlikObject", "QlikMasterDimension", "QlikMasterMeasure", "QlikChart",
              "QlikChartMeasure", "QlikGeoLayer"):
        setattr(mod, n, recorder(n, fail=(n == fail)))
    sys.modules[mod.__name__] = mod
    from orvane.tesset.qlik_pbi.qlik import panelread

    class O:
        qid = "q"
        definition_json = json.dumps({"qInfo": {"qType": "map"}, "layers": [
            {"type": "point", "qHyperCubeDef": {
                "qDimensions": [{"qDef": {"qFieldDefs": ["A"]}}],
                "qMeasures": [{"qDef": {"qDef": "x"}}, {"qDef": {"qDef": "y"}}]}}]})
    try:
        c = panelread.parse_chart(O())
        out = {"ok": True, "measures": type(c.measures).__name__}
    except ValueError as e:
        out = {"ok": False, "error": str(e)}
    out["calls"] = calls
    print(json.dumps(out))
''')

MEASURE_KW = ["expression", "label", "series_type", "num_format", "format_type", "num_dec",
              "num_thou", "single_color"]
CHART_KW = ["qid", "chart_type", "geo_layer", "dimensions", "measures", "dimension_titles",
            "dimension_null_suppress"] + list(DEFAULTS)


def run_recording(fail):
    proc = subprocess.run([sys.executable, "-c", RECORDING, fail], capture_output=True,
                          text=True, check=True)
    return json.loads(proc.stdout)


def test_records_are_made_keyword_only_with_exact_keywords_in_order():
    out = run_recording("")
    assert out["ok"] and out["measures"] == "tuple"
    assert out["calls"] == [
        ["QlikChartMeasure", 0, MEASURE_KW], ["QlikChartMeasure", 0, MEASURE_KW],
        ["QlikGeoLayer", 0, ["kind", "geo_field"]], ["QlikChart", 0, CHART_KW]]


@pytest.mark.parametrize("fail,made", [
    ("QlikChartMeasure", 1), ("QlikGeoLayer", 3), ("QlikChart", 4)])
def test_a_record_class_that_rejects_its_keywords_fails_the_call(fail, made):
    out = run_recording(fail)
    assert (out["ok"], out["error"]) == (False, "rejected " + fail)
    assert [c[0] for c in out["calls"]] == [
        "QlikChartMeasure", "QlikChartMeasure", "QlikGeoLayer", "QlikChart"][:made]


# Records of the package's own classes are made natively (no __init__ runs); they must be the
# very instances a call makes. Any class that is not such a class, untouched, is called.

MAP_DEF = _map([{"type": "point", "qHyperCubeDef": hc(
    [dim("City", "Town"), dim("Zip")],
    [meas("Sum(X)", "X", qNumFormat={"qType": "F", "qFmt": "#,##0", "qDec": ".", "qThou": ","}),
     meas("Avg(Y)", conditionalColoring={"singleColor": 3})])}])


def layout(v):
    """A form of a result that holds each record's type and instance dict in dict order."""
    if hasattr(v, "__dict__") and not isinstance(v, type):
        return (type(v), tuple((k, layout(x)) for k, x in vars(v).items()))
    if isinstance(v, tuple):
        return tuple(layout(x) for x in v)
    return v


def layout_outcome(fn, *args):
    try:
        return ("ok", layout(fn(*args)))
    except Exception as e:  # noqa: BLE001 - the type and message are what is compared
        return ("raise", type(e), str(e))


def records_of(c):
    return [c, c.geo_layer, *c.measures]


def inits_run(fn):
    """fn() and the names of the record classes whose __init__ ran meanwhile."""
    codes = {objdefs.QlikChart.__init__.__code__: "QlikChart",
             objdefs.QlikChartMeasure.__init__.__code__: "QlikChartMeasure",
             objdefs.QlikGeoLayer.__init__.__code__: "QlikGeoLayer"}
    ran = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code in codes:
            ran.append(codes[frame.f_code])

    before = sys.getprofile()
    sys.setprofile(profile)
    try:
        result = fn()
    finally:
        sys.setprofile(before)
    return result, ran


@pytest.mark.parametrize("entry", ["parse_chart", "parse_charts"])
def test_native_records_are_the_instances_a_call_makes(entry):
    o = obj(MAP_DEF)
    if entry == "parse_chart":
        native, ran = inits_run(lambda: panelread.parse_chart(o))
    else:
        (native,), ran = inits_run(lambda: panelread.parse_charts([o]))
    assert ran == []
    assert layout(native) == layout(oracle.parse_chart(o, records=objdefs))
    for a in records_of(native):
        b = type(a)(**vars(a))  # the same values, called
        assert type(a) is type(b)
        assert list(vars(a)) == list(vars(b)) == [f.name for f in dataclasses.fields(b)]
        assert all(x is y for x, y in zip(vars(a).values(), vars(b).values()))
        assert (sys.getsizeof(a), sys.getsizeof(vars(a))) == (sys.getsizeof(b),
                                                              sys.getsizeof(vars(b)))
        assert a == b and hash(a) == hash(b) and repr(a) == repr(b)
        assert dataclasses.fields(a) == dataclasses.fields(b)
        assert dataclasses.asdict(a) == dataclasses.asdict(b)
        assert dataclasses.replace(a) == a
        assert pickle.dumps(a) == pickle.dumps(b)
        assert layout(pickle.loads(pickle.dumps(a))) == layout(a)
        first = dataclasses.fields(a)[0].name
        for touch in (lambda: setattr(a, first, 1), lambda: delattr(a, first),
                      lambda: setattr(a, "extra", 1)):
            with pytest.raises(dataclasses.FrozenInstanceError):
                touch()
        assert layout(a) == layout(b)


def wrap_chart_init(monkeypatch, calls):
    orig = objdefs.QlikChart.__init__

    @functools.wraps(orig)  # copies the mark too
    def __init__(self, *args, **kwargs):
        calls.append((len(args), list(kwargs)))
        orig(self, *args, **kwargs)

    monkeypatch.setattr(objdefs.QlikChart, "__init__", __init__)


def swap_layer_fields(monkeypatch, calls):
    @objdefs._fast_init
    @dataclasses.dataclass(frozen=True)
    class Swapped:
        geo_field: object
        kind: object

    monkeypatch.setattr(objdefs.QlikGeoLayer, "__init__", Swapped.__init__)


@pytest.mark.parametrize("patch,expected", [
    (wrap_chart_init, "ok"),
    # the mark is the function's, its code another's
    (lambda mp, calls: mp.setattr(objdefs.QlikChart.__init__, "__code__",
                                  objdefs.QlikGeoLayer.__init__.__code__), TypeError),
    (lambda mp, calls: mp.setattr(objdefs.QlikChartMeasure, "__init__",
                                  staticmethod(objdefs.QlikChartMeasure.__init__)), TypeError),
    # a bound method reads the function's mark and code through, and fills its own object
    (lambda mp, calls: mp.setattr(objdefs.QlikChartMeasure, "__init__", types.MethodType(
        objdefs.QlikChartMeasure.__init__, types.SimpleNamespace())), None),
    # a marked __init__ of the same names in another order fills the dict in its own order
    (swap_layer_fields, "ok"),
    (lambda mp, calls: mp.delattr(objdefs.QlikGeoLayer.__init__, "__record_init__"), "ok"),
], ids=["wrapped", "code-replaced", "staticmethod", "bound-method", "other-field-order",
        "unmarked"])
def test_a_touched_record_class_is_called(monkeypatch, patch, expected):
    o = obj(MAP_DEF)
    panelread.parse_chart(o)  # the native path, before the class is touched
    calls = []
    patch(monkeypatch, calls)
    native = layout_outcome(panelread.parse_chart, o)
    native_calls = calls[:]
    calls.clear()
    model = layout_outcome(lambda x: oracle.parse_chart(x, records=objdefs), o)
    assert native == model and native_calls == calls
    if expected is not None:
        assert native[0] == "ok" if expected == "ok" else native[1] is expected
    if patch is wrap_chart_init:
        assert native_calls == [(0, CHART_KW)]
    if patch is swap_layer_fields:
        assert list(vars(panelread.parse_chart(o).geo_layer)) == ["geo_field", "kind"]


# Classes that carry the mark of _fast_init but are no plain record class, bound in place of
# objdefs's own (a subprocess, as they are bound at import).
OTHER_CLASSES = textwrap.dedent('''
    import dataclasses, json, sys, types
    sys.path.insert(0, sys.argv[2])
    from orvane.tesset.qlik_pbi.qlik import objdefs as od

    def marked(cls, base, **ns):
        return od._fast_init(dataclasses.dataclass(frozen=True)(cls(base.__name__, (base,), ns)))

    class Meta(type):
        def __call__(cls, *args, **kwargs):
            inst = super().__call__(*args, **kwargs)
            object.__setattr__(inst, "via", "metaclass")
            return inst

    def new(cls, *args, **kwargs):  # no instance of cls: the call runs no __init__ on it
        return types.SimpleNamespace(via="__new__")

    case = sys.argv[1]
    if case == "metaclass":
        od.QlikChartMeasure = marked(Meta, od.QlikChartMeasure)
    elif case == "new":
        od.QlikChart = marked(type, od.QlikChart, __new__=new)
    elif case == "new-deleted":  # a class CPython leaves calling object.__new__ with keywords
        od.QlikChart.__new__ = new
        del od.QlikChart.__new__
    from orvane.tesset.qlik_pbi.qlik import panelread
    import chart_oracle

    def describe(v):
        if hasattr(v, "__dict__"):
            return [type(v).__name__] + [[k, describe(x)] for k, x in vars(v).items()]
        if isinstance(v, tuple):
            return [describe(x) for x in v]
        return repr(v)

    def run(fn):
        try:
            return ["ok", describe(fn())]
        except Exception as e:
            return ["raise", type(e).__name__, str(e)]

    o = od.QlikObject(qid="q1", definition_json=sys.argv[3])
    print(json.dumps([run(lambda: panelread.parse_chart(o)),
                      run(lambda: chart_oracle.parse_chart(o, records=od))]))
''')


@pytest.mark.parametrize("case,mark", [
    ("metaclass", '["via", "\'metaclass\'"]'),
    ("new", '["via", "\'__new__\'"]'),
    ("new-deleted", "object.__new__() takes exactly one argument"),
])
def test_a_marked_class_of_another_kind_is_called(case, mark):
    proc = subprocess.run(
        [sys.executable, "-c", OTHER_CLASSES, case, str(Path(__file__).parent),
         json.dumps(MAP_DEF)], capture_output=True, text=True, check=True)
    native, model = json.loads(proc.stdout)
    assert native == model
    assert mark in json.dumps(native)


# --- texts of every kind of str ---------------------------------------------------------------

# A str is stored one, two or four bytes a character; panelread reads an ASCII str in place and
# copies any other (as Latin-1 or as code points, made UTF-8 with the lock released when read
# ahead, one text after another through the same buffer). A lone surrogate has no strict UTF-8
# and goes to json.loads.
TEXTS = {
    "ascii": "Sales",
    "latin1": "Ventes \u00e9t\u00e9",
    "bmp": "\u20ac \u4e2d\u6587 caf\u00e9",
    "astral": "\U0001f600 \u00e9\u20ac",
    "lone-surrogate": "x\udc80",
}


def kind_chart(text, i, repeat=1):
    t = text * repeat
    return json.dumps({
        "qInfo": {"qId": f"o{i}", "qType": ["barchart", "sheet", "kpi"][i % 3]},
        "title": t, "qMetaDef": {"title": t},
        "cells": [{"name": f"o{i - 1}", "type": "barchart", "col": 0, "row": 0}],
        "qHyperCubeDef": {
            "qDimensions": [{"qDef": {"qFieldDefs": [text], "qFieldLabels": [t[:40]]}}],
            "qMeasures": [{"qDef": {"qDef": f"Sum([{text}])", "qLabel": text}}]},
    }, ensure_ascii=False)


@pytest.mark.parametrize("repeat", [1, 600, 300_000], ids=["short", "lock-released", "long"])
def test_texts_of_every_kind_read_as_json_loads_reads_them(repeat):
    # the kinds side by side in one list, so that several are read ahead together, each kind
    # before and after each other one
    order = list(TEXTS.values())
    texts = [order[i % len(order)] for i in range(2 * len(order) + 1)]
    texts += texts[::-1]
    if repeat == 300_000:
        texts = texts[:7]  # one text of more than a million characters among them
        repeat_of = [1, repeat, 1, 4, 1, 1, 1]
    else:
        repeat_of = [repeat] * len(texts)
    defs = [kind_chart(t, i, r) for i, (t, r) in enumerate(zip(texts, repeat_of))]
    # strs as a reader would make them: each stored as compactly as its characters allow
    defs = [d.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass") for d in defs]
    objects = [QlikObject(qid=str(i), definition_json=d) for i, d in enumerate(defs)]
    charts = panelread.parse_charts(objects)
    assert canon(charts) == canon(oracle.parse_charts(objects, records=objdefs))
    assert canon(panelread.parse_charts(iter(objects))) == canon(charts)
    assert canon(panelread.parse_charts(tuple(objects))) == canon(charts)
    assert canon([panelread.parse_chart(o) for o in objects]) == canon(
        [oracle.parse_chart(o, records=objdefs) for o in objects])
    sheets = panelread.parse_sheets(objects)
    assert len(sheets) == sum(1 for i in range(len(defs)) if i % 3 == 1)
    hosted = [QlikObject(qid=o.qid, definition_json=host_path_text(json.loads(o.definition_json)))
              for o in objects]
    assert canon(panelread.parse_sheets(iter(objects))) == canon(sheets)
    assert canon(panelread.parse_sheets(hosted)) == canon(sheets)


# --- the corpus -----------------------------------------------------------------------------


def load_app(path):
    app = json.loads(path.read_text(encoding="utf-8"))
    objects = [QlikObject(**o) for o in app["objects"]]
    mms = [MM(qid=m["qid"], expression=m["expression"], label=m["label"], title=m["title"])
           for m in app["master_measures"]]
    mds = [MD(qid=d["qid"], field_defs=tuple(d["field_defs"])) for d in app["master_dimensions"]]
    return objects, mms, mds


CORPUS_TYPES = {"barchart": 76, "boxplot": 2, "combochart": 14, "distributionplot": 3,
                "filterpane": 71, "gauge": 8, "histogram": 3, "kpi": 64, "linechart": 36,
                "map": 33, "mekkochart": 1, "piechart": 21, "pivot-table": 14, "scatterplot": 28,
                "table": 41, "treemap": 7, "waterfallchart": 1}


@pytest.mark.skipif(not APPS, reason="corpus not present")
def test_corpus_charts_equal_the_model_and_nothing_raises():
    counts = Counter()
    n_objects = n_sheets = 0
    for path in APPS:
        objects, mms, mds = load_app(path)
        n_objects += len(objects)
        charts = panelread.parse_charts(objects, mms, mds)
        assert canon(charts) == canon(oracle.parse_charts(objects, mms, mds, records=objdefs))
        counts.update(c.chart_type for c in charts)
        n_sheets += len(panelread.parse_sheets(objects))
        # one object at a time, and through the host path, gives the same charts
        mm = {m.qid: m for m in mms}
        md = {d.qid: d for d in mds}
        singles = []
        for o in objects:
            c = panelread.parse_chart(o, mm, md)
            tree = json.loads(o.definition_json)
            host = panelread.parse_chart(
                QlikObject(qid=o.qid, definition_json=host_path_text(tree)), mm, md)
            assert canon(host) == canon(c), o.qid
            if c is not None:
                singles.append(c)
        assert canon(tuple(singles)) == canon(charts)
    assert n_objects == 1189
    assert dict(counts) == CORPUS_TYPES
    assert n_sheets == 125


# --- generated definitions ------------------------------------------------------------------

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-3, 3), st.integers(), st.sampled_from([2 ** 64, -1e400]),
    st.floats(allow_nan=False), st.sampled_from(["", "#", "#abc", "=x", "stacked", "none",
                                                 "point", "general", "byDimension", "primary",
                                                 "minMax", "min", "max", "1.5", " 2_0 ", "A"]),
    st.text(max_size=4))
JSON = st.recursive(SCALARS, lambda kids: st.one_of(
    st.lists(kids, max_size=3), st.dictionaries(st.sampled_from(["a", "qDef", "color", "0"]),
                                                kids, max_size=3)), max_leaves=6)

BASE = {
    "qInfo": {"qType": "barchart"},
    "qHyperCubeDef": {
        "qDimensions": [{"qDef": {"qFieldDefs": ["A"], "qFieldLabels": ["a"],
                                  "qSortCriterias": [{"qSortByNumeric": 1}]},
                         "qNullSuppression": True},
                        {"qDef": {}, "qLibraryId": "lib1"}],
        "qMeasures": [{"qDef": {"qDef": "Sum(X)", "qLabel": "S",
                                "qNumFormat": {"qFmt": "#", "qType": "F", "qDec": ".",
                                               "qThou": ","},
                                "conditionalColoring": {"singleColor": 2,
                                                        "useConditionalColoring": False}},
                       "series": {"type": "bar"}, "qSortBy": {"qSortByNumeric": -1}},
                      {"qDef": {}, "qLibraryId": "m1"}],
        "qInterColumnSortOrder": [2, 0, 1, 3],
    },
    "layers": [{"type": "point", "qHyperCubeDef": {"qDimensions": [
        {"qDef": {"qFieldDefs": ["G"]}}]}}],
    "orientation": "vertical", "barGrouping": {"grouping": "stacked"}, "stackMode": "x",
    "donut": {"showAsDonut": True}, "lineType": "line", "stackedArea": True,
    "dataPoint": {"labelMode": "share", "showLabels": True}, "labels": {"mode": 1},
    "measureAxis": {"autoMinMax": False, "minMax": "minMax", "min": 1, "max": 2.5, "title": "V",
                    "show": "all"},
    "dimensionAxis": {"title": "C", "show": "none"}, "title": "T", "subtitle": "S",
    "footnote": "F", "showTitles": True, "legend": {"show": False, "dock": "top"},
    "color": {"auto": False, "mode": "byDimension", "paletteColor": {"color": "#111"},
              "colorExpression": "e",
              "byDimDef": {"colors": [{"value": 2020, "baseColor": {"color": "#222"}}]}},
    "preferContinuousAxis": True,
    "components": [{"key": "general", "bgColor": {"color": {"color": "#333"}},
                    "borderColor": {"color": "#444"}}],
    "refLine": {"refLines": [{"label": "R", "refLineExpr": {"qValueExpression": {"qExpr": "5"}},
                              "paletteColor": {"color": "#555"}}]},
    "gridLine": {"auto": False, "spacing": 0},
    "qChildren": [{"qProperty": {"title": "t", "qListObjectDef": {
        "qDef": {"qFieldDefs": ["L"]}, "qLibraryId": ""}}}],
}

PATHS = [
    ("qInfo", "qType"), ("qInfo",), ("qHyperCubeDef",), ("qHyperCubeDef", "qDimensions"),
    ("qHyperCubeDef", "qDimensions", 0), ("qHyperCubeDef", "qDimensions", 0, "qDef"),
    ("qHyperCubeDef", "qDimensions", 0, "qDef", "qFieldDefs"),
    ("qHyperCubeDef", "qDimensions", 0, "qDef", "qFieldLabels"),
    ("qHyperCubeDef", "qDimensions", 0, "qNullSuppression"),
    ("qHyperCubeDef", "qDimensions", 0, "qDef", "qSortCriterias"),
    ("qHyperCubeDef", "qDimensions", 1, "qLibraryId"),
    ("qHyperCubeDef", "qMeasures"), ("qHyperCubeDef", "qMeasures", 0, "qDef"),
    ("qHyperCubeDef", "qMeasures", 0, "qDef", "qDef"),
    ("qHyperCubeDef", "qMeasures", 0, "qDef", "qLabel"),
    ("qHyperCubeDef", "qMeasures", 0, "qDef", "qNumFormat"),
    ("qHyperCubeDef", "qMeasures", 0, "qDef", "qNumFormat", "qFmt"),
    ("qHyperCubeDef", "qMeasures", 0, "qDef", "conditionalColoring"),
    ("qHyperCubeDef", "qMeasures", 0, "qDef", "conditionalColoring", "singleColor"),
    ("qHyperCubeDef", "qMeasures", 0, "qDef", "conditionalColoring", "useConditionalColoring"),
    ("qHyperCubeDef", "qMeasures", 0, "series"), ("qHyperCubeDef", "qMeasures", 0, "qSortBy"),
    ("qHyperCubeDef", "qMeasures", 1, "qLibraryId"),
    ("qHyperCubeDef", "qInterColumnSortOrder"), ("qHyperCubeDef", "qInterColumnSortOrder", 0),
    ("layers",), ("layers", 0, "type"), ("layers", 0, "qHyperCubeDef"),
    ("orientation",), ("barGrouping",), ("barGrouping", "grouping"), ("stackMode",),
    ("donut", "showAsDonut"), ("stackedArea",), ("dataPoint",), ("dataPoint", "labelMode"),
    ("dataPoint", "showLabels"), ("labels", "mode"), ("measureAxis",),
    ("measureAxis", "autoMinMax"), ("measureAxis", "minMax"), ("measureAxis", "min"),
    ("measureAxis", "title"), ("measureAxis", "show"), ("dimensionAxis", "show"),
    ("dimensionAxis", "title"), ("title",), ("subtitle",), ("footnote",), ("showTitles",),
    ("legend",), ("legend", "show"), ("color",), ("color", "auto"), ("color", "mode"),
    ("color", "paletteColor"), ("color", "byDimDef", "colors"),
    ("color", "byDimDef", "colors", 0, "value"), ("components",), ("components", 0, "key"),
    ("components", 0, "bgColor"), ("components", 0, "bgColor", "color"),
    ("components", 0, "borderColor", "color"), ("refLine",), ("refLine", "refLines"),
    ("refLine", "refLines", 0, "refLineExpr"),
    ("refLine", "refLines", 0, "refLineExpr", "qValueExpression", "qExpr"),
    ("refLine", "refLines", 0, "show"), ("refLine", "refLines", 0, "label"),
    ("gridLine",), ("gridLine", "spacing"), ("gridLine", "auto"), ("preferContinuousAxis",),
    ("qChildren",), ("qChildren", 0, "qProperty", "qListObjectDef", "qLibraryId"),
    ("qChildren", 0, "qProperty", "qListObjectDef", "qDef", "qFieldDefs"),
    ("qChildren", 0, "qProperty", "title"),
]
QTYPES = st.sampled_from(["barchart", "map", "scatterplot", "filterpane", "sheet"])


def put(tree, path, value):
    node = tree
    for step in path[:-1]:
        try:
            node = node[step]
        except (KeyError, IndexError, TypeError):
            return
    try:
        node[path[-1]] = value
    except (IndexError, TypeError):
        pass


def corpus_bases(limit=40):
    """Chart definitions of the corpus (property tree, filter-pane children kept), when present."""
    bases = []
    for path in APPS:
        for o in json.loads(path.read_text(encoding="utf-8"))["objects"]:
            tree = json.loads(o["definition_json"])
            prop = oracle._property(tree)
            if (prop.get("qInfo") or {}).get("qType") in oracle.CHART_QTYPES:
                base = dict(prop)
                if "qChildren" in tree:
                    base["qChildren"] = tree["qChildren"]
                bases.append(base)
    step = max(1, len(bases) // limit)
    return bases[::step][:limit]


BASES = [BASE] + corpus_bases()


# CHART_EXAMPLES=5000 runs a longer search.
@settings(max_examples=int(os.environ.get("CHART_EXAMPLES", "300")), deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(base=st.sampled_from(range(len(BASES))), qtype=st.one_of(st.none(), QTYPES),
       edits=st.lists(st.tuples(st.sampled_from(PATHS), JSON), max_size=4),
       wrap=st.sampled_from(["plain", "qProperty"]))
def test_generated_definitions_agree(base, qtype, edits, wrap):
    """Random JSON kinds at the keys the rules read, on a corpus-like or a real definition."""
    tree = json.loads(json.dumps(BASES[base]))
    if qtype is not None:
        put(tree, ("qInfo", "qType"), qtype)
    for path, value in edits:
        put(tree, path, value)
    if wrap == "qProperty":
        tree = {"qProperty": tree, "qChildren": tree.pop("qChildren", [])}
    mm = {"m1": MMS["m1"]}
    md = {"lib1": MD(qid="lib1", field_defs=("Country",))}
    three_ways(tree, mm, md)
