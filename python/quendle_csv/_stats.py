# SPDX-License-Identifier: MIT
"""The statistics document column by column, for a table whose document
the library refuses because a figure is not finite (JSON has no infinity
or NaN): every column keeps its counts, and such a figure is None."""

from __future__ import annotations

import ctypes
import math
from typing import Any, Dict, List

from . import _library


def _figure(value: float, column: Dict[str, Any]) -> Any:
    if math.isfinite(value):
        return value
    column["finite"] = False
    return None


def stats_by_column(record: Any, names: List[str]) -> Dict[str, Any]:
    """The statistics document of a table record (held under the registry
    lock) with its column names: the library's members, and for a numeric
    column with a figure that is not finite, None for that figure and
    "finite": False."""
    lib = _library.library()
    count, nulls = ctypes.c_int64(), ctypes.c_int64()
    unique, numeric = ctypes.c_int(), ctypes.c_int()
    low, high, mean = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
    columns = []
    for index, name in enumerate(names):
        lib.csv_col_stats(record, index, ctypes.byref(count), ctypes.byref(nulls),
                          ctypes.byref(unique), ctypes.byref(numeric), ctypes.byref(low),
                          ctypes.byref(high), ctypes.byref(mean))
        column: Dict[str, Any] = {"name": name, "count": count.value, "nulls": nulls.value,
                                  "unique": unique.value, "numeric": bool(numeric.value)}
        if numeric.value:
            figures = [_figure(v.value, column) for v in (low, high, mean)]
            # "finite" follows the figures, as in the command line's document.
            finite = column.pop("finite", None)
            column.update(zip(("min", "max", "mean"), figures))
            if finite is not None:
                column["finite"] = finite
        columns.append(column)
    return {"row_count": record.contents.n_rows, "col_count": record.contents.n_cols,
            "columns": columns}
