"""Speed of parse_charts and parse_sheets over whole apps, against json.loads of the same texts
and against the limit: simdjson's DOM parser over the same bytes, touching nothing.

    PYTHONPATH=build/<name>/stage python3 bench/bench_charts.py [--quick]

Runs over every app of ../shared/corpus/apps with its master items (a generated corpus of
chart-like definitions when the corpus is absent), with the package's own record classes. For
the corpus at 1x, 4x and 16x (the copies are separate strings, so that the bytes read grow with
the factor) it prints:

(a) parse_charts + parse_sheets together, against json.loads alone of the same definition texts
    (run once over the texts): target at least 8x faster;
(b) the same against the limit, bench/simdjson_limit.cpp, built here with the system g++ and
    libsimdjson (build/bench/; the line says so and the rest runs without it when either is
    missing). It parses every text, already UTF-8 in padded buffers, with one reused
    simdjson::dom::parser and looks at nothing in the result; the calls' figure also covers
    getting the bytes of each Python string. Target: within 1.5x of the limit;
(c) microseconds per object, MB/s, and the time per byte, which should stay flat as the corpus
    grows (target: the largest of the three at most 1.2x the smallest), for the calls and
    for the limit;
(d) the two calls apart, for reading the figures, after a line saying how many objects each
    call decodes in full (those of a type it reads); the others are passed over after a quick
    look at their type.

All timed functions take turns in each round after a common warm-up, the limit included: it
times itself over a pipe, and its turn is the best of three passes, for a first pass after it
has slept runs cold.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import time
from pathlib import Path

from orvane.tesset.qlik_pbi.qlik import objdefs
from orvane.tesset.qlik_pbi.qlik.panelread import CHART_QTYPES, parse_charts, parse_sheets

ROOT = Path(__file__).resolve().parents[1]
APPS = ROOT.parent / "shared" / "corpus" / "apps"
LIMIT_SOURCE = Path(__file__).resolve().with_name("simdjson_limit.cpp")
LIMIT_DIR = ROOT / "build" / "bench"
TARGET = 8.0        # parse_charts + parse_sheets at least this many times faster than json.loads
LIMIT_TARGET = 1.5  # ... and at most this many times the limit's time
FLAT = 1.2          # the largest per-byte time of 1x, 4x, 16x at most this many times the smallest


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


def copied(apps, factor):
    """The apps `factor` times over; each copy past the first has its own definition strings."""
    out = list(apps)
    for _ in range(factor - 1):
        for objects, mms, mds in apps:
            out.append(([objdefs.QlikObject(qid=o.qid, definition_json=fresh(o.definition_json))
                         for o in objects], mms, mds))
    return out


def fresh(text):
    if not isinstance(text, str):
        return text
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")


def utf8(text):
    return text.encode("utf-8", "surrogatepass")


def build_limit():
    """(path of the built limit program, None) or (None, why it cannot be built)."""
    cxx = shutil.which("g++")
    if cxx is None:
        return None, "g++ not found"
    if not LIMIT_SOURCE.is_file():
        return None, f"{LIMIT_SOURCE} is missing"
    try:
        LIMIT_DIR.mkdir(parents=True, exist_ok=True)
        out_dir = LIMIT_DIR
    except OSError:
        out_dir = Path(tempfile.mkdtemp(prefix="qlik-pbi-bench-"))
    exe = out_dir / "simdjson_limit"
    if exe.is_file() and exe.stat().st_mtime >= LIMIT_SOURCE.stat().st_mtime:
        return exe, None
    # built under a name of its own, then moved into place: two runs at once never see half
    # a program
    fd, tmp = tempfile.mkstemp(prefix="simdjson_limit.", dir=out_dir)
    os.close(fd)
    try:
        done = subprocess.run([cxx, "-O2", "-std=c++20", str(LIMIT_SOURCE), "-o", tmp,
                               "-lsimdjson"], capture_output=True, text=True, timeout=300)
    except (OSError, subprocess.SubprocessError) as e:
        os.unlink(tmp)
        return None, f"g++ did not run ({e})"
    if done.returncode != 0:
        os.unlink(tmp)
        lines = [ln for ln in done.stderr.splitlines() if ln.strip()]
        hint = ("simdjson not installed (libsimdjson-dev)"
                if "simdjson" in done.stderr and ("No such file" in done.stderr
                                                  or "cannot find" in done.stderr)
                else "g++ failed")
        return None, f"{hint}: {lines[0] if lines else 'no message'}"
    os.replace(tmp, exe)
    return exe, None


class Limit:
    """The limit program holding `copies` copies of the texts; each call returns the program's
    own best time in seconds of PASSES passes over them."""

    PASSES = 3

    def __init__(self, exe, texts_file, copies):
        self.proc = subprocess.Popen([str(exe), str(texts_file), str(copies)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        if len(ready) != 4 or ready[0] != "ready":
            self.close()
            err = self.proc.stderr.read().strip() if self.proc.stderr else ""
            raise RuntimeError(f"the limit program did not start: {err or 'no message'}")
        self.n_texts, self.n_bytes, self.implementation = int(ready[1]), int(ready[2]), ready[3]
        self.errors = 0

    def __call__(self):
        try:
            self.proc.stdin.write(f"run {self.PASSES}\n")
            self.proc.stdin.flush()
            reply = self.proc.stdout.readline().split()
        except OSError:
            reply = []
        if len(reply) != 2 or not all(x.isdigit() for x in reply):
            raise RuntimeError("the limit program stopped answering"
                               + (f": {' '.join(reply)}" if reply else ""))
        self.errors = int(reply[1])
        return int(reply[0]) / 1e9

    def close(self):
        try:
            if self.proc.stdin:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()


def write_texts(path, texts):
    with open(path, "wb") as f:
        for t in texts:
            if isinstance(t, str):
                b = utf8(t)
                f.write(struct.pack("<Q", len(b)))
                f.write(b)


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
    best of each comes from its quiet moments. A function that returns a number has timed
    itself: that number is its time."""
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
            own = fn()
            took = time.perf_counter() - t0
            best[i] = min(best[i], own if isinstance(own, float) else took)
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
    exe, why = build_limit()
    work_dir = tempfile.TemporaryDirectory(prefix="qlik-pbi-bench-")
    texts_file = Path(work_dir.name) / "texts.bin"
    if exe is not None:
        write_texts(texts_file, [o.definition_json for objects, _, _ in base for o in objects])
    print(f"{'x':>3} {'objects':>8} {'MB':>7} {'json.loads ms':>14} {'limit ms':>9} "
          f"{'panelread ms':>13} {'us/object':>10} {'MB/s':>8} {'ns/byte':>8} "
          f"{'limit ns/B':>11} {'vs json':>8} {'vs limit':>9} {'charts ms':>10} "
          f"{'sheets ms':>10}")
    rows = []
    try:
        for factor in (1, 4, 16):
            apps = copied(base, factor)
            texts = [o.definition_json for objects, _, _ in apps for o in objects]
            n_objects = len(texts)
            n_bytes = sum(len(utf8(t)) for t in texts if isinstance(t, str))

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

            fns = [loads_only, panelread_calls, charts_only, sheets_only]
            limit = None
            if exe is not None:
                try:
                    limit = Limit(exe, texts_file, factor)
                except (OSError, RuntimeError) as e:
                    exe, why = None, str(e)
            if limit is not None:
                fns.append(limit)
                if limit.n_bytes != n_bytes:
                    print(f"note: the limit reads {limit.n_bytes} bytes, the calls {n_bytes}")
            try:
                times = best_of(fns, repeat)
            except RuntimeError as e:  # the limit failed; the rest is measured without it
                exe, why, limit = None, str(e), None
                times = best_of(fns[:4], repeat)
            finally:
                if limit is not None:
                    limit.close()
            t_json, t_ours, t_charts, t_sheets = times[:4]
            t_limit = times[4] if limit is not None else None
            rows.append((factor, n_bytes, t_json, t_ours, t_limit))
            lim_ms = f"{t_limit * 1e3:>9.1f}" if t_limit else f"{'-':>9}"
            lim_nsb = f"{t_limit / n_bytes * 1e9:>11.3f}" if t_limit else f"{'-':>11}"
            vs_lim = f"{t_ours / t_limit:>8.2f}x" if t_limit else f"{'-':>9}"
            print(f"{factor:>3} {n_objects:>8} {n_bytes / 1e6:>7.2f} {t_json * 1e3:>14.1f} "
                  f"{lim_ms} {t_ours * 1e3:>13.1f} {t_ours / n_objects * 1e6:>10.2f} "
                  f"{n_bytes / t_ours / 1e6:>8.1f} {t_ours / n_bytes * 1e9:>8.3f} {lim_nsb} "
                  f"{t_json / t_ours:>7.1f}x {vs_lim} {t_charts * 1e3:>10.1f} "
                  f"{t_sheets * 1e3:>10.1f}")
            if limit is not None and limit.errors:
                print(f"note: {limit.errors} texts are not JSON to simdjson "
                      f"(the limit counts them as parsed)")
    finally:
        work_dir.cleanup()

    def verdict(ok):
        return "met" if ok else "not met"

    if exe is not None and all(r[4] for r in rows):
        print(f"limit: simdjson {limit.implementation} DOM parse of the same UTF-8 bytes, "
              f"one parser, touching nothing ({exe})")
        worst = max(r[3] / r[4] for r in rows)
        print(f"parse_charts + parse_sheets vs the limit: worst {worst:.2f}x "
              f"(target at most {LIMIT_TARGET}x): {verdict(worst <= LIMIT_TARGET)}")
    else:
        print(f"limit: skipped ({why})")
    worst = min(r[2] / r[3] for r in rows)
    print(f"parse_charts + parse_sheets vs json.loads alone: worst {worst:.1f}x "
          f"(target at least {TARGET:.0f}x): {verdict(worst >= TARGET)}")
    per_byte = [r[3] / r[1] for r in rows]
    spread = max(per_byte) / min(per_byte)
    line = " / ".join(f"{r[0]}x {pb * 1e9:.3f}" for r, pb in zip(rows, per_byte))
    print(f"ns per byte at {line}: largest {spread:.2f}x the smallest (target at most {FLAT}x): "
          f"{verdict(spread <= FLAT)}")
    if exe is not None and all(r[4] for r in rows):
        lim = [r[4] / r[1] for r in rows]
        print(f"the limit's ns per byte, for comparison: "
              + " / ".join(f"{r[0]}x {x * 1e9:.3f}" for r, x in zip(rows, lim))
              + f" (largest {max(lim) / min(lim):.2f}x the smallest)")


if __name__ == "__main__":
    main()
