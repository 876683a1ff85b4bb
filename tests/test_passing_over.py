"""Objects a reader does not want are passed over after a quick look at their type.

parse_sheets wants sheets and parse_charts and parse_chart want charts; every other object is
passed over without decoding its definition. The quick look assumes a well-formed text, so it
must come to the same end as decoding on every text, well-formed or not. Each case here is
read by the three entry points and compared with the gate worked out from json.loads: the
object is read, passed over, or the call fails as decoding would make it fail.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import chart_oracle as oracle
from orvane.tesset.qlik_pbi.qlik import objdefs, panelread

READ, SKIP = "read", "skip"


def gate(text, wants):
    """What decoding makes of the object: READ, SKIP, or the type of the failure."""
    try:
        tree = json.loads(text)
    except json.JSONDecodeError:
        return SKIP
    except Exception as e:  # noqa: BLE001 - other failures of the reader end the call
        return type(e)
    try:
        prop = oracle._property(tree)
        qtype = oracle.get(oracle.get(prop, "qInfo") or {}, "qType")
        return READ if wants(qtype) else SKIP
    except TypeError:
        return TypeError


def wants_sheet(qtype):
    return qtype == "sheet"


def wants_chart(qtype):
    return qtype in oracle.CHART_QTYPES  # a list or dict type raises TypeError


def outcome(fn, text):
    """SKIP when the call returns nothing, READ when it returns a record or fails later on."""
    obj = objdefs.QlikObject(qid="q", definition_json=text)
    try:
        got = fn(obj)
    except Exception as e:  # noqa: BLE001 - compared with the expected failure
        return type(e)
    return SKIP if got in ((), None) else READ


READERS = [
    ("parse_sheets", lambda o: panelread.parse_sheets([o]), wants_sheet),
    ("parse_sheets/iterator", lambda o: panelread.parse_sheets(iter([o])), wants_sheet),
    ("parse_charts", lambda o: panelread.parse_charts([o]), wants_chart),
    ("parse_chart", panelread.parse_chart, wants_chart),
]


def check(text):
    for name, fn, wants in READERS:
        expected = gate(text, wants)
        got = outcome(fn, text)
        if expected == SKIP or got == SKIP:
            # passing over must never hide a read or a failure, nor invent one
            assert got == expected, (name, text)
        elif isinstance(expected, type):
            assert got is expected, (name, text)


def info(qtype):
    return '{"qInfo": {"qType": ' + qtype + "}}"


CASES = {
    # duplicate keys: the last one wins, at every level
    "last qInfo wins": '{"qInfo": {"qType": "barchart"}, "qInfo": {"qType": "sheet"}}',
    "last qInfo wins 2": '{"qInfo": {"qType": "sheet"}, "qInfo": {"qType": "barchart"}}',
    "last qType wins": '{"qInfo": {"qType": "sheet", "qType": "kpi"}}',
    "last qProperty wins": '{"qProperty": ' + info('"map"') + ', "qProperty": '
                           + info('"sheet"') + "}",
    "qProperty before own qInfo": '{"qProperty": ' + info('"pie"') + ', "qInfo": {"qType": "sheet"}}',
    "qProperty over qPropEntry": '{"qPropEntry": {"qProperty": ' + info('"sheet"')
                                 + '}, "qProperty": ' + info('"kpi"') + "}",
    "qPropEntry": '{"qPropEntry": {"qProperty": ' + info('"sheet"') + "}}",
    "qPropEntry without qProperty": '{"qPropEntry": {"qInfo": {"qType": "sheet"}}}',
    "qPropEntry last qProperty": '{"qPropEntry": {"qProperty": ' + info('"table"')
                                 + ', "qProperty": ' + info('"sheet"') + "}}",
    "nested qInfo is not the type": '{"a": ' + info('"sheet"') + ', "qInfo": {"qType": "x"}}',
    "children are not the type": '{"qProperty": ' + info('"x"') + ', "qChildren": ['
                                 + info('"sheet"') + "]}",
    # escapes in keys and in the type
    "escaped qInfo key": '{"q\\u0049nfo": {"qType": "sheet"}}',
    "escaped qType key": '{"qInfo": {"qT\\u0079pe": "barchart"}}',
    "escaped qProperty key": '{"q\\u0050roperty": ' + info('"sheet"') + "}",
    "escaped type": info('"sh\\u0065et"'),
    "escaped chart type": info('"k\\u0070i"'),
    "type with a trailing space": info('"sheet "'),
    "type in another case": info('"Sheet"'),
    # texts that hide brackets and quotes
    "brackets in texts": '{"x": "{[", "y": "]}", "qInfo": {"qType": "sheet"}}',
    "escaped quotes": '{"x": ["\\"]}", "\\\\"], "qInfo": {"qType": "sheet"}}',
    "backslash runs": '{"x": "\\\\\\\\", "y": "\\\\\\"{", "qInfo": {"qType": "sheet"}}',
    "closing brackets in a skipped text": '{"qInfo": {"qType": "x"}, "v": ["]}"], '
                                          '"qInfo": {"qType": "sheet"}}',
    "type text with brackets": '{"x": {"t": "\\"}"}, "qInfo": {"qType": "table"}}',
    "whitespace of every kind": ' \n\t\r{ "qInfo" :\n{ "qType"\t: "sheet" } , "z" : [ ] } \n',
    # what the reader turns down
    "unclosed": '{"qInfo": {"qType": "sheet"}',
    "unclosed other": '{"qInfo": {"qType": "x"}, "a": [1, 2',
    "trailing garbage": '{"qInfo": {"qType": "sheet"}} x',
    "trailing comma": '{"qInfo": {"qType": "kpi"},}',
    "byte order mark": "\ufeff" + info('"sheet"'),
    "control character": '{"qInfo": {"qType": "x"}, "s": "a\x01b"}',
    "NaN is the host reader's": '{"qInfo": {"qType": "x"}, "n": NaN, "m": -Infinity}',
    "NaN in a sheet": '{"qInfo": {"qType": "sheet"}, "n": NaN}',
    "lone surrogate escape": '{"qInfo": {"qType": "x"}, "s": "\\ud800"}',
    "lone surrogate in a sheet": '{"qInfo": {"qType": "sheet"}, "s": "\\udfff"}',
    "big integer": '{"qInfo": {"qType": "x"}, "n": 123456789012345678901234567890}',
    "empty text": "",
    "only spaces": "   ",
    # shapes on which decoding fails before the type
    "array": "[" + info('"x"') + "]",
    "null": "null",
    "text": '"sheet"',
    "qProperty null": '{"qProperty": null, "qInfo": {"qType": "x"}}',
    "qProperty array": '{"qProperty": [], "qInfo": {"qType": "x"}}',
    "qPropEntry text": '{"qPropEntry": "p"}',
    "qPropEntry qProperty null": '{"qPropEntry": {"qProperty": null}}',
    "qInfo text": '{"qInfo": "x"}',
    "qInfo list": '{"qInfo": [1]}',
    "qInfo true": '{"qInfo": true}',
    "qInfo number": '{"qInfo": 2}',
    # false-like qInfo and other type values
    "qInfo empty list": '{"qInfo": []}',
    "qInfo empty text": '{"qInfo": ""}',
    "qInfo zero": '{"qInfo": 0}',
    "qInfo null": '{"qInfo": null}',
    "qInfo false": '{"qInfo": false}',
    "qInfo empty": '{"qInfo": {}}',
    "no qInfo": '{"a": 1}',
    "empty object": "{}",
    "type null": info("null"),
    "type number": info("12"),
    "type true": info("true"),
    "type list": info('["sheet"]'),
    "type object": info('{"a": "kpi"}'),
    "type empty list": info("[]"),
}


@pytest.mark.parametrize("text", list(CASES.values()), ids=list(CASES))
def test_quick_look_agrees_with_decoding(text):
    check(text)


@pytest.mark.parametrize("pad", range(0, 140, 1))
def test_block_boundaries(pad):
    # Escapes, quotes and brackets of a skipped value fall on every position of a 64-byte
    # block; the later duplicate "qInfo" is only seen when the value is skipped exactly.
    filler = "a" * pad
    for tail in ('\\\\"', '\\"]}', '\\\\\\"[', "]}"):
        value = '["' + filler + tail + '", {"k": "' + filler[: pad // 2] + '}"}, [[' + "]" * 2 + "]"
        check('{"qInfo": {"qType": "table"}, "v": ' + value + ', "qInfo": {"qType": "sheet"}}')
        check('{"qInfo": {"qType": "sheet"}, "v": ' + value + ', "qInfo": {"qType": "kpi"}}')


def test_deep_nesting():
    for depth in (60, 70, 300):
        nested = "[" * depth + "]" * depth
        check('{"qInfo": {"qType": "x"}, "d": ' + nested + "}")
        check('{"qInfo": {"qType": "sheet"}, "d": ' + nested + "}")


def test_nesting_the_host_reader_cannot_take_ends_the_call():
    # too deep for the native parser, and for json.loads too: its RecursionError ends the call
    # even for an object of a type nobody wants, as decoding it would
    text = '{"qInfo": {"qType": "x"}, "d": ' + "[" * 100_000 + "]" * 100_000 + "}"
    assert gate(text, wants_sheet) is RecursionError
    check(text)


@pytest.mark.skipif(not hasattr(sys, "get_int_max_str_digits"),
                    reason="no limit on integer digits")
@pytest.mark.parametrize("where", ["value", "nested", "in an array"])
def test_integers_beyond_the_digit_limit_end_the_call(where):
    digits = "7" * (sys.get_int_max_str_digits() + 1)
    value = {"value": digits, "nested": '{"a": {"b": ' + digits + "}}",
             "in an array": "[1, " + digits + "]"}[where]
    text = '{"qInfo": {"qType": "x"}, "n": ' + value + "}"
    assert gate(text, wants_sheet) is ValueError
    check(text)


# --- generated texts ------------------------------------------------------------------------

KEYS = ['"qProperty"', '"qPropEntry"', '"qInfo"', '"qType"', '"qChildren"', '"x"',
        '"q\\u0049nfo"', '"qT\\u0079pe"', '"cells"']
TYPES = ['"sheet"', '"barchart"', '"table"', '"sh\\u0065et"', '"x"', "null", "7", "[]"]


def texts():
    piece = st.sampled_from(["a", '\\"', "\\\\", "{", "}", "[", "]", ":", ",", "\\u00e9", "é",
                             "0123456789"])
    string = st.lists(piece, max_size=6).map(lambda ps: '"' + "".join(ps) + '"')
    scalar = st.one_of(string, st.sampled_from(TYPES + ["true", "false", "-0.5e3", "NaN"]))

    def containers(inner):
        array = st.lists(inner, max_size=4).map(lambda xs: "[" + ",".join(xs) + "]")
        obj = st.lists(st.tuples(st.sampled_from(KEYS), inner), max_size=5).map(
            lambda kvs: "{" + ", ".join(f"{k}: {v}" for k, v in kvs) + "}")
        return st.one_of(array, obj)

    value = st.recursive(scalar, containers, max_leaves=16)
    root = st.lists(st.tuples(st.sampled_from(KEYS), value), max_size=6).map(
        lambda kvs: "{" + ", ".join(f"{k}: {v}" for k, v in kvs) + "}")
    return root


@st.composite
def mutated(draw):
    text = draw(texts())
    if text and draw(st.integers(0, 4)) == 0:
        pos = draw(st.integers(0, len(text) - 1))
        text = text[:pos] + draw(st.sampled_from(["", '"', "\\", "]", "}", ",", "x"])) + \
            text[pos + 1:]
    return text


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(mutated())
def test_generated_texts(text):
    check(text)


def test_the_portable_scan_agrees():
    # Processors without AVX2 take a portable scan; QP_NO_AVX2 makes this one take it too.
    code = (
        "import sys, json; sys.path[:0] = sys.argv[1:]\n"
        "import test_passing_over as t\n"
        "for text in t.CASES.values(): t.check(text)\n"
        "for pad in range(0, 140, 7): t.test_block_boundaries(pad)\n"
        "t.test_deep_nesting()\n"
        "print('ok')\n"
    )
    env = dict(os.environ, QP_NO_AVX2="1")
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", code, here], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr
