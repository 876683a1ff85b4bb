"""Reading a Qlik app from disk: an unbuild folder or one JSON bundle file.

Both forms end in an :class:`AppInput`: the app's objects (full property trees flattened, so
that every child in "qChildren" is an object of its own as well), its master dimensions and
measures, the load script, the variables and the field names. Structural faults of the input
(a missing path, a file that is not JSON, a bundle of the wrong shape) raise
:class:`InputError` with a one-line message; faults inside one object definition are left for
the report, which lists that object and goes on.
"""

from __future__ import annotations

import glob
import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Set, Tuple, Union

__all__ = ["InputError", "RawObject", "AppInput", "load_app", "read_config", "SAMPLE_DIR"]

SAMPLE_DIR = Path(__file__).resolve().parent.parent / "sample"

# The files of an unbuild folder, when its config.yml does not name them.
_DEFAULT_LAYOUT: Dict[str, List[str]] = {
    "script": ["script.qvs"],
    "dimensions": ["dimensions.json"],
    "measures": ["measures.json"],
    "variables": ["variables.json"],
    "objects": ["objects/*.json"],
    "app-properties": ["app-properties.json"],
}


class InputError(Exception):
    """The input cannot be read as an app; the message is one line for the user."""


@dataclass
class RawObject:
    """One app object as read from the input, before any decoding by the library."""

    qid: Any
    definition_json: Any
    tree: Any = None  # the decoded definition, when it decodes
    decode_error: Optional[str] = None  # why it does not decode, when it does not
    source: str = ""  # where it came from, for messages
    parent: Optional[str] = None  # the qid of the object whose "qChildren" held it


@dataclass
class AppInput:
    name: str
    path: str
    kind: str  # "bundle", "unbuild folder" or "sample"
    objects: List[RawObject] = field(default_factory=list)
    master_dimensions: List[Tuple[Any, Any]] = field(default_factory=list)  # (qid, field_defs)
    master_measures: List[Tuple[Any, Any, Any, Any]] = field(default_factory=list)
    script: Optional[str] = None
    variables: Dict[str, str] = field(default_factory=dict)
    fields: Set[str] = field(default_factory=set)


# --- small readers --------------------------------------------------------------------------


def _dig(value: Any, *keys: str, default: Any = None) -> Any:
    """value[k1][k2]... leniently: the default as soon as a level is missing or not an object."""
    for k in keys:
        if not isinstance(value, dict) or k not in value:
            return default
        value = value[k]
    return value


def property_of(tree: Any) -> Any:
    """The property object of a definition in any of its three shapes (plain, full tree, entry)."""
    if isinstance(tree, dict):
        if "qProperty" in tree:
            return tree["qProperty"]
        if "qPropEntry" in tree:
            return _dig(tree["qPropEntry"], "qProperty", default={})
    return tree


def _read_text(path: Path) -> str:
    try:
        data = path.read_bytes()
    except IsADirectoryError:
        raise InputError(f"{path}: is a folder, not a file") from None
    except OSError as e:
        raise InputError(f"{path}: cannot read: {e.strerror or e}") from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise InputError(f"{path}: not UTF-8 text (byte {e.start})") from None


def _decode(text: str) -> Any:
    """json.loads, with nesting too deep for the reader turned into an ordinary ValueError."""
    try:
        return json.loads(text)
    except RecursionError:
        raise ValueError("nested too deeply") from None


def _read_json(path: Path) -> Tuple[str, Any]:
    text = _read_text(path)
    try:
        return text, _decode(text)
    except json.JSONDecodeError as e:
        raise InputError(f"{path}: invalid JSON at line {e.lineno}, column {e.colno}: {e.msg}") from None
    except ValueError as e:
        raise InputError(f"{path}: cannot read the JSON: {e}") from None


def _decode_definition(text: Any) -> Tuple[Any, Optional[str]]:
    if not isinstance(text, str):
        return None, f"the definition is {type(text).__name__ if text is not None else 'null'}, not a JSON text"
    try:
        return _decode(text), None
    except json.JSONDecodeError as e:
        return None, f"invalid JSON at line {e.lineno}, column {e.colno}: {e.msg}"
    except ValueError as e:
        return None, str(e)


# --- config.yml -----------------------------------------------------------------------------


def _scalar(text: str) -> str:
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        return text[1:-1]
    if " #" in text:  # a trailing comment
        text = text.split(" #", 1)[0].rstrip()
    return text


def read_config(text: str) -> Dict[str, List[str]]:
    """The simple layout of an unbuild config.yml: "key: value" lines and "- item" lists.

    Every key maps to a list of values (one for "key: value"). Comments, blank lines and
    anything nested deeper than one list are ignored.
    """
    out: Dict[str, List[str]] = {}
    current: Optional[str] = None
    for raw in text.splitlines():
        line = raw.rstrip()
        stripped = line.strip()
        if not stripped or stripped.startswith("#") or stripped == "---":
            continue
        if stripped.startswith("- "):
            if current is not None:
                out.setdefault(current, []).append(_scalar(stripped[2:]))
            continue
        if line[:1] in (" ", "\t"):
            continue  # deeper nesting: not part of the layout
        key, sep, value = line.partition(":")
        if not sep:
            current = None
            continue
        current = _scalar(key)
        value = _scalar(value)
        out[current] = [value] if value else []
    return out


# --- master items ---------------------------------------------------------------------------


def _dimension_record(entry: Any) -> Tuple[Any, Any]:
    defs = _dig(entry, "qDim", "qFieldDefs", default=None) or ()
    return _dig(entry, "qInfo", "qId"), tuple(defs) if isinstance(defs, list) else defs


def _measure_record(entry: Any) -> Tuple[Any, Any, Any, Any]:
    return (
        _dig(entry, "qInfo", "qId"),
        _dig(entry, "qMeasure", "qDef", default=""),
        _dig(entry, "qMeasure", "qLabel", default=""),
        _dig(entry, "qMetaDef", "title", default=""),
    )


def _variables_from_list(entries: Any, where: str) -> Dict[str, str]:
    if not isinstance(entries, list):
        raise InputError(f"{where}: expected a list of variables")
    out: Dict[str, str] = {}
    for e in entries:
        name, definition = _dig(e, "qName"), _dig(e, "qDefinition")
        if isinstance(name, str) and isinstance(definition, str):
            out[name] = definition
    return out


def _list_of_entries(value: Any, where: str) -> List[Any]:
    """A JSON list of master items; a file may also wrap it in an object under one key."""
    if isinstance(value, dict) and len(value) == 1:
        (inner,) = value.values()
        if isinstance(inner, list):
            value = inner
    if not isinstance(value, list):
        raise InputError(f"{where}: expected a JSON list")
    return value


# --- flattening -----------------------------------------------------------------------------


def _flatten(top: List[RawObject]) -> List[RawObject]:
    """Every child in "qChildren" becomes an object of its own, right after its parent.

    A child whose id is already an object of the input (bundles often hold both) is not
    added twice. The parent keeps its whole tree.
    """
    seen: Set[str] = {o.qid for o in top if isinstance(o.qid, str)}
    out: List[RawObject] = []

    def children(tree: Any) -> List[Any]:
        kids = tree.get("qChildren") if isinstance(tree, dict) else None
        return kids if isinstance(kids, list) else []

    for obj in top:
        out.append(obj)
        # an explicit stack: child trees may nest deeper than Python's recursion allows
        stack: List[Tuple[Any, str, Iterator[Any]]] = []
        pid = obj.qid if isinstance(obj.qid, str) else str(obj.qid)
        stack.append((obj.tree, pid, iter(enumerate(children(obj.tree)))))
        while stack:
            _, parent_id, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                stack.pop()
                continue
            i, child = nxt
            if not isinstance(child, dict):
                continue
            cid = _dig(property_of(child), "qInfo", "qId")
            if not isinstance(cid, str) or not cid:
                cid = f"{parent_id}/{i}"
            if cid in seen:
                continue
            seen.add(cid)
            try:
                text = json.dumps(child)
            except (ValueError, RecursionError):
                continue
            out.append(RawObject(cid, text, child, None, f"child {i} of {parent_id}", parent_id))
            stack.append((child, cid, iter(enumerate(children(child)))))
    return out


# --- the two input forms --------------------------------------------------------------------


def _load_bundle(path: Path) -> AppInput:
    _, data = _read_json(path)
    where = str(path)
    if not isinstance(data, dict):
        raise InputError(f"{where}: not an app bundle (the top level is not a JSON object)")
    if not any(k in data for k in ("objects", "master_dimensions", "master_measures", "script")):
        raise InputError(f"{where}: not an app bundle (no \"objects\", master items or script)")

    def section(key: str, kind: type, default: Any) -> Any:
        value = data.get(key, default)
        if value is None:
            return default
        if not isinstance(value, kind):
            raise InputError(f"{where}: \"{key}\" must be a JSON {'list' if kind is list else 'object' if kind is dict else 'text'}")
        return value

    objects_in = section("objects", list, [])
    top: List[RawObject] = []
    for i, e in enumerate(objects_in):
        if not isinstance(e, dict):
            raise InputError(f"{where}: objects[{i}] is not a JSON object")
        text = e.get("definition_json")
        tree, err = _decode_definition(text)
        top.append(RawObject(e.get("qid"), text, tree, err, f"objects[{i}]"))

    dims = []
    for i, e in enumerate(section("master_dimensions", list, [])):
        if not isinstance(e, dict):
            raise InputError(f"{where}: master_dimensions[{i}] is not a JSON object")
        defs = e.get("field_defs") or ()
        dims.append((e.get("qid"), tuple(defs) if isinstance(defs, list) else defs))
    measures = []
    for i, e in enumerate(section("master_measures", list, [])):
        if not isinstance(e, dict):
            raise InputError(f"{where}: master_measures[{i}] is not a JSON object")
        measures.append((e.get("qid"), e.get("expression", ""), e.get("label", ""), e.get("title", "")))

    variables_in = data.get("variables")
    if isinstance(variables_in, list):
        variables = _variables_from_list(variables_in, f"{where}: \"variables\"")
    elif isinstance(variables_in, dict) or variables_in is None:
        variables = {k: v for k, v in (variables_in or {}).items() if isinstance(v, str)}
    else:
        raise InputError(f"{where}: \"variables\" must be a JSON object")
    fields = {f for f in section("fields", list, []) if isinstance(f, str)}
    name = data.get("name")
    return AppInput(
        name=name if isinstance(name, str) and name else path.stem,
        path=where,
        kind="bundle",
        objects=_flatten(top),
        master_dimensions=dims,
        master_measures=measures,
        script=section("script", str, None),
        variables=variables,
        fields=fields,
    )


def _layout_files(folder: Path, layout: Dict[str, List[str]], key: str) -> List[Path]:
    out: List[Path] = []
    for pattern in layout.get(key) or []:
        if any(ch in pattern for ch in "*?["):
            out.extend(Path(p) for p in sorted(glob.glob(str(folder / pattern))) if os.path.isfile(p))
        elif (folder / pattern).is_file():
            out.append(folder / pattern)
    return out


def _load_unbuild(folder: Path, kind: str = "unbuild folder") -> AppInput:
    layout = dict(_DEFAULT_LAYOUT)
    config = folder / "config.yml"
    if config.is_file():
        for key, values in read_config(_read_text(config)).items():
            if key in layout:
                layout[key] = values
    elif not any(_layout_files(folder, layout, k) for k in layout):
        raise InputError(f"{folder}: not an unbuild folder (no config.yml, objects/*.json or app files)")

    top: List[RawObject] = []
    for path in _layout_files(folder, layout, "objects"):
        text, tree = _read_json(path)
        try:
            rel = str(path.relative_to(folder))
        except ValueError:
            rel = str(path)
        # a file holds one object, or (as some exports write them) a list of objects
        many = isinstance(tree, list)
        items = tree if many else [tree]
        for j, item in enumerate(items):
            item_text = json.dumps(item) if many else text
            qid = _dig(property_of(item), "qInfo", "qId")
            if not isinstance(qid, str) or not qid:
                qid = f"{path.stem}/{j}" if many else path.stem
            top.append(RawObject(qid, item_text, item, None, f"{rel}[{j}]" if many else rel))

    dims: List[Tuple[Any, Any]] = []
    for path in _layout_files(folder, layout, "dimensions"):
        dims.extend(_dimension_record(e) for e in _list_of_entries(_read_json(path)[1], str(path)))
    measures: List[Tuple[Any, Any, Any, Any]] = []
    for path in _layout_files(folder, layout, "measures"):
        measures.extend(_measure_record(e) for e in _list_of_entries(_read_json(path)[1], str(path)))
    variables: Dict[str, str] = {}
    for path in _layout_files(folder, layout, "variables"):
        variables.update(_variables_from_list(_list_of_entries(_read_json(path)[1], str(path)), str(path)))
    scripts = [_read_text(p) for p in _layout_files(folder, layout, "script")]
    name = folder.resolve().name
    for path in _layout_files(folder, layout, "app-properties"):
        title = _dig(_read_json(path)[1], "qTitle")
        if isinstance(title, str) and title:
            name = title
    return AppInput(
        name=name,
        path=str(folder),
        kind=kind,
        objects=_flatten(top),
        master_dimensions=dims,
        master_measures=measures,
        script="\n".join(scripts) if scripts else None,
        variables=variables,
        fields=set(),
    )


def load_app(path: Union[str, os.PathLike, None]) -> AppInput:
    """Reads the app at `path` (an unbuild folder or a bundle file); None reads the sample app."""
    if path is None:
        return _load_unbuild(SAMPLE_DIR, kind="sample")
    p = Path(path)
    if not p.exists():
        raise InputError(f"{p}: no such file or folder")
    if p.is_dir():
        return _load_unbuild(p)
    return _load_bundle(p)
