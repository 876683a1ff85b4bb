"""measurekit: the DAX its interval_format writes renders the duration as the pattern shows it.

The DAX is run by a small evaluator for the part of the language the composer writes (VAR and
RETURN, IF, ISBLANK, BLANK, ABS, ROUND, INT, MOD, FORMAT with a zero-padding format, arithmetic,
comparisons, && and & concatenation, text and number literals, [measure] references).
"""

import math
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane.tesset.qlik_pbi import numstyle
from orvane.tesset.qlik_pbi.measurekit import interval_format

# --- a tiny DAX evaluator --------------------------------------------------------------------

_TOKEN = re.compile(
    r"\s*(?:(--[^\n]*)|(\d+(?:\.\d*)?(?:[eE][-+]?\d+)?)|(\"(?:[^\"]|\"\")*\")|(\[[^\]]*\])"
    r"|([A-Za-z_][A-Za-z_0-9]*)|(&&|\|\||<=|>=|<>|[-+*/&<>=(),]))"
)


def _tokens(text):
    pos, out = 0, []
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            if text[pos:].strip() == "":
                break
            raise SyntaxError(f"bad DAX at {text[pos:pos + 20]!r}")
        pos = m.end()
        comment, number, string, ref, name, op = m.groups()
        if comment:
            continue
        if number:
            out.append(("num", float(number)))
        elif string:
            out.append(("str", string[1:-1].replace('""', '"')))
        elif ref:
            out.append(("ref", ref[1:-1]))
        elif name:
            out.append(("name", name.upper()))
        else:
            out.append(("op", op))
    return out


def _round_half_away(x):
    return math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)


def _format(value, fmt):
    assert re.fullmatch(r"0+", fmt), fmt
    assert value == int(value), value
    return str(int(value)).zfill(len(fmt)) if value >= 0 else "-" + str(int(-value)).zfill(len(fmt))


class Dax:
    def __init__(self, text, measures):
        self.toks = _tokens(text)
        self.i = 0
        self.measures = measures

    def run(self):
        value = self.expr({})
        assert self.i == len(self.toks), self.toks[self.i :]
        return value

    def peek(self, kind=None, value=None):
        if self.i >= len(self.toks):
            return False
        k, v = self.toks[self.i]
        return (kind is None or k == kind) and (value is None or v == value)

    def take(self, kind=None, value=None):
        assert self.peek(kind, value), (kind, value, self.toks[self.i : self.i + 3])
        self.i += 1
        return self.toks[self.i - 1][1]

    def expr(self, env):
        if self.peek("name", "VAR"):
            env = dict(env)
            while self.peek("name", "VAR"):
                self.take()
                name = self.take("name")
                self.take("op", "=")
                env[name] = self.expr(env)
            self.take("name", "RETURN")
        return self.logical(env)

    def logical(self, env):
        left = self.compare(env)
        while self.peek("op", "&&"):
            self.take()
            right = self.compare(env)
            left = bool(left) and bool(right)
        return left

    def compare(self, env):
        left = self.concat(env)
        for op, fn in (("<", lambda a, b: a < b), (">", lambda a, b: a > b)):
            if self.peek("op", op):
                self.take()
                return fn(left or 0, self.concat(env) or 0)
        return left

    def concat(self, env):
        left = self.additive(env)
        while self.peek("op", "&"):
            self.take()
            right = self.additive(env)
            left = ("" if left is None else str(left)) + ("" if right is None else str(right))
        return left

    def additive(self, env):
        left = self.term(env)
        while self.peek("op", "+") or self.peek("op", "-"):
            op = self.take()
            right = self.term(env)
            left = (left or 0) + (right or 0) if op == "+" else (left or 0) - (right or 0)
        return left

    def term(self, env):
        left = self.unary(env)
        while self.peek("op", "*") or self.peek("op", "/"):
            op = self.take()
            right = self.unary(env)
            left = (left or 0) * (right or 0) if op == "*" else (left or 0) / right
        return left

    def unary(self, env):
        if self.peek("op", "-"):
            self.take()
            return -(self.unary(env) or 0)
        return self.primary(env)

    def primary(self, env):
        kind, value = self.toks[self.i]
        self.i += 1
        if kind in ("num", "str"):
            return value
        if kind == "ref":
            return self.measures[value]
        if kind == "op" and value == "(":
            inner = self.expr(env)
            self.take("op", ")")
            return inner
        assert kind == "name", (kind, value)
        if not self.peek("op", "("):
            return env[value]
        self.take()
        if value == "IF":  # only the branch taken is evaluated
            cond = self.expr(env)
            self.take("op", ",")
            then = self.expr(env)
            self.take("op", ",")
            other = self.expr(env)
            self.take("op", ")")
            return then if cond else other
        args = []
        while not self.peek("op", ")"):
            args.append(self.expr(env))
            if self.peek("op", ","):
                self.take()
        self.take("op", ")")
        return {
            "BLANK": lambda: None,
            "ISBLANK": lambda v: v is None,
            "ABS": lambda v: abs(v or 0),
            "ROUND": lambda v, d: _round_half_away((v or 0) * 10**d) / 10**d,
            "INT": lambda v: math.floor(v or 0),
            "MOD": lambda a, b: (a or 0) - b * math.floor((a or 0) / b),
            "FORMAT": _format,
        }[value](*args)


def render(pattern, days, measures=None):
    """The text the DAX for `pattern` shows for a duration of `days`."""
    dax = interval_format("[Duration]", pattern)
    assert isinstance(dax, str), pattern
    return Dax(dax, {"Duration": days, **(measures or {})}).run()


# --- interval patterns -----------------------------------------------------------------------

H, M, S = 1 / 24, 1 / 1440, 1 / 86400


@pytest.mark.parametrize(
    "pattern,days,shown",
    [
        ("hh:mm", 1.5, "36:00"),
        ("[h]:mm", 1.5, "36:00"),
        ("h:mm", 1 * H + 15 * M, "1:15"),
        ("h:mm", 0, "0:00"),
        ("h:mm:ss", 2 * H + 3 * M + 4 * S, "2:03:04"),
        ("hh:mm:ss", 0.5 + 5 * S, "12:00:05"),
        ("hh:mm:ss", 100 + 1 * S, "2400:00:01"),
        ("D hh:mm", 2.25, "2 06:00"),
        ("DD hh:mm:ss", 3 + 23 * H + 59 * M + 59 * S, "03 23:59:59"),
        ("mm:ss", 1 * H + 2 * M + 3 * S, "62:03"),
        ("mm:ss.fff", 90.123 * S, "01:30.123"),
        ("ss.ff", 61.5 * S, "61.50"),
        ("h:mm", -(1.5), "-36:00"),
        ("h:mm", -0.1 * S, "0:00"),  # rounds to nothing: no sign
        ("mm:ss", 59.6 * S, "01:00"),  # rounded to the smallest unit shown
        ("h:mm", 59.4 * S, "0:01"),
        ("h 'h' mm \"min\"", 1 * H + 5 * M, "1 h 05 min"),
        ("h\\hmm", 1 * H + 5 * M, "1h05"),
        ("🕒 h:mm", 1 * H + 5 * M, "🕒 1:05"),
        ('h"""":mm', 1 * H, "1:00"),
        # real-app patterns
        ("h:mm:ss", 0.75, "18:00:00"),
        ("🕒 h:mm", 2 + 1 * M, "🕒 48:01"),
    ],
)
def test_interval_patterns_render_the_duration(pattern, days, shown):
    assert render(pattern, days) == shown


def test_blank_value_stays_blank():
    assert render("hh:mm", None) is None


def test_value_expression_is_kept_whole():
    # an expression with a trailing comment and an operator of lower precedence than *
    dax = interval_format("[A] + [B] -- two parts", "h:mm")
    assert Dax(dax, {"A": 1.0, "B": 0.5}).run() == "36:00"


@pytest.mark.parametrize(
    "pattern",
    [
        "",
        "YYYY",
        "hh:mm x",
        "hh:mm TT",
        "h:mm 'open",
        ":",
        "'text'",
        "ff.fff",  # fractions of two widths
        "s.ffffffffff",
        "é h",
    ],
)
def test_patterns_it_cannot_render(pattern):
    assert interval_format("[Duration]", pattern) is None


@pytest.mark.parametrize("value", [None, "", "   "])
def test_no_value_expression(value):
    assert interval_format(value, "h:mm") is None


def test_pattern_must_be_text():
    with pytest.raises(TypeError, match="pattern"):
        interval_format("[Duration]", None)


@settings(max_examples=200, deadline=None)
@given(
    st.integers(min_value=-(10**9), max_value=10**9),
    st.sampled_from(["D hh:mm:ss", "h:mm:ss", "mm:ss", "s"]),
)
def test_whole_seconds_split_into_fields(seconds, pattern):
    days, rest = divmod(abs(seconds), 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    expected = {
        "D hh:mm:ss": f"{days} {hours:02}:{minutes:02}:{secs:02}",
        "h:mm:ss": f"{days * 24 + hours}:{minutes:02}:{secs:02}",
        "mm:ss": f"{(days * 24 + hours) * 60 + minutes:02}:{secs:02}",
        "s": str(abs(seconds)),
    }[pattern]
    sign = "-" if seconds < 0 else ""
    assert render(pattern, seconds / 86400) == sign + expected


def test_numstyle_hands_interval_formats_to_this_composer():
    dax = numstyle.interval_format_dax("[Duration]", "  hh:mm ", "iv")
    assert dax == interval_format("[Duration]", "hh:mm")
    assert Dax(dax, {"Duration": 1.5}).run() == "36:00"
