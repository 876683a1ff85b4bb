"""Crafted JSON object keys for the hash-flooding test and benchmark.

The key index of the native JSON view (qlik_pbi/common/json/native.cpp) once hashed keys with a
fixed, unseeded multiply-xorshift function and probed linearly. colliding() makes 16-character
printable ASCII keys whose hashes under that function all fall below `spread` in their low 20
bits: in any table of `spread` to 2^20 slots they share one probe chain, so each new key walks
all earlier ones. Under a seeded hash they are ordinary keys.
"""

from __future__ import annotations

import json
import random

_K = 0x9E3779B97F4A7C15
_C = 0xD6E8FEB86659FD93
_MASK = (1 << 64) - 1
_K_INV = pow(_K, -1, 1 << 64)
_C_INV = pow(_C, -1, 1 << 64)
_PRINTABLE = bytes(range(0x20, 0x7F))
_HIGH_BITS = 0x8080808080808080


def fixed_hash(key: bytes) -> int:
    """The old hash, for keys of 16 bytes."""
    assert len(key) == 16
    h = (17 * _K) & _MASK
    h = ((h ^ int.from_bytes(key[:8], "little")) * _K) & _MASK
    h ^= h >> 29
    h = ((h ^ int.from_bytes(key[8:], "little")) * _K) & _MASK
    h ^= h >> 32
    h = (h * _C) & _MASK
    return h ^ (h >> 32)


def colliding(count: int, seed: int = 1, spread: int = 1024) -> list[str]:
    """count distinct keys whose fixed_hash is below `spread` (a power of two) in its low 20
    bits."""
    rng = random.Random(seed)
    h0 = (17 * _K) & _MASK
    # first halves by the high bits of their state, so that for any state of the second half
    # one of them leaves ASCII bytes there
    first = {}
    while len(first) < 256:
        w1 = bytes(rng.choice(_PRINTABLE) for _ in range(8))
        g = ((h0 ^ int.from_bytes(w1, "little")) * _K) & _MASK
        g ^= g >> 29
        first.setdefault(g & _HIGH_BITS, (w1, g))
    keys: set[bytes] = set()
    bits = spread.bit_length() - 1
    while len(keys) < count:
        # a hash with the wanted low bits, taken back through the last steps of the function
        y = (rng.getrandbits(44) << 20) | rng.getrandbits(bits)
        y ^= y >> 32
        y = (y * _C_INV) & _MASK
        y ^= y >> 32
        state = (y * _K_INV) & _MASK
        w1, g = first[state & _HIGH_BITS]
        w2 = (state ^ g).to_bytes(8, "little")
        if all(0x20 <= b < 0x7F for b in w2):
            keys.add(w1 + w2)
    return sorted(k.decode("ascii") for k in keys)


def ordinary(count: int) -> list[str]:
    """count distinct keys of the same length, one after the other."""
    return [f"k{i:015d}" for i in range(count)]


def definition(keys: list[str], qtype: str) -> str:
    """A definition of type qtype whose top level also holds every key (with the value 1)."""
    d = {"qInfo": {"qType": qtype}}
    d.update(dict.fromkeys(keys, 1))
    return json.dumps(d)
