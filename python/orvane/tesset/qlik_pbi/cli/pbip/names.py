"""Safe names for the folders and files of a project, and clean text for its JSON files.

Power BI reads a page, visual or file name only when it is made of word characters and "-";
anything else makes it treat the folder as private. The names here are stricter still: ASCII
letters, digits, "_" and "-", at most 50 characters, never a name Windows reserves, and unique
within their scope. They are derived from the Qlik ids (or the app's name) so that a project
written twice from the same app has the same names; no text of the app ever becomes a path of
its own.
"""

from __future__ import annotations

import hashlib
import json
import re
from typing import Any, Set

__all__ = ["MAX_NAME", "safe_name", "Namer", "clean_text", "display_text"]

MAX_NAME = 50

_UNSAFE = re.compile(r"[^A-Za-z0-9_-]+")
_SURROGATE = re.compile("[\ud800-\udfff]")
_CONTROL = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
_RESERVED = frozenset(
    ["con", "prn", "aux", "nul"] + [f"com{i}" for i in range(10)] + [f"lpt{i}" for i in range(10)]
)
_NAME = re.compile(r"^[A-Za-z0-9_-]{1,50}$")


def _digest(text: str) -> str:
    return hashlib.sha1(text.encode("utf-8", "surrogatepass")).hexdigest()[:8]


def _as_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value, sort_keys=True)
    except (TypeError, ValueError):
        return repr(value)


def is_safe_name(name: str) -> bool:
    return bool(_NAME.match(name)) and name.lower() not in _RESERVED


def safe_name(value: Any, fallback: str = "item", limit: int = MAX_NAME) -> str:
    """`value` (a Qlik id, an app name) as a name of ASCII letters, digits, "_" and "-".

    A value that is already such a name is kept. Otherwise the unsafe runs become "_" and a
    short digest of the whole value is appended, so that two values that differ only in their
    unsafe characters still get different names. The result has at most `limit` characters.
    """
    text = _as_text(value)
    if is_safe_name(text) and len(text) <= limit:
        return text
    base = _UNSAFE.sub("_", text).strip("_") or fallback
    suffix = "-" + _digest(text)
    return base[: max(1, limit - len(suffix))] + suffix


class Namer:
    """Unique safe names within one scope (the pages of a report, the visuals of a page)."""

    def __init__(self) -> None:
        self._used: Set[str] = set()

    def __call__(self, value: Any, fallback: str = "item") -> str:
        name = safe_name(value, fallback)
        candidate, n = name, 1
        while candidate.lower() in self._used:  # file systems that ignore case see one folder
            n += 1
            tail = f"-{n}"
            candidate = name[: MAX_NAME - len(tail)] + tail
        self._used.add(candidate.lower())
        return candidate


def clean_text(value: Any) -> str:
    """App text for a JSON file of the project: lone surrogates and control characters replaced."""
    text = _as_text(value)
    text = _SURROGATE.sub("\ufffd", text)
    return _CONTROL.sub("\ufffd", text)


def display_text(value: Any, fallback: str) -> str:
    """A readable one-line label (a page's or a project's display name); `fallback` when empty."""
    text = " ".join(clean_text(value).split()) if value is not None else ""
    return text or fallback
