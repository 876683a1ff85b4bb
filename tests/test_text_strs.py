"""How the text modules read the caller's strs: nothing is left on them, and a call made while
another one is reading (from the caller's own code) reads its own strs."""

from __future__ import annotations

import sys

import pytest

from orvane.tesset.qlik_pbi import numstyle
from orvane.tesset.qlik_pbi.qlik.dollarsub import expand_variables
from orvane.tesset.qlik_pbi.qlik.qvstext import script_date_format

# short and long (read in place when ASCII, else copied; long scripts a piece at a time)
TEXTS = ["a", "\u00e9", "\u20ac", "\U0001f600", "\ud800"]
SIZES = [3, 200, 70_000]


def fresh(text: str, size: int) -> str:
    # a str made at run time, so that no earlier reader has given it a UTF-8 form
    return "".join([text] * size)


# A str's UTF-8 form, once made, stays on the str for its whole life (sys.getsizeof counts it).
@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("text", TEXTS)
def test_strs_keep_their_size(text, size):
    script = fresh(text, size) + "\nSET DateFormat='" + fresh(text, size) + "';"
    expr = fresh(text, size) + " vA " + fresh(text, size)
    name, definition = "vA", fresh(text, size)
    pattern, sep = fresh(text, size) + "#,##0", fresh(text, 1)
    strs = [script, expr, definition, pattern, sep]
    before = [sys.getsizeof(s) for s in strs]
    for _ in range(2):
        assert script_date_format(script) == fresh(text, size)
        assert expand_variables(expr, {name: definition}, frozenset()) == expr.replace(
            " vA ", f" ({definition}) ")
        numstyle.measure_number_format(pattern, "F", sep, ",")
        numstyle.normalize_format_separators(pattern, sep, ",")
        numstyle.divergent_numeric_format(pattern)
        numstyle.qlik_format_to_pbi(pattern)
        numstyle.interval_format_dax("[v]", pattern, "IV")
    assert [sys.getsizeof(s) for s in strs] == before


class Nested(dict):
    """Variables whose lookup expands another long expression first."""

    def get(self, key, default=None):
        inner = fresh("\u00e9", 5000) + " vB"
        assert expand_variables(inner, {"vB": "2"}, ()) == inner[:-2] + "(2)"
        return super().get(key, default)


@pytest.mark.parametrize("text", ["x", "\u00e9", "\u20ac"])
def test_a_call_from_a_lookup_reads_its_own_text(text):
    expr = fresh(text, 5000) + " vA " + fresh(text, 3000)
    got = expand_variables(expr, Nested(vA=fresh(text, 4000)), frozenset())
    assert got == expr.replace(" vA ", f" ({fresh(text, 4000)}) ")
