"""Speed of parse_charts and parse_sheets over whole apps, against json.loads of the same texts.

    PYTHONPATH=build/<name>/stage python3 bench/bench_charts.py [--quick]

Runs over every app of ../shared/corpus/apps with its master items (a generated corpus of
chart-like definitions when the corpus is absent), with the package's own record classes. For
the corpus repeated 1x, 4x and 16x it prints:

(a) parse_charts + parse_sheets together, against json.loads alone of the same definition texts
    (run once over the texts): target at least 5x faster;
(b) microseconds per object, MB/s, and the time per byte, which should stay flat as the corpus
    grows;
(c) the two calls apart, for reading the figures, after a line saying how many objects each
    call decodes in full (those of a type it reads); the others are passed over after a quick
    look at their type.
"""

from __future__ import annotations

import argparse
import json
import random
import time
from pathlib import Path

from orvane.tesset.qlik_pbi.qlik import objdefs
from orvane.tesset.qlik_pbi.qlik.panelread import CHART_QTYPES, parse_charts, parse_sheets

APPS = Path(__file__).resolve().parents[1].parent / "shared" / "corpus" / "apps"
TARGET = 5.0


def load_corpus():
    """[(objects, master_measures, master_dimensions)] per app, and where it came from."""
    apps = []
    for path in sorted(APPS.glob("*.json")):
        app = json.loads(path.read_text(encoding="utf-8"))
        objects = [objdefs.QlikObject(qid=o["qid"], definition_json=o["definition_json"])
                   for o in app["objects"]]
        mms = [objdefs.QlikMasterMeasure(qid=m["qid"], expression=m["expression"],
                                         label=m["label"], title=m["title"])
               for m in app["master_measures"]]
        mds = [objdefs.QlikMasterDimension(qid=d["qid"], field_defs=tuple(d["field_defs"]))
               for d in app["master_dimensions"]]
        apps.append((objects, mms, mds))
    if apps:
        return apps, f"corpus ({len(apps)} apps)"
    return generated_corpus(), "generated corpus"


def generated_corpus(n_apps=24, per_app=50):
    rng = random.Random(5)
    types = ["barchart", "linechart", "piechart", "table", "kpi", "map", "filterpane",
             "scatterplot", "sheet", "text-image", "listbox"]
    apps = []
    for a in range(n_apps):
        mds = [objdefs.QlikMasterDimension(qid=f"d{k}", field_defs=(f"Field{k}",))
               for k in range(10)]
        mms = [objdefs.QlikMasterMeasure(qid=f"m{k}", expression=f"Sum(F{k})", label=f"M{k}",
                                         title="") for k in range(10)]
        objects = []
        for i in range(per_app):
            t = rng.choice(types)
            dims = [{"qDef": {"qFieldDefs": [f"Field{rng.randrange(40)}"],
                              "qFieldLabels": ["Label"],
                              "qSortCriterias": [{"qSortByNumeric": rng.choice([-1, 0, 1])}]},
                     "qNullSuppression": rng.random() < 0.3}
                    for _ in range(rng.randrange(3))]
            dims += [{"qLibraryId": f"d{rng.randrange(12)}", "qDef": {}}]
            meas = [{"qDef": {"qDef": f"Sum(F{j})", "qLabel": "",
                              "qNumFormat": {"qType": "F", "qFmt": "#,##0.00", "qDec": ".",
                                             "qThou": ","}},
                     "qSortBy": {"qSortByNumeric": 1}} for j in range(rng.randrange(1, 4))]
            meas += [{"qLibraryId": f"m{rng.randrange(12)}", "qDef": {}}]
            prop = {"qInfo": {"qId": f"o{a}_{i}", "qType": t},
                    "qHyperCubeDef": {"qDimensions": dims, "qMeasures": meas,
                                      "qInterColumnSortOrder": list(range(len(dims) + len(meas))),
                                      "qInitialDataFetch": [{"qWidth": 10, "qHeight": 50}],
                                      "qSuppressZero": False},
                    "showTitles": True, "title": f"Chart {i}", "subtitle": "", "footnote": "",
                    "color": {"auto": False, "mode": "primary",
                              "paletteColor": {"index": 6, "color": "#4477aa"}},
                    "legend": {"show": True, "dock": "auto"},
                    "dimensionAxis": {"show": "all", "label": "auto", "dock": "near"},
                    "measureAxis": {"show": "all", "dock": "near", "spacing": 1,
                                    "autoMinMax": True, "minMax": "min", "min": 0, "max": 10},
                    "refLine": {"refLines": [{"show": True, "label": "Goal",
                                              "refLineExpr": {"value": 5, "label": "x"},
                                              "paletteColor": {"color": "#ff0000"}}]},
                    "components": [{"key": "general", "bgColor": {"color": {"color": "#fff"}}}],
                    "visualization": t}
            if t == "sheet":
                prop = {"qInfo": {"qId": f"s{a}_{i}", "qType": "sheet"},
                        "qMetaDef": {"title": f"Sheet {i}"},
                        "cells": [{"name": f"o{a}_{k}", "type": "barchart", "col": k, "row": 0,
                                   "colspan": 6, "rowspan": 4} for k in range(8)]}
            objects.append(objdefs.QlikObject(qid=f"o{a}_{i}", definition_json=json.dumps(
                {"qProperty": prop, "qChildren": []})))
        apps.append((objects, mms, mds))
    return apps


def object_type(text):
    """The "qInfo"."qType" of a definition's property tree, or None."""
    try:
        tree = json.loads(text)
        prop = tree["qProperty"] if "qProperty" in tree else \
            tree["qPropEntry"].get("qProperty", {}) if "qPropEntry" in tree else tree
        return (prop.get("qInfo") or {}).get("qType")
    except Exception:  # noqa: BLE001 - only for the figures
        return None


def decoded_in_full(apps):
    texts = [o.definition_json for objects, _, _ in apps for o in objects]
    out = []
    for wanted in (lambda t: isinstance(t, str) and t in CHART_QTYPES, lambda t: t == "sheet"):
        mine = [t for t in texts if wanted(object_type(t))]
        out.append((len(mine), sum(len(t.encode("utf-8", "surrogatepass")) for t in mine)))
    return out


def best_of(fns, repeat):
    """The best time of each function over `repeat` rounds, the functions taking turns in each
    round, so that a slow spell of the machine (a shared one, say) weighs on all alike and the
    best of each comes from its quiet moments."""
    # Warm-up for at least half a second: parser buffers, the allocator, caches and the
    # processor's clock settle; the first passes over a corpus run up to half again as long.
    t_end = time.perf_counter() + 0.5
    while True:
        for fn in fns:
            fn()
        if time.perf_counter() >= t_end:
            break
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = ap.parse_args()
    repeat = 3 if args.quick else 9
    base, source = load_corpus()
    print(f"input: {source}")
    (nc, bc), (ns, bs) = decoded_in_full(base)
    print(f"decoded in full: parse_charts {nc} objects ({bc / 1e6:.2f} MB), parse_sheets {ns} "
          f"objects ({bs / 1e6:.2f} MB); the others are passed over after a quick look")
    print(f"{'x':>3} {'objects':>8} {'MB':>7} {'json.loads ms':>14} {'panelread ms':>13} "
          f"{'us/object':>10} {'MB/s':>8} {'ns/byte':>8} {'ratio':>6} {'charts ms':>10} "
          f"{'sheets ms':>10}")
    ratios = []
    for factor in (1, 4, 16):
        apps = base * factor
        texts = [o.definition_json for objects, _, _ in apps for o in objects]
        n_objects = len(texts)
        n_bytes = sum(len(t.encode("utf-8", "surrogatepass")) for t in texts
                      if isinstance(t, str))

        def loads_only():
            for t in texts:
                try:
                    json.loads(t)
                except (ValueError, TypeError):
                    pass

        def panelread_calls():
            for objects, mms, mds in apps:
                parse_charts(objects, mms, mds)
                parse_sheets(objects)

        def charts_only():
            for objects, mms, mds in apps:
                parse_charts(objects, mms, mds)

        def sheets_only():
            for objects, _, _ in apps:
                parse_sheets(objects)

        t_json, t_ours, t_charts, t_sheets = best_of(
            [loads_only, panelread_calls, charts_only, sheets_only], repeat)
        ratio = t_json / t_ours
        ratios.append(ratio)
        print(f"{factor:>3} {n_objects:>8} {n_bytes / 1e6:>7.2f} {t_json * 1e3:>14.1f} "
              f"{t_ours * 1e3:>13.1f} {t_ours / n_objects * 1e6:>10.2f} "
              f"{n_bytes / t_ours / 1e6:>8.1f} {t_ours / n_bytes * 1e9:>8.2f} {ratio:>5.1f}x "
              f"{t_charts * 1e3:>10.1f} {t_sheets * 1e3:>10.1f}")
    worst = min(ratios)
    print(f"parse_charts + parse_sheets vs json.loads alone: worst {worst:.1f}x "
          f"(target {TARGET:.0f}x): {'met' if worst >= TARGET else 'MISSED'}")


if __name__ == "__main__":
    main()
