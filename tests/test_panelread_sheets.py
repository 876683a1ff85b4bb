"""Sheets: parse_sheets, parse_sheet_cells and the QlikSheet record.

Every table case runs on both paths: the definition as written (read natively) and the same
definition with one extra key holding NaN (which only the host's JSON reader accepts, so the
text goes down the host path). Both must give the same result, kind for kind.
"""

from __future__ import annotations

import dataclasses
import json
import math
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from orvane.tesset.qlik_pbi.qlik import objdefs, panelread

SHARED = Path(__file__).resolve().parents[1].parent / "shared"
APPS = sorted((SHARED / "corpus" / "apps").glob("*.json"))

QlikObject = objdefs.QlikObject
QlikSheet = panelread.QlikSheet


def canon(v):
    """A form of a result that tells apart what == would not (1, 1.0, True; list vs tuple)."""
    if dataclasses.is_dataclass(v) and not isinstance(v, type):
        return (type(v).__name__,) + tuple(
            (f.name, canon(getattr(v, f.name))) for f in dataclasses.fields(v))
    if isinstance(v, (tuple, list)):
        return (type(v).__name__,) + tuple(canon(x) for x in v)
    if isinstance(v, dict):
        return ("dict",) + tuple((canon(k), canon(x)) for k, x in v.items())
    if isinstance(v, float):
        return ("float", "nan" if math.isnan(v) else repr(v))
    return (type(v).__name__, v)


def host_text(definition) -> str:
    """The definition as a text that only the host's reader accepts (one extra NaN key)."""
    assert isinstance(definition, dict)
    return json.dumps(dict(definition, zzNaN=float("nan")))


def run(fn, texts, qid="s1"):
    """fn over one object per text; the result, or the exception's type and message."""
    objs = [QlikObject(qid=qid if i == 0 else f"{qid}-{i}", definition_json=t)
            for i, t in enumerate(texts)]
    try:
        return ("ok", canon(fn(objs)))
    except Exception as e:  # noqa: BLE001 - compared between the two paths
        return ("raised", type(e), str(e))


def both(fn, definition, qid="s1"):
    """fn on the native and on the host path; asserts they agree and returns the result."""
    native = run(fn, [json.dumps(definition)], qid)
    host = run(fn, [host_text(definition)], qid)
    assert native == host
    if native[0] == "ok":
        return fn([QlikObject(qid=qid, definition_json=json.dumps(definition))])
    raise native[1](native[2])


def ident(v):
    """A short test id for a case value."""
    if isinstance(v, type):
        return v.__name__
    try:
        return json.dumps(v)[:40]
    except (TypeError, ValueError):
        return repr(v)[:40]


def sheet(**prop):
    return dict({"qInfo": {"qType": "sheet"}}, **prop)


# --- cells ----------------------------------------------------------------------------------

CELL_CASES = [
    # (cells element, expected entry or None when left out)
    ({"name": "a"}, ("a", 0, 0, 1, 1)),
    ({"name": "a", "col": 3, "row": -2, "colspan": 4, "rowspan": 2}, ("a", 3, -2, 4, 2)),
    ({"name": "a", "colspan": 0, "rowspan": -3}, ("a", 0, 0, 1, 1)),
    ({"name": "a", "colspan": 1.0, "rowspan": True}, ("a", 0, 0, 1, 1)),
    ({"name": "a", "colspan": False, "rowspan": 1}, ("a", 0, 0, 1, 1)),
    ({"name": "a", "colspan": 2.5, "rowspan": 1.5}, ("a", 0, 0, 2.5, 1.5)),
    ({"name": "a", "colspan": 18446744073709551615}, ("a", 0, 0, 18446744073709551615, 1)),
    ({"name": "a", "col": None, "row": "x"}, ("a", None, "x", 1, 1)),
    ({"name": "a", "col": 1.0, "row": [1]}, ("a", 1.0, [1], 1, 1)),
    ({"name": 7}, (7, 0, 0, 1, 1)),
    ({"name": True}, (True, 0, 0, 1, 1)),
    ({"name": ["x"]}, (["x"], 0, 0, 1, 1)),
    ({}, None),
    ({"name": None}, None),
    ({"name": ""}, None),
    ({"name": 0}, None),
    ({"name": False}, None),
    ({"name": []}, None),
    ({"name": {}}, None),
]


@pytest.mark.parametrize("cell,expected", CELL_CASES, ids=ident)
def test_cell_entries(cell, expected):
    got = both(panelread.parse_sheets, sheet(cells=[{"name": "first"}, cell, {"name": "last"}]))
    entries = got[0].cells
    middle = [] if expected is None else [expected]
    assert canon(entries) == canon(tuple([("first", 0, 0, 1, 1)] + middle + [("last", 0, 0, 1, 1)]))
    for e in entries:
        assert type(e) is tuple and len(e) == 5


def test_cells_keep_order_and_sheet_without_named_cells_is_kept():
    got = both(panelread.parse_sheets,
               sheet(cells=[{"name": "b"}, {"col": 1}, {"name": "a"}, {"name": "b", "col": 2}]))
    assert [c[0] for c in got[0].cells] == ["b", "a", "b"]
    assert both(panelread.parse_sheets, sheet(cells=[{}, {"name": ""}]))[0].cells == ()
    assert both(panelread.parse_sheets, sheet())[0].cells == ()


@pytest.mark.parametrize("cells", [{}, "", []])
def test_empty_cells_of_any_walkable_kind(cells):
    assert both(panelread.parse_sheets, sheet(cells=cells))[0].cells == ()


# --- type gate, property tree and title -----------------------------------------------------

@pytest.mark.parametrize("definition,is_sheet", [
    ({"qInfo": {"qType": "sheet"}}, True),
    ({"qInfo": {"qType": "Sheet"}}, False),
    ({"qInfo": {"qType": " sheet"}}, False),
    ({"qInfo": {"qType": "sheet "}}, False),
    ({"qInfo": {"qType": None}}, False),
    ({"qInfo": {"qType": ["sheet"]}}, False),
    ({"qInfo": {}}, False),
    ({"qInfo": None}, False),
    ({"qInfo": ""}, False),
    ({}, False),
    ({"qProperty": {"qInfo": {"qType": "sheet"}}, "qChildren": []}, True),
    ({"qPropEntry": {"qProperty": {"qInfo": {"qType": "sheet"}}}}, True),
    ({"qPropEntry": {}}, False),
    ({"qProperty": {"qInfo": {"qType": "sheet"}},
      "qPropEntry": {"qProperty": {"qInfo": {"qType": "barchart"}}}}, True),
    ({"qProperty": {"qInfo": {"qType": "barchart"}},
      "qPropEntry": {"qProperty": {"qInfo": {"qType": "sheet"}}}}, False),
    ({"qInfo": {"qType": "sheet"}, "qProperty": {}}, False),
    # duplicate keys: the last one wins
    ('{"qInfo": {"qType": "sheet", "qType": "map"}}', False),
    ('{"qInfo": {"qType": "map", "qType": "sheet"}}', True),
])
def test_sheet_gate(definition, is_sheet):
    if isinstance(definition, str):
        got = panelread.parse_sheets([QlikObject(qid="s1", definition_json=definition)])
    else:
        got = both(panelread.parse_sheets, definition)
    assert len(got) == (1 if is_sheet else 0)


@pytest.mark.parametrize("prop,title", [
    ({"qMetaDef": {"title": "Meta"}, "title": "Prop"}, "Meta"),
    ({"qMetaDef": {"title": ""}, "title": "Prop"}, "Prop"),
    ({"qMetaDef": {"title": None}, "title": "Prop"}, "Prop"),
    ({"qMetaDef": None, "title": "Prop"}, "Prop"),
    ({"qMetaDef": {}, "title": ""}, "s1"),
    ({}, "s1"),
    ({"title": 0}, "s1"),
    ({"title": 12}, 12),
    ({"qMetaDef": {"title": 2.5}}, 2.5),
    ({"title": {"qStringExpression": "=x"}}, {"qStringExpression": "=x"}),
    ({"title": "  padded  "}, "  padded  "),
])
def test_title(prop, title):
    got = both(panelread.parse_sheets, sheet(**prop))
    assert canon(got[0].title) == canon(title)


def test_title_falls_back_to_the_qid_whatever_it_holds():
    d = json.dumps(sheet())
    assert panelread.parse_sheets([QlikObject(qid=None, definition_json=d)])[0].title is None
    assert panelread.parse_sheets([QlikObject(qid=42, definition_json=d)])[0] == QlikSheet(
        qid=42, title=42, cells=())


# --- skipped and failing objects ------------------------------------------------------------

@pytest.mark.parametrize("definition", [
    "not json", "", "{", "{'a': 1}", "[1,]", "\ufeff{}", None, 5, 1.5, b"{}", ["{}"],
    '{"qInfo": {"qType": "sheet"}} x',
])
def test_rejected_definitions_are_skipped(definition):
    good = QlikObject(qid="g", definition_json=json.dumps(sheet()))
    got = panelread.parse_sheets([QlikObject(qid="bad", definition_json=definition), good])
    assert got == (QlikSheet(qid="g", title="g", cells=()),)


FAILURES = [
    # (definition, exception, text in the message)
    ([], TypeError, "objects[1]: cannot look up 'qInfo' in a list"),
    ("sheet", TypeError, "in a str"),
    (None, TypeError, "in a NoneType"),
    (3, TypeError, "in a int"),
    ({"qProperty": None}, TypeError, "in a NoneType"),
    ({"qProperty": []}, TypeError, "in a list"),
    ({"qPropEntry": "x"}, TypeError, "qPropEntry: cannot look up 'qProperty' in a str"),
    ({"qInfo": "x"}, TypeError, "qInfo: cannot look up 'qType' in a str"),
    ({"qInfo": [1]}, TypeError, "qInfo: cannot look up 'qType' in a list"),
    (sheet(qMetaDef="x"), TypeError, "qMetaDef: cannot look up 'title'"),
    (sheet(cells=None), TypeError, "cells: 'NoneType' object is not iterable"),
    (sheet(cells=5), TypeError, "cells: 'int' object is not iterable"),
    (sheet(cells=True), TypeError, "cells: 'bool' object is not iterable"),
    (sheet(cells={"a": 1}), TypeError, "cells[0]: cannot look up 'name' in a str"),
    (sheet(cells="ab"), TypeError, "cells[0]: cannot look up 'name' in a str"),
    (sheet(cells=[{"name": "a"}, 5]), TypeError, "cells[1]: cannot look up 'name' in a int"),
    (sheet(cells=[{"name": "a"}, {"name": "b", "colspan": None}]), TypeError,
     "objects[1]: cells[1].colspan: '>' not supported between NoneType and int"),
    (sheet(cells=[{"name": "a", "rowspan": "2"}]), TypeError,
     "cells[0].rowspan: '>' not supported between str and int"),
    (sheet(cells=[{"name": "a", "colspan": [2]}]), TypeError, "cells[0].colspan"),
    (sheet(cells=[{"name": "a", "colspan": {}}]), TypeError, "cells[0].colspan"),
]


@pytest.mark.parametrize("definition,exc,text", FAILURES, ids=ident)
def test_failures_name_the_object_and_the_key_path(definition, exc, text):
    first = QlikObject(qid="ok", definition_json=json.dumps(sheet()))
    objs = [first, QlikObject(qid="s1", definition_json=json.dumps(definition))]
    with pytest.raises(exc) as info:
        panelread.parse_sheets(objs)
    assert text in str(info.value)
    # a sheet's qid is read after its cells: the message names the object by its place
    assert str(info.value).startswith("objects[1]: ")
    with pytest.raises(exc):
        panelread.parse_sheet_cells(objs)
    if isinstance(definition, dict):  # the host path fails alike, with the same message
        host_objs = [first, QlikObject(qid="s1", definition_json=host_text(definition))]
        with pytest.raises(exc) as host_info:
            panelread.parse_sheets(host_objs)
        assert str(host_info.value) == str(info.value)


def test_a_failure_discards_the_sheets_already_read():
    objs = [QlikObject(qid="a", definition_json=json.dumps(sheet())),
            QlikObject(qid="b", definition_json="[1]")]
    with pytest.raises(TypeError, match=r"^objects\[1\]: "):
        panelread.parse_sheets(objs)


def test_object_attributes():
    class NoDefinition:
        qid = "x"

    class NoQid:
        definition_json = json.dumps(sheet())

    class NoQidNoSheet:
        definition_json = json.dumps({"qInfo": {"qType": "barchart"}})

    with pytest.raises(AttributeError):
        panelread.parse_sheets([NoDefinition()])
    with pytest.raises(AttributeError):
        panelread.parse_sheets([NoQid()])
    assert panelread.parse_sheets([NoQidNoSheet()]) == ()  # the qid of a non-sheet is never read
    with pytest.raises(TypeError):
        panelread.parse_sheets(5)
    gen = (QlikObject(qid=q, definition_json=json.dumps(sheet())) for q in "ab")
    assert [s.qid for s in panelread.parse_sheets(gen)] == ["a", "b"]


def test_host_reader_failures_other_than_decoding_pass_through():
    deep = "[" * 100_000 + "]" * 100_000
    try:
        json.loads(deep)
    except RecursionError:
        with pytest.raises(RecursionError):
            panelread.parse_sheets([QlikObject(qid="d", definition_json=deep)])
    if hasattr(sys, "set_int_max_str_digits"):
        big = '{"qInfo": {"qType": "sheet"}, "title": ' + "9" * 5000 + "}"
        with pytest.raises(ValueError) as info:
            panelread.parse_sheets([QlikObject(qid="d", definition_json=big)])
        assert not isinstance(info.value, json.JSONDecodeError)


@pytest.mark.parametrize("value,expected", [
    # only the host's reader accepts these
    ("NaN", float("nan")),
    ("-Infinity", float("-inf")),
    ("123456789012345678901234567890", 123456789012345678901234567890),
    ("-9223372036854775809", -9223372036854775809),
    ("1e400", float("inf")),
    ('"a\\ud800b"', "a\ud800b"),
    # simdjson reads these, with the host's kinds
    ("18446744073709551615", 18446744073709551615),
    ("-9223372036854775808", -9223372036854775808),
    ("-0", 0),
    ("-0.0", -0.0),
    ("1E2", 100.0),
    ("1e-400", 0.0),
    ('"\\u0000x"', "\x00x"),
    ('{"a": 1, "b": 2, "a": 3}', {"a": 3, "b": 2}),
    ('[1, 1.0, true, null, "\\ud83d\\ude00"]', [1, 1.0, True, None, "\U0001F600"]),
])
def test_values_are_those_of_the_host_reader(value, expected):
    text = '{"qInfo": {"qType": "sheet"}, "cells": [{"name": "n", "col": %s}]}' % value
    got = panelread.parse_sheets([QlikObject(qid="q", definition_json=text)])
    assert canon(got[0].cells[0][1]) == canon(expected) == canon(json.loads(text)["cells"][0]["col"])
    if isinstance(expected, dict):
        assert list(got[0].cells[0][1]) == ["a", "b"]  # first position kept


def test_a_str_that_cannot_be_encoded_goes_to_the_host_reader():
    text = json.dumps(sheet(title="x"))[:-1] + ', "t": "\ud800"}'
    got = panelread.parse_sheets([QlikObject(qid="q", definition_json=text)])
    assert got[0].title == "x"


# --- parse_sheet_cells ----------------------------------------------------------------------

def test_sheet_cells_last_wins_first_position():
    objs = [
        QlikObject(qid="s1", definition_json=json.dumps(sheet(cells=[
            {"name": "a", "col": 1}, {"name": "b", "col": 2}, {"name": "a", "col": 3}]))),
        QlikObject(qid="x", definition_json=json.dumps({"qInfo": {"qType": "barchart"},
                                                        "cells": [{"name": "a"}]})),
        QlikObject(qid="s2", definition_json=json.dumps(sheet(cells=[
            {"name": "c"}, {"name": "b", "col": 9, "row": 1, "colspan": 2, "rowspan": 3}]))),
    ]
    got = panelread.parse_sheet_cells(objs)
    assert type(got) is dict
    assert list(got.items()) == [("a", (3, 0, 1, 1)), ("b", (9, 1, 2, 3)), ("c", (0, 0, 1, 1))]
    assert all(type(v) is tuple for v in got.values())
    assert panelread.parse_sheet_cells([]) == {}


def test_sheet_cells_keys_as_stored_and_unhashable_names_fail():
    got = both(panelread.parse_sheet_cells,
               sheet(cells=[{"name": 1}, {"name": 1.0}, {"name": True}, {"name": "1"}]))
    assert canon(got) == canon({1: (0, 0, 1, 1), "1": (0, 0, 1, 1)})
    for name in (["x"], {"k": 1}):
        with pytest.raises(TypeError) as info:
            both(panelread.parse_sheet_cells, sheet(cells=[{}, {"name": "a"}, {"name": name}]))
        assert "object 's1': cells[2].name: unhashable type" in str(info.value)
        # parse_sheets itself has no quarrel with such a name
        assert both(panelread.parse_sheets, sheet(cells=[{"name": name}]))[0].cells[0][0] == name


@pytest.mark.parametrize("qid,prefix", [("s1", "object 's1': "), (7, "objects[1]: "),
                                        (None, "objects[1]: ")])
def test_unhashable_name_names_the_sheet_by_its_qid_or_its_place(qid, prefix):
    objs = [QlikObject(qid="a", definition_json=json.dumps(sheet(cells=[{"name": "x"}]))),
            QlikObject(qid=qid, definition_json=json.dumps(sheet(cells=[{"name": [1]}])))]
    with pytest.raises(TypeError) as info:
        panelread.parse_sheet_cells(objs)
    assert str(info.value) == prefix + "cells[0].name: unhashable type: 'list'"


# --- the record -----------------------------------------------------------------------------

def test_qlik_sheet_record():
    s = QlikSheet(qid="a", title="T", cells=(("n", 0, 0, 1, 1),))
    assert QlikSheet.__module__ == "orvane.tesset.qlik_pbi.qlik.panelread"
    assert QlikSheet.__name__ == "QlikSheet"
    assert [f.name for f in dataclasses.fields(QlikSheet)] == ["qid", "title", "cells"]
    assert s == QlikSheet("a", "T", (("n", 0, 0, 1, 1),))
    assert s != QlikSheet("a", "T", ())
    assert hash(s) == hash(QlikSheet("a", "T", (("n", 0, 0, 1, 1),)))
    assert {s: 1}[QlikSheet("a", "T", (("n", 0, 0, 1, 1),))] == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.title = "x"
    with pytest.raises(TypeError):
        s < s  # noqa: B015 - no ordering
    with pytest.raises(TypeError):
        QlikSheet(qid="a", title="T")
    got = panelread.parse_sheets([QlikObject(qid="a", definition_json=json.dumps(sheet()))])
    assert type(got) is tuple and type(got[0]) is QlikSheet


def test_import_fails_without_a_record_class():
    code = textwrap.dedent("""
        import sys, types
        fake = types.ModuleType("orvane.tesset.qlik_pbi.qlik.objdefs")
        for name in ["QlikObject", "QlikMasterDimension", "QlikMasterMeasure", "QlikChart",
                     "QlikChartMeasure"]:
            setattr(fake, name, type(name, (), {}))
        sys.modules["orvane.tesset.qlik_pbi.qlik.objdefs"] = fake
        try:
            from orvane.tesset.qlik_pbi.qlik import panelread
        except ImportError as e:
            print("ImportError", e)
        else:
            print("imported")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert out.startswith("ImportError") and "QlikGeoLayer" in out


# --- real definitions -----------------------------------------------------------------------

def corpus_objects():
    for app in APPS:
        data = json.loads(app.read_text(encoding="utf-8"))
        for o in data["objects"]:
            yield app.stem, QlikObject(qid=o["qid"], definition_json=o["definition_json"])


@pytest.mark.skipif(not APPS, reason="no corpus in ../shared/corpus/apps")
def test_corpus_sheets_on_both_paths():
    objs = [o for _, o in corpus_objects()]
    sheets = panelread.parse_sheets(objs)
    cells = panelread.parse_sheet_cells(objs)
    assert sheets and cells
    n_sheet_objects = 0
    for o in objs:
        tree = json.loads(o.definition_json)
        prop = panelread._property(tree)
        if ((prop.get("qInfo") or {}).get("qType")) == "sheet":
            n_sheet_objects += 1
    assert len(sheets) == n_sheet_objects
    # the same definitions sent down the host path give the same records
    host_objs = [QlikObject(qid=o.qid, definition_json=host_text(json.loads(o.definition_json)))
                 for o in objs]
    assert canon(panelread.parse_sheets(host_objs)) == canon(sheets)
    assert canon(panelread.parse_sheet_cells(host_objs)) == canon(cells)
