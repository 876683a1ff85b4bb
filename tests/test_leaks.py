"""No entry point leaks: many calls on representative inputs, failures included, leave the
interpreter's allocated blocks and the process's resident memory where they were."""

from __future__ import annotations

import gc
import os
import sys

import pytest

from entry_cases import EXPECTED, entry_params, function

UNDER_SANITIZER = bool(os.environ.get("QP_UNDER_SANITIZER"))
# Under the sanitizers LeakSanitizer does the accounting (and the allocator keeps freed memory
# in quarantine), so a shorter run that still goes through every path is enough.
CALLS = int(os.environ.get("QP_LEAK_CALLS", 2_000 if UNDER_SANITIZER else 100_000))
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def run(fn, calls, n: int) -> None:
    k = len(calls)
    for i in range(n):
        args, kwargs = calls[i % k]
        try:
            fn(*args, **kwargs)
        except EXPECTED as e:
            str(e)  # the message is made too


@pytest.mark.parametrize("entry,calls", entry_params())
def test_many_calls_leave_memory_at_baseline(entry, calls):
    fn = function(entry)
    run(fn, calls, max(500, CALLS // 20))  # caches, interned texts, allocator pools
    gc.collect()
    blocks0, rss0 = sys.getallocatedblocks(), resident()
    run(fn, calls, CALLS)
    gc.collect()
    blocks1, rss1 = sys.getallocatedblocks(), resident()
    # one leaked object per call would show as CALLS blocks, one per 200 calls still shows
    # (free lists and caches move the count by a few hundred at most)
    assert blocks1 - blocks0 < max(256, CALLS // 200), (blocks0, blocks1)
    if not UNDER_SANITIZER:
        # a leak of a few dozen bytes per call shows here even when no host object leaks
        assert rss1 - rss0 < 3 * 2**20, (rss0, rss1)
