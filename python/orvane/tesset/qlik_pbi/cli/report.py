"""The migration report of one app, as a plain JSON-ready dictionary.

The report is built from the package's own modules, called exactly as any host calls them:
``panelread`` for charts and sheets, ``dollarsub`` for expressions, ``numstyle`` for number,
date and interval formats and ``qvstext`` for the load script. Charts are decoded object by
object, so that one object that fails is listed with its message while the rest of the app is
reported; the whole-app calls (``parse_charts``, ``parse_sheets``, ``parse_sheet_cells``) are
made as well, and whether they succeeded is part of the report. The layout of the dictionary
is documented in docs/cli.md; every renderer (text, HTML) reads only this dictionary.
"""

from __future__ import annotations

import json
import math
from typing import Any, Callable, Dict, List, Optional, Tuple

from .appinput import AppInput, RawObject, _dig, property_of

__all__ = ["build_report", "OPTION_DEFAULTS", "SCHEMA_VERSION"]

SCHEMA_VERSION = 1

# The presentation options of a chart record and the value each has when the definition does
# not set it. An option whose value differs is one a Power BI author sets by hand.
OPTION_DEFAULTS: Dict[str, Any] = {
    "orientation": "",
    "stacked": False,
    "stack_mode": "",
    "donut": False,
    "line_type": "",
    "stacked_area": False,
    "label_mode": "",
    "axis_min": None,
    "axis_max": None,
    "show_title": True,
    "show_labels": False,
    "color_mode": "",
    "color_hex": "",
    "dim_colors": [],
    "color_expression": "",
    "legend_show": True,
    "legend_dock": "",
    "cat_axis_title": "",
    "cat_axis_show": True,
    "prefer_continuous_axis": False,
    "val_axis_title": "",
    "val_axis_show": True,
    "bg_color": "",
    "border_color": "",
    "ref_lines": [],
    "grid_lines_off": False,
    "sort": [],
}

# Values that mean the same as the default in Qlik's own vocabulary.
_ALSO_DEFAULT: Dict[str, Tuple[Any, ...]] = {"legend_dock": ("auto",), "color_mode": ("primary",)}

Progress = Callable[[int, int], None]


def plain(value: Any) -> Any:
    """A value of a record as JSON data: sequences become lists, odd numbers become texts."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value).replace("inf", "Infinity").replace("nan", "NaN")
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def _failure(e: BaseException, alone: bool = False) -> str:
    text = str(e)
    if alone and text.startswith("objects[0]: "):
        # a call on this object alone names it by its place in that call's list of one: the
        # report names it by its qid and its source instead
        text = text[len("objects[0]: "):]
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def _same(a: Any, b: Any) -> bool:
    # the default values compare by kind as well: 0 is not False and None is not ""
    return type(a) is type(b) and a == b


def _index(records: List[Any]) -> Dict[Any, Any]:
    """Master items by qid, a later record replacing an earlier one."""
    out: Dict[Any, Any] = {}
    for r in records:
        try:
            out[r.qid] = r
        except TypeError:  # an identifier that cannot be a key names nothing
            pass
    return out


def _number(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        if isinstance(value, str):
            try:
                value = float(value)
            except ValueError:
                return None
        else:
            return None
    try:
        value = float(value)
    except OverflowError:
        return None
    return value if math.isfinite(value) else None


def dax_reference(label: Any) -> str:
    """The DAX reference of a measure by its label: "[Sales]", a "]" in it written twice."""
    text = label if isinstance(label, str) else json.dumps(plain(label))
    return "[" + text.replace("]", "]]") + "]"


class _Modules:
    def __init__(self) -> None:
        from .. import numstyle
        from ..qlik import dollarsub, objdefs, panelread, qvstext  # type: ignore[attr-defined]

        self.panelread = panelread
        self.numstyle = numstyle
        self.dollarsub = dollarsub
        self.qvstext = qvstext
        self.objdefs = objdefs
        self.chart_types = frozenset(panelread.CHART_QTYPES)


def _retyped(tree: Any, qtype: str) -> Optional[str]:
    """A master visualisation's definition with the chart type it shows as its own type."""
    if not isinstance(tree, dict):
        return None
    tree = dict(tree)
    if "qProperty" in tree:
        holder, key = tree, "qProperty"
    elif "qPropEntry" in tree and isinstance(tree["qPropEntry"], dict):
        tree["qPropEntry"] = dict(tree["qPropEntry"])
        holder, key = tree["qPropEntry"], "qProperty"
    else:
        holder, key = None, None
    prop = holder[key] if holder is not None else tree
    if not isinstance(prop, dict):
        return None
    prop = dict(prop)
    info = prop.get("qInfo")
    prop["qInfo"] = dict(info, qType=qtype) if isinstance(info, dict) else {"qType": qtype}
    if holder is not None:
        holder[key] = prop
    else:
        tree = prop
    try:
        return json.dumps(tree)
    except (ValueError, RecursionError):
        return None


class _Builder:
    def __init__(self, app: AppInput, mods: _Modules, progress: Optional[Progress]) -> None:
        self.app = app
        self.m = mods
        self.progress = progress
        self.problems: List[Dict[str, Any]] = []
        rec = mods.objdefs
        self.master_dimensions = [rec.QlikMasterDimension(qid=q, field_defs=f) for q, f in app.master_dimensions]
        self.master_measures = [
            rec.QlikMasterMeasure(qid=q, expression=e, label=lab, title=t) for q, e, lab, t in app.master_measures
        ]
        self.mm_by_qid = _index(self.master_measures)
        self.md_by_qid = _index(self.master_dimensions)
        self.by_qid: Dict[str, RawObject] = {}
        for o in app.objects:
            if isinstance(o.qid, str):
                self.by_qid.setdefault(o.qid, o)
        self.fields = frozenset(app.fields)

    # -- per object --------------------------------------------------------------------------

    def qtype(self, obj: RawObject) -> Any:
        return _dig(property_of(obj.tree), "qInfo", "qType")

    def linked_master(self, obj: RawObject) -> Tuple[Optional[str], Optional[RawObject], Optional[str]]:
        """(qExtendsId, the master object, the chart type it shows) of a linked chart.

        When the link leads nowhere usable, the master is None and the third value says why
        (None when the master shows something that is not a chart: nothing to say then).
        """
        prop = property_of(obj.tree)
        ext = prop.get("qExtendsId") if isinstance(prop, dict) else None
        if not isinstance(ext, str) or not ext:
            return None, None, None
        master = self.by_qid.get(ext)
        if master is None or master is obj:
            return ext, None, "is not an object of this app"
        if self.qtype(master) != "masterobject":
            return ext, None, "is not a master visualisation"
        mprop = property_of(master.tree)
        viz = mprop.get("visualization") if isinstance(mprop, dict) else None
        if not isinstance(viz, str) or viz not in self.m.chart_types:
            return ext, None, None
        return ext, master, viz

    def build(self) -> Dict[str, Any]:
        m = self.m
        objects = self.app.objects
        QlikObject = m.objdefs.QlikObject
        originals = [QlikObject(qid=o.qid, definition_json=o.definition_json) for o in objects]
        resolved = list(originals)
        linked: Dict[int, str] = {}
        retyped_cache: Dict[Tuple[int, str], Optional[str]] = {}
        used_by: Dict[int, List[Any]] = {}
        for i, o in enumerate(objects):
            if o.tree is None:
                continue
            ext, master, viz = self.linked_master(o)
            if ext is None:
                continue
            if master is None:
                if viz is not None:
                    self.problems.append({
                        "qid": plain(o.qid),
                        "what": "linked master visualisation",
                        "message": f"\"qExtendsId\" names {ext!r}, which {viz}; the object is read from its own definition",
                    })
                continue
            assert viz is not None
            key = (id(master), viz)
            if key not in retyped_cache:
                retyped_cache[key] = _retyped(master.tree, viz)
            text = retyped_cache[key]
            if text is None:
                continue
            resolved[i] = QlikObject(qid=o.qid, definition_json=text)
            linked[i] = ext
            used_by.setdefault(id(master), []).append(o.qid)

        charts: List[Dict[str, Any]] = []
        chart_by_qid: Dict[str, Dict[str, Any]] = {}
        not_carried: List[Dict[str, Any]] = []
        sheet_like: List[int] = []
        n = len(objects)
        for i, o in enumerate(objects):
            if self.progress is not None and (i % 50 == 0 or i == n - 1):
                self.progress(i + 1, n)
            base = {"qid": plain(o.qid), "source": o.source, "parent": o.parent}
            if o.decode_error is not None:
                not_carried.append(dict(base, type=None, reason="undecodable", message=o.decode_error))
                continue
            qtype = self.qtype(o)
            try:
                chart = m.panelread.parse_chart(resolved[i], self.mm_by_qid, self.md_by_qid)
            except Exception as e:  # one bad object never stops the report
                not_carried.append(dict(base, type=plain(qtype), reason="failed", message=_failure(e)))
                continue
            if chart is None:
                if qtype == "sheet":
                    sheet_like.append(i)
                    continue
                entry = dict(base, type=plain(qtype), reason="not_chart_type",
                             message="not a chart type" if qtype is not None else "no object type")
                if id(o) in used_by:
                    entry["used_by"] = plain(used_by[id(o)])
                not_carried.append(entry)
                continue
            entry = self.chart_entry(chart, o, linked.get(i))
            charts.append(entry)
            if isinstance(o.qid, str):
                chart_by_qid.setdefault(o.qid, entry)

        library: Dict[str, Any] = {}
        try:
            all_charts = m.panelread.parse_charts(resolved, self.master_measures, self.master_dimensions)
            library["parse_charts"] = {"ok": True, "charts": len(all_charts)}
        except Exception as e:
            library["parse_charts"] = {"ok": False, "error": _failure(e)}

        sheets, sheet_failures = self.sheets(originals, objects, library)
        failed_qids = set()
        for i, message in sheet_failures:
            o = objects[i]
            failed_qids.add(id(o))
            not_carried.append({"qid": plain(o.qid), "source": o.source, "parent": o.parent,
                                "type": plain(self.qtype(o)), "reason": "failed", "message": message})
        as_sheets = {s["_index"] for s in sheets}
        for i in sheet_like:
            o = objects[i]
            if id(o) not in failed_qids and i not in as_sheets:
                not_carried.append({"qid": plain(o.qid), "source": o.source, "parent": o.parent,
                                    "type": "sheet", "reason": "not_chart_type", "message": "not a chart type"})

        # where each chart and each placed object sits
        for s in sheets:
            for c in s["cells"]:
                name = c["name"]
                target = chart_by_qid.get(name) if isinstance(name, str) else None
                if target is not None:
                    target["sheets"].append(s["qid"])
                    c["chart"] = True
                    c["type"] = target["chart_type"]
                    c["title"] = target["title"]
                else:
                    raw = self.by_qid.get(name) if isinstance(name, str) else None
                    c["chart"] = False
                    c["type"] = plain(self.qtype(raw)) if raw is not None else None
                    c["title"] = self.object_title(raw) if raw is not None else ""
        for s in sheets:
            del s["_index"]

        date = self.date_format()
        n_measures = sum(len(c["measures"]) for c in charts)
        summary = {
            "objects": n,
            "sheets": len(sheets),
            "charts": len(charts),
            "charts_on_sheets": sum(1 for c in charts if c["sheets"]),
            "linked_charts": sum(1 for c in charts if c["linked_master"]),
            "measures": n_measures,
            "measures_with_format": sum(1 for c in charts for x in c["measures"] if x["format"] is not None),
            "interval_measures": sum(1 for c in charts for x in c["measures"] if x["format_kind"] == "interval"),
            "not_carried_over": len(not_carried),
            "not_chart_type": sum(1 for x in not_carried if x["reason"] == "not_chart_type"),
            "undecodable": sum(1 for x in not_carried if x["reason"] == "undecodable"),
            "failed": sum(1 for x in not_carried if x["reason"] == "failed"),
            "problems": len(self.problems),
        }
        return {
            "schema": SCHEMA_VERSION,
            "app": {
                "name": self.app.name,
                "path": self.app.path,
                "input": self.app.kind,
                "master_dimensions": len(self.master_dimensions),
                "master_measures": len(self.master_measures),
                "variables": len(self.app.variables),
                "fields": len(self.app.fields),
            },
            "date_format": date,
            "sheets": sheets,
            "charts": charts,
            "not_carried_over": not_carried,
            "problems": self.problems,
            "library": library,
            "summary": summary,
        }

    def object_title(self, obj: RawObject) -> str:
        prop = property_of(obj.tree)
        for value in (_dig(prop, "title"), _dig(prop, "qMetaDef", "title")):
            if isinstance(value, str) and value:
                return value
        return ""

    # -- charts ------------------------------------------------------------------------------

    def chart_entry(self, chart: Any, obj: RawObject, linked: Optional[str]) -> Dict[str, Any]:
        dims = [
            {"field": plain(f), "title": plain(t), "null_suppress": plain(s)}
            for f, t, s in zip(chart.dimensions, chart.dimension_titles, chart.dimension_null_suppress)
        ]
        options = {name: plain(getattr(chart, name)) for name in OPTION_DEFAULTS}
        by_hand = [
            name for name, default in OPTION_DEFAULTS.items()
            if not _same(options[name], default)
            and not any(_same(options[name], alt) for alt in _ALSO_DEFAULT.get(name, ()))
        ]
        geo = chart.geo_layer
        title = chart.title
        return {
            "qid": plain(chart.qid),
            "chart_type": plain(chart.chart_type),
            "title": plain(title),
            "title_is_expression": isinstance(title, str) and title.startswith("="),
            "subtitle": plain(chart.subtitle),
            "footnote": plain(chart.footnote),
            "source": obj.source,
            "parent": obj.parent,
            "linked_master": linked,
            "sheets": [],
            "dimensions": dims,
            "measures": [self.measure_entry(chart.qid, x) for x in chart.measures],
            "geo_layer": None if geo is None else {"kind": plain(geo.kind), "geo_field": plain(geo.geo_field)},
            "options": options,
            "set_by_hand": by_hand,
        }

    def measure_entry(self, qid: Any, x: Any) -> Dict[str, Any]:
        m = self.m
        entry: Dict[str, Any] = {
            "label": plain(x.label),
            "expression": plain(x.expression),
            "expanded": None,
            "series_type": plain(x.series_type),
            "num_format": plain(x.num_format),
            "format_type": plain(x.format_type),
            "num_dec": plain(x.num_dec),
            "num_thou": plain(x.num_thou),
            "single_color": plain(x.single_color),
            "format_kind": "none",
            "format": None,
            "format_dax": None,
            "errors": [],
        }
        try:
            entry["expanded"] = plain(m.dollarsub.expand_variables(x.expression, self.app.variables, self.fields))
        except Exception as e:
            entry["errors"].append("expression: " + _failure(e))
        ft = x.format_type
        try:
            if isinstance(ft, str) and ft.strip().upper() == "IV":
                entry["format_kind"] = "interval"
                entry["format_dax"] = plain(m.numstyle.interval_format_dax(dax_reference(x.label), x.num_format, ft))
            else:
                fmt = m.numstyle.measure_number_format(x.num_format, ft, x.num_dec, x.num_thou)
                if fmt is not None:
                    entry["format_kind"] = "number"
                    entry["format"] = plain(fmt)
        except Exception as e:
            entry["format_kind"] = "error"
            entry["errors"].append("format: " + _failure(e))
        for err in entry["errors"]:
            self.problems.append({"qid": plain(qid), "what": f"measure {plain(x.label)!s}", "message": err})
        return entry

    # -- sheets ------------------------------------------------------------------------------

    def sheets(self, originals: List[Any], objects: List[RawObject], library: Dict[str, Any]):
        pr = self.m.panelread
        failures: List[Tuple[int, str]] = []
        records: List[Tuple[int, Any]] = []
        try:
            whole = pr.parse_sheets(originals)
            library["parse_sheets"] = {"ok": True, "sheets": len(whole)}
        except Exception as e:
            library["parse_sheets"] = {"ok": False, "error": _failure(e)}
        try:
            cells = pr.parse_sheet_cells(originals)
            library["parse_sheet_cells"] = {"ok": True, "names": len(cells)}
        except Exception as e:
            library["parse_sheet_cells"] = {"ok": False, "error": _failure(e)}
        # object by object, so that a failing sheet is told apart and the others are kept
        for i, obj in enumerate(originals):
            if self.qtype(objects[i]) != "sheet":
                continue  # other objects that fail are listed by the chart pass already
            try:
                got = pr.parse_sheets([obj])
            except Exception as e:
                failures.append((i, _failure(e, alone=True)))
                continue
            for s in got:
                records.append((i, s))
        out = []
        for i, s in records:
            prop = property_of(objects[i].tree)
            rank_value = _dig(prop, "rank")
            rank = _number(rank_value)
            cell_entries = []
            for cell in s.cells:
                name, col, row, colspan, rowspan = (list(cell) + [None] * 5)[:5]
                cell_entries.append({"name": plain(name), "col": plain(col), "row": plain(row),
                                     "colspan": plain(colspan), "rowspan": plain(rowspan)})
            columns = _number(_dig(prop, "columns"))
            rows = _number(_dig(prop, "rows"))
            extent_c = max([(_number(c["col"]) or 0) + (_number(c["colspan"]) or 1) for c in cell_entries] + [0])
            extent_r = max([(_number(c["row"]) or 0) + (_number(c["rowspan"]) or 1) for c in cell_entries] + [0])
            out.append({
                "_index": i,
                "_rank": rank,
                "qid": plain(s.qid),
                "title": plain(s.title),
                "rank": plain(rank_value) if rank is not None else None,
                "grid": {
                    "columns": _whole(max(columns or 24, extent_c)),
                    "rows": _whole(max(rows or 12, extent_r)),
                },
                "cells": cell_entries,
            })
        out.sort(key=lambda s: (0, s["_rank"], s["_index"]) if s["_rank"] is not None else (1, 0.0, s["_index"]))
        for s in out:
            del s["_rank"]
        return out, failures

    # -- app ---------------------------------------------------------------------------------

    def date_format(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {"qlik": None, "pbi": None, "error": None}
        try:
            qlik = self.m.qvstext.script_date_format(self.app.script)
            out["qlik"] = plain(qlik)
            if qlik is not None:
                out["pbi"] = plain(self.m.numstyle.qlik_format_to_pbi(qlik))
        except Exception as e:
            out["error"] = _failure(e)
            self.problems.append({"qid": None, "what": "load script date format", "message": out["error"]})
        return out


def _whole(v: float) -> Any:
    return int(v) if float(v).is_integer() else v


def build_report(app: AppInput, progress: Optional[Progress] = None) -> Dict[str, Any]:
    """The report of `app`; `progress(done, total)` is called while objects are decoded."""
    return _Builder(app, _Modules(), progress).build()
