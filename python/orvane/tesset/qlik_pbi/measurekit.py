"""A small DAX composer for Qlik interval formats.

This is the package's own stand-in: a host application that ships its own
``orvane.tesset.qlik_pbi.measurekit`` puts that composer in this one's place, and
``numstyle.interval_format_dax`` then calls the host's ``interval_format`` instead.

``interval_format(value_dax, pattern)`` turns a Qlik interval pattern into a DAX expression that
renders the duration held by ``value_dax``, a number of days, as Qlik stores intervals:

* ``D`` days, ``h`` hours, ``m`` minutes, ``s`` seconds (either letter case), repeated for a
  minimum width: ``hh`` shows at least two digits. ``f`` repeated *n* times shows *n* digits of
  the second's fraction.
* The largest unit of the pattern shows the whole duration in that unit (``hh:mm`` of one and a
  half days is ``36:00``); every smaller unit shows what is left within the next larger unit of
  the scale (hours 0-23, minutes and seconds 0-59).
* ``[h]`` is the same as ``h``. Text between single or double quotes, a character after a
  backslash, and any character that is not a letter are copied as they stand.
* The duration is rounded to the smallest unit shown; a negative one gets a leading ``-`` and a
  blank one stays blank.

A pattern it cannot render gives None: an empty one, one without any unit, one with another
letter (such as ``Y`` or ``t``), an unclosed quote, or fractions of different widths.
"""

from __future__ import annotations

from typing import List, Optional, Tuple, Union

__all__ = ["interval_format"]

# unit: (units in a day, ratio to the next larger unit of the scale)
_DAYS, _HOURS, _MINUTES, _SECONDS, _FRACTION = "D", "h", "m", "s", "f"
_SCALE = (_DAYS, _HOURS, _MINUTES, _SECONDS, _FRACTION)
_PER_DAY = {_DAYS: 1, _HOURS: 24, _MINUTES: 24 * 60, _SECONDS: 24 * 3600}
_WITHIN = {_HOURS: 24, _MINUTES: 60, _SECONDS: 60}
_LETTERS = {"d": _DAYS, "h": _HOURS, "m": _MINUTES, "s": _SECONDS, "f": _FRACTION}
_MAX_FRACTION_DIGITS = 9

_Part = Union[str, Tuple[str, int]]  # literal text, or (unit, width)


def _parse(pattern: str) -> Optional[List[_Part]]:
    parts: List[_Part] = []
    literal: List[str] = []

    def flush() -> None:
        if literal:
            parts.append("".join(literal))
            literal.clear()

    i, n = 0, len(pattern)
    while i < n:
        ch = pattern[i]
        if ch in "'\"":
            end = pattern.find(ch, i + 1)
            if end < 0:
                return None
            literal.append(pattern[i + 1 : end])
            i = end + 1
            continue
        if ch == "\\" and i + 1 < n:
            literal.append(pattern[i + 1])
            i += 2
            continue
        bracketed = ch == "[" and i + 1 < n and pattern[i + 1].lower() in _LETTERS
        start = i + 1 if bracketed else i
        letter = pattern[start] if start < n else ""
        if letter.isalpha():
            unit = _LETTERS.get(letter.lower()) if letter.isascii() else None
            if unit is None:
                return None
            end = start
            while end < n and pattern[end] == letter:
                end += 1
            if bracketed:
                if end >= n or pattern[end] != "]":
                    literal.append("[")
                    i += 1
                    continue
                i = end + 1
            else:
                i = end
            flush()
            parts.append((unit, end - start))
            continue
        literal.append(ch)
        i += 1
    flush()
    return parts


def _dax_text(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def interval_format(value_dax: Optional[str], pattern: str) -> Optional[str]:
    """The DAX expression rendering the duration `value_dax` (in days) as `pattern` shows it.

    None when the pattern cannot be rendered, or when there is no value expression.
    """
    if not isinstance(pattern, str):
        raise TypeError(f"interval_format(): pattern must be a str, not {type(pattern).__name__}")
    if value_dax is None:
        return None
    if not isinstance(value_dax, str):
        raise TypeError(
            f"interval_format(): value_dax must be a str or None, not {type(value_dax).__name__}"
        )
    if not value_dax.strip():
        return None
    parts = _parse(pattern)
    if not parts:
        return None
    fields = [p for p in parts if isinstance(p, tuple)]
    if not fields:
        return None
    fraction_widths = {w for u, w in fields if u == _FRACTION}
    if len(fraction_widths) > 1 or any(w > _MAX_FRACTION_DIGITS for w in fraction_widths):
        return None
    digits = fraction_widths.pop() if fraction_widths else 0
    units = {u for u, _ in fields}
    largest = next(u for u in _SCALE if u in units)
    smallest = next(u for u in reversed(_SCALE) if u in units)

    # Everything is counted in the smallest unit shown; the factor of a unit is its size in it.
    per_day = {u: k for u, k in _PER_DAY.items()}
    per_day[_FRACTION] = 24 * 3600 * 10**digits
    count_per_day = per_day[smallest]
    factor = {u: count_per_day // per_day[u] for u in units}

    pieces = []
    for part in parts:
        if isinstance(part, str):
            pieces.append(_dax_text(part))
            continue
        unit, width = part
        value = "__n" if factor[unit] == 1 else f"INT(__n / {factor[unit]})"
        if unit != largest:
            within = 10**digits if unit == _FRACTION else _WITHIN[unit]
            value = f"MOD({value}, {within})"
        pieces.append(f'FORMAT({value}, "{"0" * width}")')

    rendered = "\n            & ".join(['IF(__v < 0 && __n > 0, "-", "")'] + pieces)
    return (
        "VAR __v =\n"
        "    (\n"
        f"{value_dax}\n"
        "    )\n"
        f"VAR __n = ROUND(ABS(__v) * {count_per_day}, 0)\n"
        "RETURN\n"
        "    IF(\n"
        "        ISBLANK(__v),\n"
        "        BLANK(),\n"
        f"        {rendered}\n"
        "    )"
    )
