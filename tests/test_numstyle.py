"""numstyle: measure number formats, separators, divergent patterns, date tokens, intervals."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane.tesset.qlik_pbi import measurekit, numstyle

MEASUREKIT = "orvane.tesset.qlik_pbi.measurekit"
SHARED = Path(__file__).resolve().parents[1].parent / "shared"

# The whitespace that trimming removes.
WS = (
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)
TOKENS = (("YYYY", "yyyy"), ("YY", "yy"), ("DD", "dd"), ("D", "d"), ("hh", "HH"))


def test_date_tokens_table():
    assert numstyle._DATE_TOKENS == TOKENS
    assert type(numstyle._DATE_TOKENS) is tuple
    assert all(type(pair) is tuple for pair in numstyle._DATE_TOKENS)


# --- measure_number_format -------------------------------------------------------------------


@pytest.mark.parametrize(
    "num_format,format_type,num_dec,num_thou,expected",
    [
        ("#,##0.00", "F", ".", ",", "#,##0.00"),
        ("#.##0,00", "F", ",", ".", "#,##0.00"),
        ("# ##0,00", "F", ",", " ", "#,##0.00"),
        # nothing to translate
        ("", "F", ".", ",", None),
        (None, "F", ".", ",", None),
        (0, "F", ".", ",", None),
        # type gate: unknown and interval formats are left alone
        ("#,##0", " iv ", "", "", None),
        ("#,##0", "u", "", "", None),
        ("#,##0", "\u3000U\xa0", "", "", None),
        ("#,##0", "IVX", "", "", "#,##0"),
        ("#,##0", None, None, None, "#,##0"),
        ("#,##0", 0, [], False, "#,##0"),
        # divergent after the separators are rewritten
        ("#,##0,", "F", "", "", None),
        ("0.00E+00", "F", "", "", None),
        ("(r16)", "I", "", "", None),
        ("DD.MM.YYYY", "D", ",", ".", None),
        ("(R)", "I", "", "", "(R)"),
        ("   ", "F", "", "", None),
        # date tokens reach number patterns too
        ("0.00 DKK", "M", "", "", "0.00 dKK"),
        ("#.##0,00 D", "F", ",", ".", "#,##0.00 d"),
        ("DD/MM/YYYY", "D", "", "", "dd\\/MM\\/yyyy"),
        # formats found in real apps
        ("#,##0", "F", ".", ",", "#,##0"),
        ("0.0%", "F", ".", ",", "0.0%"),
        ("0,0%", "F", ",", "\xa0", "0.0%"),
        ("# ##0,00;-# ##0,00;-", "F", ",", " ", "#,##0.00;-#,##0.00;-"),
        ("#.##0", "F", ",", ".", "#,##0"),
        ("$#,##0.00;($#,##0.00)", "M", ".", ",", "$#,##0.00;($#,##0.00)"),
        # the no-break space before the currency is the thousands separator too, so the pattern
        # reads as a comma followed by "Т": divergent
        ("#\xa0##0,00\xa0Т;-#\xa0##0,00\xa0Т", "M", ",", "\xa0", None),
        ("COP  #,##0k", "R", ".", ",", "COP  #,##0k"),
        ("M/D/YYYY", "D", None, None, "M\\/d\\/yyyy"),
        ("📅 DD/MM/YYYY", "D", None, None, "📅 dd\\/MM\\/yyyy"),
        ("hh:mm:ss", "D", None, None, "HH:mm:ss"),
        ("h:mm", "IV", None, None, None),
        ("h:mm:ss", "IV", None, None, None),
        ("🕒 h:mm", "IV", None, None, None),
    ],
)
def test_measure_number_format(num_format, format_type, num_dec, num_thou, expected):
    assert numstyle.measure_number_format(num_format, format_type, num_dec, num_thou) == expected


def test_measure_number_format_checks_in_order():
    # the type gate comes before the pattern is looked at ...
    assert numstyle.measure_number_format(5, "U", "", "") is None
    # ... and the type code is checked before the pattern
    with pytest.raises(TypeError, match="format_type"):
        numstyle.measure_number_format(5, 7, "", "")


@pytest.mark.parametrize(
    "code",
    ["U", "IV", "iv", "\u0131v", "\u0131V", "\u2173", "u\u0308", "\uff55", "\u01d4", "\u0130V"],
)
def test_type_codes_upper_case_like_str_upper(code):
    gated = code.strip(WS).upper() in ("U", "IV")
    assert (numstyle.measure_number_format("0", code, "", "") is None) == gated


# --- normalize_format_separators -------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize(
    "fmt,qdec,qthou,expected",
    [
        ("#.##0,00", ",", ".", "#,##0.00"),
        ("#,##0.00", ".", ".", "#,##0,00"),  # the thousands test comes first
        ("#,##0,00", ",", ",", "#,##0,00"),
        ("#,##0.00 kr", ",", ".", "#.##0,00 kr"),  # the separators are trusted
        ('"1.5" #.##0', ",", ".", '"1,5" #,##0'),  # quotes are no shelter
        ("#\xa0##0,0", ",", "\xa0", "#,##0.0"),
        ("#\x00##0", ",", ".", "#,##0"),  # a NUL of the pattern comes out as ","
        ("1\x002,5", ",", "\x00", "1,2.5"),
        ("1\x002,5", "\x00", ".", "1.2,5"),
        # a separator that is not one character of text matches nothing
        ("#,##0.00", ",,", ".", "#,##0,00"),
        ("#.##0,00", 1, ".", "#,##0,00"),
        ("1.5", ["."], "", "1.5"),
        ("1,5", b",", ".", "1,5"),
        ("1\U0001f6005", "\ud83d\ude00", ".", "1\U0001f6005"),
        # empty or false-like stands for the default
        ("#.##0", "", ".", "#,##0"),
        ("1.234", 0, ".", "1,234"),
        ("1.234", None, ".", "1,234"),
        ("1;5", ";", False, "1.5"),
        # code points, never bytes
        ("#\ud800##0\udc005", "\udc00", "\ud800", "#,##0.5"),
        ("#\U0001f600##0,5", ",", "\U0001f600", "#,##0.5"),
        ("\U0001f600 #\xa0##0", "\U0001f600", "\xa0", ". #,##0"),
        ("é#\xa0##0", "\xe9", "\xa0", ".#,##0"),
        (Text("#.##0"), Text(","), Text("."), "#,##0"),
    ],
)
def test_normalize_format_separators(fmt, qdec, qthou, expected):
    result = numstyle.normalize_format_separators(fmt, qdec, qthou)
    assert result == expected
    assert type(result) is str


@pytest.mark.parametrize(
    "fmt,qdec,qthou",
    [
        ("", ",", "."),
        (None, ",", "."),
        (0, ",", "."),
        ([], ",", "."),
        ({}, "x", "y"),
        ("#,##0.00", ".", ","),
        ("#,##0.00\x00", "", None),
        ("#.##0", False, 0),
        (Text("#,##0"), None, None),
    ],
)
def test_normalize_returns_fmt_itself(fmt, qdec, qthou):
    assert numstyle.normalize_format_separators(fmt, qdec, qthou) is fmt


def reference_normalize(fmt, dec, thou):
    if (dec, thou) == (".", ","):
        return fmt
    out = []
    for ch in fmt:
        if ch == thou:
            out.append("\0")
        elif ch == dec:
            out.append(".")
        else:
            out.append(ch)
    return "".join(out).replace("\0", ",")


PATTERN_CHARS = "#0,. \xa0\x00\ud800\udc00\U0001f600éDYh/\\\"'"


@settings(max_examples=300, deadline=None)
@given(
    st.text(alphabet=PATTERN_CHARS, min_size=1),
    st.sampled_from([",", ".", " ", "\xa0", "\x00", "\ud800", "\U0001f600", "é"]),
    st.sampled_from([",", ".", " ", "\xa0", "\x00", "\udc00", "\U0001f600", "é"]),
)
def test_normalize_matches_placeholder_rewrite(fmt, dec, thou):
    assert numstyle.normalize_format_separators(fmt, dec, thou) == reference_normalize(
        fmt, dec, thou
    )


# --- divergent_numeric_format ----------------------------------------------------------------


@pytest.mark.parametrize(
    "fmt,expected",
    [
        ("#,##0,", True),
        ("#,##0,,", True),
        ("#,.00", True),
        (",", True),
        ("#,\U0001f600", True),
        ("#,##0;(#,##0)", False),
        ('"a,b" #,##0', False),  # a comma between double quotes is skipped
        ('"#,##0,', False),  # an unclosed quote runs to the end
        ("'a,b' #,##0", True),  # single quotes do not count
        ("#\\,##0", False),
        ("0.00E+00", True),
        ("0.0e-3", True),
        ('"e+" 0', True),  # even between quotes
        ("0.0 €E+3", True),
        ("0.0e3", False),
        ("(HEX)", True),
        ("(rom)", True),
        ("(Dec)", True),
        ("(bin)x", True),
        ("(oct", True),  # no ")": the whole remainder
        (" \u3000(hex)\xa0", True),
        ("(HEX) ü", True),
        ("(r36)", True),
        ("(R36", True),
        ("(R)", False),
        ("(r)", False),
        ("(r3a)", False),
        ("(hexa)", False),
        ("x(hex)", False),
        ("(\u0130)", False),
        ("(r\u0663\u0666)", True),  # Arabic-Indic digits
        ("#,##0", False),
        ("   ", False),
        ("", False),
        (None, False),
        (0, False),
        ([], False),
    ],
)
def test_divergent_numeric_format(fmt, expected):
    assert numstyle.divergent_numeric_format(fmt) is expected


@pytest.mark.parametrize(
    "ch", ["5", "\u0663", "\u00b2", "\u00bd", "\u07c0", "\U0001d7d8", "\u2167", "\u1369", "\u0e53"]
)
def test_radix_digits_are_str_isdigit(ch):
    assert numstyle.divergent_numeric_format(f"(R{ch}{ch})") is (ch + ch).isdigit()


@pytest.mark.parametrize(
    "word", ["HEX", "Hex", "\uff28\uff25\uff38", "HE\u0178", "R\u00b9", "\u0130", "ROM\u0130"]
)
def test_radix_words_lower_case_like_str_lower(word):
    low = word.lower()
    expected = low in ("hex", "bin", "oct", "dec", "rom") or (
        low[:1] == "r" and low[1:].isdigit()
    )
    assert numstyle.divergent_numeric_format(f"({word})") is expected


@pytest.mark.parametrize("ch", ["E", "e", "\u0395", "\u1d07", "\u0130"])
def test_exponent_is_found_in_the_lower_cased_text(ch):
    fmt = f"0{ch}+0"
    assert numstyle.divergent_numeric_format(fmt) is ("e+" in fmt.lower())


# --- qlik_format_to_pbi ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "pattern,expected",
    [
        ("YYYY-MM-DD", "yyyy-MM-dd"),
        ("YYYY-MM-DD hh:mm:ss", "yyyy-MM-dd HH:mm:ss"),
        ("DD/MM/YYYY", "dd\\/MM\\/yyyy"),
        ("M/D/YYYY h:mm:ss[.fff] TT", "M\\/d\\/yyyy h:mm:ss[.fff] TT"),
        (" DD.MM.YYYY ", "dd.MM.yyyy"),
        ("\u3000DD\xa0\x1f", "dd"),
        ("WWW DD MMM", "WWW dd MMM"),
        ("Y YYY YYYYY YYYYYY", "Y yyY yyyyY yyyyyy"),
        ("D DD DDD DDDD", "d dd ddd dddd"),
        ("h hh hhh hhhh H HH", "h HH HHh HHHH H HH"),
        ("yy dd d HH", "yy dd d HH"),
        ("DDhh", "ddHH"),
        ("'Day' D", "'day' d"),
        ("\\/", "\\/"),
        ("//", "\\/\\/"),
        ("\\\\/", "\\\\/"),
        ("/", "\\/"),
        ("a/\\/", "a\\/\\/"),
        ("#,##0.00", "#,##0.00"),
        ("", None),
        ("  ", None),
        (WS, None),
        # formats found in real apps
        ("M/D/YYYY", "M\\/d\\/yyyy"),
        ("📅 DD/MM/YYYY", "📅 dd\\/MM\\/yyyy"),
        ("hh:mm:ss", "HH:mm:ss"),
        # NUL, lone surrogates, astral characters
        ("\x00D\ud800/\U0001f600YY\udfff", "\x00d\ud800\\/\U0001f600yy\udfff"),
        ("\U0001f600/\U0001f600", "\U0001f600\\/\U0001f600"),
    ],
)
def test_qlik_format_to_pbi(pattern, expected):
    assert numstyle.qlik_format_to_pbi(pattern) == expected


def reference_to_pbi(pattern):
    p = pattern.strip(WS)
    if not p:
        return None
    for qlik, pbi in TOKENS:
        p = p.replace(qlik, pbi)
    out, prev = [], ""
    for ch in p:
        out.append("\\/" if ch == "/" and prev != "\\" else ch)
        prev = ch
    return "".join(out)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet="YDdhH/\\ \xa0\u3000é\x00\ud800\U0001f600"))
def test_qlik_format_to_pbi_matches_replace_in_table_order(pattern):
    assert numstyle.qlik_format_to_pbi(pattern) == reference_to_pbi(pattern)


# --- failures --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fn,args,param",
    [
        ("measure_number_format", (5, "F", ".", ","), "num_format"),
        ("measure_number_format", (["#"], "F", ",", "."), "num_format"),
        ("measure_number_format", ("#", 1, "", ""), "format_type"),
        ("measure_number_format", ("#", b"F", "", ""), "format_type"),
        ("normalize_format_separators", (1.5, ",", "."), "fmt"),
        ("normalize_format_separators", (1.5, "", ""), "fmt"),
        ("normalize_format_separators", (b"#,##0", ".", ","), "fmt"),
        ("divergent_numeric_format", (7,), "fmt"),
        ("divergent_numeric_format", (["(hex)"],), "fmt"),
        ("qlik_format_to_pbi", (None,), "qlik_format"),
        ("qlik_format_to_pbi", (0,), "qlik_format"),
        ("qlik_format_to_pbi", (b"DD",), "qlik_format"),
        ("interval_format_dax", ("x", "h:mm", 1), "format_type"),
        ("interval_format_dax", ("x", 1, "IV"), "qlik_format"),
        ("interval_format_dax", ("x", ["h"], " iv"), "qlik_format"),
    ],
)
def test_non_text_patterns_and_type_codes_raise_type_error(fn, args, param):
    with pytest.raises(TypeError, match=rf"^{fn}\(\): {param} must be a str, not \w+$"):
        getattr(numstyle, fn)(*args)


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_a_failing_truth_test_reaches_the_caller():
    with pytest.raises(ZeroDivisionError):
        numstyle.normalize_format_separators("#.##0", Falsy(), ".")


# --- long and odd texts ----------------------------------------------------------------------


def test_ten_megabyte_patterns():
    n = 10 * 2**20 // 4
    assert numstyle.qlik_format_to_pbi("DD/Y" * n) == "dd\\/Y" * n
    assert numstyle.normalize_format_separators("1.2," * n, ",", ".") == "1,2." * n
    assert numstyle.divergent_numeric_format("#,#\U0001f600" * n) is False
    assert numstyle.measure_number_format("#\xa0##0,0" * n, "F", ",", "\xa0") == "#,##0.0" * n
    assert numstyle.measure_number_format("(r" + "\u0663" * (4 * n), "i", "", "") is None


# --- interval_format_dax ---------------------------------------------------------------------


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
    )


# value_dax, qlik_format, format_type, and the call interval_format receives (None: no call)
INTERVAL_ROWS = [
    ("[Duration]", "h:mm", "IV", ("[Duration]", "h:mm")),
    ("[Duration]", "h:mm", "iv", ("[Duration]", "h:mm")),
    ("[Duration]", " hh:mm:ss ", " Iv ", ("[Duration]", "hh:mm:ss")),
    ("[Duration]", "\xa0🕒 h:mm\u3000", "\u3000IV\n", ("[Duration]", "🕒 h:mm")),
    ("[Duration]", "h:mm:ss", "\u0131v", ("[Duration]", "h:mm:ss")),
    (None, "D hh:mm", "IV", (None, "D hh:mm")),
    ("", "mm:ss", "IV", ("", "mm:ss")),
    (12, "mm:ss", "IV", (12, "mm:ss")),
    ("x", None, "IV", ("x", "")),
    ("x", "", "IV", ("x", "")),
    ("x", "   ", "IV", ("x", "")),
    ("x", 0, "IV", ("x", "")),
    ("x", "\x00h\ud800", "IV", ("x", "\x00h\ud800")),
    ("x", "h:mm", "I", None),
    ("x", "h:mm", "IVX", None),
    ("x", "h:mm", "", None),
    ("x", "h:mm", None, None),
    ("x", "h:mm", 0, None),
    ("x", "h:mm", "U", None),
    ("x", 5, "F", None),  # the pattern is not looked at
]

FAKE_COMPOSER = f"""
import json, sys, types
calls = []
RESULT = object()
def interval_format(*args, **kwargs):
    calls.append((args, kwargs))
    return RESULT
fake = types.ModuleType({MEASUREKIT!r})
fake.interval_format = interval_format
sys.modules[fake.__name__] = fake
from orvane.tesset.qlik_pbi import numstyle
"""


@pytest.fixture(scope="module")
def interval_calls():
    code = FAKE_COMPOSER + textwrap.dedent(
        f"""
        out = []
        for value, pattern, code in {[r[:3] for r in INTERVAL_ROWS]!r}:
            calls.clear()
            result = numstyle.interval_format_dax(value, pattern, code)
            out.append({{
                "calls": [[repr(a) for a in args] + sorted(kw) for args, kw in calls],
                "result": "RESULT" if result is RESULT else repr(result),
            }})
        # the value is passed on as the very object
        v = object()
        calls.clear()
        numstyle.interval_format_dax(v, "h", "IV")
        out.append(calls[0][0][0] is v)
        # and by keywords the parameters keep their meaning
        calls.clear()
        numstyle.interval_format_dax(format_type="IV", qlik_format=" h ", value_dax="v")
        out.append(calls[0][0])
        print(json.dumps(out))
        """
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("row", range(len(INTERVAL_ROWS)))
def test_interval_format_dax_calls_the_composer(interval_calls, row):
    *_, expected = INTERVAL_ROWS[row]
    got = interval_calls[row]
    if expected is None:
        assert got == {"calls": [], "result": "None"}
    else:
        assert got == {"calls": [[repr(expected[0]), repr(expected[1])]], "result": "RESULT"}


def test_interval_format_dax_passes_value_itself_and_takes_keywords(interval_calls):
    assert interval_calls[len(INTERVAL_ROWS)] is True
    assert interval_calls[len(INTERVAL_ROWS) + 1] == ["v", "h"]


def test_composer_results_and_failures_come_back_unchanged():
    code = FAKE_COMPOSER + textwrap.dedent(
        """
        class Boom(Exception):
            pass
        err = Boom("from the composer")
        def failing(value, pattern):
            raise err
        def nothing(value, pattern):
            return None
        # bound once, at load: the module keeps the function it found then
        fake.interval_format = failing
        assert numstyle.interval_format_dax("x", "h", "IV") is RESULT
        import importlib
        sys.modules.pop("orvane.tesset.qlik_pbi.numstyle")
        fake.interval_format = nothing
        numstyle2 = importlib.import_module("orvane.tesset.qlik_pbi.numstyle")
        assert numstyle2.interval_format_dax("x", "h", "IV") is None
        sys.modules.pop("orvane.tesset.qlik_pbi.numstyle")
        fake.interval_format = failing
        numstyle3 = importlib.import_module("orvane.tesset.qlik_pbi.numstyle")
        try:
            numstyle3.interval_format_dax("x", "h", "IV")
        except Boom as e:
            assert e is err
        else:
            raise AssertionError("no failure")
        print("ok")
        """
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_interval_format_is_bound_at_load(monkeypatch):
    monkeypatch.setattr(measurekit, "interval_format", lambda value, pattern: "replaced")
    dax = numstyle.interval_format_dax("[Duration]", "hh:mm", "IV")
    assert isinstance(dax, str) and "[Duration]" in dax


@pytest.mark.parametrize(
    "setup,message",
    [
        # measurekit is not there
        (f"sys.modules[{MEASUREKIT!r}] = None", MEASUREKIT),
        # measurekit is there without interval_format
        (
            f"import types; sys.modules[{MEASUREKIT!r}] = types.ModuleType({MEASUREKIT!r})",
            "interval_format",
        ),
        # importing measurekit fails in another way
        (
            textwrap.dedent(
                f"""
                class Finder:
                    def find_spec(self, name, path=None, target=None):
                        if name == {MEASUREKIT!r}:
                            raise RuntimeError("composer broken")
                sys.meta_path.insert(0, Finder())
                """
            ),
            "composer broken",
        ),
    ],
)
def test_import_fails_without_the_composer(setup, message):
    code = (
        "import sys\n"
        + setup
        + textwrap.dedent(
            """
            try:
                from orvane.tesset.qlik_pbi import numstyle
            except ImportError as e:
                print(type(e).__name__, e)
            else:
                print("imported")
            """
        )
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(("ImportError", "ModuleNotFoundError")), proc.stdout
    assert message in proc.stdout


# --- formats of real apps --------------------------------------------------------------------


def corpus_formats():
    apps = sorted((SHARED / "corpus" / "apps").glob("*.json"))
    found = set()

    def walk(node):
        if isinstance(node, dict):
            nf = node.get("qNumFormat")
            if isinstance(nf, dict):
                found.add(tuple(nf.get(k) for k in ("qFmt", "qType", "qDec", "qThou")))
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    for app in apps:
        for obj in json.loads(app.read_text(encoding="utf-8")).get("objects", []):
            try:
                walk(json.loads(obj["definition_json"]))
            except (TypeError, ValueError, KeyError):
                continue
    return sorted(found, key=repr)


def test_corpus_number_formats():
    formats = corpus_formats()
    if not formats:
        pytest.skip("no shared corpus")
    for fmt, qtype, qdec, qthou in formats:
        result = numstyle.measure_number_format(fmt, qtype, qdec, qthou)
        assert result is None or isinstance(result, str)
        dax = numstyle.interval_format_dax("[Value]", fmt, qtype)
        if qtype == "IV" and fmt:
            # the intervals of real apps are all ones the package's composer renders
            assert result is None and isinstance(dax, str), fmt
        else:
            assert dax is None
