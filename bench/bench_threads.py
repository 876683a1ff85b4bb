"""parse_charts + parse_sheets over the shared app corpus from 1, 2, 4 and 8 host threads at once.

    PYTHONPATH=build/dev/stage python3 bench/bench_threads.py [--rounds N] [--quick]

Each thread works on its own copy of the corpus (its own definition strings), N passes over
it; with n threads the work is n times that of one, so the figure is the throughput against
one thread: n x (time of 1 thread) / (time of n threads). It rises above 1 only as far as the
work runs with the interpreter lock released (reading ahead, parsing and decoding do; copying
the non-ASCII definitions and making the records cannot) and the threads do not wait on each
other. The targets (4 threads at least 2.2x, 8 threads at least 3x) hold on a machine with 8
free cores: the benchmark prints how many cores the process may run on and the load average,
and judges a target only when it has that many cores.

The thread counts take turns in each round after a warm-up; the best time of each is kept. For
each count it also prints the voluntary and involuntary context switches of the process per
run (getrusage, all threads): many voluntary ones mean threads waiting on a lock, many
involuntary ones a machine with too few free cores.
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time
from pathlib import Path

try:
    import resource
except ImportError:  # not on every system
    resource = None

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus" / "apps"
COUNTS = (1, 2, 4, 8)
TARGETS = {4: 2.2, 8: 3.0}
EXPECTED = (TypeError, ValueError, KeyError, IndexError, AttributeError)


def load():
    from orvane.tesset.qlik_pbi.qlik import objdefs

    apps = []
    for path in sorted(CORPUS.glob("*.json")):
        app = json.loads(path.read_text(encoding="utf-8"))
        objs = [objdefs.QlikObject(qid=o["qid"], definition_json=o["definition_json"])
                for o in app.get("objects") or []]
        mms = [objdefs.QlikMasterMeasure(qid=m["qid"], expression=m.get("expression"),
                                         label=m.get("label"), title=m.get("title"))
               for m in app.get("master_measures") or []]
        mds = [objdefs.QlikMasterDimension(qid=d["qid"], field_defs=tuple(d.get("field_defs") or ()))
               for d in app.get("master_dimensions") or []]
        apps.append((objs, mms, mds))
    return apps


def copy_of(apps):
    """The apps with objects and definition strings of their own."""
    from orvane.tesset.qlik_pbi.qlik import objdefs

    def fresh(text):
        if not isinstance(text, str):
            return text
        return text.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")

    return [([objdefs.QlikObject(qid=o.qid, definition_json=fresh(o.definition_json))
              for o in objs], mms, mds) for objs, mms, mds in apps]


def work(apps, rounds):
    from orvane.tesset.qlik_pbi.qlik.panelread import parse_charts, parse_sheets

    for _ in range(rounds):
        for objs, mms, mds in apps:
            try:
                parse_charts(objs, mms, mds)
                parse_sheets(objs)
            except EXPECTED:
                pass


def switches():
    if resource is None:
        return (0, 0)
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return (ru.ru_nvcsw, ru.ru_nivcsw)


def run(copies, rounds):
    """Seconds for len(copies) threads, each `rounds` passes over its own copy, started
    together; and the context switches of the process meanwhile."""
    gate = threading.Barrier(len(copies) + 1)

    def body(apps):
        gate.wait()
        work(apps, rounds)

    ts = [threading.Thread(target=body, args=(c,)) for c in copies]
    for th in ts:
        th.start()
    s0 = switches()
    t0 = time.perf_counter()
    gate.wait()
    for th in ts:
        th.join()
    took = time.perf_counter() - t0
    s1 = switches()
    return took, (s1[0] - s0[0], s1[1] - s0[1])


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def main() -> None:
    rounds = 10
    if "--rounds" in sys.argv:
        try:
            rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
        except (IndexError, ValueError):
            rounds = 0
        if rounds < 1:
            print("--rounds needs a whole number of at least 1")
            sys.exit(2)
    repeat = 3 if "--quick" in sys.argv else 7
    if not CORPUS.is_dir():
        print(f"no corpus at {CORPUS}; nothing to measure")
        return
    base = load()
    if not base:
        print(f"no apps in {CORPUS}; nothing to measure")
        return
    copies = [copy_of(base) for _ in range(max(COUNTS))]
    n_objects = sum(len(a[0]) for a in base)
    size = sum(len(o.definition_json.encode("utf-8", "surrogatepass")) for a in base
               for o in a[0] if isinstance(o.definition_json, str))
    n_cores = cores()
    load_avg = os.getloadavg() if hasattr(os, "getloadavg") else None
    print(f"corpus: {len(base)} apps, {n_objects} objects, {size / 1e6:.2f} MB of definitions; "
          f"each thread {rounds} passes over its own copy")
    print(f"cores this process may run on: {n_cores}"
          + (f"; load average {load_avg[0]:.2f} {load_avg[1]:.2f} {load_avg[2]:.2f}"
             if load_avg else ""))

    # warm-up of at least half a second, every count in turn
    t_end = time.perf_counter() + 0.5
    while time.perf_counter() < t_end:
        for n in COUNTS:
            run(copies[:n], 1)
    best = {n: float("inf") for n in COUNTS}
    csw = {n: [0, 0] for n in COUNTS}
    for _ in range(repeat):
        for n in COUNTS:
            took, (vol, invol) = run(copies[:n], rounds)
            best[n] = min(best[n], took)
            csw[n][0] += vol
            csw[n][1] += invol

    one = best[1]
    print(f"{'threads':>7} {'best s':>8} {'objects/s':>11} {'MB/s':>8} {'vs 1 thread':>12} "
          f"{'vol. csw/run':>13} {'invol. csw/run':>15}")
    scale = {}
    for n in COUNTS:
        t = best[n]
        scale[n] = n * one / t
        cs = "n/a" if resource is None else None
        vol = cs or f"{csw[n][0] / repeat:.0f}"
        invol = cs or f"{csw[n][1] / repeat:.0f}"
        print(f"{n:>7} {t:>8.3f} {n * rounds * n_objects / t:>11.0f} "
              f"{n * rounds * size / t / 1e6:>8.1f} {scale[n]:>11.2f}x {vol:>13} {invol:>15}")
    for n, target in TARGETS.items():
        if n_cores < n:
            verdict = f"not judged: only {n_cores} cores"
        else:
            verdict = "met" if scale[n] >= target else "not met"
        print(f"{n} threads vs 1: {scale[n]:.2f}x (target at least {target}x with {n} free "
              f"cores): {verdict}")


if __name__ == "__main__":
    main()
