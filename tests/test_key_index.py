"""The key index of the native JSON view under keys crafted to collide.

Large objects are looked up through a hash table of their keys. With a fixed hash, a text can
hold keys that all share one probe chain (tests/colliding_keys.py makes them for the hash once
used), and building the table then costs a probe per earlier key for every key. The probe
chains are counted by a small native program built from the sources (tests/native); the
lookups through such a table are checked through panelread itself. bench/bench_adversarial_keys.py
times both kinds of keys.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from orvane.tesset.qlik_pbi.qlik import objdefs, panelread

from colliding_keys import colliding, definition, fixed_hash, ordinary

ROOT = Path(__file__).resolve().parents[1]
SOURCES = ["tests/native/key_index_probes.cpp", "qlik_pbi/common/json/native.cpp",
           "qlik_pbi/common/hash.cpp", "qlik_pbi/common/error.cpp", "qlik_pbi/common/text.cpp"]
COUNT = 4096


def _has_simdjson_header() -> bool:
    return any((Path(d) / "simdjson.h").exists() for d in ("/usr/include", "/usr/local/include"))


@pytest.fixture(scope="module")
def probes(tmp_path_factory):
    """Runs the probe counter on a definition: (fields, longest chain, all chains, keys missed)."""
    if shutil.which("g++") is None or not _has_simdjson_header():
        pytest.skip("needs g++ and the simdjson headers (libsimdjson-dev)")
    # under the sanitizer run their runtimes are preloaded into every program: not into these
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS",
                        "UBSAN_OPTIONS")}
    exe = tmp_path_factory.mktemp("probes") / "key_index_probes"
    cmd = ["g++", "-std=c++20", "-O1", f"-I{ROOT / 'qlik_pbi'}", *(str(ROOT / s) for s in SOURCES),
           "-lsimdjson", "-o", str(exe)]
    built = subprocess.run(cmd, capture_output=True, text=True, env=env)
    assert built.returncode == 0, built.stderr[-3000:]

    def run(text: str) -> tuple[int, int, int, int]:
        path = exe.with_suffix(".json")
        path.write_text(text, encoding="utf-8")
        out = subprocess.run([str(exe), str(path)], capture_output=True, text=True, check=True,
                             env=env)
        fields, longest, total, missed = map(int, out.stdout.split())
        return fields, longest, total, missed

    return run


@pytest.mark.parametrize("make", [colliding, ordinary], ids=["crafted", "ordinary"])
def test_no_text_chooses_its_probe_chains(probes, make):
    keys = make(COUNT)
    if make is colliding:  # under the fixed hash they all share the first slots
        assert all(fixed_hash(k.encode()) & 0xFFFFF < 1024 for k in keys)
    fields, longest, total, missed = probes(definition(keys, "sheet"))
    assert (fields, missed) == (COUNT + 1, 0)
    # a table at most half full under a hash the text cannot predict: a few probes per key
    assert longest <= 32 and total <= 2 * fields, (longest, total)


def test_lookups_in_objects_of_crafted_keys():
    keys = colliding(COUNT)
    filler = ", ".join(f"{json.dumps(k)}: 0" for k in keys)
    # every key of a cell is looked up through the index; "col" occurs twice, the last wins
    cell = '{"col": 1, ' + filler + ', "name": "a", "row": 2, "colspan": 3, "col": 4}'
    text = ('{"qInfo": {"qType": "sheet"}, ' + filler + ', "title": "T", "cells": [' + cell
            + ", " + cell.replace('"a"', '"b"') + "]}")
    sheets = panelread.parse_sheets([objdefs.QlikObject(qid="s", definition_json=text)])
    assert sheets == (panelread.QlikSheet(qid="s", title="T",
                                          cells=(("a", 4, 2, 3, 1), ("b", 4, 2, 3, 1))),)
