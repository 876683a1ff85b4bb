"""Speed of parse_sheets against json.loads alone, measured side by side on the same texts.

    PYTHONPATH=build/<name>/stage python3 bench/bench_panelread.py [--repeat N]

Reads every object of ../shared/corpus/apps/*.json (a generated corpus of sheets and charts
when that folder is absent) and prints, best of N runs:

(a) parse_sheets over all objects;
(b) json.loads alone over the same definition texts (what any reader of them must at least
    do in the host);
(c) the ratio (target: parse_sheets at least 8x faster than json.loads alone), plus
    parse_sheet_cells for reference.
"""

from __future__ import annotations

import argparse
import json
import random
import time
from pathlib import Path

from orvane.tesset.qlik_pbi.qlik import panelread
from orvane.tesset.qlik_pbi.qlik.objdefs import QlikObject

APPS = Path(__file__).resolve().parents[1].parent / "shared" / "corpus" / "apps"
TARGET = 8.0


def corpus_objects() -> tuple[list[QlikObject], str]:
    files = sorted(APPS.glob("*.json")) if APPS.is_dir() else []
    if files:
        objs = []
        for f in files:
            data = json.loads(f.read_text(encoding="utf-8"))
            objs += [QlikObject(qid=o["qid"], definition_json=o["definition_json"])
                     for o in data["objects"]]
        return objs, f"{len(files)} apps of {APPS}"
    return generated_objects(), "a generated corpus (no ../shared/corpus/apps)"


def generated_objects(n: int = 1200, seed: int = 7) -> list[QlikObject]:
    rng = random.Random(seed)
    objs = []
    for i in range(n):
        if i % 8 == 0:
            prop = {
                "qInfo": {"qId": f"sheet{i}", "qType": "sheet"},
                "qMetaDef": {"title": f"Sheet {i}", "description": "x" * rng.randint(0, 200)},
                "rank": i, "thumbnail": {"qStaticContentUrlDef": {}}, "columns": 24, "rows": 12,
                "cells": [{"name": f"obj{i}-{k}", "type": "barchart", "col": rng.randint(0, 20),
                           "row": rng.randint(0, 10), "colspan": rng.randint(1, 12),
                           "rowspan": rng.randint(1, 6),
                           "bounds": {"x": rng.random(), "y": rng.random(),
                                      "width": rng.random(), "height": rng.random()}}
                          for k in range(rng.randint(2, 14))],
            }
        else:
            prop = {
                "qInfo": {"qId": f"obj{i}", "qType": rng.choice(["barchart", "kpi", "table"])},
                "qHyperCubeDef": {
                    "qDimensions": [{"qDef": {"qFieldDefs": [f"Field{k}"], "qFieldLabels": [""],
                                              "qSortCriterias": [{"qSortByNumeric": 1}]},
                                     "qNullSuppression": False} for k in range(rng.randint(0, 3))],
                    "qMeasures": [{"qDef": {"qDef": f"Sum([Value{k}])", "qLabel": f"Value {k}",
                                            "qNumFormat": {"qType": "U", "qnDec": 2}},
                                   "qSortBy": {"qSortByNumeric": -1}}
                                  for k in range(rng.randint(1, 4))],
                    "qInitialDataFetch": [{"qWidth": 10, "qHeight": 50}],
                    "qInterColumnSortOrder": [0, 1],
                },
                "color": {"auto": True, "mode": "primary", "paletteColor": {"index": 6}},
                "title": "", "showTitles": True,
                "components": [{"key": "general", "bgColor": {"useExpression": False}}],
            }
        objs.append(QlikObject(qid=f"o{i}", definition_json=json.dumps(prop, indent=2)))
    return objs


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    objs, source = corpus_objects()
    texts = [o.definition_json for o in objs]
    size = sum(len(t.encode("utf-8", "surrogatepass")) for t in texts)
    sheets = panelread.parse_sheets(objs)
    print(f"corpus: {source}")
    print(f"        {len(objs)} objects, {size / 1e6:.2f} MB of definitions, {len(sheets)} sheets")

    def loads_only():
        # each tree is dropped at once, so the collector does not weigh on json.loads
        for t in texts:
            json.loads(t)

    t_loads = best(loads_only, args.repeat)
    t_sheets = best(lambda: panelread.parse_sheets(objs), args.repeat)
    t_cells = best(lambda: panelread.parse_sheet_cells(objs), args.repeat)

    def row(name: str, t: float) -> str:
        return (f"  {name:<28} {t * 1e3:9.2f} ms  {t / len(objs) * 1e6:8.2f} us/object"
                f"  {size / t / 1e6:8.1f} MB/s")

    print(row("json.loads alone", t_loads))
    print(row("parse_sheets", t_sheets))
    print(row("parse_sheet_cells", t_cells))
    ratio = t_loads / t_sheets
    verdict = "meets" if ratio >= TARGET else "MISSES"
    print(f"  parse_sheets is {ratio:.1f}x faster than json.loads alone "
          f"({verdict} the target of {TARGET:.0f}x)")


if __name__ == "__main__":
    main()
