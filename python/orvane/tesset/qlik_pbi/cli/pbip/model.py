"""provisional: replaced by the full semantic model.

A deliberately simple semantic model with the interface the project writer uses: one table
"Data" holding every app field and every plain dimension field as a text column, and one
measure per chart measure whose expression is BLANK(). It lets a project be written and opened
end to end; the real model (tables from the load script, translated measures) replaces it.
"""

from __future__ import annotations

import json
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from ..appinput import AppInput

__all__ = ["Column", "Table", "Measure", "TodoItem", "SemanticModel", "build_semantic_model",
           "write_semantic_model"]

_SCHEMA = "https://developer.microsoft.com/json-schemas/fabric/"


@dataclass
class Column:
    name: str
    data_type: str  # "string" | "double" | "int64" | "dateTime"


@dataclass
class Table:
    name: str
    columns: List[Column]
    description: str = ""


@dataclass
class Measure:
    name: str
    table: str
    expression: str
    format_string: Optional[str]
    display_folder: str
    translated: bool
    qlik_expression: str
    description: str


@dataclass
class TodoItem:
    where: str
    what: str
    detail: str


@dataclass
class SemanticModel:
    tables: List[Table]
    measures: List[Measure]
    relationships: List[Any]
    todo: List[TodoItem]
    measures_table: str
    translated: int
    untranslated: int
    _columns: Dict[str, Tuple[str, str]] = field(default_factory=dict, repr=False)
    _measures: Dict[Tuple[Any, int], str] = field(default_factory=dict, repr=False)

    def column_for(self, field: Any) -> Optional[Tuple[str, str]]:
        key = _field_key(field)
        return self._columns.get(key) if key is not None else None

    def measure_for(self, chart_qid: Any, index: int) -> Optional[str]:
        try:
            return self._measures.get((chart_qid, index))
        except TypeError:
            return None


def _clean(text: str) -> str:
    return "".join(ch if ch.isprintable() and not 0xD800 <= ord(ch) <= 0xDFFF else " " for ch in text).strip()


def _field_key(value: Any) -> Optional[str]:
    if not isinstance(value, str):
        return None
    text = value.strip()
    if text.startswith("="):
        return None  # a calculated dimension is no column
    if len(text) >= 2 and text[0] == "[" and text[-1] == "]":
        text = text[1:-1]
    text = _clean(text)
    return text or None


def build_semantic_model(app: AppInput, report: Dict[str, Any]) -> SemanticModel:
    table = "Data"
    names: Dict[str, str] = {}
    for f in sorted(app.fields):
        key = _field_key(f)
        if key is not None:
            names.setdefault(key.lower(), key)
    for chart in report.get("charts", []):
        for d in chart.get("dimensions", []):
            key = _field_key(d.get("field"))
            if key is not None:
                names.setdefault(key.lower(), key)
    columns = [Column(n, "string") for n in names.values()]
    model = SemanticModel([Table(table, columns)], [], [], [], table, 0, 0)
    model._columns = {c.name: (table, c.name) for c in columns}
    for key, name in names.items():
        model._columns.setdefault(name, (table, name))
    used = {n.lower() for n in names}
    for chart in report.get("charts", []):
        for i, m in enumerate(chart.get("measures", [])):
            label = m.get("label")
            base = _clean(label) if isinstance(label, str) and _clean(label) else f"Measure {len(model.measures) + 1}"
            name, n = base, 1
            while name.lower() in used:
                n += 1
                name = f"{base} ({n})"
            used.add(name.lower())
            expr = m.get("expression")
            model.measures.append(Measure(name, table, "BLANK()", m.get("format"), "", False,
                                          expr if isinstance(expr, str) else json.dumps(expr), ""))
            model.untranslated += 1
            model.todo.append(TodoItem(f"measure {name}", "not translated",
                                       f"Qlik expression: {expr}"))
            try:
                model._measures[(chart.get("qid"), i)] = name
            except TypeError:
                pass
    return model


def _quote(name: str) -> str:
    if name and all(ch.isalnum() and ch.isascii() or ch == "_" for ch in name):
        return name
    return "'" + name.replace("'", "''") + "'"


def _m_name(name: str) -> str:
    return '#"' + name.replace('"', '""') + '"'


def write_semantic_model(model: SemanticModel, folder: Path, app_name: str) -> None:
    (folder / "definition" / "tables").mkdir(parents=True)
    pbism = {"$schema": _SCHEMA + "item/semanticModel/definitionProperties/1.0.0/schema.json",
             "version": "4.2", "settings": {}}
    platform = {"$schema": _SCHEMA + "gitIntegration/platformProperties/2.0.0/schema.json",
                "metadata": {"type": "SemanticModel", "displayName": app_name},
                "config": {"version": "2.0", "logicalId": str(uuid.uuid5(uuid.NAMESPACE_URL, "qlik-pbi/model/" + app_name))}}
    _write(folder / "definition.pbism", json.dumps(pbism, indent=2) + "\n")
    _write(folder / ".platform", json.dumps(platform, indent=2) + "\n")
    _write(folder / "definition" / "database.tmdl", "database\n\tcompatibilityLevel: 1601\n")
    refs = "".join(f"ref table {_quote(t.name)}\n" for t in model.tables)
    _write(folder / "definition" / "model.tmdl",
           "model Model\n\tculture: en-US\n\tdefaultPowerBIDataSourceVersion: powerBI_V3\n\n" + refs)
    for t in model.tables:
        lines = [f"table {_quote(t.name)}", ""]
        for m in model.measures:
            if m.table == t.name:
                lines += [f"\tmeasure {_quote(m.name)} = {m.expression}", ""]
        for c in t.columns:
            lines += [f"\tcolumn {_quote(c.name)}", f"\t\tdataType: {c.data_type}", "\t\tsummarizeBy: none",
                      f"\t\tsourceColumn: {c.name}", ""]
        typed = ", ".join(f"{_m_name(c.name)} = text" for c in t.columns) or '#"Column" = text'
        lines += [f"\tpartition {_quote(t.name + '-data')} = m", "\t\tmode: import", "\t\tsource =",
                  f"\t\t\t\t#table(type table [{typed}], {{}})", ""]
        _write(folder / "definition" / "tables" / f"{t.name}.tmdl", "\n".join(lines))


def _write(path: Path, text: str) -> None:
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
