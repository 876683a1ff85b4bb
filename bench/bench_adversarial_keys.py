"""parse_chart and parse_sheets on definitions of crafted keys, against ordinary keys, in one run.

    PYTHONPATH=build/<name>/stage python3 bench/bench_adversarial_keys.py [--quick]

One definition holds 2^14 to 2^16 top-level keys of 16 characters besides its type (about 1.5 MB
at 2^16): keys whose hashes under a fixed multiply-xorshift function all fall into one probe
chain (tests/colliding_keys.py), or as many ordinary keys. For each count it prints the time
per key of parse_chart (a bar chart) and of parse_sheets (a sheet) for both kinds of keys, and
their ratio: with a seeded hash it stays near 1 and the time per key flat as the count grows;
with the fixed hash it grows with the count.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from colliding_keys import colliding, definition, ordinary  # noqa: E402

from orvane.tesset.qlik_pbi.qlik import objdefs  # noqa: E402
from orvane.tesset.qlik_pbi.qlik.panelread import parse_chart, parse_sheets  # noqa: E402


def timed_pair(fns, min_total: float) -> list[float]:
    """The best time of each function, run by turns (so that both meet the allocator alike)."""
    best = [float("inf")] * len(fns)
    total = 0.0
    runs = 0
    while total < min_total or runs < 5:
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            dt = time.perf_counter() - t0
            best[i] = min(best[i], dt)
            total += dt
        runs += 1
    return best


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer sizes, shorter runs")
    args = ap.parse_args()
    min_total = 0.1 if args.quick else 0.5
    counts = [2**14, 2**16] if args.quick else [2**14, 2**15, 2**16]
    print(f"Python {sys.version.split()[0]}")
    print(f"{'keys':>6} {'MB':>5} {'call':>12} {'crafted ns/key':>15} {'ordinary ns/key':>16} "
          f"{'ratio':>6}")
    worst = 0.0
    for n in counts:
        kinds = {"crafted": colliding(n), "ordinary": ordinary(n)}
        for call, qtype, fn in (("parse_chart", "barchart", parse_chart),
                                ("parse_sheets", "sheet", lambda o: parse_sheets([o]))):
            objs = {kind: objdefs.QlikObject(qid="q", definition_json=definition(keys, qtype))
                    for kind, keys in kinds.items()}
            times = timed_pair([lambda o=o: fn(o) for o in objs.values()], min_total)
            per_key = {kind: t / n for kind, t in zip(objs, times)}
            text = objs["crafted"].definition_json
            ratio = per_key["crafted"] / per_key["ordinary"]
            worst = max(worst, ratio)
            print(f"{n:>6} {len(text) / 1e6:>5.2f} {call:>12} {per_key['crafted'] * 1e9:>15.1f} "
                  f"{per_key['ordinary'] * 1e9:>16.1f} {ratio:>6.2f}")
    print(f"crafted against ordinary keys: worst ratio {worst:.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
