# SPDX-License-Identifier: MIT
"""NumPy arrays and pandas data frames of a table, built from the companion
library's Arrow export.

The export runs in C with the GIL released (a ctypes call) and types the
columns as pandas.read_csv does by default: int64, float64 where a number
column has missing cells or decimals, bool for true/false texts, object
(str, NaN for a missing cell) otherwise; pandas' default missing-value texts
("NA", "null", "NaN", ...) count as missing unless keep_default_na is False.
Numbers are handed over without a copy: the arrays own the exported buffers
and release them when they go. The str objects of the object columns are
made by the package's extension module (_strings) where it is built, else
by one decode and one split of the column's joined texts. NumPy is needed;
pandas only for frames.
"""

from __future__ import annotations

import ctypes
import importlib.machinery
import importlib.util
import os
import threading
from typing import Any, List, Optional, Sequence, Tuple

from . import _library, _rows

TYPED = 1  # CSVP_ARROW_TYPED
NA_DEFAULT = 2  # CSVP_ARROW_NA_DEFAULT
TEXT = 4  # CSVP_ARROW_TEXT
NO_TEXTS = 8  # CSVP_ARROW_NO_TEXTS


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", SCHEMA_RELEASE),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ARRAY_RELEASE),
    ("private_data", ctypes.c_void_p),
]

_EXPORT_ARGS = [ctypes.POINTER(ctypes.c_int32), ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32,
                ctypes.POINTER(ArrowSchema), ctypes.POINTER(ArrowArray)]
FUNCTIONS = {
    "csvp_arrow_export": (ctypes.c_int, [_library.table_p] + _EXPORT_ARGS),
    "csvp_arrow_export_handle": (ctypes.c_int, [ctypes.c_int] + _EXPORT_ARGS),
    "csvp_table_part_count": (ctypes.c_int, [ctypes.c_void_p]),
    "csvp_table_part": (_library.table_p, [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]),
    "csvp_arrow_join_texts": (ctypes.c_int64, [ctypes.POINTER(ArrowArray), ctypes.c_int, ctypes.c_char,
                                               ctypes.c_void_p, ctypes.c_uint64]),
}


def _parts() -> ctypes.CDLL:
    return _library._declare(_library.parts_library(), FUNCTIONS)


# The extension module's file when not the one beside the package (a build
# folder's), or "off" for none.
EXTENSION_ENV = "QUENDLE_CSV_EXTENSION"
_extension_lock = threading.Lock()
_extension_loaded = False
_extension: Any = None


def _load_extension() -> Any:
    chosen = os.environ.get(EXTENSION_ENV)
    try:
        if chosen == "off":
            return None
        if not chosen:
            from . import _strings

            return _strings
        name = __package__ + "._strings"
        found = importlib.util.spec_from_file_location(
            name, chosen, loader=importlib.machinery.ExtensionFileLoader(name, chosen))
        if found is None:
            return None
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module
    except (ImportError, RuntimeError):
        # Not built, no NumPy, or built for another NumPy's ABI (a
        # RuntimeError): the texts are split in Python.
        return None


def extension() -> Any:
    """The extension module, or None where it is not built or cannot load."""
    global _extension, _extension_loaded
    with _extension_lock:
        if not _extension_loaded:
            _extension, _extension_loaded = _load_extension(), True
        return _extension


class _Column:
    """One exported column, moved out of its parent; its buffers are freed
    when the last array made over them goes."""

    def __init__(self, parent: ArrowArray, index: int) -> None:
        child = parent.children[index]
        self.array = ArrowArray.from_buffer_copy(child.contents)
        child.contents.release = ARRAY_RELEASE()

    def __del__(self) -> None:
        if self.array.release:
            self.array.release(ctypes.byref(self.array))

    def buffer(self, i: int) -> int:
        return self.array.buffers[i] or 0


class _View:
    """What numpy.asarray needs to view a buffer of a _Column in place."""

    def __init__(self, owner: _Column, address: int, count: int, typestr: str) -> None:
        self.owner = owner
        self.__array_interface__ = {"data": (address, False), "shape": (count,),
                                    "typestr": typestr, "version": 3}


def _bits(np: Any, address: int, count: int) -> Any:
    """A packed bitmap as a bool array of count entries (a copy)."""
    packed = np.ctypeslib.as_array((ctypes.c_uint8 * ((count + 7) // 8)).from_address(address))
    return np.unpackbits(packed, count=count, bitorder="little").astype(bool)


def _texts(np: Any, column: _Column, count: int, wide: bool) -> Any:
    """The column's texts as an object array of str: joined by NUL bytes (no
    text holds one) in one C call, then one decode and one split."""
    if not count:
        return np.empty(0, dtype=object)
    offsets = np.asarray(_View(column, column.buffer(1), count + 1, "<i8" if wide else "<i4"))
    size = int(offsets[-1] - offsets[0]) + count - 1
    joined = bytearray(size)
    room = (ctypes.c_char * size).from_buffer(joined) if size else ctypes.c_char()
    if _parts().csvp_arrow_join_texts(ctypes.byref(column.array), 1 if wide else 0, b"\0",
                                      ctypes.addressof(room), size) != size:
        raise MemoryError("texts do not fit")
    del room
    return np.array(joined.decode("utf-8").split("\0"), dtype=object)


def _array(np: Any, column: _Column, fmt: bytes) -> Any:
    """The numpy array of one exported column, typed as pandas types it."""
    n = column.array.length
    valid = _bits(np, column.buffer(0), n) if column.array.null_count else None
    if fmt == b"g":
        values = np.asarray(_View(column, column.buffer(1), n, "<f8"))
        if valid is not None:
            values[~valid] = np.nan
        return values
    if fmt in (b"l", b"L"):
        return np.asarray(_View(column, column.buffer(1), n, "<i8" if fmt == b"l" else "<u8"))
    if fmt == b"b":
        values = _bits(np, column.buffer(1), n)
        if valid is not None:
            values = values.astype(object)
    else:
        values = _texts(np, column, n, fmt == b"U")
    if valid is not None:
        values[~valid] = np.nan
    return values


def _cells(strings: Any, record: Any, col: int, column: _Column) -> Any:
    """The object array of column col of a table record, made by the
    extension from the record's cells; column is its export, which gives
    only its nulls (CSVP_ARROW_NO_TEXTS)."""
    import numpy as np

    table = record.contents if isinstance(record, ctypes._Pointer) else record
    n = column.array.length
    valid = (ctypes.c_uint8 * ((n + 7) // 8)).from_address(column.buffer(0)) \
        if column.array.null_count else None
    repair = ctypes.cast(_library.library().csv_utf8_sanitize, ctypes.c_void_p).value
    return strings.cells(ctypes.cast(table.cells, ctypes.c_void_p).value or 0, table.n_cols, col,
                         n, table.blob or 0, valid, repair, np.nan)


def _export_record(record: Any, cols: Optional[Sequence[int]],
                   flags: int) -> Tuple[ArrowSchema, ArrowArray]:
    """The export of a table record (a pointer to one, or one by value)."""
    schema, array = ArrowSchema(), ArrowArray()
    chosen = (ctypes.c_int32 * len(cols))(*cols) if cols is not None else None
    if isinstance(record, _library.TableRecord):
        record = ctypes.byref(record)
    if _parts().csvp_arrow_export(record, chosen, len(cols) if cols is not None else 0, flags, 0,
                                  ctypes.byref(schema), ctypes.byref(array)) != 0:
        from ._backends import last_error

        raise last_error()
    return schema, array


def _record_columns(record: Any, cols: Optional[Sequence[int]],
                    flags: int) -> List[Tuple[str, Any]]:
    """(name, numpy array) of each chosen column (None: every column) of a
    table record, exported with flags."""
    import numpy as np

    strings = extension()
    schema, array = _export_record(record, cols, flags | (NO_TEXTS if strings is not None else 0))
    try:
        out = []
        for i in range(array.n_children):
            child = schema.children[i].contents
            column = _Column(array, i)
            if strings is not None and child.format in (b"u", b"U"):
                values = _cells(strings, record, cols[i] if cols is not None else i, column)
            else:
                values = _array(np, column, child.format)
            out.append((child.name.decode("utf-8"), values))
        return out
    finally:
        array.release(ctypes.byref(array))
        schema.release(ctypes.byref(schema))


def columns(table: Any, cols: Any, flags: int) -> List[Tuple[str, Any]]:
    """(name, numpy array) of each chosen column of a Table (cols: None for
    every column, else column references resolved as the Table resolves
    them) or of a table record (cols: None or 0-based indices)."""
    if not hasattr(table, "_backend"):
        return _record_columns(table, cols, flags)

    def work(on: Any) -> List[Tuple[str, Any]]:
        chosen = list(range(on.n_cols)) if cols is None else [on.resolve(col) for col in cols]
        if hasattr(on, "record"):
            return _record_columns(on.record, chosen, flags)
        return _parts_columns(on.table, chosen, flags)

    return table._backend.with_record(work)


# ---- Tables of several parts -------------------------------------------------
#
# A partitioned table's parts, or a file's ranges, are typed one by one and
# then as the whole: a column is a number column only if it is one in every
# part, so each part's arrays are made in the dtype decided for the whole.

# A part's summary of a column: (Arrow format, nulls, rows, any negative).
Summary = Tuple[bytes, int, int, bool]


def summarize(record: Any, cols: Optional[Sequence[int]],
              flags: int) -> Tuple[List[str], List[Summary]]:
    """The names and each chosen column's typed summary of a table record."""
    import numpy as np

    schema, array = _export_record(record, cols, flags | NO_TEXTS)
    try:
        names, kinds = [], []
        for i in range(array.n_children):
            child, column = schema.children[i].contents, array.children[i].contents
            negative = False
            if child.format == b"l" and column.length:
                values = np.ctypeslib.as_array(
                    (ctypes.c_int64 * column.length).from_address(column.buffers[1]))
                negative = bool(values.min() < 0)
            names.append(child.name.decode("utf-8"))
            kinds.append((child.format, column.null_count, column.length, negative))
        return names, kinds
    finally:
        array.release(ctypes.byref(array))
        schema.release(ctypes.byref(schema))


def decide(entries: Sequence[Summary]) -> str:
    """The dtype pandas.read_csv gives a column of the whole from its parts'
    summaries: "int64", "uint64", "float64", "bool", "object", or
    "object-bool" (True, False and NaN)."""
    formats = {fmt for fmt, nulls, rows, _ in entries if nulls < rows}
    any_nulls = any(nulls for _, nulls, _, _ in entries)
    if not formats:
        return "float64" if any(rows for _, _, rows, _ in entries) else "object"
    if formats & {b"u", b"U"}:
        return "object"
    if b"b" in formats:
        if formats != {b"b"}:
            return "object"
        return "object-bool" if any_nulls else "bool"
    if b"g" in formats or any_nulls:
        return "float64"
    if formats == {b"l"}:
        return "int64"
    if formats == {b"L"}:
        return "uint64"
    negative = any(neg for fmt, _, _, neg in entries if fmt == b"l")
    return "object" if negative else "uint64"


def typed_arrays(record: Any, cols: Sequence[int], flags: int, dtypes: Sequence[str]) -> List[Any]:
    """The arrays of a part's columns cols in the dtypes decided for the
    whole (dtypes[i] for cols[i]); a column the part is too narrow for is
    all missing."""
    import numpy as np

    width = (record.contents if isinstance(record, ctypes._Pointer) else record).n_cols
    got: dict = {}
    for text in (False, True):
        chosen = [i for i, c in enumerate(cols) if c < width and (dtypes[i] == "object") == text]
        if chosen:
            built = _record_columns(record, [cols[i] for i in chosen], flags | (TEXT if text else 0))
            got.update(zip(chosen, (values for _, values in built)))
    rows = len(next(iter(got.values()))) if got else 0
    out = []
    for i, dtype in enumerate(dtypes):
        values = got.get(i)
        if values is None:
            values = np.full(rows, np.nan, dtype=float if dtype == "float64" else object)
        elif dtype in ("object", "object-bool"):
            values = values.astype(object, copy=False)
        elif values.dtype != dtype:
            values = values.astype(dtype)
        out.append(values)
    return out


def _parts_columns(table: int, cols: List[int], flags: int) -> List[Tuple[str, Any]]:
    """(name, numpy array) of columns cols of a partitioned table: its parts
    typed as one table, their arrays joined."""
    import numpy as np

    lib = _parts()
    parts = [lib.csvp_table_part(table, i, None) for i in range(lib.csvp_table_part_count(table))]
    if len(parts) == 1:
        return _record_columns(parts[0], cols, flags)
    summaries = [summarize(part, cols, flags) for part in parts]
    dtypes = [decide([kinds[i] for _, kinds in summaries]) for i in range(len(cols))]
    pieces = [typed_arrays(part, cols, flags, dtypes) for part in parts]
    return [(name, np.concatenate([piece[i] for piece in pieces]))
            for i, name in enumerate(summaries[0][0])]


def pandas_flags(keep_default_na: bool) -> int:
    """The export flags of the columns pandas.read_csv would make."""
    return TYPED | (NA_DEFAULT if keep_default_na else 0)


def unique_names(names: Sequence[str]) -> List[str]:
    """Column names as pandas.read_csv makes them: an empty name becomes
    "Unnamed: i" (i its 0-based position), then repeats are made unique."""
    return _rows.unique_names([name or f"Unnamed: {i}" for i, name in enumerate(names)])


def to_pandas(table: Any, keep_default_na: bool) -> Any:
    import pandas as pd

    built = columns(table, None, pandas_flags(keep_default_na))
    names = unique_names([name for name, _ in built])
    rows = len(built[0][1]) if built else table.row_count
    # Without rows pandas.read_csv gives an empty object index.
    index = pd.RangeIndex(rows) if rows else pd.Index([], dtype=object)
    # copy=False keeps each column's array as its own block: no copy of the
    # whole frame to consolidate columns of one dtype.
    return pd.DataFrame(dict(zip(names, (values for _, values in built))), index=index,
                        columns=names, copy=False)


def column(table: Any, col: Any, keep_default_na: bool) -> Any:
    """The numpy array of one column: col is a 0-based int (negative from
    the end), or a reference (a name, else a 1-based number) as str or
    bytes."""
    return columns(table, [col], pandas_flags(keep_default_na))[0][1]
