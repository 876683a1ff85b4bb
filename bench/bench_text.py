"""Speed of the two text modules, measured side by side with plain Python on the same input.

    PYTHONPATH=build/<name>/stage python3 bench/bench_text.py [--quick]

For inputs of about 1 KB, 1 MB and 10 MB it prints:

(a) script_date_format on a load script without a DateFormat line, against text.splitlines()
    alone on the same text (target: at least 2x faster);
(b) expand_variables, per expansion pass, against one re.finditer() identifier scan consumed
    in full (target: at least 5x faster);
(c) the time per character of both functions at each size (should stay flat);
(d) script_date_format per character on ASCII and non-ASCII scripts of about 1 MB (the
    non-ASCII one should cost no more per character);
(e) every text entry point per call over the inputs of the app corpus (../shared/corpus/apps:
    load scripts, the measures' and variables' expressions with the app's variables, the
    number formats of the chart definitions); skipped when the corpus is absent.
"""

from __future__ import annotations

import argparse
import json
import random
import re
import sys
import time

from pathlib import Path

from bench_numstyle import corpus_formats  # the number-format benchmark beside this one
from orvane.tesset.qlik_pbi import numstyle
from orvane.tesset.qlik_pbi.qlik.dollarsub import expand_variables
from orvane.tesset.qlik_pbi.qlik.qvstext import script_date_format

APPS = Path(__file__).resolve().parents[1].parent / "shared" / "corpus" / "apps"

SIZES = [("1 KB", 1_000), ("1 MB", 1_000_000), ("10 MB", 10_000_000)]
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*")

FIELDS = [
    "Sales", "Quantity", "Price", "Cost", "Region", "Country", "Year", "Month", "OrderDate",
    "Customer ID", "Product Name", "Category", "Discount", "Margin", "Budget", "Target",
]
VARIABLES = {
    "vYear": "2024",
    "vPrevYear": "vYear - 1",
    "vMarginPct": " Sum(Margin) / Sum(Sales) ",
    "vRegion": "'North'",
    "vScale": "1000",
    "vTarget": "Sum([Target]) * 1.1",
    "vBlank": "   ",
    "vDateFmt": "'YYYY-MM-DD'",
}
for k in range(40):  # an app has many variables; most expressions use few of them
    VARIABLES[f"vUnused{k}"] = f"Sum([Field{k}])"


def expression_piece(rng: random.Random) -> str:
    f1, f2 = rng.sample(FIELDS, 2)
    pieces = [
        f"Sum({{<Year={{$(vYear)}}, Region={{$(vRegion)}}>}} [{f1}])",
        f"Sum([{f1}]) / Count(DISTINCT [{f2}])",
        f"If(Year = vPrevYear, Avg({f1}), 0)",
        f"RangeSum(Above(Sum([{f2}]), 0, 12)) / vScale",
        f"Num(Sum({f1}) - Sum({f2}), '#,##0.00')",
        f"Aggr(Max({f1}), Region, Country) * $(vMarginPct)",
        f"Only({{1<Month={{\"<=$(=Max(Month))\"}}>}} [{f1}]) + vTarget",
        f"Date(Floor(OrderDate), $(vDateFmt))",
    ]
    return rng.choice(pieces)


def make_expression(size: int, seed: int = 1) -> str:
    rng = random.Random(seed)
    parts: list[str] = []
    total = 0
    while total < size:
        p = expression_piece(rng)
        parts.append(p)
        total += len(p) + 3
    return " + ".join(parts)[:size]


def make_script(size: int, seed: int = 2) -> str:
    rng = random.Random(seed)
    header = [
        "SET ThousandSep=',';",
        "SET DecimalSep='.';",
        "SET MoneyFormat='$#,##0.00;-$#,##0.00';",
        "SET TimeFormat='h:mm:ss TT';",
        "SET TimestampFormat='M/D/YYYY h:mm:ss[.fff] TT';",
        "SET MonthNames='Jan;Feb;Mar;Apr;May;Jun;Jul;Aug;Sep;Oct;Nov;Dec';",
        "",
    ]
    lines = list(header)
    total = sum(len(x) + 1 for x in lines)
    n = 0
    while total < size:
        n += 1
        table = f"Orders{n}"
        block = [
            f"// load block {n}",
            f"{table}:",
            "LOAD",
            "    OrderID,",
            "    Date(OrderDate) as OrderDate,",
            f"    Amount * {rng.randint(1, 99)} as Sales,",
            "    ApplyMap('RegionMap', RegionCode, 'Unknown') as Region",
            f"FROM [lib://Data/orders_{n}.qvd] (qvd)",
            f"WHERE Year(OrderDate) >= {rng.randint(2000, 2024)};",
            "",
        ]
        lines.extend(block)
        total += sum(len(x) + 1 for x in block)
    return "\n".join(lines)[:size]


def best_time(fn, min_total: float) -> float:
    """Best of several timed runs, each repeating fn until it has run for a while."""
    reps = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_total / 5 or reps >= 1 << 20:
            break
        reps *= 2
    best = dt / reps
    for _ in range(4):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        best = min(best, (time.perf_counter() - t0) / reps)
    return best


def fmt(seconds: float) -> str:
    if seconds < 1e-6:
        return f"{seconds * 1e9:8.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.3f} s "


def count_passes(expr: str) -> int:
    """Passes a call runs: one per depth while the text still changes, plus the final one."""
    passes = 0
    depth = 0
    text = expr
    while depth <= 16:
        passes += 1
        nxt = expand_variables(text, VARIABLES, FIELD_SET, 16)  # exactly one pass
        if nxt == text:
            break
        text = nxt
        depth += 1
    return passes


FIELD_SET = frozenset(FIELDS)


def corpus_inputs():
    """Scripts, (expression, variables, fields) triples and qNumFormat quadruples of the apps."""
    scripts, exprs = [], []
    for path in sorted(APPS.glob("*.json")):
        app = json.loads(path.read_text(encoding="utf-8"))
        if isinstance(app.get("script"), str) and app["script"]:
            scripts.append(app["script"])
        variables, fields = app.get("variables") or {}, frozenset(app.get("fields") or ())
        for m in app.get("master_measures", []):
            if isinstance(m.get("expression"), str):
                exprs.append((m["expression"], variables, fields))
        exprs += [(v, variables, fields) for v in variables.values() if isinstance(v, str)]
    return scripts, exprs, corpus_formats()


def per_call(fn, inputs, min_total: float) -> float:
    """Best time of one call, averaged over the inputs."""
    def run() -> None:
        for args in inputs:
            fn(*args)
    return best_time(run, min_total) / len(inputs)


def corpus_table(min_total: float) -> None:
    if not APPS.is_dir():
        print("(e) skipped: no app corpus at", APPS)
        return
    scripts, exprs, formats = corpus_inputs()
    fmts = [f for f in formats if isinstance(f[0], str)]
    patterns = [(f[0],) for f in fmts]
    print(f"(e) per call over the corpus: {len(scripts)} scripts, {len(exprs)} expressions, "
          f"{len(formats)} number formats")
    rows = [
        ("script_date_format", script_date_format, [(s,) for s in scripts]),
        ("expand_variables", expand_variables, exprs),
        ("measure_number_format", numstyle.measure_number_format, formats),
        ("normalize_format_separators", numstyle.normalize_format_separators,
         [(f[0], f[2], f[3]) for f in fmts]),
        ("divergent_numeric_format", numstyle.divergent_numeric_format, patterns),
        ("qlik_format_to_pbi", numstyle.qlik_format_to_pbi, patterns),
        ("interval_format_dax", numstyle.interval_format_dax,
         [("[v]", f[0], f[1]) for f in fmts]),
    ]
    for name, fn, inputs in rows:
        print(f"  {name:<28} {fmt(per_call(fn, inputs, min_total)):>12} per call")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="shorter timing runs")
    args = ap.parse_args()
    min_total = 0.2 if args.quick else 1.0

    print(f"Python {sys.version.split()[0]}")
    print()
    print("(a) script_date_format on a script without DateFormat vs text.splitlines()")
    print(f"{'size':>6} {'script_date_format':>20} {'splitlines':>12} {'ratio':>7} {'ns/char':>8}")
    for label, size in SIZES:
        script = make_script(size)
        assert script_date_format(script) is None
        t_mod = best_time(lambda: script_date_format(script), min_total)
        t_ref = best_time(lambda: script.splitlines(), min_total)
        print(f"{label:>6} {fmt(t_mod):>20} {fmt(t_ref):>12} {t_ref / t_mod:6.1f}x "
              f"{t_mod / len(script) * 1e9:8.3f}")

    print()
    print("(b) expand_variables per pass vs one re.finditer identifier scan")
    print(f"{'size':>6} {'passes':>6} {'per pass':>12} {'finditer':>12} {'ratio':>7} "
          f"{'ns/char':>8}")
    for label, size in SIZES:
        expr = make_expression(size)
        passes = count_passes(expr)

        def scan() -> None:
            for _ in IDENT.finditer(expr):
                pass

        t_mod = best_time(lambda: expand_variables(expr, VARIABLES, FIELD_SET), min_total)
        t_ref = best_time(scan, min_total)
        per_pass = t_mod / passes
        print(f"{label:>6} {passes:>6} {fmt(per_pass):>12} {fmt(t_ref):>12} "
              f"{t_ref / per_pass:6.1f}x {per_pass / len(expr) * 1e9:8.3f}")

    print()
    print("(c) time per character (ns) across sizes; a flat row means no quadratic path")
    for name, make, call in [
        ("script_date_format", make_script, lambda s: script_date_format(s)),
        ("expand_variables", make_expression, lambda s: expand_variables(s, VARIABLES, FIELD_SET)),
    ]:
        row = []
        for label, size in SIZES:
            text = make(size)
            row.append(f"{label}: {best_time(lambda: call(text), min_total) / len(text) * 1e9:.3f}")
        print(f"  {name:<20} " + "   ".join(row))

    print()
    print("(d) script_date_format per character, ASCII against non-ASCII scripts of 1 MB")
    ascii_script = make_script(1_000_000)
    # the same script with accented names and comments: the line structure is unchanged
    accented = ascii_script.replace("Orders", "Bestellübersicht").replace("load block", "Ladeblock für")
    for label, script in (("ASCII", ascii_script), ("non-ASCII", accented)):
        assert script_date_format(script) is None
        t = best_time(lambda: script_date_format(script), min_total)
        print(f"  {label:<10} {t / len(script) * 1e9:8.3f} ns/char")

    print()
    corpus_table(min_total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
