"""The report half of a project (PBIR): one page per sheet, one visual per placed object.

Everything here reads the report dictionary (sheets, cells, charts and their options as the
report decided them) and the semantic model's lookups (`column_for`, `measure_for`); nothing
is read from the app again. A dimension or measure that the model does not resolve is left out
of its visual and listed as a to-do item, so that no projection names a field the model lacks.
The mapping from Qlik types and options to visual types, roles and formatting objects is
documented in docs/pbip-report.md.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from .names import Namer, clean_text, display_text

__all__ = ["SCHEMA_ROOT", "VERSIONS", "schema_url", "PAGE_WIDTH", "Visual", "Page", "TodoEntry",
           "ReportPages", "build_pages", "chart_spec"]

SCHEMA_ROOT = "https://developer.microsoft.com/json-schemas/fabric/"

# The schema versions of every file, as one Desktop build of late 2025 writes them.
VERSIONS: Dict[str, str] = {
    "pbip/pbipProperties": "1.0.0",
    "item/report/definitionProperties": "2.0.0",
    "gitIntegration/platformProperties": "2.0.0",
    "item/report/definition/versionMetadata": "1.0.0",
    "item/report/definition/report": "3.0.0",
    "item/report/definition/pagesMetadata": "1.0.0",
    "item/report/definition/page": "2.0.0",
    "item/report/definition/visualContainer": "2.2.0",
}

PAGE_WIDTH = 1280
# A Qlik grid cell is drawn 1.125 times as high as it is wide: the default 24 x 12 grid
# becomes Desktop's default 1280 x 720 page.
CELL_ASPECT = 1.125
PAGE_MIN_HEIGHT, PAGE_MAX_HEIGHT = 180, 8000
MIN_VISUAL = 8.0  # pixels: the smallest side a visual is given

def schema_url(kind: str) -> str:
    return f"{SCHEMA_ROOT}{kind}/{VERSIONS[kind]}/schema.json"


# --- formatting values ----------------------------------------------------------------------


def _lit(value: str) -> Dict[str, Any]:
    return {"expr": {"Literal": {"Value": value}}}


def lit_bool(b: bool) -> Dict[str, Any]:
    return _lit("true" if b else "false")


def lit_text(text: str) -> Dict[str, Any]:
    return _lit("'" + text.replace("'", "''") + "'")


def lit_number(x: float) -> Dict[str, Any]:
    if float(x).is_integer() and abs(x) < 1e15:
        return _lit(f"{int(x)}D")
    text = f"{x:.15g}"
    if "e" in text:
        text = f"{x:.15f}".rstrip("0").rstrip(".")
    return _lit(text + "D")


def lit_color(hex_text: str) -> Dict[str, Any]:
    return {"solid": {"color": lit_text(hex_text)}}


def _number(value: Any) -> Optional[float]:
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return None
    if not isinstance(value, (int, float)):
        return None
    try:
        value = float(value)
    except OverflowError:
        return None
    return value if math.isfinite(value) else None


# --- results --------------------------------------------------------------------------------


@dataclass
class Visual:
    name: str
    content: Dict[str, Any]
    kind: str  # "chart", "slicer" or "textbox"


@dataclass
class Page:
    name: str
    content: Dict[str, Any]
    visuals: List[Visual] = field(default_factory=list)


@dataclass
class TodoEntry:
    where: str  # the display name of the page (sheet) it belongs to, or "" for none
    qid: Any
    title: str
    what: str
    page: str = ""  # the name of that page


@dataclass
class ReportPages:
    pages: List[Page]
    todo: List[TodoEntry]
    charts: int = 0
    slicers: int = 0
    text_boxes: int = 0

    @property
    def visuals(self) -> int:
        return sum(len(p.visuals) for p in self.pages)


# --- the mapping ----------------------------------------------------------------------------

# A role takes dimensions ("d") or measures ("m") by their index in the chart.
Item = Tuple[str, int]
Roles = List[Tuple[str, List[Item]]]

_DRILL_ROLES = ("Category", "Group")
_LEGEND = {"top": "Top", "bottom": "Bottom", "left": "Left", "right": "Right"}
# options that choose the visual type; they count as carried over wherever they apply
_TYPE_OPTIONS = {
    "barchart": ("orientation", "stacked", "stack_mode"),
    "combochart": ("stacked",),
    "linechart": ("line_type", "stacked_area"),
    "piechart": ("donut",),
}


def _text(value: Any) -> str:
    return value.lower() if isinstance(value, str) else ""


def _percent_stack(options: Dict[str, Any]) -> bool:
    mode = _text(options.get("stack_mode"))
    return "percent" in mode or "full" in mode


class _Spec:
    """The visual type, the roles and the formatting family of one chart."""

    def __init__(self, visual_type: str, roles: Roles, family: str, value_axis_is_x: bool = False) -> None:
        self.visual_type = visual_type
        self.roles = roles
        self.family = family  # "cartesian", "pie", "treemap", "funnel", "gauge", "plain"
        self.value_axis_is_x = value_axis_is_x


def chart_spec(chart: Dict[str, Any]) -> Optional[_Spec]:
    """How a chart becomes a visual; None when it has no native visual (a text box instead)."""
    ctype = chart.get("chart_type")
    o = chart.get("options") or {}
    nd, nm = len(chart.get("dimensions") or []), len(chart.get("measures") or [])
    dims = [("d", i) for i in range(nd)]
    meas = [("m", i) for i in range(nm)]
    if ctype == "barchart":
        horizontal = _text(o.get("orientation")) == "horizontal"
        percent = _percent_stack(o)
        stacked = o.get("stacked") is True or percent
        if percent:
            vt = "hundredPercentStackedBarChart" if horizontal else "hundredPercentStackedColumnChart"
        elif stacked:
            vt = "barChart" if horizontal else "columnChart"
        else:
            vt = "clusteredBarChart" if horizontal else "clusteredColumnChart"
        roles: Roles = [("Category", dims[:1] + dims[2:]), ("Series", dims[1:2]), ("Y", meas)]
        return _Spec(vt, roles, "cartesian", value_axis_is_x=horizontal)
    if ctype == "linechart":
        if _text(o.get("line_type")) == "area":
            vt = "stackedAreaChart" if o.get("stacked_area") is True else "areaChart"
        else:
            vt = "lineChart"
        return _Spec(vt, [("Category", dims[:1] + dims[2:]), ("Series", dims[1:2]), ("Y", meas)], "cartesian")
    if ctype == "combochart":
        bars: List[Item] = []
        lines: List[Item] = []
        for i, m in enumerate(chart.get("measures") or []):
            st = _text(m.get("series_type"))
            if st in ("line", "marker"):
                lines.append(("m", i))
            elif st == "bar" or (st == "" and i == 0):
                bars.append(("m", i))
            else:
                lines.append(("m", i))
        vt = "lineStackedColumnComboChart" if o.get("stacked") is True else "lineClusteredColumnComboChart"
        return _Spec(vt, [("Category", dims), ("Y", bars), ("Y2", lines)], "cartesian")
    if ctype == "piechart":
        vt = "donutChart" if o.get("donut") is True else "pieChart"
        return _Spec(vt, [("Category", dims), ("Y", meas[:1])], "pie")
    if ctype == "table":
        return _Spec("tableEx", [("Values", dims + meas)], "plain")
    if ctype == "pivot-table":
        return _Spec("pivotTable", [("Rows", dims), ("Values", meas)], "plain")
    if ctype == "kpi":
        if nm > 1:
            return _Spec("cardVisual", [("Data", meas)], "plain")
        return _Spec("card", [("Values", meas)], "plain")
    if ctype == "gauge":
        return _Spec("gauge", [("Y", meas[:1]), ("TargetValue", meas[1:2])], "gauge")
    if ctype == "scatterplot":
        return _Spec("scatterChart", [("Category", dims), ("X", meas[:1]), ("Y", meas[1:2]), ("Size", meas[2:3])],
                     "scatter")
    if ctype == "treemap":
        return _Spec("treemap", [("Group", dims), ("Values", meas[:1])], "treemap")
    if ctype == "map":
        geo = chart.get("geo_layer") or {}
        pick = 0
        for i, d in enumerate(chart.get("dimensions") or []):
            if d.get("field") == geo.get("geo_field"):
                pick = i
        return _Spec("azureMap", [("Category", dims[pick:pick + 1]), ("Size", meas[:1])], "plain")
    if ctype in ("funnel", "funnelchart"):
        return _Spec("funnel", [("Category", dims[:1]), ("Y", meas[:1])], "funnel")
    if ctype == "waterfallchart" and nd > 0:
        return _Spec("waterfallChart", [("Category", dims[:1]), ("Y", meas[:1])], "cartesian")
    return None


def _object(props: Dict[str, Any], selector: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
    entry: Dict[str, Any] = {"properties": props}
    if selector is not None:
        entry["selector"] = selector
    return entry


def _objects(chart: Dict[str, Any], spec: _Spec, todo: List[str]) -> Tuple[Dict[str, Any], Set[str]]:
    """The formatting objects of a visual and the options they carry over."""
    o = chart.get("options") or {}
    by_hand = set(chart.get("set_by_hand") or [])
    out: Dict[str, List[Dict[str, Any]]] = {}
    done: Set[str] = set()

    def put(obj: str, prop: str, value: Dict[str, Any], option: str) -> None:
        if not out.get(obj):
            out[obj] = [_object({})]
        out[obj][0]["properties"][prop] = value
        done.add(option)

    fam = spec.family
    if "show_labels" in by_hand and o.get("show_labels") is True and fam in ("cartesian", "scatter", "pie", "treemap", "funnel"):
        put("labels", "show", lit_bool(True), "show_labels")
    if fam == "pie" and "label_mode" in by_hand:
        mode = _text(o.get("label_mode"))
        if mode == "share":
            put("labels", "labelStyle", lit_text("Percent of total"), "label_mode")
        elif mode == "none":
            put("labels", "show", lit_bool(False), "label_mode")
    if fam in ("cartesian", "scatter", "pie", "treemap"):
        if "legend_show" in by_hand and o.get("legend_show") is False:
            put("legend", "show", lit_bool(False), "legend_show")
        dock = _LEGEND.get(_text(o.get("legend_dock")))
        if "legend_dock" in by_hand and dock is not None:
            put("legend", "position", lit_text(dock), "legend_dock")
    if fam in ("cartesian", "scatter"):
        for axis, prefix in (("categoryAxis", "cat_axis"), ("valueAxis", "val_axis")):
            if f"{prefix}_show" in by_hand and o.get(f"{prefix}_show") is False:
                put(axis, "show", lit_bool(False), f"{prefix}_show")
            title = o.get(f"{prefix}_title")
            if f"{prefix}_title" in by_hand and isinstance(title, str) and title:
                put(axis, "showAxisTitle", lit_bool(True), f"{prefix}_title")
                put(axis, "titleText", lit_text(clean_text(title)), f"{prefix}_title")
            if "grid_lines_off" in by_hand and o.get("grid_lines_off") is True:
                put(axis, "gridlineShow", lit_bool(False), "grid_lines_off")
        if "prefer_continuous_axis" in by_hand and o.get("prefer_continuous_axis") is True and fam == "cartesian":
            put("categoryAxis", "axisType", lit_text("Continuous"), "prefer_continuous_axis")
        for option, prop in (("axis_min", "start"), ("axis_max", "end")):
            value = _number(o.get(option))
            if option in by_hand and value is not None:
                put("valueAxis", prop, lit_number(value), option)
        lines = o.get("ref_lines")
        if "ref_lines" in by_hand and isinstance(lines, list):
            done.add("ref_lines")  # a line that is not carried over has a to-do item of its own
            for line in lines:
                label, value, colour, side = (list(line) + [None] * 4)[:4] if isinstance(line, list) else [None] * 4
                number = _number(value)
                obj: Optional[str]
                if fam == "scatter":
                    obj = "xAxisReferenceLine" if side == "X" else "y1AxisReferenceLine"
                elif side == "X":
                    obj = None
                else:
                    obj = "xAxisReferenceLine" if spec.value_axis_is_x else "y1AxisReferenceLine"
                if number is None or obj is None:
                    todo.append(f"reference line {clean_text(label or '')!r} ({clean_text(value)}) on the dimension axis: add it by hand"
                                if obj is None else f"reference line {clean_text(label or '')!r}: its value is no constant")
                    continue
                props = {"show": lit_bool(True), "value": lit_number(number)}
                if isinstance(label, str) and label:
                    props["displayName"] = lit_text(clean_text(label))
                if isinstance(colour, str) and colour.startswith("#"):
                    props["lineColor"] = lit_color(colour)
                out.setdefault(obj, []).append(_object(props, {"id": str(len(out.get(obj, [])) + 1)}))
    if fam == "gauge":
        for option, prop in (("axis_min", "min"), ("axis_max", "max")):
            value = _number(o.get(option))
            if option in by_hand and value is not None:
                put("axis", prop, lit_number(value), option)
    return out, done


# --- building the pages ---------------------------------------------------------------------


class _Binder:
    """Projections for the dimensions and measures of charts, from the model's lookups."""

    def __init__(self, model: Any) -> None:
        self.model = model
        self.columns: Set[Tuple[str, str]] = {(t.name, c.name) for t in model.tables for c in t.columns}
        self.measure_table: Dict[str, str] = {}
        for m in model.measures:
            self.measure_table.setdefault(m.name, m.table)

    def column(self, value: Any) -> Optional[Tuple[str, str]]:
        try:
            found = self.model.column_for(value)
        except Exception:  # a lookup that fails resolves nothing
            return None
        if isinstance(found, tuple) and len(found) == 2 and found in self.columns:
            return found
        return None

    def measure(self, qid: Any, index: int) -> Optional[Tuple[str, str]]:
        try:
            name = self.model.measure_for(qid, index)
        except Exception:
            return None
        if isinstance(name, str) and name in self.measure_table:
            return self.measure_table[name], name
        return None


def _field(kind: str, table: str, name: str) -> Dict[str, Any]:
    return {kind: {"Expression": {"SourceRef": {"Entity": table}}, "Property": name}}


def _projection(kind: str, table: str, name: str) -> Dict[str, Any]:
    return {"field": _field(kind, table, name), "queryRef": f"{table}.{name}", "nativeQueryRef": name}


def _label(value: Any) -> str:
    return display_text(value, "") if value is not None else ""


class _PageBuilder:
    def __init__(self, out: ReportPages, binder: _Binder, where: str, page: str) -> None:
        self.out = out
        self.binder = binder
        self.where = where
        self.page = page
        self.names = Namer()
        self.visuals: List[Visual] = []
        self.order = 0

    def todo(self, qid: Any, title: str, what: str) -> None:
        self.out.todo.append(TodoEntry(self.where, qid, title, what, self.page))

    def container(self, name: str, box: Tuple[float, float, float, float], visual: Dict[str, Any], kind: str) -> None:
        self.order += 1
        x, y, w, h = box
        content = {
            "$schema": schema_url("item/report/definition/visualContainer"),
            "name": name,
            "position": {"x": round(x, 2), "y": round(y, 2), "z": self.order * 1000,
                         "width": round(w, 2), "height": round(h, 2), "tabOrder": self.order * 1000},
            "visual": visual,
        }
        self.visuals.append(Visual(name, content, kind))

    def text_box(self, qid: Any, qtype: Any, title: str, box: Tuple[float, float, float, float], reason: str) -> None:
        kind = clean_text(qtype) if qtype is not None else "unknown type"
        head = title or f"Qlik {kind}"
        paragraphs = [
            {"textRuns": [{"value": head, "textStyle": {"fontWeight": "bold"}}]},
            {"textRuns": [{"value": f"Qlik {kind} {clean_text(qid)}: {reason}. See MIGRATION.md."}]},
        ]
        visual = {"visualType": "textbox", "objects": {"general": [{"properties": {"paragraphs": paragraphs}}]},
                  "drillFilterOtherVisuals": True}
        self.container(self.names(qid, "object"), box, visual, "textbox")
        self.out.text_boxes += 1
        self.todo(qid, title, f"{reason}: rebuild this {kind} by hand (a text box keeps its place)")

    def chart(self, chart: Dict[str, Any], spec: _Spec, box: Tuple[float, float, float, float]) -> None:
        qid = chart.get("qid")
        title = _label(chart.get("title"))
        dims = chart.get("dimensions") or []
        meas = chart.get("measures") or []
        notes: List[str] = []
        state: Dict[str, Any] = {}
        fields: Dict[Item, Dict[str, Any]] = {}
        placed: Set[Item] = set()
        refs: Set[str] = set()
        for role, items in spec.roles:
            projections = []
            for item in items:
                placed.add(item)
                kind, i = item
                if kind == "d":
                    found = self.binder.column(dims[i].get("field"))
                    if found is None:
                        notes.append(f"dimension {clean_text(dims[i].get('field'))!r} is not a column of the model: left out")
                        continue
                    p = _projection("Column", *found)
                    dtitle = dims[i].get("title")
                    if isinstance(dtitle, str) and dtitle.strip() and dtitle != found[1]:
                        p["displayName"] = display_text(dtitle, found[1])
                else:
                    found = self.binder.measure(qid, i)
                    if found is None:
                        notes.append(f"measure {clean_text(meas[i].get('label'))!r} is not a measure of the model: left out")
                        continue
                    p = _projection("Measure", *found)
                    label = meas[i].get("label")
                    if isinstance(label, str) and label.strip() and label != found[1]:
                        p["displayName"] = display_text(label, found[1])  # the model may rename it
                if p["queryRef"] in refs:
                    continue
                refs.add(p["queryRef"])
                fields[item] = p["field"]
                projections.append(p)
            if projections:
                if role in _DRILL_ROLES:
                    for j, p in enumerate(projections):
                        p["active"] = j == 0
                state[role] = {"projections": projections}
        for i, d in enumerate(dims):
            if ("d", i) not in placed:
                notes.append(f"dimension {clean_text(d.get('field'))!r} has no place in the {spec.visual_type} visual: left out")
        for i, m in enumerate(meas):
            if ("m", i) not in placed:
                notes.append(f"measure {clean_text(m.get('label'))!r} has no place in the {spec.visual_type} visual: left out")

        visual: Dict[str, Any] = {"visualType": spec.visual_type}
        query: Dict[str, Any] = {}
        if state:
            query["queryState"] = state
        done: Set[str] = set(_TYPE_OPTIONS.get(chart.get("chart_type"), ()))  # type: ignore[arg-type]
        sort = (chart.get("options") or {}).get("sort")
        if isinstance(sort, list) and sort:
            first = sort[0]
            if isinstance(first, list) and len(first) == 2 and isinstance(first[0], int) and not isinstance(first[0], bool):
                col, direction = first
                key: Item = ("d", col) if col < len(dims) else ("m", col - len(dims))
                if key in fields and direction in (1, 2):
                    query["sortDefinition"] = {"sort": [{"field": fields[key],
                                                         "direction": "Ascending" if direction == 1 else "Descending"}]}
                    done.add("sort")
        if query:
            visual["query"] = query
        objects, carried = _objects(chart, spec, notes)
        done |= carried
        if objects:
            visual["objects"] = objects
        vco: Dict[str, Any] = {}
        options = chart.get("options") or {}
        if options.get("show_title") is False or not title:
            vco["title"] = [_object({"show": lit_bool(False)})]
        else:
            vco["title"] = [_object({"show": lit_bool(True), "text": lit_text(title)})]
        done.add("show_title")
        if chart.get("title_is_expression"):
            notes.append("the title is calculated in Qlik; the visual shows the expression as text")
        subtitle = _label(chart.get("subtitle"))
        if subtitle:
            vco["subTitle"] = [_object({"show": lit_bool(True), "text": lit_text(subtitle)})]
        if _label(chart.get("footnote")):
            notes.append(f"footnote {_label(chart.get('footnote'))!r}: no Power BI form, add a text box by hand")
        visual["visualContainerObjects"] = vco
        visual["drillFilterOtherVisuals"] = True
        rest = [n for n in (chart.get("set_by_hand") or []) if n not in done]
        if rest:
            notes.append("set by hand in Power BI: " + ", ".join(
                f"{n} = {clean_text(options.get(n))}" for n in rest))
        self.container(self.names(qid, "visual"), box, visual, "chart")
        self.out.charts += 1
        for n in notes:
            self.todo(qid, title, n)

    def filter_pane(self, chart: Dict[str, Any], box: Tuple[float, float, float, float]) -> None:
        qid = chart.get("qid")
        title = _label(chart.get("title"))
        slicers: List[Tuple[Tuple[str, str], Any]] = []
        for d in chart.get("dimensions") or []:
            found = self.binder.column(d.get("field"))
            if found is None:
                self.todo(qid, title, f"filter on {clean_text(d.get('field'))!r}: not a column of the model, no slicer")
                continue
            if any(found == s[0] for s in slicers):
                continue
            slicers.append((found, d.get("title")))
        if not slicers:
            self.text_box(qid, "filterpane", title, box, "a filter pane with no field of the model")
            return
        x, y, w, h = box
        n = len(slicers)
        across = w > h * 1.5  # a wide pane lays its list boxes side by side
        for i, (found, dtitle) in enumerate(slicers):
            part = (x + w * i / n, y, w / n, h) if across else (x, y + h * i / n, w, h / n)
            p = _projection("Column", *found)
            p["active"] = True
            if isinstance(dtitle, str) and dtitle.strip() and dtitle != found[1]:
                p["displayName"] = display_text(dtitle, found[1])
            visual = {"visualType": "slicer", "query": {"queryState": {"Values": {"projections": [p]}}},
                      "drillFilterOtherVisuals": True}
            self.container(self.names(f"{clean_text(qid)}-{i + 1}", "slicer"), part, visual, "slicer")
            self.out.slicers += 1


def _geometry(sheet: Dict[str, Any]) -> Tuple[float, float, float, float, float]:
    """(columns, rows, page height, cell width, cell height) of a sheet's grid."""
    grid = sheet.get("grid") or {}
    cols = _number(grid.get("columns")) or 24.0
    rows = _number(grid.get("rows")) or 12.0
    cols, rows = max(cols, 1.0), max(rows, 1.0)
    cw = PAGE_WIDTH / cols
    height = min(max(rows * cw * CELL_ASPECT, PAGE_MIN_HEIGHT), PAGE_MAX_HEIGHT)
    return cols, rows, round(height), cw, round(height) / rows


def _box(cell: Dict[str, Any], cols: float, rows: float, height: float, cw: float, ch: float) -> Tuple[float, float, float, float]:
    col = min(max(_number(cell.get("col")) or 0.0, 0.0), cols - 1)
    row = min(max(_number(cell.get("row")) or 0.0, 0.0), rows - 1)
    span_c = _number(cell.get("colspan"))
    span_r = _number(cell.get("rowspan"))
    span_c = span_c if span_c is not None and span_c > 0 else 1.0
    span_r = span_r if span_r is not None and span_r > 0 else 1.0
    x, y = col * cw, row * ch
    x, y = min(x, PAGE_WIDTH - MIN_VISUAL), min(y, height - MIN_VISUAL)
    w = min(max(span_c * cw, MIN_VISUAL), PAGE_WIDTH - x)
    h = min(max(span_r * ch, MIN_VISUAL), height - y)
    return x, y, w, h


def build_pages(report: Dict[str, Any], model: Any) -> ReportPages:
    """The pages and visuals of the report, and the to-do items of what they leave out."""
    out = ReportPages([], [])
    binder = _Binder(model)
    charts: Dict[str, Dict[str, Any]] = {}
    for c in report.get("charts") or []:
        if isinstance(c.get("qid"), str):
            charts.setdefault(c["qid"], c)
    page_names = Namer()
    for k, sheet in enumerate(report.get("sheets") or []):
        display = display_text(sheet.get("title"), f"Sheet {k + 1}")
        name = page_names(sheet.get("qid"), "page")
        cols, rows, height, cw, ch = _geometry(sheet)
        builder = _PageBuilder(out, binder, display, name)
        for cell in sheet.get("cells") or []:
            box = _box(cell, cols, rows, height, cw, ch)
            qid = cell.get("name")
            chart = charts.get(qid) if cell.get("chart") and isinstance(qid, str) else None
            title = _label(cell.get("title"))
            if chart is None:
                if cell.get("type") is None:
                    builder.text_box(qid, None, title, box, "the sheet places an object that the app does not hold")
                else:
                    builder.text_box(qid, cell.get("type"), title, box, "no Power BI visual for this object type")
                continue
            if chart.get("chart_type") == "filterpane":
                builder.filter_pane(chart, box)
                continue
            spec = chart_spec(chart)
            if spec is None:
                reason = ("a waterfall of measures without a dimension has no Power BI visual"
                          if chart.get("chart_type") == "waterfallchart" else "no native Power BI visual for this chart type")
                builder.text_box(qid, chart.get("chart_type"), title, box, reason)
            else:
                builder.chart(chart, spec, box)
        page = Page(name, {
            "$schema": schema_url("item/report/definition/page"),
            "name": name,
            "displayName": display,
            "displayOption": "FitToPage",
            "width": PAGE_WIDTH,
            "height": height,
        }, builder.visuals)
        out.pages.append(page)
    if not out.pages:
        builder = _PageBuilder(out, binder, "Page 1", "page")
        builder.text_box("app", "app", "This app has no sheets", (40.0, 40.0, 600.0, 120.0),
                         "the app holds no sheet to carry over")
        out.pages.append(Page("page", {
            "$schema": schema_url("item/report/definition/page"), "name": "page",
            "displayName": "Page 1", "displayOption": "FitToPage", "width": PAGE_WIDTH, "height": 720,
        }, builder.visuals))
    for c in report.get("charts") or []:
        if not c.get("sheets"):
            out.todo.append(TodoEntry("", c.get("qid"), _label(c.get("title")),
                                      f"a {clean_text(c.get('chart_type'))} placed on no sheet: not in the report "
                                      "(its measures are in the model)"))
    return out
