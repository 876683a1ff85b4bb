"""Speed of numstyle, side by side with plain Python doing the same steps on the same input.

    PYTHONPATH=build/<name>/stage python3 bench/bench_numstyle.py [--quick]

It prints:

(a) measure_number_format per call over the number formats of real apps (the formats found in
    ../shared/corpus/apps, a fixed list when the corpus is absent), against the same pipeline
    written in plain Python (str.strip / str.replace / str.lower);
(b) for patterns of about 1 KB, 1 MB and 10 MB (ASCII and non-ASCII), the time per character of
    normalize_format_separators, divergent_numeric_format and qlik_format_to_pbi, which should
    stay flat as the pattern grows (linear time).
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

from orvane.tesset.qlik_pbi import numstyle

APPS = Path(__file__).resolve().parents[1].parent / "shared" / "corpus" / "apps"
FALLBACK = [
    ("#,##0", "F", ".", ","), ("#,##0.00", "F", ".", ","), ("0.0%", "F", ".", ","),
    ("0,0%", "F", ",", "\xa0"), ("# ##0,00;-# ##0,00;-", "F", ",", " "), ("#.##0", "F", ",", "."),
    ("$#,##0.00;($#,##0.00)", "M", ".", ","), ("COP  #,##0k", "R", ".", ","),
    ("M/D/YYYY", "D", None, None), ("📅 DD/MM/YYYY", "D", None, None), ("h:mm", "IV", None, None),
]
WS = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680" + "".join(
    chr(c) for c in range(0x2000, 0x200B)) + "\u2028\u2029\u202f\u205f\u3000"
TOKENS = (("YYYY", "yyyy"), ("YY", "yy"), ("DD", "dd"), ("D", "d"), ("hh", "HH"))


def corpus_formats():
    found = set()

    def walk(node):
        if isinstance(node, dict):
            nf = node.get("qNumFormat")
            if isinstance(nf, dict):
                found.add(tuple(nf.get(k) for k in ("qFmt", "qType", "qDec", "qThou")))
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    for path in sorted(APPS.glob("*.json")):
        for obj in json.loads(path.read_text(encoding="utf-8")).get("objects", []):
            try:
                walk(json.loads(obj["definition_json"]))
            except (TypeError, ValueError, KeyError):
                pass
    return sorted(found, key=repr) or FALLBACK


# --- the same steps in plain Python ---------------------------------------------------------

def py_normalize(fmt, qdec, qthou):
    if not fmt:
        return fmt
    dec = qdec or "."
    thou = qthou or ","
    if dec == "." and thou == ",":
        return fmt
    out = []
    for ch in fmt:
        out.append("\0" if ch == thou else "." if ch == dec else ch)
    return "".join(out).replace("\0", ",")


def py_divergent(fmt):
    f = (fmt or "").strip(WS)
    in_q = False
    for i, ch in enumerate(f):
        if ch == '"':
            in_q = not in_q
        elif ch == "," and not in_q:
            nxt = f[i + 1] if i + 1 < len(f) else ""
            if nxt not in ("#", "0"):
                return True
    low = f.lower()
    if "e+" in low or "e-" in low:
        return True
    if not low.startswith("("):
        return False
    tok = low[1:].split(")", 1)[0]
    if tok in ("hex", "bin", "oct", "dec", "rom"):
        return True
    return tok.startswith("r") and tok[1:].isdigit()


def py_to_pbi(pattern):
    p = pattern.strip(WS)
    if not p:
        return None
    for qlik, pbi in TOKENS:
        p = p.replace(qlik, pbi)
    out, prev = [], ""
    for ch in p:
        out.append("\\/" if ch == "/" and prev != "\\" else ch)
        prev = ch
    return "".join(out)


def py_measure(num_format, format_type, num_dec, num_thou):
    if not num_format:
        return None
    if (format_type or "").strip(WS).upper() in ("U", "IV"):
        return None
    norm = py_normalize(num_format, num_dec, num_thou)
    if py_divergent(norm):
        return None
    return py_to_pbi(norm)


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    repeat = 3 if args.quick else 7

    formats = corpus_formats()
    for f in formats:
        assert numstyle.measure_number_format(*f) == py_measure(*f), f
    rounds = 200 if args.quick else 2000
    native = best_of(lambda: [numstyle.measure_number_format(*f) for f in formats * rounds], repeat)
    plain = best_of(lambda: [py_measure(*f) for f in formats * rounds], repeat)
    calls = len(formats) * rounds
    print(f"(a) measure_number_format over {len(formats)} real formats x {rounds}:")
    print(f"    native {native / calls * 1e9:8.0f} ns/call   plain Python "
          f"{plain / calls * 1e9:8.0f} ns/call   ratio {plain / native:5.1f}x")

    print("(b) time per character (ns/char), native / plain Python:")
    sizes = [("1 KB", 1_000), ("1 MB", 1_000_000), ("10 MB", 10_000_000)]
    units = {"ASCII": "#.##0,00 DD/MM/YYYY hh ", "non-ASCII": "#\xa0##0,00 Т DD/MM/YYYY 🕒 "}
    for label, unit in units.items():
        for size_label, size in sizes:
            text = (unit * (size // len(unit) + 1))[:size]
            thou = "." if label == "ASCII" else "\xa0"
            r = 1 if size >= 10_000_000 else repeat
            cells = []
            for name, fn, py in (
                ("normalize", lambda: numstyle.normalize_format_separators(text, ",", thou),
                 lambda: py_normalize(text, ",", thou)),
                ("divergent", lambda: numstyle.divergent_numeric_format(text),
                 lambda: py_divergent(text)),
                ("to_pbi", lambda: numstyle.qlik_format_to_pbi(text), lambda: py_to_pbi(text)),
            ):
                t_native = best_of(fn, r)
                t_py = best_of(py, r)
                cells.append(f"{name} {t_native / size * 1e9:6.2f} / {t_py / size * 1e9:6.2f}")
            print(f"    {label:9} {size_label:>5}: " + "   ".join(cells))


if __name__ == "__main__":
    main()
