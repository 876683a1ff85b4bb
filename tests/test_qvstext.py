"""script_date_format: the date format a load script declares."""

import inspect
import json
import random
from pathlib import Path

import pytest

from orvane.tesset.qlik_pbi.qlik.qvstext import script_date_format

SHARED = Path(__file__).resolve().parents[1].parent / "shared"
WS = (
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)


def reference(script):
    """The statement rules written out in Python (str.splitlines() splits at exactly the
    line breaks a script has)."""
    for line in (script or "").splitlines():
        s = line.strip(WS)
        if s[:4].upper() != "SET " or "=" not in s:
            continue
        name, value = s[4:].split("=", 1)
        if name.strip(WS).upper() != "DATEFORMAT":
            continue
        value = value.strip(WS).rstrip(";").strip(WS)
        if len(value) >= 2 and value[0] == "'" and value[-1] == "'":
            value = value[1:-1]
        return value or None
    return None


@pytest.mark.parametrize("script,expected", [
    (None, None),
    ("", None),
    ("SET ThousandSep=',';\nLOAD * FROM x;", None),
    ("SET DateFormat='M/D/YYYY';", "M/D/YYYY"),
    ("   set dateformat='M/D/YYYY';", "M/D/YYYY"),
    ("SET DateFormat = 'DD.MM.YYYY' ;", "DD.MM.YYYY"),
    ("SET   DateFormat\t='x';", "x"),
    ("SET DateFormat='YYYY';;", "YYYY"),
    ("SET DateFormat='YYYY-MM-DD'; // ISO", "'YYYY-MM-DD'; // ISO"),
    ('SET DateFormat="DD/MM/YYYY";', '"DD/MM/YYYY"'),
    ("SET DateFormat=[DD/MM/YYYY];", "[DD/MM/YYYY]"),
    ("SET DateFormat=YYYY-MM-DD;", "YYYY-MM-DD"),
    ("SET DateFormat='';", None),
    ("SET DateFormat=';", "'"),
    ("SET DateFormat='YYYY=MM';", "YYYY=MM"),
    ("SET DateFormat=;\nSET DateFormat='D.M.YYYY';", None),  # the first statement decides
    ("SET DateFormat=\n'D.M.YYYY';", None),
    ("LET DateFormat='x';\nSET TimestampFormat='y';\nSET DateFormat='z';", "z"),
    ("SETDateFormat='x';\nSET\tDateFormat='y';\nSET DateFormat='z';", "z"),
    ("// SET DateFormat='x';\nSET DateFormat='y';", "y"),
    ("/*\nSET DateFormat='x';\n*/", "x"),
    ("SET DateFormat", None),
    ("SET", None),
    ("SET =x;\nSET DateFormat='y';", "y"),
    ("\u3000SET DateFormat='x';\u2003", "x"),  # any whitespace is trimmed
    ("\u017fet DateFormat='x';", "x"),  # long s upper-cases to S
    ("SET DATEFORMAT='x';", "x"),
    ("SET Date Format='x';", None),
])
def test_statements(script, expected):
    assert script_date_format(script) == expected
    assert reference(script) == expected


@pytest.mark.parametrize("brk", [
    "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029",
])
def test_every_line_break(brk):
    assert script_date_format(f"LOAD a;{brk}SET DateFormat='D';{brk}x") == "D"
    # the break belongs to no line: the value ends before it
    assert script_date_format(f"SET DateFormat='D'{brk}';") == "D"


@pytest.mark.parametrize("ch", ["\x1f", "\t", "\xa0", "\u200b", "\u0085x"])
def test_characters_that_are_no_line_break(ch):
    script = f"x{ch}SET DateFormat='D';"
    assert script_date_format(script) == reference(script)


@pytest.mark.parametrize("value", ["\ud800", "\U0001F600", "a\0b", "D\udfff'M"])
def test_any_character_in_the_value_comes_back(value):
    assert script_date_format(f"\ud800\nSET DateFormat='{value}';\n\0") == value


def test_agrees_with_the_rules_on_random_scripts():
    # breaks and blanks at every offset, so the line search meets them in every word position
    tokens = [
        "SET ", "set ", "DateFormat", "dateformat", "=", "'", ";", " ", "\t", "YYYY", "é",
        "\n", "\r", "\r\n", "\x85", "\u2028", "\x0b", "\x1c", "\x1f", "\xa0", "LOAD ", "x",
        "\u3000", "\ud800", "\U0001F600", "//",
    ]
    rng = random.Random(41)
    for _ in range(4000):
        script = "".join(rng.choice(tokens) for _ in range(rng.randint(0, 20)))
        assert script_date_format(script) == reference(script), repr(script)


# A long non-ASCII script is read in pieces, a long ASCII one in place: a statement, a CR LF
# pair or a line at every offset of such scripts must come out as on a short one.
FILLER = "".join(
    f"Tabelle{k}:\nLOAD Menge × {k} AS Größe\r\nFROM [lib://x/{k}.qvd] (qvd)\nWHERE Jahr >= {k};\n"
    f"SET Zähler{k} = 'x';\u2028"
    for k in range(320)
)


@pytest.mark.parametrize("filler", [FILLER, FILLER.replace("×", "x").replace("ö", "o")
                                    .replace("ä", "a").replace("ß", "ss").replace("\u2028", "\n")],
                         ids=["non-ASCII", "ASCII"])
@pytest.mark.parametrize("statement", ["\r\nSET DateFormat='D';\r\n", "\nset dateformat = ;\r",
                                       "\x85  SET DateFormat='=D=' \n"])
def test_a_statement_anywhere_in_a_long_script(filler, statement):
    for at in range(0, 24_000, 5):
        # the filler declares no date format: only the lines around the statement count
        expected = reference(filler[max(0, at - 200):at] + statement + filler[at:at + 200])
        assert script_date_format(filler[:at] + statement + filler[at:]) == expected, at
    assert script_date_format(filler) is None


@pytest.mark.parametrize("pad", range(0, 17))
def test_a_statement_after_a_long_line(pad):
    line = "LOAD a, b, c FROM [lib://x/y.qvd] (qvd);" * 3 + "x" * pad
    for brk in ("\n", "\r\n", "\u2028", "\x85"):
        assert script_date_format(line + brk + "SET DateFormat='D';") == "D"
        assert script_date_format(line + "\u00e9" + brk + "SET DateFormat='D';") == "D"


def test_big_script():
    body = "Orders:\nLOAD OrderID,\n    Date(OrderDate) as OrderDate\nFROM [lib://x.qvd] (qvd);\n"
    script = body * (10_000_000 // len(body))
    assert script_date_format(script) is None
    assert script_date_format(script + "SET DateFormat='YYYY';\n") == "YYYY"


@pytest.mark.parametrize("value", [5, 1.5, ["SET DateFormat='x';"], b"SET DateFormat='x';"])
def test_a_script_that_is_no_text(value):
    with pytest.raises(TypeError, match="qvstext"):
        script_date_format(value)


@pytest.mark.parametrize("value", [0, [], False])
def test_false_like_scripts(value):
    assert script_date_format(value) is None


def test_calls():
    assert str(inspect.signature(script_date_format)) == "(qvstext)"
    assert script_date_format(qvstext="SET DateFormat='x';") == "x"
    bad = [((), {}), (("a", "b"), {}), ((), {"script": "a"}), (("a",), {"qvstext": "a"})]
    for args, kwargs in bad:
        with pytest.raises(TypeError):
            script_date_format(*args, **kwargs)


def corpus_apps():
    apps = SHARED / "corpus" / "apps"
    return sorted(apps.glob("*.json")) if apps.is_dir() else []


@pytest.mark.skipif(not corpus_apps(), reason="no app corpus")
def test_load_scripts_of_the_corpus():
    found = 0
    for path in corpus_apps():
        script = json.loads(path.read_text(encoding="utf-8")).get("script")
        if script:
            result = script_date_format(script)
            assert result == reference(script), path.name
            found += result is not None
    assert found  # real scripts do declare their date format
