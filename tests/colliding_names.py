"""Crafted variable names for the hash-flooding test and benchmark.

The name table of expand_variables once hashed names with a fixed, unseeded multiply-xorshift
hash and probed linearly. colliding() makes 16-character ASCII names whose hashes under that
function all land in the first 1,024 slots of any table of 1,024 slots or more: one probe chain
holding every name, so each new name walks all earlier ones. Under a seeded hash they are
ordinary names.
"""

from __future__ import annotations

import random

_MUL = 0x9E3779B97F4A7C15
_MASK = (1 << 64) - 1
_MUL_INV = pow(_MUL, -1, 1 << 64)
_ID = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789"
# a name is trimmed and ends at ")": no ")" anywhere, no whitespace at its end
_BAD_LAST = set(range(0x09, 0x0E)) | set(range(0x1C, 0x21))
_HIGH_BITS = 0x8080808080808080


def fixed_hash(name: bytes) -> int:
    """The old hash, for names of a multiple of 8 bytes."""
    h = (len(name) * _MUL) & _MASK
    for i in range(0, len(name), 8):
        h = ((h ^ int.from_bytes(name[i : i + 8], "little")) * _MUL) & _MASK
        h ^= h >> 32
    return h ^ (h >> 29)


def colliding(count: int, seed: int = 1, spread: int = 1024) -> list[str]:
    """count distinct names whose fixed_hash is below `spread` (a power of two) in its low 18
    bits."""
    rng = random.Random(seed)
    h0 = (16 * _MUL) & _MASK
    # first halves by the high bits of their state, so that for any second-half state one of
    # them turns it into ASCII bytes
    first = {}
    while len(first) < 256:
        w1 = bytes(rng.choice(_ID) for _ in range(8))
        g = ((h0 ^ int.from_bytes(w1, "little")) * _MUL) & _MASK
        g ^= g >> 32
        first.setdefault(g & _HIGH_BITS, (w1, g))
    names: set[str] = set()
    bits = spread.bit_length() - 1
    while len(names) < count:
        # a hash with the wanted low bits, taken back through the last steps of the function
        y = (rng.getrandbits(46) << 18) | rng.getrandbits(bits)
        y ^= (y >> 29) ^ (y >> 58)  # undoes y ^= y >> 29
        y ^= y >> 32  # undoes y ^= y >> 32
        state = (y * _MUL_INV) & _MASK
        w1, g = first[state & _HIGH_BITS]
        w2 = (state ^ g).to_bytes(8, "little")
        if 0x29 in w2 or w2[-1] in _BAD_LAST:
            continue
        names.add((w1 + w2).decode("ascii"))
    return sorted(names)


def ordinary(count: int) -> list[str]:
    """count distinct names of the same length, one after the other."""
    return [f"v{i:015d}" for i in range(count)]
