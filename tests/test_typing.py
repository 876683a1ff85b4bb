"""The type stubs of the text modules, checked by mypy against callers and the modules."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

from conftest import mypy_env  # noqa: E402

# The folder that holds the installed "orvane" package.
# Every module with stubs: the native ones and the Python stand-ins.
MODULES = [
    "orvane.tesset.qlik_pbi.qlik.dollarsub",
    "orvane.tesset.qlik_pbi.qlik.qvstext",
    "orvane.tesset.qlik_pbi.qlik.panelread",
    "orvane.tesset.qlik_pbi.qlik.objdefs",
    "orvane.tesset.qlik_pbi.numstyle",
    "orvane.tesset.qlik_pbi.measurekit",
]

GOOD = """
from typing import Dict, FrozenSet, Mapping, Optional, Set

from orvane.tesset.qlik_pbi.qlik.dollarsub import (
    _IDENT_CONT, _IDENT_START, _MAX_DEPTH, expand_variables,
)
from orvane.tesset.qlik_pbi.qlik.qvstext import script_date_format

variables: Dict[str, str] = {"vX": "1+2"}
maybe: Mapping[str, Optional[str]] = {"vX": None}
fields: Set[str] = {"Sales"}
frozen: FrozenSet[str] = frozenset(fields)

text: str = expand_variables("$(vX)", variables, fields)
text = expand_variables("vX", maybe, frozen, 16)
text = expand_variables(expr="vX", variables=None, fields=set(), _depth=_MAX_DEPTH)
text = expand_variables("vX", variables, variables.keys())
names: FrozenSet[str] = _IDENT_START | _IDENT_CONT

pattern: Optional[str] = script_date_format("SET DateFormat='D';")
pattern = script_date_format(None)
if pattern is not None:
    print(pattern.upper())
"""

BAD = """
from orvane.tesset.qlik_pbi.qlik.dollarsub import expand_variables
from orvane.tesset.qlik_pbi.qlik.qvstext import script_date_format

expand_variables(1, {}, set())  # line 5: expr is a str
expand_variables("x", {"v": 1}, set())  # line 6: definitions are str
expand_variables("x", {}, set(), "0")  # line 7: _depth is an int
expand_variables("x", {})  # line 8: fields is required
n: int = expand_variables("x", {}, set())  # line 9: the result is a str
script_date_format(5)  # line 10: the script is text
script_date_format("x").upper()  # line 11: the result may be None
"""


def run_mypy(*args):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--follow-imports=silent",
         "--python-version", f"{sys.version_info[0]}.{sys.version_info[1]}", *args],
        capture_output=True, text=True, env=mypy_env(),
    )


def test_a_correct_caller_passes(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    r = run_mypy("--strict", str(tmp_path / "good.py"))
    assert r.returncode == 0, r.stdout + r.stderr


def test_wrong_calls_are_caught(tmp_path):
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    r = run_mypy(str(tmp_path / "bad.py"))
    lines = {int(m.group(1)) for m in re.finditer(r"bad\.py:(\d+): error", r.stdout)}
    assert lines == set(range(5, 12)), r.stdout + r.stderr


def test_stubs_match_the_modules():
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *MODULES],
        capture_output=True, text=True, env=mypy_env(),
    )
    assert r.returncode == 0, r.stdout + r.stderr
