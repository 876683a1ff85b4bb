"""expand_variables: variable references in Qlik expressions, pass after pass."""

import inspect
import json
import math
import random
from collections import UserDict
from pathlib import Path

import pytest

from orvane.tesset.qlik_pbi.qlik import dollarsub
from orvane.tesset.qlik_pbi.qlik.dollarsub import expand_variables

SHARED = Path(__file__).resolve().parents[1].parent / "shared"
WS = (
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)
START = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_")
CONT = START | set("0123456789.")


def reference(expr, variables, fields, depth=0):
    """The expansion rules written out in Python, one character at a time."""
    while variables and depth <= 16:
        out, i, n, changed = [], 0, len(expr), False

        def repl(name):
            d = variables.get(name, None)
            if d is None:
                return None
            d = d.strip(WS)
            return f"({d})" if d else ""

        while i < n:
            ch = expr[i]
            if ch in "'\"":
                j = expr.find(ch, i + 1)
                j = n if j < 0 else j
                out.append(expr[i : j + 1])
                i = j + 1
                continue
            if ch == "[":
                j = expr.find("]", i)
                j = n - 1 if j < 0 else j
                out.append(expr[i : j + 1])
                i = j + 1
                continue
            if ch == "$" and expr[i + 1 : i + 2] == "(":
                k = expr.find(")", i + 2)
                if k >= 0:
                    r = repl(expr[i + 2 : k].strip(WS))
                    if r is not None:
                        out.append(r)
                        i = k + 1
                        changed = True
                        continue
            if ch in START:
                j = i + 1
                while j < n and expr[j] in CONT:
                    j += 1
                name, k = expr[i:j], j
                while k < n and expr[k] == " ":
                    k += 1
                if not (k < n and expr[k] == "(") and name not in fields:
                    r = repl(name)
                    if r is not None:
                        out.append(r)
                        i = j
                        changed = True
                        continue
                out.append(name)
                i = j
                continue
            out.append(ch)
            i += 1
        result = "".join(out)
        if not changed:
            return result
        expr, depth = result, depth + 1
    return expr


V = {
    "vX": " 1+2 ", "vE": "   ", "vA": "vB*2", "vB": "3", "vR": "0.5", "vS": "vS+1",
    "e3": "E3", "Sales": "S", "Sum": "bad",
}
F = {"Sales"}


class GetOnly:
    """A mapping-like object that only has get(); records the names asked for."""

    def __init__(self, data, log):
        self.data, self.log = data, log

    def get(self, name, default):
        self.log.append(("get", name))
        return self.data.get(name, default)


class Fields:
    """A container that records the membership questions."""

    def __init__(self, names, log):
        self.names, self.log = set(names), log

    def __contains__(self, name):
        self.log.append(("in", name))
        return name in self.names


# --- the rules ------------------------------------------------------------------------------

@pytest.mark.parametrize("expr,expected", [
    ("$(vX)", "(1+2)"),
    ("$( vX )", "(1+2)"),
    ("$(\u3000vX\xa0)", "(1+2)"),  # the name is trimmed of any whitespace
    ("Avg($(vX))", "Avg((1+2))"),
    ("x$(vE)y", "xy"),  # a blank definition removes the reference
    ("$(vY)", "$(vY)"),
    ("$(vX(1))", "$(vX(1))"),  # the name would be "vX(1"
    ("$(vA", "$(((3)*2)"),  # no ")": "$(" is copied and vA expanded as a bare name
    ("$(Sales)", "(S)"),  # a dollar-sign reference ignores the fields
    ("$(Sum)(x)", "(bad)(x)"),  # ... and what follows it
    ("Sum(Sales)*vR", "Sum(Sales)*(0.5)"),  # Sum is a call, Sales a field
    ("vR (x)", "vR (x)"),
    ("vR(x)", "vR(x)"),
    ("vR\t(x)", "(0.5)\t(x)"),  # only spaces may stand between a name and its "("
    ("[vX]", "[vX]"),
    ("'vX'", "'vX'"),
    ('"vX"', '"vX"'),
    ("'vX''vX'", "'vX''vX'"),  # a doubled quote ends one run and starts the next
    ("'a\"vX'vX", "'a\"vX'(1+2)"),
    ("[a]]vX]", "[a]](1+2)]"),  # a bracketed name ends at its first "]"
    ("'abc", "'abc"),
    ("'vX", "'vX"),
    ("[vX", "[vX"),
    ("vX.Y", "vX.Y"),
    ("vX2", "vX2"),
    ("2vX", "2(1+2)"),
    ("1.5e3", "1.5(E3)"),
    ("vX  ", "(1+2)  "),
    ("vA", "((3)*2)"),
    ("vS", "(" * 17 + "vS" + "+1)" * 17),
    ("", ""),
    ("$", "$"),
    ("$(", "$("),
    ("$()", "$()"),
    ("ävX", "ä(1+2)"),  # only ASCII letters make names
])
def test_rules(expr, expected):
    assert expand_variables(expr, V, F) == expected
    assert reference(expr, V, F) == expected


def test_empty_name_and_dotted_names_are_looked_up_like_any_other():
    assert expand_variables("$()+$( )", {"": "z"}, set()) == "(z)+(z)"
    assert expand_variables("a.b + $(a b)", {"a.b": "1", "a b": "2"}, set()) == "(1) + (2)"


@pytest.mark.parametrize("definition,expected", [
    ("\u2003x\u3000", "(x)"),  # the definition is trimmed of any whitespace
    ("\u200b", "(\u200b)"),  # ... but a zero-width space is no whitespace
    (None, "v"),  # a name mapped to None is not replaced
])
def test_definitions(definition, expected):
    assert expand_variables("v", {"v": definition}, set()) == expected


@pytest.mark.parametrize("variables", [None, {}, "", 0, ()])
@pytest.mark.parametrize("expr", ["$(vX)", None, 5, ["vX"]])
def test_without_variables_expr_comes_back_as_it_is(variables, expr):
    assert expand_variables(expr, variables, F) is expr


# --- depth ----------------------------------------------------------------------------------

@pytest.mark.parametrize("depth,expected", [
    (17, "vS"),
    (10**30, "vS"),  # beyond 64 bits is still beyond the limit
    (math.inf, "vS"),
    (16.5, "vS"),
    (16, "(vS+1)"),  # exactly one pass
    (15.5, "(vS+1)"),  # passes at 15.5 only: 16.5 is beyond the limit
    (15, "((vS+1)+1)"),
    (True, "(" * 16 + "vS" + "+1)" * 16),
    (-0.0, "(" * 17 + "vS" + "+1)" * 17),
])
def test_depth(depth, expected):
    assert expand_variables("vS", V, F, depth) == expected
    assert expand_variables("vS", V, F, _depth=depth) == expected


def test_depth_beyond_the_limit_returns_expr_without_looking_at_it():
    marker = object()
    assert expand_variables(marker, V, F, 17) is marker


@pytest.mark.parametrize("depth", [-1, -10**30, -0.5, -math.inf])
def test_negative_depth_is_refused(depth):
    # passes would run for ever with a self-referring variable
    with pytest.raises(ValueError, match="_depth"):
        expand_variables("vS", V, F, depth)


@pytest.mark.parametrize("depth,error", [
    (math.nan, ValueError), ("1", TypeError), (None, TypeError), (1j, TypeError),
])
def test_depth_that_is_no_usable_number(depth, error):
    with pytest.raises(error, match="_depth"):
        expand_variables("vS", V, F, depth)


# --- how variables and fields are read ------------------------------------------------------

def test_an_object_with_get_is_asked_for_each_name_and_fields_come_first():
    log = []
    result = expand_variables(
        "vX + f(vB) + [vB] + 'vB' + $(vB) + Sales",
        GetOnly({"vX": "1"}, log), Fields(["Sales"], log), 16,  # one pass
    )
    assert result == "(1) + f(vB) + [vB] + 'vB' + $(vB) + Sales"
    # bare names ask the fields first and a field is never looked up; calls, bracketed and
    # quoted names ask nothing; "$(vB)" asks the variables only, and when vB has no
    # definition the "$" and "(" are copied and vB is read as a bare name
    assert log == [
        ("in", "vX"), ("get", "vX"), ("in", "vB"), ("get", "vB"),
        ("get", "vB"), ("in", "vB"), ("get", "vB"), ("in", "Sales"),
    ]


def test_a_dict_subclass_is_read_through_its_get():
    class Upper(dict):
        def get(self, name, default=None):
            return name.upper()

    assert expand_variables("a + b", Upper(z="1"), set(), 16) == "(A) + (B)"


def test_user_dict_and_other_containers_of_fields():
    variables = UserDict({"vX": "1"})
    for fields in (["vX"], ("vX",), {"vX": 0}, frozenset({"vX"}), {"vX": None}.keys()):
        assert expand_variables("vX+$(vX)", variables, fields) == "vX+(1)"


@pytest.mark.parametrize("variables,match", [
    ([1], "get"), (5, "get"), ("vX", "get"), (object, "get"),
])
def test_variables_without_get(variables, match):
    with pytest.raises(TypeError, match=match):
        expand_variables("vX", variables, F)
    # nothing is looked up, so nothing fails
    assert expand_variables("1 + f(2) + [x]", variables, F) == "1 + f(2) + [x]"


def test_failures_of_get_and_of_membership_reach_the_caller():
    class Broken:
        def get(self, name, default):
            raise LookupError(name)

    class NoMembership:
        def __contains__(self, name):
            raise RuntimeError(name)

    with pytest.raises(LookupError, match="vX"):
        expand_variables("vX", Broken(), F)
    with pytest.raises(RuntimeError, match="vX"):
        expand_variables("vX", V, NoMembership())


@pytest.mark.parametrize("fields", [5, None, 1.5])
def test_fields_without_membership_fail_only_when_a_bare_name_is_asked(fields):
    expr = "$(vX) + 1 + f(2) + [a] + 'b'"
    assert expand_variables(expr, V, fields) == "(1+2) + 1 + f(2) + [a] + 'b'"
    with pytest.raises(TypeError):
        expand_variables("vX", V, fields)


@pytest.mark.parametrize("bad", [5, b"1", ["1"], 1.5])
def test_a_definition_that_is_no_str_fails_when_used(bad):
    variables = {"vBad": bad, "vX": "1"}
    with pytest.raises(TypeError, match="vBad.*str"):
        expand_variables("vX + vBad", variables, set())
    with pytest.raises(TypeError, match="vBad"):
        expand_variables("$(vBad)", GetOnly(variables, []), set())
    # not used: a field, a call, quoted or bracketed
    assert expand_variables("vX + vBad + vBad(1) + 'vBad' + [vBad]", variables, {"vBad"}) == (
        "(1) + vBad + vBad(1) + 'vBad' + [vBad]"
    )


def test_str_subclasses_in_and_out():
    class S(str):
        pass

    assert expand_variables(S("vX"), {"vX": S(" 1 ")}, set()) == "(1)"
    unchanged = expand_variables(S("x"), V, F)
    assert unchanged == "x" and type(unchanged) is str


def test_expr_must_be_a_str():
    with pytest.raises(TypeError, match="expr"):
        expand_variables(b"vX", V, F)


# --- texts the scan copies ------------------------------------------------------------------

@pytest.mark.parametrize("expr,expected", [
    ("\ud800vX\udfff", "\ud800(1+2)\udfff"),  # lone surrogates
    ("\ud83d\ude00vX", "\ud83d\ude00(1+2)"),  # a surrogate pair stays two characters
    ("\U0001F600vX'\U0001F600'", "\U0001F600(1+2)'\U0001F600'"),
    ("\0vX\0$(vX)\0", "\0(1+2)\0(1+2)\0"),
    ("$(\ud800)+$(\0)", "(s)+(n)"),
])
def test_any_character_is_copied(expr, expected):
    variables = dict(V, **{"\ud800": "s", "\0": "n"})
    assert expand_variables(expr, variables, F) == expected


def test_definitions_with_any_character():
    assert expand_variables("a", {"a": "\udc00\0\U0010ffff"}, set()) == "(\udc00\0\U0010ffff)"


def test_agrees_with_the_rules_on_random_expressions():
    tokens = [
        "vX", "vA", "vS", "vE", "Sales", "Sum", "e3", "vQ", "$(", ")", "(", " ", "  ", "'", '"',
        "[", "]", ".", "2", "é", "\ud800", "\U0001F600", "+", "$", "_", "\t", "\u3000",
    ]
    variables = dict(V, vQ="$(vX) [vA] 'vB'")
    rng = random.Random(20240)
    for _ in range(3000):
        expr = "".join(rng.choice(tokens) for _ in range(rng.randint(0, 12)))
        expected = reference(expr, variables, F)
        assert expand_variables(expr, variables, F) == expected, expr
        # read through get() and membership, without the per-call name cache
        assert expand_variables(expr, GetOnly(variables, []), list(F)) == expected, expr


# --- big inputs -----------------------------------------------------------------------------

def test_big_expression():
    piece = "Sum({<Year={$(vY)}>} [Sales]) / vX + If(vA > 0, 'vX', \"vX\") + "
    expected = "Sum({<Year={(2024)}>} [Sales]) / (1+2) + If(((3)*2) > 0, 'vX', \"vX\") + "
    count = 10_000_000 // len(piece)
    result = expand_variables(piece * count, dict(V, vY="2024"), F)
    assert len(result) == len(expected) * count
    assert result[: len(expected) * 3] == expected * 3 and result.endswith(expected)


@pytest.mark.parametrize("expr", [
    "$(" * 300_000 + " " * 300_000 + ")",  # every "$(" shares one ")" and its blanks
    "$(" * 300_000 + "x" * 300_000 + ")",
    "$(" * 500_000,
    "[" * 500_000,
    "'" + "$(" * 500_000,
    "vZ" + " " * 1_000_000,
], ids=["nested-blank", "nested-name", "open", "brackets", "quoted", "spaces"])
def test_runs_that_a_naive_scan_would_walk_again_and_again(expr):
    # a scan that goes back over these runs for each "$(" or name takes hours
    variables = dict(V, **{"y" * 300_000: "long"})
    assert expand_variables(expr, variables, F) == expr


@pytest.mark.parametrize("odd_key", [None, 7, b"x", object()], ids=["str-only", "int", "bytes", "object"])
def test_long_names_of_dollar_references_are_found_each_time(odd_key):
    long = "y" * 100
    nested = "$(" * 40 + "x"  # names "$($(...x" of 80 down to 2 characters
    variables = {long: "1", nested: "2", "x": "3"}
    if odd_key is not None:
        variables[odd_key] = "4"
    expr = f"$({long})+$({long})+$({nested})+$({nested})+$(" + "y" * 99 + ")"
    expected = "(1)+(1)+(2)+(2)+$(" + "y" * 99 + ")"
    assert expand_variables(expr, variables, set()) == expected == reference(expr, variables, set())


def corpus_apps():
    apps = SHARED / "corpus" / "apps"
    return sorted(apps.glob("*.json")) if apps.is_dir() else []


@pytest.mark.skipif(not corpus_apps(), reason="no app corpus")
def test_expressions_of_the_corpus():
    changed = 0
    for path in corpus_apps():
        app = json.loads(path.read_text(encoding="utf-8"))
        variables, fields = app["variables"], set(app["fields"])
        exprs = [m.get("expression") for m in app["master_measures"]]
        exprs = [e for e in exprs if isinstance(e, str)]
        exprs += [v for v in variables.values() if isinstance(v, str)]
        for expr in exprs:
            result = expand_variables(expr, variables, fields)
            assert result == reference(expr, variables, fields), (path.name, expr)
            changed += result != expr
    assert changed


# --- calls and module -----------------------------------------------------------------------

def test_signature():
    sig = inspect.signature(expand_variables)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("expr", inspect.Parameter.empty),
        ("variables", inspect.Parameter.empty),
        ("fields", inspect.Parameter.empty),
        ("_depth", 0),
    ]


def test_arguments_by_position_and_by_name():
    assert expand_variables(expr="vX", variables=V, fields=F, _depth=16) == "(1+2)"
    assert expand_variables("vX", fields=F, variables=V) == "(1+2)"


@pytest.mark.parametrize("args,kwargs", [
    (("vX", V), {}),
    (("vX",), {"fields": F}),
    (("vX", V, F, 0, 1), {}),
    (("vX", V, F), {"depth": 0}),
    (("vX", V, F), {"expr": "vX"}),
    (("vX", V, F, 0), {"_depth": 0}),
])
def test_bad_calls(args, kwargs):
    with pytest.raises(TypeError):
        expand_variables(*args, **kwargs)


def test_module_constants():
    letters = "abcdefghijklmnopqrstuvwxyz"
    assert dollarsub._IDENT_START == frozenset(letters + letters.upper() + "_")
    assert dollarsub._IDENT_CONT == dollarsub._IDENT_START | frozenset("0123456789.")
    assert type(dollarsub._IDENT_START) is frozenset and type(dollarsub._IDENT_CONT) is frozenset
    assert len(dollarsub._IDENT_START) == 53 and len(dollarsub._IDENT_CONT) == 64
    assert dollarsub._MAX_DEPTH == 16 and type(dollarsub._MAX_DEPTH) is int
