"""Time of the qlik-pbi report as an app grows: it should grow linearly with the app.

    PYTHONPATH=build/<name>/stage python3 bench/bench_cli.py [--quick]

Builds app bundles of sheets holding charts as full property trees (the shape real exports
have), with master items and chained variables, at 1x, 2x, 4x and 8x a base size, and times
the whole command (reading, flattening, decoding object by object and as a whole, the text,
JSON and HTML outputs). For each size it prints the objects, the seconds per output form, the
microseconds per object and the ratio of that per-object time to the smallest size's: a ratio
near 1 at every size is linear time.
"""

from __future__ import annotations

import argparse
import io
import json
import tempfile
import time
from pathlib import Path

from orvane.tesset.qlik_pbi.cli import run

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


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes")
    base = 10 if ap.parse_args().quick else 40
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


if __name__ == "__main__":
    main()
