"""expand_variables on crafted variables, against ordinary ones of the same size, in one run.

    PYTHONPATH=build/<name>/stage python3 bench/bench_adversarial_vars.py [--quick]

It prints:

(a) colliding names: 2^14 to 2^17 dollar-sign references to distinct variables whose names all
    fall into one probe chain of an unseeded multiply-xorshift hash (tests/colliding_names.py),
    against as many ordinary names of the same length; time per name (the ratio should stay
    near 1 and flat as the count grows);
(b) odd variable keys: the text "$(" * n + "x)" (every "$(" names the rest of the run) with a
    dict of variables holding one key that is no str (an int, a bytes, an object of a class of
    its own), against the same dict with str keys only; time per byte and the peak memory of
    the process after each size.
"""

from __future__ import annotations

import argparse
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from colliding_names import colliding, ordinary  # noqa: E402

from orvane.tesset.qlik_pbi.qlik.dollarsub import expand_variables  # noqa: E402


class Key:
    """A key that may equal anything: every name has to be looked up."""


def timed(fn, min_total: float) -> float:
    best = float("inf")
    total = 0.0
    runs = 0
    while total < min_total or runs < 3:
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        total += dt
        runs += 1
    return best


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer sizes, shorter runs")
    args = ap.parse_args()
    min_total = 0.1 if args.quick else 0.5
    print(f"Python {sys.version.split()[0]}")

    print()
    print("(a) colliding variable names vs ordinary ones (dollar-sign references, one call)")
    print(f"{'names':>8} {'ordinary':>12} {'colliding':>12} {'ns/name':>9} {'ns/name':>9} "
          f"{'ratio':>6}")
    counts = [2**14, 2**16] if args.quick else [2**14, 2**15, 2**16, 2**17]
    for count in counts:
        row = []
        for names in (ordinary(count), colliding(count)):
            variables = dict.fromkeys(names, "1")
            expr = "+".join("$(" + k + ")" for k in names)
            row.append(timed(lambda: expand_variables(expr, variables, set()), min_total))
        o, c = row
        print(f"{count:>8} {o * 1e3:9.2f} ms {c * 1e3:9.2f} ms {o / count * 1e9:9.0f} "
              f"{c / count * 1e9:9.0f} {c / o:5.2f}x")

    print()
    print('(b) "$(" * n + "x)" with one key that is no str vs str keys only')
    sizes = [20_000, 80_000] if args.quick else [20_000, 80_000, 320_000]
    print(f"{'key':>8} " + " ".join(f"{f'{2 * n // 1000} KB ns/byte':>16}" for n in sizes)
          + f" {'peak RSS':>10}")
    for label, key in [("str only", None), ("int", 7), ("bytes", b"vX"), ("Key()", Key())]:
        cells = []
        for n in sizes:
            if isinstance(key, Key) and n > 80_000:
                cells.append(f"{'(skipped)':>16}")  # looked up at every "$(": quadratic time
                continue
            variables = {"vX": "1", "vY": "2"}
            if key is not None:
                variables[key] = "3"
            expr = "$(" * n + "x)"
            t = timed(lambda: expand_variables(expr, variables, set()), min_total)
            cells.append(f"{t / len(expr) * 1e9:16.1f}")
        print(f"{label:>8} " + " ".join(cells) + f" {peak_mb():7.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
