"""The property readers called with the host's own objects: property tree, axis and general
settings, colours, reference lines and sort order."""

from __future__ import annotations

import json
import math

import pytest

from orvane.tesset.qlik_pbi.qlik import panelread as pr


def ident(v):
    if isinstance(v, type):
        return v.__name__
    try:
        return json.dumps(v)[:50]
    except (TypeError, ValueError):
        return repr(v)[:50]


def same(a, b):
    """Equal and of the same kinds all the way down (1 is not 1.0 is not True)."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


# --- _property ------------------------------------------------------------------------------

def test_property_returns_values_found_inside_the_tree():
    inner = {"a": 1}
    assert pr._property({"qProperty": inner}) is inner
    both = {"qProperty": inner, "qPropEntry": {"qProperty": {"b": 2}}}
    assert pr._property(both) is inner
    entry = {"qPropEntry": {"qProperty": inner}}
    assert pr._property(entry) is inner
    plain = {"qInfo": {}}
    assert pr._property(plain) is plain
    assert pr._property({"qProperty": None}) is None
    empty_entry = {"qPropEntry": {}}
    got = pr._property(empty_entry)
    assert got == {} and got is not pr._property(empty_entry)  # a new empty dict each time
    for not_object in ([], "qProperty", 5, None):
        assert pr._property(not_object) is not_object
    with pytest.raises(TypeError, match="qPropEntry: cannot look up 'qProperty' in a str"):
        pr._property({"qPropEntry": "x"})


# --- _axis_title, _axis_bound ---------------------------------------------------------------

@pytest.mark.parametrize("axis,title", [
    ({"title": "Sales"}, "Sales"),
    ({"title": "=Sum(x)"}, ""),
    ({"title": " =Sum(x)"}, " =Sum(x)"),
    ({"title": ""}, ""),
    ({"title": {"qStringExpression": "x"}}, ""),
    ({"title": 5}, ""),
    ({"title": None}, ""),
    ({}, ""),
])
def test_axis_title(axis, title):
    assert same(pr._axis_title(axis), title)


@pytest.mark.parametrize("axis,which,bound", [
    ({}, "min", None),
    ({}, "max", None),
    ({"autoMinMax": False, "minMax": "min", "min": 0, "max": 10}, "min", 0.0),
    ({"autoMinMax": False, "minMax": "min", "min": 0, "max": 10}, "max", None),
    ({"autoMinMax": False, "minMax": "minMax", "min": -5, "max": 2.5}, "min", -5.0),
    ({"autoMinMax": False, "minMax": "minMax", "min": -5, "max": 2.5}, "max", 2.5),
    ({"autoMinMax": False}, "min", None),
    ({"autoMinMax": False}, "max", None),
    ({"autoMinMax": None, "minMax": "max", "max": 7}, "max", 7.0),
    ({"autoMinMax": 0, "minMax": "max", "max": 7}, "max", 7.0),
    ({"autoMinMax": 1, "minMax": "max", "max": 7}, "max", None),
    ({"autoMinMax": False, "minMax": "max", "max": "7"}, "max", None),
    ({"autoMinMax": False, "minMax": "max", "max": True}, "max", None),
    ({"autoMinMax": False, "minMax": "max", "max": None}, "max", None),
    ({"autoMinMax": False, "minMax": "max"}, "max", None),
    ({"autoMinMax": False, "minMax": "MAX", "max": 1}, "max", None),
    ({"autoMinMax": False, "minMax": "max", "max": 2**70}, "max", float(2**70)),
    ({"autoMinMax": False, "minMax": "other", "other": 3}, "other", 3.0),
    ({"autoMinMax": False, "minMax": "minMax", "min": 1}, None, None),
])
def test_axis_bound(axis, which, bound):
    assert same(pr._axis_bound(axis, which), bound)


def test_axis_bound_of_an_integer_beyond_the_double_range():
    with pytest.raises(OverflowError, match="max"):
        pr._axis_bound({"autoMinMax": False, "minMax": "max", "max": 10**400}, "max")


# --- _general, _grid_off --------------------------------------------------------------------

def test_general_returns_the_component_itself():
    prop = {"components": [{"key": "axis"}, {"key": "general", "bgColor": {}},
                           {"key": "general"}]}
    assert pr._general(prop) is prop["components"][1]
    for prop in ({"components": []}, {"components": None}, {}, {"components": [{"key": 1}]}):
        got = pr._general(prop)
        assert got == {} and type(got) is dict
        got["x"] = 1  # a new dict: changing it changes nothing else
        assert pr._general(prop) == {}


@pytest.mark.parametrize("prop,exc,text", [
    ({"components": "ab"}, TypeError, "components[0]: cannot look up 'key' in a str"),
    ({"components": {"k": 1}}, TypeError, "components[0]"),
    ({"components": 5}, TypeError, "'int' object is not iterable"),
    ({"components": [{"key": "x"}, None]}, TypeError, "components[1]"),
    ([], TypeError, "cannot look up 'components' in a list"),
])
def test_general_failures(prop, exc, text):
    with pytest.raises(exc, match=text.replace("[", r"\[").replace("]", r"\]")):
        pr._general(prop)


@pytest.mark.parametrize("grid,off", [
    ({"auto": False, "spacing": 0}, True),
    ({"auto": False, "spacing": 0.0}, True),
    ({"auto": False, "spacing": -0.0}, True),
    ({"auto": False, "spacing": False}, True),
    ({"auto": False, "spacing": 1}, False),
    ({"auto": False, "spacing": True}, False),
    ({"auto": False, "spacing": "0"}, False),
    ({"auto": False, "spacing": None}, False),
    ({"auto": False, "spacing": {}}, False),
    ({"auto": False}, False),
    ({"auto": 0, "spacing": 0}, False),
    ({"auto": None, "spacing": 0}, False),
    ({"spacing": 0}, False),
    ({}, False),
    (None, False),
])
def test_grid_off(grid, off):
    assert pr._grid_off({"gridLine": grid}) is off
    assert pr._grid_off({}) is False


# --- colours --------------------------------------------------------------------------------

@pytest.mark.parametrize("value,expected", [
    ("#", "#"), ("#zz", "#zz"), ("#00FF00", "#00FF00"), (" #fff", ""), ("", ""),
    ("fff", ""), (None, ""), (5, ""), ({"color": "#fff"}, ""), (["#"], ""), (True, ""),
])
def test_hex(value, expected):
    assert same(pr._hex(value), expected)
    if expected:
        assert pr._hex(value) is value


@pytest.mark.parametrize("color,expected", [
    ({}, ""),
    ({"auto": False, "mode": "primary", "paletteColor": {"index": 6}}, ""),
    ({"auto": True, "mode": "primary", "paletteColor": {"color": "#"}}, ""),
    ({"mode": "byDimension", "paletteColor": {"color": "#"}}, ""),
    ({"mode": None, "paletteColor": {"color": "#"}}, "#"),
    ({"mode": "", "paletteColor": {"color": "#a"}}, "#a"),
    ({"mode": "primary", "paletteColor": {"color": "#b"}}, "#b"),
    ({"paletteColor": {"color": "#c"}}, "#c"),
    ({"mode": False, "paletteColor": {"color": "#"}}, ""),
    ({"mode": 0, "paletteColor": {"color": "#"}}, ""),
    ({"auto": 0, "paletteColor": {"color": "#"}}, "#"),
    ({"paletteColor": {"color": "fff"}}, ""),
    ({"paletteColor": {"color": 5}}, ""),
    ({"paletteColor": None}, ""),
])
def test_single_color(color, expected):
    assert same(pr._single_color(color), expected)


@pytest.mark.parametrize("color,expected", [
    ({"mode": "primary"}, ()),
    ({}, ()),
    ({"mode": "byDimension"}, ()),
    ({"mode": "byDimension", "byDimDef": {"colors": []}}, ()),
    ({"mode": "byDimension", "byDimDef": {"colors": {}}}, ()),
    ({"mode": "byDimension", "byDimDef": {"colors": ""}}, ()),
    ({"mode": "byDimension", "byDimDef": {"colors": [
        {"value": 2020, "baseColor": {"color": "#"}},
        {"value": None, "baseColor": {"color": "#"}},
        {"value": 3.5, "baseColor": {"index": 2}}]}}, (("2020", "#"),)),
    ({"mode": "byDimension", "byDimDef": {"colors": [
        {"value": True, "baseColor": {"color": "#1"}},
        {"value": 3.5, "baseColor": {"color": "#2"}},
        {"value": 2020.0, "baseColor": {"color": "#3"}},
        {"value": 1e16, "baseColor": {"color": "#4"}},
        {"value": 1.5e-05, "baseColor": {"color": "#5"}},
        {"value": -7, "baseColor": {"color": "#6"}},
        {"value": "x", "baseColor": {"color": "#7"}},
        {"value": "x", "baseColor": {"color": "#7"}},
        {"value": "", "baseColor": {"color": "#8"}},
        {"value": False, "baseColor": {"color": "#9"}},
        {"value": 10**30, "baseColor": {"color": "#a"}},
        {"value": float("nan"), "baseColor": {"color": "#b"}},
        {"value": [1], "baseColor": {"color": "#c"}},
        {"value": "y", "baseColor": {"color": "c"}},
        {"value": "z"},
        {"value": "w", "baseColor": None}]}},
     (("True", "#1"), ("3.5", "#2"), ("2020.0", "#3"), ("1e+16", "#4"), ("1.5e-05", "#5"),
      ("-7", "#6"), ("x", "#7"), ("x", "#7"), ("", "#8"), ("False", "#9"),
      (str(10**30), "#a"), ("nan", "#b"), ("[1]", "#c"))),
])
def test_dim_colors(color, expected):
    got = pr._dim_colors(color)
    assert same(got, expected)


@pytest.mark.parametrize("fn,color,text", [
    (pr._single_color, {"paletteColor": "x"}, "paletteColor: cannot look up 'color' in a str"),
    (pr._single_color, [], "cannot look up 'auto' in a list"),
    (pr._dim_colors, {"mode": "byDimension", "byDimDef": "x"}, "byDimDef: cannot look up"),
    (pr._dim_colors, {"mode": "byDimension", "byDimDef": {"colors": None}},
     "byDimDef.colors: 'NoneType' object is not iterable"),
    (pr._dim_colors, {"mode": "byDimension", "byDimDef": {"colors": 3}}, "not iterable"),
    (pr._dim_colors, {"mode": "byDimension", "byDimDef": {"colors": [{}, "e"]}},
     "byDimDef.colors[1]: cannot look up 'value' in a str"),
    (pr._dim_colors, {"mode": "byDimension", "byDimDef": {"colors": [
        {"value": 1, "baseColor": 5}]}}, "colors[0].baseColor: cannot look up 'color' in a int"),
])
def test_colour_failures(fn, color, text):
    with pytest.raises(TypeError) as info:
        fn(color)
    assert text in str(info.value)


# --- _ref_lines -----------------------------------------------------------------------------

def line(expr, **kw):
    return dict({"refLineExpr": {"qValueExpression": {"qExpr": expr}}}, **kw)


def test_ref_lines_groups_and_fields():
    prop = {"refLine": {
        "refLinesY": [line("3", label="y")],
        "refLinesX": [line("2", label="x", paletteColor={"color": "#x"})],
        "refLines": [line("100", label="L", paletteColor={"color": "#"}),
                     line("=Sum(x)"), line("1", show=False)],
    }}
    assert same(pr._ref_lines(prop), (("L", "100", "#", "Y"), ("x", "2", "#x", "X"),
                                      ("y", "3", "", "Y")))
    assert pr._ref_lines({}) == () and pr._ref_lines({"refLine": {}}) == ()
    assert pr._ref_lines({"refLine": None}) == ()


@pytest.mark.parametrize("ln,expected", [
    ({"refLineExpr": {"value": {"qValueExpression": {"qExpr": "2.5"}}}}, ("", "2.5", "", "Y")),
    ({"refLineExpr": {"qValueExpression": {"qExpr": "1"},
                      "value": {"qValueExpression": {"qExpr": "2"}}}}, ("", "1", "", "Y")),
    ({"refLineExpr": {"qValueExpression": {}, "value": {"qValueExpression": {"qExpr": "2"}}}},
     ("", "2", "", "Y")),
    ({"refLineExpr": {"qValueExpression": "5", "value": {"qValueExpression": {"qExpr": "2"}}}},
     None),
    ({"refLineExpr": {"value": 100}}, None),
    ({"refLineExpr": "100"}, None),
    ({"refLineExpr": {"qValueExpression": {"qExpr": 7}}}, ("", 7, "", "Y")),
    ({"refLineExpr": {"qValueExpression": {"qExpr": 2.5}}}, ("", 2.5, "", "Y")),
    ({"refLineExpr": {"qValueExpression": {"qExpr": True}}}, ("", True, "", "Y")),
    ({"refLineExpr": {"qValueExpression": {"qExpr": None}}}, None),
    ({"refLineExpr": {"qValueExpression": {"qExpr": ["1"]}}}, None),
    ({}, None),
    (line("1", show=False), None),
    (line("1", show=0), None),
    (line("1", show=None), None),
    (line("1", show="no"), ("", "1", "", "Y")),
    (line("1", label=5), ("", "1", "", "Y")),
    (line("1", label="", paletteColor={"color": "fff"}), ("", "1", "", "Y")),
    (line("1", paletteColor=None), ("", "1", "", "Y")),
])
def test_ref_line_cases(ln, expected):
    got = pr._ref_lines({"refLine": {"refLines": [ln]}})
    assert same(got, () if expected is None else (expected,))


NUMBER_TEXTS = [
    "100", " 1_0 ", "\t-2.5e3\n", "+.5", "5.", "1e5", "1E-5", "inf", "-Infinity", "NaN",
    "nAn", "\u0661\u0662", "\uff11\uff12", "1\u00a0", "\u20031", "1_000.000_1",
    # not numbers
    "", " ", "=1", "1,5", "1__0", "_1", "1_", "1e", "e1", ".", "0x10", "1.2.3", "++1", "in",
    "infinit", "nan1", "\u00b2", "1 2", "１_２", "١_٢",
    # U+001C..U+001F are trimmed too (str.strip() removes them; float() alone does not), for a
    # text that is all ASCII and for one that is not
    "\x1c1", "1\x1f", "\x1c\u0661", "\u0661\x1f", "\x1d\u3000-\u0661\x1e", "\x1c\u00a0",
    "\x1c=\u0661",
]


@pytest.mark.parametrize("text", NUMBER_TEXTS, ids=ident)
def test_ref_line_number_test_is_float(text):
    """float() of the trimmed text (str.strip() removes exactly the whitespace of the rule)."""
    try:
        float(text.strip())
        reads = True
    except ValueError:
        reads = False
    got = pr._ref_lines({"refLine": {"refLinesX": [line(text)]}})
    assert same(got, (("", text, "", "X"),) if reads else ())


def test_ref_line_value_beyond_the_double_range_fails():
    with pytest.raises(OverflowError):
        pr._ref_lines({"refLine": {"refLines": [line(10**400)]}})


@pytest.mark.parametrize("prop,text", [
    ({"refLine": "x"}, "refLine: cannot look up 'refLines' in a str"),
    ({"refLine": {"refLinesX": 5}}, "refLine.refLinesX: 'int' object is not iterable"),
    ({"refLine": {"refLinesX": {"a": 1}}}, "refLine.refLinesX[0]: cannot look up 'show' in a str"),
    ({"refLine": {"refLinesY": [line("1"), 3]}}, "refLine.refLinesY[1]"),
    ({"refLine": {"refLines": [line("1", paletteColor="x")]}},
     "refLine.refLines[0].paletteColor: cannot look up 'color' in a str"),
])
def test_ref_line_failures(prop, text):
    with pytest.raises(TypeError) as info:
        pr._ref_lines(prop)
    assert text in str(info.value)


# --- _direction, _parse_sort ----------------------------------------------------------------

@pytest.mark.parametrize("numeric,code", [
    (-1, 2), (1, 1), (0, 0), (-0.5, 2), (3, 1), (True, 1), (False, 0), (0.0, 0), (-0.0, 0),
    (float("nan"), 0), (float("inf"), 1), (-(10**30), 2), (10**30, 1), (1e-300, 1),
])
def test_direction(numeric, code):
    assert same(pr._direction(numeric), code)


@pytest.mark.parametrize("numeric", [None, "1", [1], {}])
def test_direction_of_a_value_that_is_no_number(numeric):
    with pytest.raises(TypeError, match="'<' not supported between"):
        pr._direction(numeric)


def dim(flag=None, crits=None):
    if crits is None:
        crits = [] if flag is None else [{"qSortByNumeric": flag}]
    return {"qDef": {"qSortCriterias": crits}}


def mea(flag):
    return {"qSortBy": {"qSortByNumeric": flag}}


@pytest.mark.parametrize("hc,dim_count,expected", [
    ({}, 0, ()),
    ({}, 3, ()),
    ({"qInterColumnSortOrder": None}, 1, ()),
    ({"qInterColumnSortOrder": []}, 1, ()),
    ({"qDimensions": [dim(-1)], "qMeasures": [mea(1)], "qInterColumnSortOrder": [1, 0]}, 1,
     ((1, 1), (0, 2))),
    ({"qDimensions": [dim(), dim(crits=[{}]), {"qDef": {}}, {}],
      "qInterColumnSortOrder": [0, 1, 2, 3]}, 4, ()),
    ({"qDimensions": [dim(crits=[{"qSortByText": 1}, {"qSortByNumeric": 1}])],
      "qInterColumnSortOrder": [0]}, 1, ()),
    ({"qDimensions": [dim(1)], "qMeasures": [mea(1), mea(-1)], "qInterColumnSortOrder": [5, 2]},
     1, ((2, 2),)),
    ({"qDimensions": [dim(1), dim(-1)], "qMeasures": [mea(-1)], "qInterColumnSortOrder": [1]},
     1, ((1, 2),)),
    ({"qDimensions": [dim(1), dim(-1)], "qInterColumnSortOrder": [-1, -2]}, 2,
     ((-1, 2), (-2, 1))),
    ({"qDimensions": [dim(0.0)], "qMeasures": [mea(0)], "qInterColumnSortOrder": [0, 1]}, 1, ()),
    ({"qDimensions": [dim(-1)], "qMeasures": [mea(1)], "qInterColumnSortOrder": [True]}, 1,
     ((True, 1),)),
    ({"qDimensions": [dim(-1), dim(1)], "qInterColumnSortOrder": [True, False]}, 2,
     ((True, 1), (False, 2))),
    ({"qMeasures": [mea(1)], "qInterColumnSortOrder": [5.0, 10**30]}, 0, ()),
    ({"qMeasures": [], "qInterColumnSortOrder": [0.0]}, 0, ()),
    ({"qMeasures": {}, "qInterColumnSortOrder": [1]}, 1, ()),
    ({"qMeasures": None, "qDimensions": None, "qInterColumnSortOrder": ""}, 1, ()),
])
def test_parse_sort(hc, dim_count, expected):
    assert same(pr._parse_sort(hc, dim_count), expected)


@pytest.mark.parametrize("hc,dim_count,exc,text", [
    ({"qDimensions": [dim(1)], "qInterColumnSortOrder": [1]}, 2, IndexError,
     "qDimensions: list index out of range"),
    ({"qDimensions": [dim(1)], "qInterColumnSortOrder": [-2]}, 1, IndexError, "qDimensions"),
    ({"qDimensions": [dim(1)], "qInterColumnSortOrder": [-(10**30)]}, 1, IndexError,
     "cannot fit 'int' into an index-sized integer"),
    ({"qDimensions": [dim(1)], "qInterColumnSortOrder": ["0"]}, 1, TypeError,
     "qInterColumnSortOrder[0]: '<' not supported between str and int"),
    ({"qInterColumnSortOrder": [None]}, 1, TypeError, "'<' not supported between NoneType"),
    ({"qInterColumnSortOrder": {"a": 1}}, 1, TypeError, "between str and int"),
    ({"qInterColumnSortOrder": 5}, 1, TypeError, "'int' object is not iterable"),
    ({"qDimensions": [dim(1)], "qInterColumnSortOrder": [0.5]}, 1, TypeError,
     "list indices must be integers or slices, not float"),
    ({"qMeasures": [mea(1)], "qInterColumnSortOrder": [1.5]}, 1, TypeError,
     "list indices must be integers or slices, not float"),
    ({"qMeasures": None, "qInterColumnSortOrder": [1]}, 1, TypeError,
     "qMeasures: object of type 'NoneType' has no len()"),
    ({"qDimensions": None, "qInterColumnSortOrder": [0]}, 1, TypeError,
     "'NoneType' object is not subscriptable"),
    ({"qMeasures": {"a": 1}, "qInterColumnSortOrder": [1]}, 1, KeyError, "0"),
    ({"qDimensions": [None], "qInterColumnSortOrder": [0]}, 1, TypeError,
     "qDimensions[0]: cannot look up 'qDef' in a NoneType"),
    ({"qDimensions": [dim(crits="x")], "qInterColumnSortOrder": [0]}, 1, TypeError,
     "qDimensions[0].qDef.qSortCriterias[0]: cannot look up 'qSortByNumeric' in a str"),
    ({"qDimensions": [dim(crits=[None])], "qInterColumnSortOrder": [0]}, 1, TypeError,
     "cannot look up 'qSortByNumeric' in a NoneType"),
    ({"qDimensions": [dim("1")], "qInterColumnSortOrder": [0]}, 1, TypeError,
     "qSortCriterias[0].qSortByNumeric: '<' not supported between str and int"),
    ({"qMeasures": [{"qSortBy": "x"}], "qInterColumnSortOrder": [0]}, 0, TypeError,
     "qMeasures[0].qSortBy: cannot look up"),
    ({"qMeasures": [mea(None)], "qInterColumnSortOrder": [0]}, 0, TypeError,
     "qMeasures[0].qSortBy.qSortByNumeric: '<' not supported between NoneType and int"),
])
def test_parse_sort_failures(hc, dim_count, exc, text):
    with pytest.raises(exc) as info:
        pr._parse_sort(hc, dim_count)
    assert text in str(info.value)


def test_parse_sort_dim_count_must_be_an_int():
    with pytest.raises(TypeError, match="dim_count must be an int"):
        pr._parse_sort({}, "1")
    assert pr._parse_sort({"qDimensions": [dim(1)], "qInterColumnSortOrder": [0]}, True) == (
        (0, 1),)


# --- the function table ---------------------------------------------------------------------

def test_readers_take_their_arguments_by_position_or_name():
    assert pr._axis_bound(which="min", axis={}) is None
    assert pr._parse_sort(dim_count=0, hc={}) == ()
    with pytest.raises(TypeError):
        pr._hex()
    with pytest.raises(TypeError):
        pr._hex(1, 2)
    with pytest.raises(TypeError):
        pr._hex(colour="#")
    assert pr.CHART_QTYPES == frozenset({
        "barchart", "linechart", "piechart", "combochart", "scatterplot", "table",
        "pivot-table", "kpi", "gauge", "treemap", "histogram", "waterfallchart", "funnel",
        "funnelchart", "filterpane", "map", "boxplot", "distributionplot", "mekkochart",
        "bulletchart", "sankeychart"})
    assert type(pr.CHART_QTYPES) is frozenset
