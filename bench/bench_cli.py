"""Time of the qlik-pbi report as an app grows, and of many apps in one run.

    PYTHONPATH=build/<name>/stage python3 bench/bench_cli.py [--quick] [--corpus-only]

Builds app bundles of sheets holding charts as full property trees (the shape real exports
have), with master items and chained variables, at 1x, 2x, 4x and 8x a base size, and times
the whole command (reading, flattening, decoding object by object and as a whole, the text,
JSON and HTML outputs). For each size it prints the objects, the seconds per output form, the
microseconds per object and the ratio of that per-object time to the smallest size's: a ratio
near 1 at every size is linear time.

Then, when the shared corpus is present (../shared/corpus/apps), it runs all its app bundles in
one call (`qlik-pbi FOLDER --out DIR`: every report in text, JSON and HTML, and the roll-up),
once with the corpus as it is and once with four copies of each app, each with --jobs 1 and
--jobs 4. It prints the seconds, the microseconds per object, the ratio of the per-object time
of the 4x run to the 1x run (near 1: linear) and the speed-up of 4 jobs over 1.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import tempfile
import time
from pathlib import Path
from typing import Dict, Tuple

from orvane.tesset.qlik_pbi.cli import run

CORPUS_APPS = Path(__file__).resolve().parents[1].parent / "shared" / "corpus" / "apps"

CHARTS_PER_SHEET = 8


def chart(qid: str, k: int) -> dict:
    qtype = ("barchart", "linechart", "table", "piechart", "kpi", "combochart")[k % 6]
    return {"qProperty": {
        "qInfo": {"qId": qid, "qType": qtype}, "title": f"Chart {k}", "showTitles": True,
        "qHyperCubeDef": {
            "qDimensions": [{"qDef": {"qFieldDefs": ["Region"], "qFieldLabels": ["Region"]}},
                            {"qLibraryId": f"md{k % 20}"}],
            "qMeasures": [{"qDef": {"qDef": f"Sum(Sales) * vRate{k % 10}", "qLabel": "Sales",
                                    "qNumFormat": {"qType": "F", "qFmt": "#,##0.00", "qDec": ".", "qThou": ","}}},
                          {"qLibraryId": f"mm{k % 20}", "qDef": {"qNumFormat": {"qType": "IV", "qFmt": "h:mm"}}}],
            "qInterColumnSortOrder": [2, 0]},
        "legend": {"show": False}, "dataPoint": {"showLabels": True}}, "qChildren": []}


def bundle(sheets: int) -> dict:
    objects = []
    k = 0
    for s in range(sheets):
        kids, cells = [], []
        for j in range(CHARTS_PER_SHEET):
            qid = f"c{k}"
            kids.append(chart(qid, k))
            cells.append({"name": qid, "col": (j % 4) * 6, "row": (j // 4) * 6, "colspan": 6, "rowspan": 6})
            k += 1
        tree = {"qProperty": {"qInfo": {"qId": f"s{s}", "qType": "sheet"}, "qMetaDef": {"title": f"Sheet {s}"},
                              "rank": sheets - s, "cells": cells}, "qChildren": kids}
        objects.append({"qid": f"s{s}", "definition_json": json.dumps(tree)})
    return {
        "name": "bench",
        "objects": objects,
        "master_dimensions": [{"qid": f"md{i}", "field_defs": [f"Field{i}"]} for i in range(20)],
        "master_measures": [{"qid": f"mm{i}", "expression": f"Avg(T{i})", "label": f"T{i}", "title": ""}
                            for i in range(20)],
        "variables": {**{f"vRate{i}": f"vBase * {i}" for i in range(10)}, "vBase": "1.5"},
        "script": "SET DateFormat='DD/MM/YYYY';\n",
        "fields": ["Region", "Sales"],
    }


def timed(args: list) -> float:
    best = float("inf")
    for _ in range(3):
        out, err = io.StringIO(), io.StringIO()
        t = time.perf_counter()
        rc = run(args, stdout=out, stderr=err)
        best = min(best, time.perf_counter() - t)
        assert rc == 0, err.getvalue()
    return best


def grow(base: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        first = None
        print(f"{'objects':>8} {'text s':>8} {'json s':>8} {'html s':>8} {'us/object':>10} {'ratio':>6}")
        for mult in (1, 2, 4, 8):
            path = Path(tmp) / f"app{mult}.json"
            path.write_text(json.dumps(bundle(base * mult)), encoding="utf-8")
            n = base * mult * (CHARTS_PER_SHEET + 1)
            t_text = timed([str(path)])
            t_json = timed([str(path), "--json"])
            t_html = timed([str(path), "--html", str(Path(tmp) / "r.html")])
            per = t_text / n * 1e6
            first = first or per
            print(f"{n:>8} {t_text:>8.3f} {t_json:>8.3f} {t_html:>8.3f} {per:>10.1f} {per / first:>6.2f}")


def corpus_objects(folder: Path) -> int:
    out = io.StringIO()
    run([str(folder), "--json", "--jobs", "1"], stdout=out, stderr=io.StringIO())
    return sum(a["report"]["summary"]["objects"] for a in json.loads(out.getvalue())["apps"] if a["report"])


def corpus(rounds: int) -> None:
    bundles = sorted(CORPUS_APPS.glob("*.json"))
    if not bundles:
        print(f"\ncorpus: skipped, {CORPUS_APPS} is absent")
        return
    with tempfile.TemporaryDirectory() as tmp:
        folders: Dict[int, Path] = {}
        for copies in (1, 4):
            folder = folders[copies] = Path(tmp) / f"corpus{copies}x"
            folder.mkdir()
            for k in range(copies):
                for b in bundles:
                    os.symlink(b, folder / f"{b.stem}-{k}.json")
        objects = {c: corpus_objects(f) for c, f in folders.items()}
        best: Dict[Tuple[int, int], float] = {}
        for _ in range(rounds):  # the four runs take turns, so that a slow spell weighs on all
            for copies, folder in folders.items():
                for jobs in (1, 4):
                    out_dir = Path(tmp) / f"out{copies}-{jobs}"
                    t = time.perf_counter()
                    rc = run([str(folder), "--out", str(out_dir), "--jobs", str(jobs)],
                             stdout=io.StringIO(), stderr=io.StringIO())
                    elapsed = time.perf_counter() - t
                    assert rc in (0, 1), rc
                    best[copies, jobs] = min(best.get((copies, jobs), float("inf")), elapsed)
        print(f"\ncorpus: {len(bundles)} app bundles, one call each, --out (text, JSON, HTML per app and the roll-up), "
              f"best of {rounds}")
        print(f"{'copies':>6} {'apps':>5} {'objects':>8} {'jobs':>5} {'s':>7} {'us/object':>10} {'ratio':>6} {'speed-up':>9}")
        for copies in (1, 4):
            for jobs in (1, 4):
                t = best[copies, jobs]
                per = t / objects[copies] * 1e6
                ratio = per / (best[1, jobs] / objects[1] * 1e6)
                speedup = best[copies, 1] / t
                print(f"{copies:>5}x {len(bundles) * copies:>5} {objects[copies]:>8} {jobs:>5} {t:>7.3f} {per:>10.1f} "
                      f"{ratio:>6.2f} {speedup:>8.2f}x")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, fewer rounds")
    ap.add_argument("--corpus-only", action="store_true", help="only the many-apps run over the corpus")
    args = ap.parse_args()
    if not args.corpus_only:
        grow(10 if args.quick else 40)
    corpus(2 if args.quick else 3)


if __name__ == "__main__":
    main()
