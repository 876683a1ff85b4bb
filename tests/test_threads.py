"""Every entry point called from 8 host threads at once gives what a serial run gives: the
same results and the same failures (type and message), call for call."""

from __future__ import annotations

import os
import sys
import threading

import pytest

from entry_cases import entry_params, function, outcome, same

THREADS = 8
ROUNDS = int(os.environ.get("QP_THREAD_ROUNDS", 20 if os.environ.get("QP_UNDER_SANITIZER") else 200))


@pytest.mark.parametrize("entry,calls", entry_params())
def test_threads_see_the_serial_results(entry, calls):
    fn = function(entry)
    serial = [outcome(fn, a, k) for a, k in calls]
    start = threading.Barrier(THREADS)
    seen: list[list] = [[] for _ in range(THREADS)]
    errors: list[BaseException] = []

    def worker(slot: int) -> None:
        try:
            start.wait()
            for r in range(ROUNDS):
                # each thread walks the calls from its own offset, so different calls overlap
                for j in range(len(calls)):
                    i = (j + slot + r) % len(calls)
                    a, k = calls[i]
                    seen[slot].append((i, outcome(fn, a, k)))
        except BaseException as e:  # surfaces in the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(THREADS)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # hand the interpreter lock around as often as it allows
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not errors, errors
    for slot in seen:
        assert len(slot) == ROUNDS * len(calls)
        for i, got in slot:
            assert got[0] == serial[i][0] and same(got[1], serial[i][1]), (i, got, serial[i])


# Daemon threads still inside panelread when the main thread ends: the interpreter ends them
# at finalization when they try to take the interpreter lock back, and the process exits with
# the status the program gave it.
EXIT_SCRIPT = r"""
import json, sys, threading, time
from orvane.tesset.qlik_pbi.qlik import objdefs, panelread as pr

big = {"qInfo": {"qType": "barchart"}, "qHyperCubeDef": {"qDimensions": [
    {"qDef": {"qFieldDefs": ["f%d" % i]}} for i in range(200)]}, "cells": []}
sheet = {"qInfo": {"qType": "sheet"}, "cells": [{"name": "c%d" % i} for i in range(200)]}
objects = [objdefs.QlikObject(qid=str(i), definition_json=json.dumps(big if i % 2 else sheet))
           for i in range(64)]
started = threading.Barrier(9)

def run(call):
    started.wait()
    while True:
        call(objects)

for i in range(8):
    threading.Thread(target=run, args=(pr.parse_charts if i % 2 else pr.parse_sheets,),
                     daemon=True).start()
started.wait()
time.sleep(float(sys.argv[1]))
sys.exit(7)
"""


@pytest.mark.parametrize("delay", ["0.05", "0.2"])
def test_daemon_threads_inside_calls_let_the_process_exit_with_its_status(delay):
    import os
    import subprocess

    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # the threads the interpreter ends stay parked until the process exits, their frames
        # and call arguments with them (the interpreter has already let their states go): that
        # memory is held on purpose, not leaked
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, delay], capture_output=True,
                           timeout=60, env=env)
        assert r.returncode == 7, r.stderr.decode(errors="replace")[-2000:]
