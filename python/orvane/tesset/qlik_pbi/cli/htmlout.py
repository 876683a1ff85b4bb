"""The report as one self-contained HTML page: no script, no external resources.

Every sheet is drawn as its grid (one SVG per sheet) with each placed object as a labelled box
at its cells; the details of the charts stand beside it. Every text that comes from the app
goes through :func:`esc`.
"""

from __future__ import annotations

import html
import json
import math
import re
from typing import Any, Dict, List, Optional

from .textout import _LETTERS, _option

__all__ = ["render_html", "esc", "CELL_WIDTH", "cell_size"]

CELL_WIDTH = 32  # pixels per grid column (narrower for grids wider than 36 columns)
_MAX_GRID_WIDTH = 1152
_UNSAFE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\ud800-\udfff\ufffe\uffff]")

_STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:2em;color:#222;background:#fafafa}
h1{font-size:1.6em;margin:0 0 .2em}h2{font-size:1.25em;margin:1.6em 0 .3em;border-bottom:1px solid #ccc}
h3{font-size:1em;margin:.2em 0}.meta{color:#555;margin:.1em 0}
.layout{display:flex;gap:1.5em;align-items:flex-start;flex-wrap:wrap}
svg.grid{background:#fff;border:1px solid #999;flex:none}
svg.grid line{stroke:#eee;stroke-width:1}
svg.grid rect.box{stroke-width:1.5}
svg.grid g.chart rect{fill:#dbe9f7;stroke:#2b6cb0}
svg.grid g.other rect{fill:#eee;stroke:#999;stroke-dasharray:4 3}
svg.grid text{font:11px system-ui,sans-serif;fill:#123}
.details{flex:1;min-width:22em}
article{background:#fff;border:1px solid #ddd;border-radius:4px;padding:.5em .8em;margin:0 0 .8em}
article.other{color:#666}
.letter{display:inline-block;min-width:1.4em;font-weight:bold;color:#2b6cb0}
code,pre{font:12px/1.35 ui-monospace,monospace;background:#f3f3f3;padding:0 .2em}
pre{padding:.4em;overflow:auto;margin:.2em 0}
ul{margin:.2em 0 .4em;padding-left:1.4em}
table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ddd;padding:.2em .5em;text-align:left;vertical-align:top}
.problem{color:#a40000}
"""


def esc(value: Any) -> str:
    """App text made safe for HTML: markup escaped, characters HTML cannot carry replaced."""
    if not isinstance(value, str):
        value = json.dumps(value, ensure_ascii=False)
    return html.escape(_UNSAFE.sub("\ufffd", value), quote=True)


def _num(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value) if math.isfinite(value) else None


def _n(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else f"{value:.2f}"


def cell_size(columns: float) -> float:
    """The width in pixels of one grid column of a sheet with `columns` columns."""
    return min(CELL_WIDTH, _MAX_GRID_WIDTH / max(columns, 1))


def _truncate(text: str, width_px: float) -> str:
    room = max(1, int((width_px - 8) / 6.5))
    return text if len(text) <= room else text[: max(1, room - 1)] + "\u2026"


def _svg(sheet: Dict[str, Any], letters: List[str], charts: Dict[str, Any]) -> str:
    cols: float = _num(sheet["grid"]["columns"]) or 24
    rows: float = _num(sheet["grid"]["rows"]) or 12
    cw = cell_size(cols)
    rh = cw * 0.75
    width, height = cols * cw, rows * rh
    out = [f'<svg class="grid" xmlns="http://www.w3.org/2000/svg" width="{_n(width)}" height="{_n(height)}"'
           f' viewBox="0 0 {_n(width)} {_n(height)}" role="img" aria-label="layout of {esc(sheet["title"])}">']
    if cols * rows <= 100_000:
        for gc in range(1, int(cols)):
            out.append(f'<line x1="{_n(gc * cw)}" y1="0" x2="{_n(gc * cw)}" y2="{_n(height)}"/>')
        for gr in range(1, int(rows)):
            out.append(f'<line x1="0" y1="{_n(gr * rh)}" x2="{_n(width)}" y2="{_n(gr * rh)}"/>')
    for cell, letter in zip(sheet["cells"], letters):
        c, r = _num(cell["col"]), _num(cell["row"])
        cs, rs = _num(cell["colspan"]), _num(cell["rowspan"])
        if c is None or r is None or cs is None or rs is None:
            continue  # a placement that is not a number cannot be drawn
        x, y, w, h = c * cw, r * rh, cs * cw, rs * rh
        kind = "chart" if cell["chart"] else "other"
        label = cell["title"] if isinstance(cell["title"], str) else ""
        head = f"{letter} {cell['type']}" if isinstance(cell["type"], str) else letter
        full = f"{head}: {label}" if label else head
        out.append(
            f'<g class="{kind}" data-name="{esc(cell["name"])}" data-col="{esc(cell["col"])}"'
            f' data-row="{esc(cell["row"])}" data-colspan="{esc(cell["colspan"])}"'
            f' data-rowspan="{esc(cell["rowspan"])}"><title>{esc(full)}</title>'
            f'<rect class="box" x="{_n(x)}" y="{_n(y)}" width="{_n(w)}" height="{_n(h)}"/>'
            f'<text x="{_n(x + 4)}" y="{_n(y + 13)}">{esc(_truncate(head, w))}</text>'
        )
        if label and h >= 30:
            out.append(f'<text x="{_n(x + 4)}" y="{_n(y + 27)}">{esc(_truncate(label, w))}</text>')
        out.append("</g>")
    out.append("</svg>")
    return "".join(out)


def _chart_card(chart: Dict[str, Any], letter: str, anchor: str) -> str:
    title = esc(chart["title"]) if chart["title"] else "<i>untitled</i>"
    out = [f'<article class="chart" id="{anchor}"><h3><span class="letter">{esc(letter)}</span>'
           f'{esc(chart["chart_type"])} \u2014 {title} <code>{esc(chart["qid"])}</code></h3>']
    if chart["linked_master"]:
        out.append(f'<p class="meta">decoded from the master visualisation <code>{esc(chart["linked_master"])}</code></p>')
    if chart["title_is_expression"]:
        out.append('<p class="meta">the title is an expression: rewrite it as a DAX measure</p>')
    for key in ("subtitle", "footnote"):
        if chart[key]:
            out.append(f'<p class="meta">{key}: {esc(chart[key])}</p>')
    if chart["geo_layer"]:
        g = chart["geo_layer"]
        out.append(f'<p>map layer: {esc(g["kind"])} on <code>{esc(g["geo_field"])}</code></p>')
    if chart["dimensions"]:
        out.append("<p>Dimensions</p><ul>")
        for d in chart["dimensions"]:
            extra = f' as \u201c{esc(d["title"])}\u201d' if d["title"] else ""
            if d["null_suppress"]:
                extra += " (nulls suppressed)"
            out.append(f'<li><code>{esc(d["field"])}</code>{extra}</li>')
        out.append("</ul>")
    if chart["measures"]:
        out.append("<p>Measures</p><ul>")
        for m in chart["measures"]:
            out.append(f'<li><b>{esc(m["label"])}</b>: <code>{esc(m["expression"])}</code>')
            if m["expanded"] is not None and m["expanded"] != m["expression"]:
                out.append(f'<br>expanded: <code>{esc(m["expanded"])}</code>')
            if m["format_kind"] == "number":
                out.append(f'<br>format: <code>{esc(m["format"])}</code>')
            elif m["format_kind"] == "interval":
                if m["format_dax"] is None:
                    out.append(f'<br>interval format <code>{esc(m["num_format"])}</code>: no DAX for this pattern')
                else:
                    out.append(f'<br>interval format <code>{esc(m["num_format"])}</code>, as DAX:'
                               f'<pre>{esc(m["format_dax"])}</pre>')
            elif m["num_format"]:
                out.append(f'<br>format <code>{esc(m["num_format"])}</code>: not carried over, set it by hand')
            for err in m["errors"]:
                out.append(f'<br><span class="problem">{esc(err)}</span>')
            out.append("</li>")
        out.append("</ul>")
    if chart["set_by_hand"]:
        out.append("<p>Set by hand</p><ul>")
        for name in chart["set_by_hand"]:
            out.append(f"<li>{esc(_option(name, chart['options'][name], chart))}</li>")
        out.append("</ul>")
    out.append("</article>")
    return "".join(out)


def _reason(x: Dict[str, Any]) -> str:
    if x["reason"] == "not_chart_type":
        return str(x["message"])
    if x["reason"] == "undecodable":
        return "undecodable definition: " + str(x["message"])
    return "failed: " + str(x["message"])


def render_html(report: Dict[str, Any]) -> str:
    app = report["app"]
    charts = {c["qid"]: c for c in report["charts"] if isinstance(c["qid"], str)}
    not_carried = {x["qid"]: x for x in report["not_carried_over"] if isinstance(x["qid"], str)}
    s = report["summary"]
    d = report["date_format"]
    anchors = 0
    out = ['<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
           f'<title>qlik-pbi report: {esc(app["name"])}</title><style>{_STYLE}</style></head><body>']
    out.append(f'<h1>{esc(app["name"])}</h1>')
    out.append(f'<p class="meta">{esc(app["input"])}: <code>{esc(app["path"])}</code></p>')
    date = ("none declared in the load script" if d["qlik"] is None
            else f'<code>{esc(d["qlik"])}</code> \u2192 Power BI <code>{esc(d["pbi"])}</code>')
    out.append(f'<p class="meta">date format: {date}</p>')
    out.append(f'<p class="meta">{s["objects"]} objects, {s["sheets"]} sheets, {s["charts"]} charts,'
               f' {s["not_carried_over"]} not carried over ({s["failed"]} failed)</p>')
    if report["sheets"]:
        out.append("<nav><ol>")
        for k, sheet in enumerate(report["sheets"], 1):
            out.append(f'<li><a href="#sheet-{k}">{esc(sheet["title"])}</a></li>')
        out.append("</ol></nav>")

    for k, sheet in enumerate(report["sheets"], 1):
        g = sheet["grid"]
        out.append(f'<section class="sheet" id="sheet-{k}"><h2>Sheet {k}: {esc(sheet["title"])}</h2>')
        rank = f', rank {esc(sheet["rank"])}' if sheet["rank"] is not None else ""
        out.append(f'<p class="meta"><code>{esc(sheet["qid"])}</code>{rank}; grid {esc(g["columns"])} columns'
                   f' \u00d7 {esc(g["rows"])} rows; {len(sheet["cells"])} objects placed</p>')
        letters = [_LETTERS[i] if i < len(_LETTERS) else "#" for i in range(len(sheet["cells"]))]
        out.append('<div class="layout">')
        out.append(_svg(sheet, letters, charts))
        out.append('<div class="details">')
        for cell, letter in zip(sheet["cells"], letters):
            anchors += 1
            chart = charts.get(cell["name"]) if cell["chart"] else None
            if chart is not None:
                out.append(_chart_card(chart, letter, f"obj-{anchors}"))
            else:
                miss = not_carried.get(cell["name"]) if isinstance(cell["name"], str) else None
                why = f"not carried over: {_reason(miss)}" if miss else "not in the app"
                kind = esc(cell["type"]) if cell["type"] is not None else "object"
                title = f' \u2014 {esc(cell["title"])}' if cell["title"] else ""
                out.append(f'<article class="other" id="obj-{anchors}"><h3><span class="letter">{esc(letter)}</span>'
                           f'{kind}{title} <code>{esc(cell["name"])}</code></h3><p>{esc(why)}</p></article>')
        out.append("</div></div></section>")

    loose = [c for c in report["charts"] if not c["sheets"]]
    if loose:
        out.append(f"<section><h2>Charts not placed on a sheet ({len(loose)})</h2>")
        for chart in loose:
            anchors += 1
            out.append(_chart_card(chart, "", f"obj-{anchors}"))
        out.append("</section>")

    nc = report["not_carried_over"]
    out.append(f'<section><h2>Objects not carried over ({len(nc)})</h2>')
    if nc:
        out.append("<table><tr><th>object</th><th>type</th><th>reason</th><th>where</th></tr>")
        for x in nc:
            where = x["source"] or ""
            if x.get("used_by"):
                where = "master visualisation of " + ", ".join(str(q) for q in x["used_by"])
            elif x["parent"]:
                where = f"inside {x['parent']}"
            out.append(f'<tr><td><code>{esc(x["qid"])}</code></td><td>{esc(x["type"] if x["type"] is not None else "?")}</td>'
                       f'<td{" class=problem" if x["reason"] == "failed" else ""}>{esc(_reason(x))}</td>'
                       f'<td>{esc(where)}</td></tr>')
        out.append("</table>")
    out.append("</section>")
    if report["problems"]:
        out.append(f'<section><h2>Problems ({len(report["problems"])})</h2><ul>')
        for p in report["problems"]:
            who = f"{p['qid']}: " if p["qid"] is not None else ""
            out.append(f'<li class="problem">{esc(who)}{esc(p["what"])}: {esc(p["message"])}</li>')
        out.append("</ul></section>")
    out.append("<section><h2>Summary</h2><table>")
    rows = [
        ("objects", s["objects"]), ("sheets", s["sheets"]), ("charts", s["charts"]),
        ("charts on sheets", s["charts_on_sheets"]), ("charts from master visualisations", s["linked_charts"]),
        ("measures", s["measures"]), ("measures with a Power BI format", s["measures_with_format"]),
        ("interval formats as DAX", s["interval_measures"]), ("not carried over", s["not_carried_over"]),
        ("not a chart type", s["not_chart_type"]), ("undecodable", s["undecodable"]), ("failed", s["failed"]),
        ("problems", s["problems"]),
    ]
    out.extend(f"<tr><th>{name}</th><td>{value}</td></tr>" for name, value in rows)
    out.append("</table></section></body></html>\n")
    return "".join(out)
