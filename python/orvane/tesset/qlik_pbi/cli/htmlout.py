"""The report as one self-contained HTML page: no script, no external resources.

Every sheet is drawn as its grid (one SVG per sheet) with each placed object as a labelled box
at its cells; the details of the charts stand beside it. Every text that comes from the app
goes through :func:`esc`.

The page fits any window: the drawings scale with it (a viewBox, never wider than the
column), long words wrap, expressions keep their lines, and tables that may be wide scroll
inside their own box, so that the page itself never scrolls sideways.

Numbers from the definitions are shown as they are held; only the drawing needs them as
coordinates. There, a grid size that is not a positive number is 24 columns by 12 rows, and a
grid is drawn at most :data:`MAX_GRID` columns wide and rows deep. A box whose column, row or
span is not a number (a text, null, NaN) is not drawn; every other box is clamped into the
drawn grid and is at least one cell large, whatever its numbers (negative, huge, infinite).

A section is added with :func:`section`, its body made with :func:`table` or :func:`bullets`::

    rows = [[f"<code>{esc(x['qid'])}</code>", esc(x["type"])] for x in items]
    out.append(section("Unused master visualisations", table(["object", "type"], rows), len(rows)))
"""

from __future__ import annotations

import html
import json
import math
import re
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from .textout import _LETTERS
from .present import NAMED as _NAMED, option as _option

__all__ = ["render_html", "esc", "CELL_WIDTH", "ROW_RATIO", "MAX_GRID", "cell_size", "section", "table", "bullets"]

CELL_WIDTH = 32  # pixels per grid column (narrower for grids wider than 36 columns)
ROW_RATIO = 0.75  # the height of a grid row, as a fraction of the column width
MAX_GRID = 1000  # columns and rows drawn at most
_MAX_GRID_WIDTH = 1152
_UNSAFE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\ud800-\udfff\ufffe\uffff]")

_STYLE = """
*{box-sizing:border-box}
body{font:14px/1.4 system-ui,sans-serif;margin:2em;color:#222;background:#fafafa;overflow-wrap:anywhere}
h1{font-size:1.6em;margin:0 0 .2em}h2{font-size:1.25em;margin:1.6em 0 .3em;border-bottom:1px solid #ccc}
h3{font-size:1em;margin:.2em 0}.meta{color:#555;margin:.1em 0}
.layout{display:flex;gap:1.5em;align-items:flex-start;flex-wrap:wrap}
.drawing{flex:0 1 auto;min-width:0;width:100%;margin:0}
svg.grid{display:block;width:100%;height:auto;background:#fff;border:1px solid #999}
svg.grid line{stroke:#eee;stroke-width:1}
svg.grid rect.box{stroke-width:1.5}
svg.grid g.chart rect{fill:#dbe9f7;stroke:#2b6cb0}
svg.grid g.other rect{fill:#eee;stroke:#999;stroke-dasharray:4 3}
svg.grid text{font:11px system-ui,sans-serif;fill:#123}
.details{flex:1 1 22em;min-width:0}
article{background:#fff;border:1px solid #ddd;border-radius:4px;padding:.5em .8em;margin:0 0 .8em}
article.other{color:#666}
.letter{display:inline-block;min-width:1.4em;font-weight:bold;color:#2b6cb0}
code,pre{font:12px/1.35 ui-monospace,monospace;background:#f3f3f3;white-space:pre-wrap;tab-size:4}
code{padding:0 .2em}
pre{display:block;padding:.4em;margin:.2em 0;max-width:100%}
ul{margin:.2em 0 .4em;padding-left:1.4em}
.wide{max-width:100%;overflow-x:auto}
table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ddd;padding:.2em .5em;text-align:left;vertical-align:top}
.problem{color:#a40000}
"""


# -- texts -----------------------------------------------------------------------------------


def _plain_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 13_000:
        # more digits than Python turns into text
        return f"{'-' if value < 0 else ''}(an integer of about {int(value.bit_length() * math.log10(2)) + 1} digits)"
    try:
        return json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError, RecursionError):
        return "(a value that cannot be shown)"


def esc(value: Any) -> str:
    """App text made safe for HTML: markup escaped, characters HTML cannot carry replaced.

    A value that is not a text is shown as JSON. Line breaks are kept, CR LF and CR as LF.
    """
    text = _plain_text(value).replace("\r\n", "\n").replace("\r", "\n")
    return html.escape(_UNSAFE.sub("\ufffd", text), quote=True)


def _code(value: Any) -> str:
    """An expression or other app text as code: inline, or a block when it has several lines."""
    text = esc(value)
    return f'<pre class="code">{text}</pre>' if "\n" in text else f"<code>{text}</code>"


# -- sections --------------------------------------------------------------------------------

Cell = Union[str, Tuple[str, str]]


def section(title: str, body: str, count: Optional[int] = None, anchor: Optional[str] = None) -> str:
    """A section of the page: a heading (`title`, then `count` in brackets) and its `body` (HTML)."""
    head = esc(title) + (f" ({esc(count)})" if count is not None else "")
    ident = f' id="{esc(anchor)}"' if anchor else ""
    return f"<section{ident}><h2>{head}</h2>{body}</section>"


def table(headers: Sequence[str], rows: Iterable[Sequence[Cell]]) -> str:
    """A table in a box of its own that scrolls sideways when the table is wider than the page.

    `headers` are plain texts; each cell of `rows` is HTML, or a pair (HTML, CSS class).
    """
    out = ['<div class="wide"><table><tr>']
    out.extend(f"<th>{esc(h)}</th>" for h in headers)
    out.append("</tr>")
    for row in rows:
        out.append("<tr>")
        for cell in row:
            if isinstance(cell, tuple):
                out.append(f'<td class="{esc(cell[1])}">{cell[0]}</td>')
            else:
                out.append(f"<td>{cell}</td>")
        out.append("</tr>")
    out.append("</table></div>")
    return "".join(out)


def bullets(items: Iterable[str], css_class: Optional[str] = None) -> str:
    """A list of items (HTML), each in the CSS class `css_class` when given."""
    attr = f' class="{esc(css_class)}"' if css_class else ""
    return "<ul>" + "".join(f"<li{attr}>{item}</li>" for item in items) + "</ul>"


# -- the drawing of a sheet ------------------------------------------------------------------


def _real(value: Any) -> Optional[float]:
    """A number as a float (infinite when too large for one), or None for NaN and non-numbers."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        f = float(value)
    except OverflowError:  # an integer beyond the range of a float
        return math.inf if value > 0 else -math.inf
    return None if math.isnan(f) else f


def _clamp(value: float, low: float, high: float) -> float:
    return min(max(value, low), high)


def _grid_extent(value: Any, default: int) -> float:
    v = _real(value)
    if v is None or not v > 0:
        return float(default)
    return _clamp(v, 1, MAX_GRID)


def _n(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else f"{value:.2f}"


def cell_size(columns: float) -> float:
    """The width in pixels of one grid column of a sheet with `columns` columns."""
    return min(CELL_WIDTH, _MAX_GRID_WIDTH / _grid_extent(columns, 24))


def _truncate(text: str, width_px: float) -> str:
    room = max(1, int((width_px - 8) / 6.5))
    return text if len(text) <= room else text[: max(1, room - 1)] + "\u2026"


def _span(start: float, span: float, size: float) -> Tuple[float, float]:
    """The cells [a, b) a box covers, clamped into a grid of `size` cells, at least one cell."""
    a = _clamp(start, 0, size - 1)
    end = start + span
    if math.isnan(end):  # an infinite start and an infinite span of the other sign
        end = start
    return a, _clamp(end, a + 1, size)


def _placement(cell: Dict[str, Any]) -> Optional[Tuple[float, float, float, float]]:
    """(col, row, colspan, rowspan) of a cell as numbers, or None when one is not a number."""
    c, r, cs, rs = (_real(cell.get(k)) for k in ("col", "row", "colspan", "rowspan"))
    if c is None or r is None or cs is None or rs is None:
        return None
    return c, r, cs, rs


def _svg(sheet: Dict[str, Any], number: int, letters: List[str]) -> str:
    grid = sheet.get("grid") or {}
    cols = _grid_extent(grid.get("columns"), 24)
    rows = _grid_extent(grid.get("rows"), 12)
    cw = cell_size(cols)
    rh = cw * ROW_RATIO
    width, height = cols * cw, rows * rh
    out = [f'<figure class="drawing" style="max-width:{_n(math.ceil(width))}px">'
           f'<svg class="grid" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {_n(width)} {_n(height)}"'
           f' width="100%" preserveAspectRatio="xMinYMin meet" role="img"'
           f' aria-label="layout of {esc(sheet.get("title"))}">']
    if cw >= 4:  # lines closer than that would only grey the drawing
        for gc in range(1, math.ceil(cols)):
            out.append(f'<line x1="{_n(gc * cw)}" y1="0" x2="{_n(gc * cw)}" y2="{_n(height)}"/>')
        for gr in range(1, math.ceil(rows)):
            out.append(f'<line x1="0" y1="{_n(gr * rh)}" x2="{_n(width)}" y2="{_n(gr * rh)}"/>')
    for k, (cell, letter) in enumerate(zip(sheet.get("cells") or [], letters), 1):
        placed = _placement(cell)
        if placed is None:
            continue  # the card says why
        c, r, cs, rs = placed
        c0, c1 = _span(c, cs, cols)
        r0, r1 = _span(r, rs, rows)
        x, y, w, h = c0 * cw, r0 * rh, (c1 - c0) * cw, (r1 - r0) * rh
        kind = "chart" if cell.get("chart") else "other"
        title, qtype = cell.get("title"), cell.get("type")
        label = title if isinstance(title, str) else ""
        head = f"{letter} {qtype}" if isinstance(qtype, str) else letter
        full = f"{head}: {label}" if label else head
        clip = f"clip-{number}-{k}"
        out.append(
            f'<g class="{kind}" data-name="{esc(cell.get("name"))}" data-col="{esc(cell.get("col"))}"'
            f' data-row="{esc(cell.get("row"))}" data-colspan="{esc(cell.get("colspan"))}"'
            f' data-rowspan="{esc(cell.get("rowspan"))}"><title>{esc(full)}</title>'
            f'<rect class="box" x="{_n(x)}" y="{_n(y)}" width="{_n(w)}" height="{_n(h)}"/>'
            f'<clipPath id="{clip}"><rect x="{_n(x)}" y="{_n(y)}" width="{_n(w)}" height="{_n(h)}"/></clipPath>'
            f'<g clip-path="url(#{clip})"><text x="{_n(x + 4)}" y="{_n(y + 13)}">{esc(_truncate(head, w))}</text>'
        )
        if label and h >= 30:
            out.append(f'<text x="{_n(x + 4)}" y="{_n(y + 27)}">{esc(_truncate(label, w))}</text>')
        out.append("</g></g>")
    out.append("</svg></figure>")
    return "".join(out)


# -- charts ----------------------------------------------------------------------------------


def _option_html(name: str, value: Any, chart: Dict[str, Any]) -> str:
    label = _NAMED.get(name, name.replace("_", " "))
    if isinstance(value, str) and value:
        # a text option (a colour expression, an axis title) is shown as it is, line breaks too
        return f"{esc(label)}: {_code(value)}"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if isinstance(value, float) and value.is_integer():
            value = int(value)  # 2.0 as 2
        return f"{esc(label)}: {esc(value)}"
    return esc(_option(name, value, chart))


def _not_drawn(cell: Optional[Dict[str, Any]]) -> str:
    if cell is None or _placement(cell) is not None:
        return ""
    # a text in quotes, so that "3" is told from 3
    where = ", ".join(f"{k} {esc(json.dumps(v, ensure_ascii=False) if isinstance(v, str) else v)}"
                      for k, v in ((k, cell.get(k)) for k in ("col", "row", "colspan", "rowspan")))
    return f'<p class="meta">not drawn: its cells are not all numbers ({where})</p>'


def _chart_card(chart: Dict[str, Any], letter: str, anchor: str, cell: Optional[Dict[str, Any]] = None) -> str:
    title = esc(chart.get("title")) if chart.get("title") else "<i>untitled</i>"
    out = [f'<article class="chart" id="{anchor}"><h3><span class="letter">{esc(letter)}</span>'
           f'{esc(chart.get("chart_type"))} \u2014 {title} <code>{esc(chart.get("qid"))}</code></h3>',
           _not_drawn(cell)]
    if chart.get("linked_master"):
        out.append(f'<p class="meta">decoded from the master visualisation <code>{esc(chart["linked_master"])}</code></p>')
    if chart.get("title_is_expression"):
        out.append('<p class="meta">the title is an expression: rewrite it as a DAX measure</p>')
    for key in ("subtitle", "footnote"):
        if chart.get(key):
            out.append(f'<p class="meta">{key}: {esc(chart[key])}</p>')
    geo = chart.get("geo_layer")
    if isinstance(geo, dict):
        out.append(f'<p>map layer: {esc(geo.get("kind"))} on <code>{esc(geo.get("geo_field"))}</code></p>')
    dims = chart.get("dimensions") or []
    if dims:
        out.append("<p>Dimensions</p><ul>")
        for d in dims:
            extra = f' as \u201c{esc(d.get("title"))}\u201d' if d.get("title") else ""
            if d.get("null_suppress"):
                extra += " (nulls suppressed)"
            out.append(f'<li>{_code(d.get("field"))}{extra}</li>')
        out.append("</ul>")
    measures = chart.get("measures") or []
    if measures:
        out.append("<p>Measures</p><ul>")
        for m in measures:
            expression, expanded = m.get("expression"), m.get("expanded")
            out.append(f'<li><b>{esc(m.get("label"))}</b>: {_code(expression)}')
            if expanded is not None and expanded != expression:
                out.append(f"<div>expanded: {_code(expanded)}</div>")
            kind = m.get("format_kind")
            if kind == "number":
                out.append(f'<div>format: <code>{esc(m.get("format"))}</code></div>')
            elif kind == "interval":
                if m.get("format_dax") is None:
                    out.append(f'<div>interval format <code>{esc(m.get("num_format"))}</code>: no DAX for this pattern</div>')
                else:
                    out.append(f'<div>interval format <code>{esc(m.get("num_format"))}</code>, as DAX:'
                               f'<pre class="code">{esc(m["format_dax"])}</pre></div>')
            elif m.get("num_format"):
                out.append(f'<div>format <code>{esc(m["num_format"])}</code>: not carried over, set it by hand</div>')
            for err in m.get("errors") or []:
                out.append(f'<div class="problem">{esc(err)}</div>')
            out.append("</li>")
        out.append("</ul>")
    by_hand = chart.get("set_by_hand") or []
    if by_hand:
        options = chart.get("options") or {}
        out.append("<p>Set by hand</p>")
        out.append(bullets(_option_html(name, options.get(name), chart) for name in by_hand))
    out.append("</article>")
    return "".join(out)


def _reason(x: Dict[str, Any]) -> str:
    reason, message = x.get("reason"), _plain_text(x.get("message"))
    if reason == "not_chart_type":
        return message
    if reason == "undecodable":
        return "undecodable definition: " + message
    return "failed: " + message


# -- the page --------------------------------------------------------------------------------


def _head(report: Dict[str, Any]) -> List[str]:
    app = report.get("app") or {}
    s = report.get("summary") or {}
    d = report.get("date_format") or {}
    out = ['<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
           '<meta name="viewport" content="width=device-width, initial-scale=1">'
           f'<title>qlik-pbi report: {esc(app.get("name"))}</title><style>{_STYLE}</style></head><body>']
    out.append(f'<h1>{esc(app.get("name"))}</h1>')
    out.append(f'<p class="meta">{esc(app.get("input"))}: <code>{esc(app.get("path"))}</code></p>')
    date = ("none declared in the load script" if d.get("qlik") is None
            else f'<code>{esc(d["qlik"])}</code> \u2192 Power BI <code>{esc(d.get("pbi"))}</code>')
    out.append(f'<p class="meta">date format: {date}</p>')
    out.append(f'<p class="meta">{esc(s.get("objects"))} objects, {esc(s.get("sheets"))} sheets,'
               f' {esc(s.get("charts"))} charts, {esc(s.get("not_carried_over"))} not carried over'
               f' ({esc(s.get("failed"))} failed)</p>')
    return out


def render_html(report: Dict[str, Any]) -> str:
    """The page of a report made by :func:`build_report`."""
    charts_list = report.get("charts") or []
    charts = {c["qid"]: c for c in charts_list if isinstance(c.get("qid"), str)}
    nc = report.get("not_carried_over") or []
    not_carried = {x["qid"]: x for x in nc if isinstance(x.get("qid"), str)}
    sheets = report.get("sheets") or []
    anchors = 0
    out = _head(report)
    if sheets:
        out.append("<nav><ol>")
        for k, sheet in enumerate(sheets, 1):
            out.append(f'<li><a href="#sheet-{k}">{esc(sheet.get("title"))}</a></li>')
        out.append("</ol></nav>")

    for k, sheet in enumerate(sheets, 1):
        g = sheet.get("grid") or {}
        cells = sheet.get("cells") or []
        out.append(f'<section class="sheet" id="sheet-{k}"><h2>Sheet {k}: {esc(sheet.get("title"))}</h2>')
        rank = f', rank {esc(sheet["rank"])}' if sheet.get("rank") is not None else ""
        out.append(f'<p class="meta"><code>{esc(sheet.get("qid"))}</code>{rank}; grid {esc(g.get("columns"))} columns'
                   f' \u00d7 {esc(g.get("rows"))} rows; {len(cells)} objects placed</p>')
        letters = [_LETTERS[i] if i < len(_LETTERS) else "#" for i in range(len(cells))]
        out.append('<div class="layout">')
        out.append(_svg(sheet, k, letters))
        out.append('<div class="details">')
        for cell, letter in zip(cells, letters):
            anchors += 1
            name = cell.get("name")
            chart = charts.get(name) if cell.get("chart") and isinstance(name, str) else None
            if chart is not None:
                out.append(_chart_card(chart, letter, f"obj-{anchors}", cell))
            else:
                miss = not_carried.get(name) if isinstance(name, str) else None
                why = f"not carried over: {_reason(miss)}" if miss else "not in the app"
                kind = esc(cell["type"]) if cell.get("type") is not None else "object"
                title = f' \u2014 {esc(cell["title"])}' if cell.get("title") else ""
                out.append(f'<article class="other" id="obj-{anchors}"><h3><span class="letter">{esc(letter)}</span>'
                           f'{kind}{title} <code>{esc(name)}</code></h3>{_not_drawn(cell)}<p>{esc(why)}</p></article>')
        out.append("</div></div></section>")

    loose = [c for c in charts_list if not c.get("sheets")]
    if loose:
        cards = []
        for chart in loose:
            anchors += 1
            cards.append(_chart_card(chart, "", f"obj-{anchors}"))
        out.append(section("Charts not placed on a sheet", "".join(cards), len(loose)))

    rows: List[List[Cell]] = []
    for x in nc:
        where = _plain_text(x.get("source") or "")
        if x.get("used_by"):
            where = "master visualisation of " + ", ".join(_plain_text(q) for q in x["used_by"])
        elif x.get("parent"):
            where = f"inside {_plain_text(x['parent'])}"
        reason = esc(_reason(x))
        rows.append([f'<code>{esc(x.get("qid"))}</code>', esc(x["type"] if x.get("type") is not None else "?"),
                     (reason, "problem") if x.get("reason") == "failed" else reason, esc(where)])
    out.append(section("Objects not carried over", table(["object", "type", "reason", "where"], rows) if rows else "",
                       len(nc)))

    problems = report.get("problems") or []
    if problems:
        items = []
        for p in problems:
            who = f"{_plain_text(p.get('qid'))}: " if p.get("qid") is not None else ""
            items.append(f'{esc(who)}{esc(p.get("what"))}: {esc(p.get("message"))}')
        out.append(section("Problems", bullets(items, "problem"), len(problems)))

    s = report.get("summary") or {}
    names = [
        ("objects", "objects"), ("sheets", "sheets"), ("charts", "charts"),
        ("charts_on_sheets", "charts on sheets"), ("linked_charts", "charts from master visualisations"),
        ("measures", "measures"), ("measures_with_format", "measures with a Power BI format"),
        ("interval_measures", "interval formats as DAX"), ("not_carried_over", "not carried over"),
        ("not_chart_type", "not a chart type"), ("undecodable", "undecodable"), ("failed", "failed"),
        ("problems", "problems"),
    ]
    summary = "".join(f"<tr><th>{esc(label)}</th><td>{esc(s.get(key))}</td></tr>" for key, label in names if key in s)
    out.append(section("Summary", f'<div class="wide"><table>{summary}</table></div>'))
    out.append("</body></html>\n")
    return "".join(out)
