"""Time against input size for each pathological input: the cost per unit should stay flat
(linear time) as the size doubles.

    PYTHONPATH=build/dev/stage python3 bench/bench_scaling.py [--quick]

For each family it prints the time at four sizes, the cost per unit, and "growth": the time
ratio of the largest to the smallest size divided by the size ratio (1.0 is linear, 2.0 at
four doublings would be n log n-ish, 8.0 quadratic).
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from entry_cases import DEF_BAR, DEF_SHEET, EXPECTED, function, obj  # noqa: E402

QUICK = "--quick" in sys.argv
WHITESPACE = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"


def call(fn, *args):
    try:
        fn(*args)
    except EXPECTED:
        pass


def timed(make, run, size):
    data = make(size)
    best = float("inf")
    for _ in range(1 if size > 10**6 else 3):
        t = time.perf_counter()
        run(data)
        best = min(best, time.perf_counter() - t)
    return best


def deep_definition(kind):
    def make(n):
        if kind == "arrays":
            deep = "[" * n + "1" + "]" * n
        else:
            deep = '{"a":' * n + "1" + "}" * n
        return obj("d", '{"qInfo": {"qType": "barchart"}, "x": ' + deep + "}")
    return make


def big_definition(n):  # n measures, padded to ~100 bytes each
    measures = [{"qDef": {"qDef": "Sum(x%d)" % i, "qLabel": "m%d" % i}} for i in range(n)]
    text = json.dumps({"qInfo": {"qType": "barchart"}, "qHyperCubeDef": {"qMeasures": measures},
                       "footnote": "x" * (60 * n)})
    return obj("big", text)


def many_objects(n):
    return [obj("o%d" % i, DEF_BAR if i % 3 else DEF_SHEET) for i in range(n)]


def cells(n):
    cs = [{"name": "c%d" % (i % max(1, n // 2)), "col": i, "row": 1, "colspan": 2} for i in range(n)]
    return [obj("s", json.dumps({"qInfo": {"qType": "sheet"}, "cells": cs}))]


def expression(n):  # n references, ~10 characters each
    return "".join("Sum([F]) + vX " if i % 2 else "$(vY) * 'a' " for i in range(n))


def cycle_refs(n):
    return " + ".join(["v0"] * n)


CYCLE = {f"v{i}": f"v{(i + 1) % 51}+1" for i in range(51)}

FAMILIES = [
    # name, unit, sizes, make(size), run(data)
    ("definition nested in arrays", "level", 10**5, deep_definition("arrays"),
     lambda o: call(function("panelread.parse_chart"), o)),
    ("definition nested in objects", "level", 10**5, deep_definition("objects"),
     lambda o: call(function("panelread.parse_chart"), o)),
    ("big definition (~160 bytes/measure)", "measure", 10**4, big_definition,
     lambda o: call(function("panelread.parse_chart"), o)),
    ("objects in one parse_charts", "object", 10**3, many_objects,
     lambda objs: call(function("panelread.parse_charts"), objs)),
    ("cells of one sheet (parse_sheet_cells)", "cell", 10**4, cells,
     lambda objs: call(function("panelread.parse_sheet_cells"), objs)),
    ("expression references", "reference", 10**4, expression,
     lambda e: call(function("dollarsub.expand_variables"), e, {"vX": "vY*2", "vY": "3"}, {"F"})),
    ("references into a 51-variable cycle", "reference", 500, cycle_refs,
     lambda e: call(function("dollarsub.expand_variables"), e, CYCLE, set())),
    ("whitespace script (script_date_format)", "character", 10**5, lambda n: (WHITESPACE * n)[:n],
     lambda s: call(function("qvstext.script_date_format"), s)),
    ("whitespace pattern (measure_number_format)", "character", 10**5, lambda n: (WHITESPACE * n)[:n],
     lambda s: call(function("numstyle.measure_number_format"), s + "0", "F", ",", " ")),
    ("whitespace expression (expand_variables)", "character", 10**5, lambda n: (WHITESPACE * n)[:n],
     lambda s: call(function("dollarsub.expand_variables"), s + "vX", {"vX": s}, set())),
]


def main() -> None:
    steps = 3 if QUICK else 4
    print(f"{'input':44} {'sizes':>22}  {'us/unit at each size':>40}  growth")
    for name, unit, base, make, run in FAMILIES:
        try:
            run(make(10))
        except ImportError:
            print(f"{name:44} (module not built)")
            continue
        sizes = [base * 2**k for k in range(steps)]
        times = [timed(make, run, s) for s in sizes]
        per = [t / s * 1e6 for t, s in zip(times, sizes)]
        growth = (times[-1] / times[0]) / (sizes[-1] / sizes[0])
        print(f"{name:44} {sizes[0]:>9}..{sizes[-1]:<10} "
              f"{'  '.join(f'{p:8.3f}' for p in per):>40}  {growth:5.2f}  ({unit})")


if __name__ == "__main__":
    main()
