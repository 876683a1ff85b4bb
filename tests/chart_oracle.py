"""A plain-Python model of chart decoding, used only by the tests as a reference.

It works on the trees json.loads makes and follows the reading rules of panelread one by
one, with the host's own semantics: `x or {}` substitutions, lookups with and without a
default, membership in a frozenset (a list or dict qType raises TypeError), walking and
indexing as Python does them. A key lookup on something that is not a dict raises TypeError,
as the native module does.

Record classes are taken from a namespace given by the caller (normally the package's objdefs),
so the model builds the very records the module builds.
"""

from __future__ import annotations

import json
from typing import Any

CHART_QTYPES = frozenset({
    "barchart", "linechart", "piechart", "combochart",
    "scatterplot", "table", "pivot-table", "kpi",
    "gauge", "treemap", "histogram", "waterfallchart",
    "funnel", "funnelchart", "filterpane", "map",
    "boxplot", "distributionplot", "mekkochart", "bulletchart",
    "sankeychart",
})

_ABSENT = object()


def get(obj: Any, key: str, default: Any = None) -> Any:
    """obj.get(key, default) for a JSON object; TypeError for any other value."""
    if not isinstance(obj, dict):
        raise TypeError(f"cannot read key {key!r} from {type(obj).__name__}")
    return obj.get(key, default)


def has(obj: Any, key: str) -> bool:
    if not isinstance(obj, dict):
        raise TypeError(f"cannot test key {key!r} in {type(obj).__name__}")
    return key in obj


def index_get(index: Any, key: Any) -> Any:
    """A master-index lookup: the record under key, None when the key is absent."""
    if isinstance(index, dict):
        return index.get(key)
    try:
        return index[key]
    except KeyError:
        return None


def is_int(v: Any) -> bool:
    return isinstance(v, int)  # a bool counts


def is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


# --- property tree --------------------------------------------------------------------------


def _property(tree):
    if has(tree, "qProperty"):
        return tree["qProperty"]
    if has(tree, "qPropEntry"):
        return get(tree["qPropEntry"], "qProperty", {})
    return tree


# --- axis and general settings --------------------------------------------------------------


def _axis_title(axis):
    t = get(axis, "title")
    if isinstance(t, str) and not t.startswith("="):
        return t
    return ""


def _axis_bound(axis, which):
    if get(axis, "autoMinMax", True):
        return None
    mode = get(axis, "minMax") or ""
    if not (mode == "minMax" or mode == which):
        return None
    v = get(axis, which)
    if is_number(v):
        return float(v)
    return None


def _general(prop):
    for c in get(prop, "components") or []:
        if get(c, "key") == "general":
            return c
    return {}


def _grid_off(prop):
    g = get(prop, "gridLine") or {}
    if get(g, "auto") is not False:
        return False
    return bool(get(g, "spacing") == 0)


# --- colours --------------------------------------------------------------------------------


def _hex(value):
    if isinstance(value, str) and value.startswith("#"):
        return value
    return ""


def _single_color(color):
    if get(color, "auto"):
        return ""
    mode = get(color, "mode")
    if not (mode is None or mode == "" or mode == "primary"):
        return ""
    c = get(get(color, "paletteColor") or {}, "color", "")
    return c if isinstance(c, str) and c.startswith("#") else ""


def _dim_colors(color):
    if not (get(color, "mode") == "byDimension"):
        return ()
    out = []
    for entry in get(get(color, "byDimDef") or {}, "colors", []):
        value = get(entry, "value")
        c = get(get(entry, "baseColor") or {}, "color", "")
        if value is not None and isinstance(c, str) and c.startswith("#"):
            out.append((str(value), c))
    return tuple(out)


# --- reference lines ------------------------------------------------------------------------


def _reads_as_number(v) -> bool:
    if isinstance(v, (int, float)):
        float(v)  # an integer too large for a float raises OverflowError
        return True
    if isinstance(v, str):
        try:
            float(v)
        except ValueError:
            return False
        return True
    return False


def _ref_lines(prop):
    out = []
    root = get(prop, "refLine") or {}
    for key, axis in (("refLines", "Y"), ("refLinesX", "X"), ("refLinesY", "Y")):
        for line in get(root, key) or []:
            if not get(line, "show", True):
                continue
            rexpr = get(line, "refLineExpr")
            if not isinstance(rexpr, dict):
                rexpr = {}
            vexpr = get(rexpr, "value")
            if not isinstance(vexpr, dict):
                vexpr = {}
            nested = get(rexpr, "qValueExpression") or get(vexpr, "qValueExpression") or {}
            if not isinstance(nested, dict):
                nested = {}
            expr = get(nested, "qExpr", "")
            if not _reads_as_number(expr):
                continue
            label = get(line, "label")
            label = label if isinstance(label, str) else ""
            colour = _hex(get(get(line, "paletteColor") or {}, "color"))
            out.append((label, expr, colour, axis))
    return tuple(out)


# --- sort order -----------------------------------------------------------------------------


def _direction(numeric):
    if numeric < 0:
        return 2
    if numeric > 0:
        return 1
    return 0


def _parse_sort(hc, dim_count):
    dims = get(hc, "qDimensions", [])
    meas = get(hc, "qMeasures", [])
    order = get(hc, "qInterColumnSortOrder") or []
    out = []
    for col in order:
        if col < dim_count:
            d = dims[col]
            qdef = get(d, "qDef") or {}
            crit = get(qdef, "qSortCriterias") or [{}]
            flag = get(crit[0], "qSortByNumeric", 0)
        else:
            mi = col - dim_count
            if mi >= len(meas):
                continue
            flag = get(get(meas[mi], "qSortBy") or {}, "qSortByNumeric", 0)
        code = _direction(flag)
        if code != 0:
            out.append((col, code))
    return tuple(out)


# --- filter panes ---------------------------------------------------------------------------


def _filterpane_fields(tree, md_by_qid):
    out = []
    for child in get(tree, "qChildren", []):
        prop = get(child, "qProperty") or {}
        lod = get(prop, "qListObjectDef") or {}
        qdef = get(lod, "qDef") or {}
        lib = get(lod, "qLibraryId") or get(qdef, "qLibraryId")
        title = get(prop, "title")
        title = title if isinstance(title, str) else ""
        if lib:
            md = index_get(md_by_qid, lib)
            if md is not None and md.field_defs:
                out.append((md.field_defs[0], title))
            continue
        defs = get(qdef, "qFieldDefs") or []
        if defs:
            first = defs[0]
            if not isinstance(first, str):
                raise TypeError(f"a field definition must be a str, not {type(first).__name__}")
            if not first.startswith("="):
                out.append((first, title))
    return tuple(out)


# --- chart decoding -------------------------------------------------------------------------


def parse_chart(obj, mm_by_qid=None, md_by_qid=None, *, records):
    mm_by_qid = mm_by_qid or {}
    md_by_qid = md_by_qid or {}
    text = obj.definition_json
    if not isinstance(text, str):
        return None
    try:
        tree = json.loads(text)
    except json.JSONDecodeError:
        return None
    prop = _property(tree)
    qtype = get(get(prop, "qInfo") or {}, "qType")
    if qtype not in CHART_QTYPES:
        return None
    hc = get(prop, "qHyperCubeDef") or {}
    layer_kind = ""
    if qtype == "map":
        layers = get(prop, "layers") or []
        if layers:
            layer_kind = get(layers[0], "type", "")
            hc = get(layers[0], "qHyperCubeDef") or hc

    dims, dim_titles, dim_suppress = [], [], []
    for d in get(hc, "qDimensions", []):
        qdef = get(d, "qDef") or {}
        field_defs = get(qdef, "qFieldDefs") or []
        labels = get(qdef, "qFieldLabels") or []
        if field_defs:
            field = field_defs[0]
        else:
            md = index_get(md_by_qid, get(d, "qLibraryId"))
            if md is not None and md.field_defs:
                field = md.field_defs[0]
            else:
                continue
        dims.append(field)
        dim_titles.append(labels[0] if labels else "")
        dim_suppress.append(bool(get(d, "qNullSuppression", False)))

    if qtype == "filterpane" and not dims:
        pairs = _filterpane_fields(tree, md_by_qid)
        dims = [f for f, _ in pairs]
        dim_titles = [t for _, t in pairs]
        dim_suppress = [False] * len(dims)

    measures = []
    for m in get(hc, "qMeasures", []):
        mdef = get(m, "qDef") or {}
        expr = get(mdef, "qDef")
        label = get(mdef, "qLabel")
        if not expr:
            mm = index_get(mm_by_qid, get(m, "qLibraryId"))
            if mm is not None:
                expr = mm.expression
                label = label or mm.label or mm.title
        if not expr:
            continue
        cc = get(mdef, "conditionalColoring") or {}
        sc = get(cc, "singleColor")
        single_color = sc if is_int(sc) and not get(cc, "useConditionalColoring") else None
        fmt = get(mdef, "qNumFormat") or {}
        measures.append(records.QlikChartMeasure(
            expression=expr,
            label=label or expr,
            series_type=get(get(m, "series") or {}, "type", ""),
            num_format=get(fmt, "qFmt", ""),
            format_type=get(fmt, "qType", ""),
            num_dec=get(fmt, "qDec", ""),
            num_thou=get(fmt, "qThou", ""),
            single_color=single_color,
        ))

    geo_layer = None
    if qtype == "map" and layer_kind and dims:
        geo_layer = records.QlikGeoLayer(
            kind=layer_kind, geo_field=dims[-1] if layer_kind == "point" else dims[0])

    measure_axis = get(prop, "measureAxis") or {}
    dimension_axis = get(prop, "dimensionAxis") or {}
    color = get(prop, "color") or {}
    legend = get(prop, "legend") or {}
    data_point = get(prop, "dataPoint") or {}

    def text_only(v):
        return v if isinstance(v, str) else ""

    return records.QlikChart(
        qid=obj.qid,
        chart_type=qtype,
        geo_layer=geo_layer,
        dimensions=tuple(dims),
        measures=tuple(measures),
        dimension_titles=tuple(dim_titles),
        dimension_null_suppress=tuple(dim_suppress),
        orientation=get(prop, "orientation", ""),
        stacked=get(get(prop, "barGrouping") or {}, "grouping") == "stacked",
        stack_mode=get(prop, "stackMode", ""),
        donut=bool(get(get(prop, "donut") or {}, "showAsDonut")),
        line_type=get(prop, "lineType", ""),
        stacked_area=bool(get(prop, "stackedArea")),
        label_mode=get(data_point, "labelMode", ""),
        axis_min=_axis_bound(measure_axis, "min"),
        axis_max=_axis_bound(measure_axis, "max"),
        title=text_only(get(prop, "title")),
        show_title=get(prop, "showTitles", True),
        show_labels=(bool(get(get(prop, "labels") or {}, "mode")) if qtype == "scatterplot"
                     else bool(get(data_point, "showLabels"))),
        color_mode=get(color, "mode", ""),
        color_hex=_single_color(color),
        dim_colors=_dim_colors(color),
        color_expression=get(color, "colorExpression", ""),
        legend_show=get(legend, "show", True),
        legend_dock=get(legend, "dock", ""),
        cat_axis_title=_axis_title(dimension_axis),
        cat_axis_show=not (get(dimension_axis, "show") == "none"),
        prefer_continuous_axis=bool(get(prop, "preferContinuousAxis")),
        val_axis_title=_axis_title(measure_axis),
        val_axis_show=not (get(measure_axis, "show") == "none"),
        bg_color=_hex(get(get(get(_general(prop), "bgColor", {}), "color", {}), "color")),
        border_color=_hex(get(get(_general(prop), "borderColor", {}), "color")),
        ref_lines=_ref_lines(prop),
        grid_lines_off=_grid_off(prop),
        subtitle=text_only(get(prop, "subtitle")),
        footnote=text_only(get(prop, "footnote")),
        sort=_parse_sort(hc, len(dims)),
    )


def parse_charts(objects, master_measures=(), master_dimensions=(), *, records):
    mm_by_qid = {}
    for m in master_measures:
        mm_by_qid[m.qid] = m
    md_by_qid = {}
    for d in master_dimensions:
        md_by_qid[d.qid] = d
    out = []
    for obj in objects:
        chart = parse_chart(obj, mm_by_qid, md_by_qid, records=records)
        if chart is not None:
            out.append(chart)
    return tuple(out)
