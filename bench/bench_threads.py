"""parse_charts over the shared app corpus from 1 host thread and from 2 side by side.

    PYTHONPATH=build/dev/stage python3 bench/bench_threads.py [--rounds N]

The same total work (every app of the corpus, N rounds) runs once on one thread and once
split over two; the figure is the throughput ratio (2 threads / 1 thread). It is above 1 only
as far as the native parse runs with the interpreter lock released.
"""

from __future__ import annotations

import json
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus" / "apps"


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


def work(parse, apps, rounds):
    for _ in range(rounds):
        for objs, mms, mds in apps:
            try:
                parse(objs, mms, mds)
            except (TypeError, ValueError, KeyError, IndexError, AttributeError):
                pass


def run(parse, apps, rounds, threads):
    # round-robin split of the apps; each thread does its share of every round
    shares = [apps[i::threads] for i in range(threads)]
    ts = [threading.Thread(target=work, args=(parse, share, rounds)) for share in shares]
    t = time.perf_counter()
    for th in ts:
        th.start()
    for th in ts:
        th.join()
    return time.perf_counter() - t


def main() -> None:
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 20
    if not CORPUS.is_dir():
        print(f"no corpus at {CORPUS}; nothing to measure")
        return
    from orvane.tesset.qlik_pbi.qlik.panelread import parse_charts

    apps = load()
    n_objects = sum(len(a[0]) for a in apps)
    size = sum(len(o.definition_json or "") for a in apps for o in a[0])
    work(parse_charts, apps, 1)  # warm up
    one = min(run(parse_charts, apps, rounds, 1) for _ in range(3))
    two = min(run(parse_charts, apps, rounds, 2) for _ in range(3))
    total = rounds * n_objects
    print(f"corpus: {len(apps)} apps, {n_objects} objects, {size / 2**20:.1f} MB of definitions; "
          f"{rounds} rounds")
    print(f"1 thread : {one:7.3f} s  {total / one:10.0f} objects/s  {rounds * size / one / 2**20:7.1f} MB/s")
    print(f"2 threads: {two:7.3f} s  {total / two:10.0f} objects/s  {rounds * size / two / 2**20:7.1f} MB/s")
    print(f"throughput 2 threads / 1 thread: {one / two:.2f}x")


if __name__ == "__main__":
    main()
