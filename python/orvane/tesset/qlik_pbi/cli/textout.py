"""The readable text form of a report."""

from __future__ import annotations

import json
import math
from typing import Any, Dict, List, Optional

__all__ = ["render_text", "safe"]

_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
_MAP_WIDTH = 48  # wider grids are drawn scaled down

_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def safe(value: Any) -> str:
    """App text for a terminal: control characters (escape sequences, line breaks) made visible."""
    if not isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if value.isprintable():
        return value
    out = []
    for ch in value:
        if ch.isprintable() or ch == " ":
            out.append(ch)
        elif ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        else:
            code = ord(ch)
            out.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}")
    return "".join(out)


def _q(value: Any) -> str:
    return f'"{safe(value)}"' if isinstance(value, str) else safe(value)


def _num(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:  # an integer beyond any float
        return None
    return number if math.isfinite(number) else None


def _count(n: Any, word: str, plural: str = "") -> str:
    return f"{n} {word if n == 1 else (plural or word + 's')}"


def _fmt_num(value: Any) -> str:
    n = _num(value)
    if n is None:
        return safe(value)
    return str(int(n)) if n.is_integer() else str(n)


_BOOL_ON = {
    "stacked": "stacked bars",
    "donut": "shown as a donut",
    "stacked_area": "stacked area",
    "show_labels": "value labels on",
    "prefer_continuous_axis": "continuous dimension axis",
    "grid_lines_off": "grid lines off",
}
_BOOL_OFF = {
    "show_title": "title hidden",
    "legend_show": "legend hidden",
    "cat_axis_show": "dimension axis hidden",
    "val_axis_show": "value axis hidden",
}
_NAMED = {
    "orientation": "orientation",
    "stack_mode": "stack mode",
    "line_type": "line type",
    "label_mode": "label mode",
    "axis_min": "value axis minimum",
    "axis_max": "value axis maximum",
    "color_mode": "colour mode",
    "color_hex": "colour",
    "color_expression": "colour expression",
    "legend_dock": "legend position",
    "cat_axis_title": "dimension axis title",
    "val_axis_title": "value axis title",
    "bg_color": "background",
    "border_color": "border",
}


def _sort_column(entry: Dict[str, Any]) -> str:
    what = f"{_q(entry['name'])} ({safe(entry['role'])}, column {safe(entry['column'])})"
    if entry["kind"] == "none":
        return f"{what} unsorted"
    how = f"{safe(entry['kind']).replace('_', ' ')} {safe(entry['direction'])}"
    if entry["expression"] is not None:
        how += f" by {safe(entry['expression'])}"
    if entry["then"]:
        how += ", then " + ", ".join(
            f"{safe(t['kind']).replace('_', ' ')} {safe(t['direction'])}" for t in entry["then"])
    return f"{what} {how}"


def _reference_line(line: Dict[str, Any]) -> str:
    label = _q(line["label"]) if line["label"] else "(no label)"
    if line["label_is_expression"]:
        label += " (calculated label)"
    value = safe(line["value"]) if line["kind"] == "constant" else f"the expression {safe(line['value'])}"
    return (f"{label} at {value}" + (f" {safe(line['color'])}" if line["color"] else "")
            + f" on axis {safe(line['axis'])}")


def _sort_key(pair: Any, chart: Dict[str, Any]) -> str:
    if not (isinstance(pair, list) and len(pair) == 2):
        return safe(pair)
    col, code = pair
    direction = {1: "ascending", 2: "descending"}.get(code, f"direction {safe(code)}")
    dims, measures = chart["dimensions"], chart["measures"]
    what = f"column {safe(col)}"
    if isinstance(col, int) and not isinstance(col, bool) and col >= 0:
        if col < len(dims):
            what = f"{what} ({safe(dims[col]['field'])})"
        elif col - len(dims) < len(measures):
            what = f"{what} ({_q(measures[col - len(dims)]['label'])})"
    return f"{what} {direction}"


def _option(name: str, value: Any, chart: Dict[str, Any]) -> str:
    if name in _BOOL_ON and value is True:
        return _BOOL_ON[name]
    if name in _BOOL_OFF and value is False:
        return _BOOL_OFF[name]
    if name == "dim_colors" and isinstance(value, list):
        return "colours by value: " + ", ".join(
            f"{safe(p[0])}={safe(p[1])}" if isinstance(p, list) and len(p) == 2 else safe(p) for p in value)
    if name == "ref_lines" and chart.get("reference_lines"):
        return "reference lines: " + "; ".join(_reference_line(x) for x in chart["reference_lines"])
    if name == "sort" and chart.get("sort_order"):
        return "sort: " + "; ".join(f"{k}. {_sort_column(x)}" for k, x in enumerate(chart["sort_order"], 1))
    if name == "gauge_range" and isinstance(value, dict):
        return f"gauge range: {safe(value.get('min'))} to {safe(value.get('max'))}"
    if name == "ref_lines" and isinstance(value, list):
        parts = []
        for line in value:
            if isinstance(line, list) and len(line) == 4:
                label, val, colour, axis = line
                parts.append(f"{_q(label)} at {safe(val)}" + (f" {safe(colour)}" if colour else "")
                             + (f" on axis {safe(axis)}" if axis else ""))
            else:
                parts.append(safe(line))
        return "reference lines: " + "; ".join(parts)
    if name == "sort" and isinstance(value, list):
        return "numeric sort: " + ", ".join(_sort_key(p, chart) for p in value)
    label = _NAMED.get(name, name.replace("_", " "))
    return f"{label}: {_q(value) if isinstance(value, str) else _fmt_num(value)}"


def _grid_map(sheet: Dict[str, Any], letters: List[str], indent: str) -> List[str]:
    cols: float = _num(sheet["grid"]["columns"]) or 24
    rows: float = _num(sheet["grid"]["rows"]) or 12
    scale = max(1, math.ceil(cols / _MAP_WIDTH))
    w = max(1, math.ceil(cols / scale))
    h = max(1, math.ceil(rows / scale))
    if w * h > 200_000:
        return []
    grid = [[" "] * w for _ in range(h)]
    for cell, letter in zip(sheet["cells"], letters):
        c, r = _num(cell["col"]), _num(cell["row"])
        cs, rs = _num(cell["colspan"]), _num(cell["rowspan"])
        if c is None or r is None or cs is None or rs is None:
            continue
        x0, y0 = max(0, int(c // scale)), max(0, int(r // scale))
        # (a sum beyond any float runs to the edge of the map)
        x1 = min(w, max(x0 + 1, math.ceil(min((c + cs) / scale, w))))
        y1 = min(h, max(y0 + 1, math.ceil(min((r + rs) / scale, h))))
        for y in range(y0, y1):
            row = grid[y]
            for x in range(x0, x1):
                row[x] = letter
    border = indent + "+" + "-" * w + "+"
    return [border] + [indent + "|" + "".join(row) + "|" for row in grid] + [border]


def _chart_lines(chart: Dict[str, Any], indent: str, problems: Optional[Dict[Any, List[str]]] = None) -> List[str]:
    out: List[str] = []
    mine = (problems or {}).get(chart["qid"]) if isinstance(chart["qid"], str) else None
    if mine:
        out.append(f"{indent}problems (listed below): {', '.join(sorted(set(mine)))}")
    if chart["linked_master"]:
        out.append(f"{indent}decoded from the master visualisation {_q(chart['linked_master'])}")
    if chart.get("container"):
        out.append(f"{indent}inside the container {_q(chart['container'])}")
    if chart["title_is_expression"]:
        out.append(f"{indent}the title is an expression: rewrite it as a DAX measure")
    for key in ("subtitle", "footnote"):
        if chart[key]:
            calc = " (an expression: rewrite it as a DAX measure)" if chart.get(key + "_is_expression") else ""
            out.append(f"{indent}{key}: {_q(chart[key])}{calc}")
    if chart.get("state"):
        out.append(f"{indent}alternate state: {_q(chart['state'])}")
    if chart.get("calculation_condition"):
        cc = chart["calculation_condition"]
        msg = f" (otherwise: {_q(cc['message'])})" if cc["message"] else ""
        out.append(f"{indent}calculation condition: {safe(cc['condition'])}{msg}")
    if chart["geo_layer"]:
        g = chart["geo_layer"]
        out.append(f"{indent}map layer: {safe(g['kind'])} on {_q(g['geo_field'])}")
    if chart["dimensions"]:
        out.append(f"{indent}dimensions:")
        for d in chart["dimensions"]:
            title = f"  as {_q(d['title'])}" if d["title"] else ""
            nulls = "  (nulls suppressed)" if d["null_suppress"] else ""
            out.append(f"{indent}  - {safe(d['field'])}{title}{nulls}")
            sub = indent + "      "
            if d.get("drill_down"):
                out.append(f"{sub}drill-down: {' > '.join(safe(f) for f in d['fields'])}")
            if d.get("expanded") is not None and d["expanded"] != d["field"]:
                out.append(f"{sub}expanded: {safe(d['expanded'])}")
            if d.get("calculated_variables"):
                out.append(f"{sub}depends on the calculated variables: {', '.join(safe(v) for v in d['calculated_variables'])}")
            if d.get("label_expression"):
                out.append(f"{sub}label expression: {safe(d['label_expression'])}")
            if d.get("limit"):
                lim = d["limit"]
                others = ", the rest as Others" if lim["show_others"] else ""
                what = (f"the first {safe(lim['value'])} values" if lim["mode"] == "OTHER_COUNTED"
                        else f"{safe(lim['mode'])} {safe(lim['value'])}")
                out.append(f"{sub}limited to {what}{others}")
    if chart["measures"]:
        out.append(f"{indent}measures:")
        for m in chart["measures"]:
            out.append(f"{indent}  - {_q(m['label'])} = {safe(m['expression'])}")
            sub = indent + "      "
            if m["expanded"] is not None and m["expanded"] != m["expression"]:
                out.append(f"{sub}expanded: {safe(m['expanded'])}")
            if m.get("calculated_variables"):
                out.append(f"{sub}depends on the calculated variables: {', '.join(safe(v) for v in m['calculated_variables'])}"
                           " (Qlik calculates them first)")
            if m.get("label_expression"):
                out.append(f"{sub}label expression: {safe(m['label_expression'])}")
            if m["format_kind"] == "number":
                out.append(f"{sub}format: {safe(m['format'])}")
            elif m["format_kind"] == "interval":
                if m["format_dax"] is None:
                    out.append(f"{sub}interval format {_q(m['num_format'])}: no DAX for this pattern")
                else:
                    out.append(f"{sub}interval format {_q(m['num_format'])}, as DAX:")
                    out.extend(f"{sub}  {safe(line)}" for line in str(m["format_dax"]).splitlines())
            elif m["num_format"] and m["format_kind"] == "none":
                out.append(f"{sub}format {_q(m['num_format'])}: not carried over, set it by hand")
            if m["series_type"]:
                series = m.get("series") or {}
                axis = " on the second axis" if series.get("axis") == 1 else ""
                out.append(f"{sub}series: {safe(m['series_type'])}{axis}")
            if m["single_color"] is not None:
                out.append(f"{sub}single colour: palette index {safe(m['single_color'])}")
            for err in m["errors"]:
                out.append(f"{sub}problem: {safe(err)}")
    if chart["set_by_hand"]:
        out.append(f"{indent}set by hand:")
        for name in chart["set_by_hand"]:
            out.append(f"{indent}  - {_option(name, chart['options'][name], chart)}")
    return out


def _heading(chart: Dict[str, Any]) -> str:
    title = _q(chart["title"]) if chart["title"] else "(untitled)"
    if chart["title"] and chart["title_is_expression"]:
        title += " (calculated)"
    return f"{safe(chart['chart_type'])} {title}  [{safe(chart['qid'])}]"


def render_text(report: Dict[str, Any]) -> str:
    app = report["app"]
    charts = {c["qid"]: c for c in report["charts"] if isinstance(c["qid"], str)}
    not_carried = {x["qid"]: x for x in report["not_carried_over"] if isinstance(x["qid"], str)}
    by_qid: Dict[Any, List[str]] = {}
    for p in report["problems"]:
        if isinstance(p["qid"], str) and p.get("kind") != "duplicate_qid":
            by_qid.setdefault(p["qid"], []).append(safe(p.get("kind", "")))
    out: List[str] = []
    out.append(f"Qlik app {_q(app['name'])}  ({safe(app['input'])}: {safe(app['path'])})")
    out.append(f"  master items: {_count(app['master_dimensions'], 'dimension')}, {_count(app['master_measures'], 'measure')};"
               f" {_count(app['variables'], 'variable')}, {_count(app['fields'], 'field')}")
    d = report["date_format"]
    if d["qlik"] is None:
        out.append("  date format: none declared in the load script")
    else:
        pbi = safe(d["pbi"]) if d["pbi"] is not None else "(none)"
        out.append(f"  date format: {safe(d['qlik'])}  ->  Power BI: {pbi}")

    sheets = report["sheets"]
    for k, sheet in enumerate(sheets, 1):
        out.append("")
        rank = f", rank {_fmt_num(sheet['rank'])}" if sheet["rank"] is not None else ""
        out.append(f"== Sheet {k} of {len(sheets)}: {_q(sheet['title'])}  [{safe(sheet['qid'])}{rank}]")
        g = sheet["grid"]
        n = len(sheet["cells"])
        out.append(f"   grid {_fmt_num(g['columns'])} columns x {_fmt_num(g['rows'])} rows,"
                   f" {n} object{'s' if n != 1 else ''} placed")
        letters = [_LETTERS[i] if i < len(_LETTERS) else "#" for i in range(n)]
        if n:
            out.extend(_grid_map(sheet, letters, "   "))
        for cell, letter in zip(sheet["cells"], letters):
            where = (f"col {_fmt_num(cell['col'])}, row {_fmt_num(cell['row'])},"
                     f" {_fmt_num(cell['colspan'])} x {_fmt_num(cell['rowspan'])}")
            chart = charts.get(cell["name"]) if cell["chart"] else None
            if chart is not None:
                out.append(f"   {letter}  {_heading(chart)}  at {where}")
                out.extend(_chart_lines(chart, "        ", by_qid))
            elif cell.get("contains"):
                kind = safe(cell["type"]) if cell["type"] is not None else "object"
                title = f" {_q(cell['title'])}" if cell["title"] else ""
                out.append(f"   {letter}  {kind}{title}  [{safe(cell['name'])}]  at {where}, holding"
                           f" {_count(len(cell['contains']), 'chart')}:")
                for inner in cell["contains"]:
                    chart = charts.get(inner)
                    if chart is not None:
                        out.append(f"      - {_heading(chart)}")
                        out.extend(_chart_lines(chart, "          ", by_qid))
            else:
                kind = safe(cell["type"]) if cell["type"] is not None else "object"
                title = f" {_q(cell['title'])}" if cell["title"] else ""
                miss = not_carried.get(cell["name"]) if isinstance(cell["name"], str) else None
                why = f"not carried over ({_reason(miss)})" if miss else "not in the app"
                out.append(f"   {letter}  {kind}{title}  [{safe(cell['name'])}]  at {where}: {why}")

    loose = [c for c in report["charts"] if not c["sheets"]]
    if loose:
        out.append("")
        out.append(f"== Charts not placed on a sheet ({len(loose)})")
        for chart in loose:
            within = f"  in {safe(chart['parent'])}" if chart["parent"] else ""
            out.append(f"   {_heading(chart)}{within}")
            out.extend(_chart_lines(chart, "        ", by_qid))

    nc = report["not_carried_over"]
    out.append("")
    out.append(f"== Objects not carried over ({len(nc)})")
    for x in nc:
        kind = safe(x["type"]) if x["type"] is not None else "?"
        extra = ""
        if x.get("used_by"):
            extra = f"; master visualisation of {', '.join(safe(q) for q in x['used_by'])}"
        elif x["parent"]:
            extra = f"; inside {safe(x['parent'])}"
        out.append(f"   {safe(x['qid'])}  {kind}: {_reason(x)}{extra}")
    masters = report.get("master_visualizations") or []
    if masters:
        out.append("")
        out.append(f"== Master visualisations ({len(masters)})")
        for x in masters:
            kind = safe(x["chart_type"]) if x["chart_type"] is not None else "?"
            title = f" {_q(x['title'])}" if x["title"] else ""
            use = (f"used by {', '.join(safe(q) for q in x['used_by'])}" if x["used_by"] else "not used by any object")
            carried = "" if x["is_chart_type"] else "; not a chart type"
            out.append(f"   {safe(x['qid'])}  {kind}{title}: {use}{carried}")
    if report["problems"]:
        out.append("")
        out.append(f"== Problems ({len(report['problems'])})")
        for p in report["problems"]:
            who = f"{safe(p['qid'])}: " if p["qid"] is not None else ""
            out.append(f"   {who}{safe(p['what'])}: {safe(p['message'])}  [{safe(p.get('kind', ''))}]")
    failed_calls = [(k, v) for k, v in report["library"].items() if not v["ok"]]
    for name, v in failed_calls:
        out.append(f"   the whole-app call {name} failed: {safe(v['error'])}")

    s = report["summary"]
    out.append("")
    out.append("== Summary")
    out.append(f"   {_count(s['objects'], 'object')}: {_count(s['sheets'], 'sheet')}, {_count(s['charts'], 'chart')}"
               f" ({s['charts_on_sheets']} on sheets, {s['linked_charts']} from master visualisations)")
    out.append(f"   {_count(s['measures'], 'measure')}: {s['measures_with_format']} with a Power BI format,"
               f" {_count(s['interval_measures'], 'interval format')} as DAX")
    out.append(f"   {s['not_carried_over']} not carried over: {s['not_chart_type']} not a chart type,"
               f" {s['undecodable']} undecodable, {s['failed']} failed")
    if s.get("master_visualizations"):
        out.append(f"   {_count(s['master_visualizations'], 'master visualisation')},"
                   f" {s['unused_master_visualizations']} not used by any chart")
    if s["problems"]:
        kinds = s.get("problems_by_kind") or {}
        detail = ": " + ", ".join(f"{n} {safe(k)}" for k, n in sorted(kinds.items(), key=lambda kv: (-kv[1], kv[0])))
        out.append(f"   {_count(s['problems'], 'problem')}{detail if kinds else ''}")
    out.extend(_catalogue_lines(report.get("catalogue")))
    return "\n".join(out) + "\n"


def _reason(x: Dict[str, Any]) -> str:
    if x["reason"] == "not_chart_type":
        return x["message"]
    if x["reason"] == "undecodable":
        return "undecodable definition: " + safe(x["message"])
    return "failed: " + safe(x["message"])


def _catalogue_lines(catalogue: Any) -> List[str]:
    """The catalogue section: master items, variables, fields and the distinct chart measures."""
    if not catalogue:
        return []

    def use_text(u: Dict[str, Any]) -> str:
        kind = u.get("kind")
        if kind in ("chart_measure", "chart_dimension"):
            what = "measure" if kind == "chart_measure" else "dimension"
            at = f"{what} {u['index'] + 1}" if isinstance(u.get("index"), int) else f"a {what} not carried over"
            text = f"{safe(u.get('chart'))} {at}"
        elif kind == "master_measure":
            text = f"master measure {safe(u.get('qid'))}"
        elif kind == "master_dimension":
            text = f"master dimension {safe(u.get('qid'))}"
        elif kind == "variable":
            text = f"variable {safe(u.get('name'))}"
        else:
            text = safe(u)
        return text + (" (by name)" if u.get("by") == "name" else "")

    def used_by(uses: List[Dict[str, Any]], indent: str) -> str:
        if not uses:
            return f"{indent}not used by any chart, master item or variable"
        return f"{indent}used by: " + ", ".join(use_text(u) for u in uses)

    def format_lines(m: Dict[str, Any], indent: str) -> List[str]:
        if m.get("format_kind") == "number":
            return [f"{indent}format: {safe(m['format'])}"]
        if m.get("format_kind") == "interval":
            if m.get("format_dax") is None:
                return [f"{indent}interval format: no DAX for this pattern"]
            return [f"{indent}interval format, as DAX:"] + [
                f"{indent}  {safe(line)}" for line in str(m["format_dax"]).splitlines()]
        return []

    c = catalogue["counts"]
    out = ["", "== Catalogue"]
    out.append(f"   {_count(c['master_dimensions'], 'master dimension')}, {_count(c['master_measures'], 'master measure')},"
               f" {_count(c['variables'], 'variable')} ({c['calculated_variables']} calculated),"
               f" {_count(c['fields'], 'field')} ({c['fields_used']} used)")
    unlinked = c["chart_measures"] - c["chart_measures_linked"]
    out.append(f"   {_count(c['chart_measures'], 'chart measure')}: {c['chart_measures_linked']} from master measures,"
               f" the other {unlinked} in {c['chart_measures_unique']} distinct")
    if catalogue["master_dimensions"]:
        out.append("   master dimensions:")
        for d in catalogue["master_dimensions"]:
            title = f"{_q(d['title'])}  " if d["title"] else ""
            defs = d["field_defs"] if isinstance(d["field_defs"], list) else [d["field_defs"]]
            joiner = " > " if d["grouping"] == "drill-down" else ", "
            kind = f"{d['grouping']}: " if d["grouping"] and d["grouping"] != "single" else ""
            out.append(f"     - {title}[{safe(d['qid'])}]  {kind}{joiner.join(safe(f) for f in defs)}")
            out.append(used_by(d["used_by"], "         "))
    if catalogue["master_measures"]:
        out.append("   master measures:")
        for m in catalogue["master_measures"]:
            title = f"{_q(m['name'])}  " if m["name"] else ""
            out.append(f"     - {title}[{safe(m['qid'])}] = {safe(m['expression'])}")
            sub = "         "
            if m["expanded"] is not None and m["expanded"] != m["expression"]:
                out.append(f"{sub}expanded: {safe(m['expanded'])}")
            out.extend(format_lines(m, sub))
            for err in m["errors"]:
                out.append(f"{sub}problem: {safe(err)}")
            out.append(used_by(m["used_by"], sub))
    if catalogue["variables"]:
        out.append("   variables:")
        for v in catalogue["variables"]:
            calc = "  (calculated: Qlik evaluates it)" if v["calculated"] else ""
            out.append(f"     - {safe(v['name'])} = {safe(v['definition'])}{calc}")
            out.append(used_by(v["used_by"], "         "))
    if catalogue["fields"]:
        used = [f for f in catalogue["fields"] if f["used_by"]]
        unused = [f for f in catalogue["fields"] if not f["used_by"]]
        out.append("   fields:")
        for f in used:
            out.append(f"     - {safe(f['name'])}: " + ", ".join(use_text(u) for u in f["used_by"]))
        if unused:
            out.append("     not used by any chart or master item: " + ", ".join(safe(f["name"]) for f in unused))
    if catalogue["chart_measures"]:
        out.append("   chart measures (not from master measures), each distinct one once:")
        for m in catalogue["chart_measures"]:
            uses = m["uses"]
            times = f"{len(uses)} uses" if len(uses) != 1 else "1 use"
            out.append(f"     - {_q(m['label'])} = {safe(m['expression'])}  ({times})")
            sub = "         "
            if m["expanded"] is not None and m["expanded"] != m["expression"]:
                out.append(f"{sub}expanded: {safe(m['expanded'])}")
            out.extend(format_lines(m, sub))
            out.append(f"{sub}in: " + ", ".join(
                f"{safe(u['chart'])} measure {u['index'] + 1}" for u in uses))
    return out
