"""Qlik chart expressions into DAX, where the DAX gives the same result.

:func:`parse` reads a Qlik expression into a small tree (a recursive-descent parser over the
tokens of :func:`..script.tokenize`); :func:`translate` turns the part of the language whose
meaning carries over into DAX and refuses the rest with a reason (:class:`Refused`). What maps
to what, and why the rest is refused, is listed in docs/pbip-model.md.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from typing import Callable, Iterator, List, Optional, Set, Tuple

from .script import Token, tokenize

__all__ = ["Node", "ParseError", "Refused", "parse", "translate", "fields_in", "aggregated_fields",
           "display_format", "dax_column", "dax_measure", "Context"]


class ParseError(ValueError):
    """The text is not an expression this parser reads."""


class Refused(Exception):
    """The expression has no DAX of the same result; the message says why."""


@dataclass
class Node:
    kind: str  # "num", "str", "field", "call", "op", "neg", "not", "paren", "dollar", "set", "star"
    text: str = ""  # the number, string, field name, function name, operator or raw text
    args: List["Node"] = field(default_factory=list)
    distinct: bool = False
    qualifiers: List[str] = field(default_factory=list)  # "TOTAL", "TOTAL<>" (with fields), "ALL", "NODISTINCT"
    set_expr: Optional[str] = None  # the raw set expression of an aggregation


_AGGREGATIONS = {"sum", "avg", "min", "max", "count", "only"}
# Functions that change how a number is shown and keep its value: Num(x, '#,##0') is x.
_FORMATTERS = {"num": "F", "money": "M", "date": "D"}
_COMPARISONS = {"=": "=", "<>": "<>", "<": "<", ">": ">", "<=": "<=", ">=": ">="}
_BINARY = {
    "or": 1, "xor": 1, "and": 2,
    "=": 4, "<>": 4, "<": 4, ">": 4, "<=": 4, ">=": 4, "like": 4, "==": 4,
    "&": 5, "+": 6, "-": 6, "*": 7, "/": 7,
}


class _Parser:
    def __init__(self, text: str) -> None:
        self.text = text
        self.toks: List[Token] = [t for t in tokenize(text) if t.kind != "newline"]
        self.i = 0

    def peek(self, k: int = 0) -> Optional[Token]:
        j = self.i + k
        return self.toks[j] if j < len(self.toks) else None

    def take(self) -> Token:
        t = self.peek()
        if t is None:
            raise ParseError("the expression ends too early")
        self.i += 1
        return t

    def expect(self, raw: str) -> None:
        t = self.take()
        if t.raw != raw:
            raise ParseError(f"expected {raw!r}, found {t.raw!r}")

    @staticmethod
    def op_of(t: Optional[Token]) -> Optional[str]:
        if t is None:
            return None
        if t.kind == "op" and t.raw in _BINARY:
            return t.raw
        if t.kind == "word" and t.text.lower() in ("and", "or", "xor", "like"):
            return t.text.lower()
        return None

    def expression(self, min_prec: int = 1) -> Node:
        left = self.unary()
        while True:
            op = self.op_of(self.peek())
            if op is None or _BINARY[op] < min_prec:
                return left
            self.take()
            right = self.expression(_BINARY[op] + 1)
            left = Node("op", op, [left, right])

    def unary(self) -> Node:
        t = self.peek()
        if t is not None and t.kind == "op" and t.raw in "-+":
            self.take()
            inner = self.expression(8)
            return Node("neg", "-", [inner]) if t.raw == "-" else inner
        if t is not None and t.kind == "word" and t.text.lower() == "not":
            self.take()
            return Node("not", "not", [self.expression(3)])
        return self.primary()

    def primary(self) -> Node:
        t = self.take()
        if t.kind == "number":
            return Node("num", t.text)
        if t.kind == "string":
            return Node("str", t.text)
        if t.kind == "name":
            return Node("field", t.text)
        if t.kind == "dollar":
            return Node("dollar", t.raw)
        if t.kind == "word":
            nxt = self.peek()
            if nxt is not None and nxt.raw == "(":
                return self.call(t.text)
            return Node("field", t.text)
        if t.raw == "{":
            # a set expression in front of a whole expression: {<Year={2024}>} [Sales]
            self.i -= 1
            raw = self.braces()
            return Node("set", raw, [self.expression(8)])
        if t.raw == "(":
            inner = self.expression()
            self.expect(")")
            return Node("paren", "", [inner])
        raise ParseError(f"unexpected {t.raw!r}")

    def braces(self) -> str:
        start = self.take()
        depth = 1
        while depth:
            t = self.take()
            if t.raw == "{":
                depth += 1
            elif t.raw == "}":
                depth -= 1
            end = t
        return self.text[start.start : end.end]

    def call(self, name: str) -> Node:
        self.expect("(")
        node = Node("call", name)
        while True:
            t = self.peek()
            if t is None:
                raise ParseError("the expression ends too early")
            if t.raw == "{":
                node.set_expr = self.braces()
                continue
            w = t.text.lower() if t.kind == "word" else ""
            nxt = self.peek(1)
            if w in ("distinct", "nodistinct", "total", "all") and nxt is not None and nxt.raw not in ("(", ",", ")"):
                self.take()
                if w == "distinct":
                    node.distinct = True
                else:
                    node.qualifiers.append(w.upper())
                if w == "total" and self.peek() is not None and self.peek().raw == "<":  # type: ignore[union-attr]
                    node.qualifiers[-1] = "TOTAL<>"
                    while self.take().raw != ">":
                        pass
                continue
            break
        if self.peek() is not None and self.peek().raw == ")":  # type: ignore[union-attr]
            self.take()
            return node
        while True:
            t = self.peek()
            if t is not None and t.raw == "*" and self.peek(1) is not None and self.peek(1).raw in (",", ")"):  # type: ignore[union-attr]
                self.take()
                node.args.append(Node("star", "*"))
            else:
                node.args.append(self.expression())
            t = self.take()
            if t.raw == ")":
                return node
            if t.raw != ",":
                raise ParseError(f"expected ',' or ')', found {t.raw!r}")


def parse(text: str) -> Node:
    """The tree of a Qlik expression (one leading "=" allowed); ParseError when it is not one."""
    if not isinstance(text, str):
        raise ParseError("the expression is not a text")
    body = text.strip()
    if body.startswith("="):
        body = body[1:]
    p = _Parser(body)
    if not p.toks:
        raise ParseError("the expression is empty")
    node = p.expression()
    if p.peek() is not None:
        raise ParseError(f"unexpected {p.peek().raw!r}")  # type: ignore[union-attr]
    return node


def _walk(node: Node) -> Iterator[Node]:
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(reversed(n.args))


def fields_in(node: Node) -> Set[str]:
    """The names the expression uses as fields (or master measures) outside set expressions."""
    return {n.text for n in _walk(node) if n.kind == "field"}


def aggregated_fields(node: Node) -> Set[str]:
    """Fields summed, averaged or taken the minimum or maximum of, alone or in arithmetic."""
    out: Set[str] = set()
    for n in _walk(node):
        if n.kind == "call" and n.text.lower() in ("sum", "avg", "min", "max") and n.args:
            stack = [n.args[0]]
            while stack:
                x = stack.pop()
                if x.kind == "field":
                    out.add(x.text)
                elif x.kind in ("paren", "neg") or (x.kind == "op" and x.text in "+-*/"):
                    stack.extend(x.args)
    return out


# --- DAX ------------------------------------------------------------------------------------


def dax_column(table: str, column: str) -> str:
    return "'" + table.replace("'", "''") + "'[" + column.replace("]", "]]") + "]"


def dax_measure(name: str) -> str:
    return "[" + name.replace("]", "]]") + "]"


@dataclass
class Context:
    column_for: Callable[[str], Optional[Tuple[str, str]]]
    # a master measure by the name an expression uses for it: (model name, may be blank)
    measure_for: Callable[[str], Optional[Tuple[str, bool]]]
    counter: List[int] = field(default_factory=lambda: [0])

    def var(self) -> str:
        self.counter[0] += 1
        return f"__q{self.counter[0]}"


def _number(text: str) -> str:
    try:
        d = Decimal(text)
    except InvalidOperation:
        raise Refused(f"number {text!r}") from None
    out = format(d, "f")
    return out


def _refuse_call(node: Node) -> Refused:
    name = node.text
    low = name.lower()
    if node.set_expr is not None:
        return Refused("set analysis")
    if low == "aggr":
        return Refused("Aggr")
    if low == "if":
        return Refused("If over fields")
    if node.qualifiers:
        return Refused(f"{node.qualifiers[0]} in {name}")
    return Refused(f"the Qlik function {name}")


def _guarded(ctx: Context, op: str, a: Tuple[str, bool], b: Tuple[str, bool]) -> str:
    """a op b for + and -, blank when a blank operand would make Qlik's result null.

    DAX reads a blank as 0 in a sum or a difference, where Qlik gives null.
    """
    (da, na), (db, nb) = a, b
    da, db = _operand(da), _operand(db)
    if not (na or nb):
        return f"{da} {op} {db}"
    lets, tests = [], []
    if na:
        va = ctx.var()
        lets.append(f"VAR {va} = {da}")
        tests.append(f"ISBLANK({va})")
        da = va
    if nb:
        vb = ctx.var()
        lets.append(f"VAR {vb} = {db}")
        tests.append(f"ISBLANK({vb})")
        db = vb
    return f"{' '.join(lets)} RETURN IF({' || '.join(tests)}, BLANK(), {da} {op} {db})"


def _row(node: Node, ctx: Context, tables: Set[str]) -> Tuple[str, bool]:
    """An expression evaluated per row inside an aggregation: (DAX, may be blank)."""
    k = node.kind
    if k == "num":
        return _number(node.text), False
    if k == "field":
        col = ctx.column_for(node.text)
        if col is None:
            raise Refused(f"{node.text!r} is no field of the model")
        tables.add(col[0])
        return dax_column(*col), True
    if k == "paren":
        d, n = _row(node.args[0], ctx, tables)
        return f"({d})", n
    if k == "neg":
        d, n = _row(node.args[0], ctx, tables)
        return (f"IF(ISBLANK({d}), BLANK(), -{_operand(d)})" if n else f"-{_operand(d)}"), n
    if k == "op" and node.text in "+-*/":
        a = _row(node.args[0], ctx, tables)
        b = _row(node.args[1], ctx, tables)
        return _arith(node.text, a, b, ctx)
    if k == "call":
        if node.set_expr is not None or node.text.lower() in ("aggr", "if"):
            raise _refuse_call(node)
        if node.text.lower() in _AGGREGATIONS:
            raise Refused("an aggregation inside an aggregation")
        raise Refused(f"the Qlik function {node.text} inside an aggregation")
    raise _refuse_other(node)


def _operand(d: str) -> str:
    # VAR ... RETURN takes all the text after it: as an operand it goes in parentheses
    return f"({d})" if d.startswith("VAR ") else d


def _arith(op: str, a: Tuple[str, bool], b: Tuple[str, bool], ctx: Context) -> Tuple[str, bool]:
    if op == "/":
        return f"DIVIDE({a[0]}, {b[0]})", True
    if op == "*":
        return f"{_operand(a[0])} * {_operand(b[0])}", a[1] or b[1]
    return _guarded(ctx, op, a, b), a[1] or b[1]


def _refuse_other(node: Node) -> Refused:
    k = node.kind
    if k == "dollar":
        return Refused("dollar-sign expansion (a calculated variable or one the app does not hold)")
    if k == "str":
        return Refused("a text value")
    if k == "op":
        return Refused(f"the operator {node.text}")
    if k == "not":
        return Refused("the operator not")
    if k == "star":
        return Refused("*")
    if k == "set":
        return Refused("set analysis")
    return Refused(k)


def _aggregation(node: Node, ctx: Context) -> Tuple[str, bool]:
    name = node.text.lower()
    if node.qualifiers == ["TOTAL"] and node.set_expr is None and name in _AGGREGATIONS and name != "only":
        # TOTAL leaves the chart's dimensions out and keeps the selections, as ALLSELECTED()
        # leaves out the visual's own grouping and keeps the slicers
        inner = Node("call", node.text, node.args, node.distinct)
        d, blank = _aggregation(inner, ctx)
        return f"CALCULATE({d}, ALLSELECTED())", blank
    if node.set_expr is not None or node.qualifiers or name not in _AGGREGATIONS:
        if node.qualifiers == ["TOTAL<>"] and node.set_expr is None:
            raise Refused(f"TOTAL <fields> in {node.text}")
        raise _refuse_call(node)
    if len(node.args) != 1:
        raise Refused(f"{node.text} with {len(node.args)} arguments")
    arg = node.args[0]
    while arg.kind == "paren":
        arg = arg.args[0]
    may_be_blank = name in ("avg", "min", "max", "only")
    if arg.kind == "field":
        col = ctx.column_for(arg.text)
        if col is None:
            if ctx.measure_for(arg.text) is not None:
                raise Refused(f"a master measure inside {node.text}")
            raise Refused(f"{arg.text!r} is no field of the model")
        c = dax_column(*col)
        if name == "count":
            return (f"DISTINCTCOUNTNOBLANK({c})" if node.distinct else f"COUNTA({c})"), False
        if name == "only":
            return f"CALCULATE(SELECTEDVALUE({c}), KEEPFILTERS(NOT ISBLANK({c})))", True
        if node.distinct and name in ("sum", "avg"):
            fn = "SUMX" if name == "sum" else "AVERAGEX"
            return f"{fn}(DISTINCT({c}), {c})", may_be_blank
        fn = {"sum": "SUM", "avg": "AVERAGE", "min": "MIN", "max": "MAX"}[name]
        return f"{fn}({c})", may_be_blank
    if node.distinct:
        raise Refused(f"{node.text}(DISTINCT …) of an expression")
    if name == "only":
        raise Refused("Only of an expression")
    tables: Set[str] = set()
    body, _ = _row(arg, ctx, tables)
    if not tables:
        raise Refused(f"{node.text} of an expression without fields")
    if len(tables) > 1:
        raise Refused(f"{node.text} over fields of more than one table")
    (table,) = tables
    fn = {"sum": "SUMX", "avg": "AVERAGEX", "min": "MINX", "max": "MAXX", "count": "COUNTAX"}[name]
    return f"{fn}('{table.replace(chr(39), chr(39) * 2)}', {body})", may_be_blank


def _measure(node: Node, ctx: Context) -> Tuple[str, bool]:
    """(DAX, may be blank) of an expression evaluated as a measure."""
    k = node.kind
    if k == "num":
        return _number(node.text), False
    if k == "paren":
        d, n = _measure(node.args[0], ctx)
        return f"({d})", n
    if k == "neg":
        d, n = _measure(node.args[0], ctx)
        if n:
            v = ctx.var()
            return f"VAR {v} = {d} RETURN IF(ISBLANK({v}), BLANK(), -{v})", True
        return f"-{_operand(d)}", False
    if k == "op" and node.text in "+-*/":
        return _arith(node.text, _measure(node.args[0], ctx), _measure(node.args[1], ctx), ctx)
    if k == "call":
        low = node.text.lower()
        if low in _FORMATTERS and node.set_expr is None and not node.qualifiers:
            _format_args(node)
            if _bare_fields(node.args[0], ctx):
                # Num of a text field reads a number out of it; DAX has no such reading
                raise Refused(f"{node.text} of a field")
            return _measure(node.args[0], ctx)
        if low == "if" and node.set_expr is None and not node.qualifiers:
            return _if(node, ctx)
        return _aggregation(node, ctx)
    if k == "field":
        col = ctx.column_for(node.text)
        if col is not None:
            # a field alone in a chart expression is its only value
            return _aggregation(Node("call", "Only", [node]), ctx)
        m = ctx.measure_for(node.text)
        if m is not None:
            return dax_measure(m[0]), m[1]
        raise Refused(f"{node.text!r} is no field of the model")
    raise _refuse_other(node)


def _format_args(node: Node) -> None:
    if not 1 <= len(node.args) <= 4:
        raise Refused(f"{node.text} with {len(node.args)} arguments")
    if any(a.kind != "str" for a in node.args[1:]):
        raise Refused(f"{node.text} with a format that is not a text")


def _unparen(node: Node) -> Node:
    while node.kind == "paren":
        node = node.args[0]
    return node


def _bare_fields(node: Node, ctx: Context) -> bool:
    """Whether the expression uses a field outside an aggregation (a value per row)."""
    stack = [node]
    while stack:
        n = stack.pop()
        if n.kind == "field" and ctx.column_for(n.text) is not None:
            return True
        if not (n.kind == "call" and n.text.lower() in _AGGREGATIONS):
            stack.extend(n.args)
    return False


def _condition(node: Node, ctx: Context) -> str:
    """A DAX condition that is true where Qlik's is, and false where Qlik's is false or null."""
    node = _unparen(node)
    if node.kind == "op" and node.text == "and":
        return f"{_condition(node.args[0], ctx)} && {_condition(node.args[1], ctx)}"
    if node.kind == "op" and node.text in _COMPARISONS:
        if _bare_fields(node, ctx):
            raise Refused("If over fields")
        a = _measure(node.args[0], ctx)
        b = _measure(node.args[1], ctx)
        # a null operand makes the comparison fail in Qlik; DAX would compare a blank as 0
        lets, tests, ops = [], [], []
        for d, blank in (a, b):
            if blank:
                v = ctx.var()
                lets.append(f"VAR {v} = {d}")
                tests.append(f"NOT ISBLANK({v})")
                ops.append(v)
            else:
                ops.append(_operand(d))
        test = f"{ops[0]} {_COMPARISONS[node.text]} {ops[1]}"
        if not lets:
            return test
        return f"({' '.join(lets)} RETURN {' && '.join(tests)} && {test})"
    if node.kind == "op" and node.text in ("or", "xor"):
        raise Refused(f"{node.text} in an If condition")
    if node.kind == "not":
        raise Refused("not in an If condition")
    if _bare_fields(node, ctx):
        raise Refused("If over fields")
    raise Refused("an If condition that is not a comparison")


def _if(node: Node, ctx: Context) -> Tuple[str, bool]:
    if len(node.args) not in (2, 3):
        raise Refused(f"If with {len(node.args)} arguments")
    cond = _condition(node.args[0], ctx)
    then, then_blank = _measure(node.args[1], ctx)
    if len(node.args) == 2:
        return f"IF({cond}, {then})", True
    other, other_blank = _measure(node.args[2], ctx)
    return f"IF({cond}, {then}, {other})", then_blank or other_blank


def display_format(node: Node) -> Optional[Tuple[str, str, Optional[str], Optional[str]]]:
    """How the expression formats its result, when it is Num, Money or Date of a value:
    (Qlik format type "F", "M" or "D", the pattern or "", decimal and thousands separators)."""
    node = _unparen(node)
    if node.kind != "call" or node.text.lower() not in _FORMATTERS or not 1 <= len(node.args) <= 4:
        return None
    if any(a.kind != "str" for a in node.args[1:]):
        return None
    texts = [a.text for a in node.args[1:]] + [None] * 3
    return _FORMATTERS[node.text.lower()], texts[0] or "", texts[1], texts[2]


def translate(node: Node, ctx: Context) -> Tuple[str, bool]:
    """The DAX of a measure and whether it may be blank; Refused when there is none."""
    return _measure(node, ctx)
