# SPDX-License-Identifier: MIT
"""The statistics document column by column, for a table whose document
the library refuses because a figure is not finite (JSON has no infinity
or NaN): every column keeps its counts, and such a figure is None."""

from __future__ import annotations

import ctypes
import math
from typing import Any, Dict, List, Tuple

from . import _library


def _figure(value: float, column: Dict[str, Any]) -> Any:
    if math.isfinite(value):
        return value
    column["finite"] = False
    return None


# One column's figures: non-empty and empty cells, distinct texts, the
# numeric flag, and for a numeric column its smallest, largest and mean value.
Figures = Tuple[int, int, int, bool, float, float, float]


def record_figures(record: Any) -> List[Figures]:
    """The figures of every column of a table record."""
    lib = _library.library()
    count, nulls = ctypes.c_int64(), ctypes.c_int64()
    unique, numeric = ctypes.c_int(), ctypes.c_int()
    low, high, mean = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
    figures = []
    for index in range(record.contents.n_cols):
        lib.csv_col_stats(record, index, ctypes.byref(count), ctypes.byref(nulls),
                          ctypes.byref(unique), ctypes.byref(numeric), ctypes.byref(low),
                          ctypes.byref(high), ctypes.byref(mean))
        figures.append((count.value, nulls.value, unique.value, bool(numeric.value), low.value,
                        high.value, mean.value))
    return figures


def stats_by_column(figures: List[Figures], names: List[str], n_rows: int) -> Dict[str, Any]:
    """The statistics document of a table's column figures and names: the
    library's members, and for a numeric column with a figure that is not
    finite, None for that figure and "finite": False."""
    columns = []
    for name, (count, nulls, unique, numeric, *values) in zip(names, figures):
        column: Dict[str, Any] = {"name": name, "count": count, "nulls": nulls,
                                  "unique": unique, "numeric": numeric}
        if numeric:
            shown = [_figure(v, column) for v in values]
            # "finite" follows the figures, as in the command line's document.
            finite = column.pop("finite", None)
            column.update(zip(("min", "max", "mean"), shown))
            if finite is not None:
                column["finite"] = finite
        columns.append(column)
    return {"row_count": n_rows, "col_count": len(names), "columns": columns}
