# SPDX-License-Identifier: MIT
"""Rows as Python objects: names made unique, and cells as numbers."""

from __future__ import annotations

import ctypes
import json
import re
from collections import Counter
from typing import Any, Callable, Dict, List, Optional, Sequence

from . import _library

_INTEGRAL = re.compile(r"[+-]?[0-9]+")


def unique_names(names: Sequence[str]) -> List[str]:
    """The names with repeats made unique as pandas.read_csv does: a
    repeated name gets ".1", ".2", ..., skipping any name that the header
    holds ("a, a, a.1" gives "a, a.2, a.1")."""
    out = list(names)
    present = Counter(out)  # the names of out as it is now
    counts: Dict[str, int] = {}
    for i, name in enumerate(out):
        seen = counts.get(name, 0)
        if seen:
            base = name
            while seen:
                counts[base] = seen + 1
                name = f"{base}.{seen}"
                seen = seen + 1 if present[name] else counts.get(name, 0)
            present[out[i]] -= 1
            present[name] += 1
        out[i] = name
        counts[name] = seen + 1
    return out


def _object_of_unique_names(pairs: List[Any]) -> Dict[str, Any]:
    keys = [key for key, _ in pairs]
    if len(set(keys)) == len(keys):
        return dict(pairs)
    return dict(zip(unique_names(keys), (value for _, value in pairs)))


def load_rows(text: bytes, may_repeat: bool) -> List[Dict[str, Any]]:
    """The rows of a rows document; when its names may repeat, each row
    keeps every column under its unique name."""
    if not may_repeat:
        return json.loads(text)
    return json.loads(text, object_pairs_hook=_object_of_unique_names)


def number(text: str) -> Any:
    """A numeric cell's value: an int for decimal digits with an optional
    sign, else a float as the library reads it; None for an empty cell."""
    if not text:
        return None
    trimmed = text.strip(" \t")
    if _INTEGRAL.fullmatch(trimmed):
        return int(trimmed)
    try:
        return float(trimmed)
    except ValueError:  # forms strtod reads and Python does not (hex, nan(...))
        value = ctypes.c_double()
        raw = trimmed.encode("utf-8")
        _library.library().csv_is_numeric_field(raw, len(raw), ctypes.byref(value))
        return value.value


def typed(rows: List[Dict[str, Any]], numeric: Sequence[bool]) -> List[Dict[str, Any]]:
    """The rows with the cells of numeric columns (by position) as numbers."""
    converters: List[Optional[Callable[[str], Any]]] = [number if n else None for n in numeric]
    if not any(converters):
        return rows
    out = []
    for row in rows:
        out.append({key: (convert(value) if convert else value)
                    for (key, value), convert in zip(row.items(), converters)})
    return out
