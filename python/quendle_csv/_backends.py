# SPDX-License-Identifier: MIT
"""What a Table answers from: a table loaded under a handle, or a table
record of the caller's own (a batch of a file).

Both give the library's documents and, for the work the documents do not
cover (a page of a search, columns by position, typed rows, the CSV
writer), the table record to the core's working functions. A handle's
record is reached under the registry lock; a record of one's own needs
none, since no other part of the process can reach it.
"""

from __future__ import annotations

import ctypes
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

from . import _library, _stats
from ._handles import Error, Handle, registry_lock


def last_error() -> Error:
    return Error(_library.library().csv_last_error().decode("utf-8", "replace"))


def text_argument(value: Union[str, bytes], what: str) -> bytes:
    """A str (encoded as UTF-8) or bytes argument as the library takes it."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    elif not isinstance(value, bytes):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{what} contains a NUL character")
    return value


class _Work:
    """The work on a table that the documents do not cover, over the
    functions of one kind of table: a core table record's (RecordWork) or a
    partitioned table's (PartsWork)."""

    n_rows: int
    n_cols: int

    def resolve(self, col: Any) -> int:
        """The 0-based index of a column: an int position (negative from the
        end), or a reference, a name else a 1-based number."""
        if isinstance(col, int) and not isinstance(col, bool):
            count = self.n_cols
            index = col + count if col < 0 else col
            if not 0 <= index < count:
                raise IndexError(f"column {col} is out of range for {count} columns")
            return index
        ref = text_argument(col, "column")
        index = self._resolve_ref(ref)
        if index < 0:
            raise Error("unknown column: " + ref.decode("utf-8", "replace"))
        return int(index)

    def column_list(self, cols: bytes) -> List[int]:
        listed, count = ctypes.POINTER(ctypes.c_int)(), ctypes.c_int()
        if self._col_list(cols, ctypes.byref(listed), ctypes.byref(count)) != 0:
            raise last_error()
        try:
            return [listed[i] for i in range(count.value)]
        finally:
            _library.libc().free(listed)

    def emit_rows(self, rows: Any, count: int, cols: Optional[Sequence[int]], offset: int,
                  limit: int) -> Optional[bytes]:
        array = (ctypes.c_int32 * len(cols))(*cols) if cols else None
        return self._emit_rows(rows, count, array, len(cols) if cols else 0, offset, limit)

    def _row_list_document(self, produce: Callable[..., int], limit: int) -> Optional[bytes]:
        """The rows document of the first limit rows (all when negative) of
        the row list that produce(rows, count) makes."""
        rows, count = _library.c_int64_p(), ctypes.c_int64()
        if produce(ctypes.byref(rows), ctypes.byref(count)) != 0:
            raise last_error()
        try:
            return self.emit_rows(rows, count.value, None, 0, limit)
        finally:
            _library.libc().free(rows)

    def search_document(self, col: Any, query: bytes, mode: int, limit: int) -> Optional[bytes]:
        index = self.resolve(col)
        return self._row_list_document(
            lambda rows, count: self._search_rows(index, query, mode, rows, count), limit)

    def sort_document(self, col: Any, direction: int, limit: int) -> Optional[bytes]:
        index = self.resolve(col)
        return self._row_list_document(
            lambda rows, count: self._sort_rows(index, direction, rows, count), limit)

    def numeric_columns(self) -> List[bool]:
        return [bool(self._col_is_numeric(c)) for c in range(self.n_cols)]

    def _resolve_ref(self, ref: bytes) -> int:
        raise NotImplementedError

    def _col_list(self, cols: bytes, listed: Any, count: Any) -> int:
        raise NotImplementedError

    def _emit_rows(self, rows: Any, count: int, cols: Any, n_cols: int, offset: int,
                   limit: int) -> Optional[bytes]:
        raise NotImplementedError

    def _search_rows(self, col: int, query: bytes, mode: int, rows: Any, count: Any) -> int:
        raise NotImplementedError

    def _sort_rows(self, col: int, direction: int, rows: Any, count: Any) -> int:
        raise NotImplementedError

    def _col_is_numeric(self, col: int) -> int:
        raise NotImplementedError


class RecordWork(_Work):
    """The core's working functions on one table record."""

    def __init__(self, record: Any) -> None:
        self.record = record
        self.n_rows = int(record.contents.n_rows)
        self.n_cols = int(record.contents.n_cols)
        self._lib = _library.library()

    def _resolve_ref(self, ref: bytes) -> int:
        return self._lib.csv_resolve_col(self.record, ref)

    def _col_list(self, cols: bytes, listed: Any, count: Any) -> int:
        return self._lib.csv_parse_col_list(self.record, cols, listed, count)

    def _emit_rows(self, rows: Any, count: int, cols: Any, n_cols: int, offset: int,
                   limit: int) -> Optional[bytes]:
        return self._lib.csv_emit_rows(self.record, rows, count, cols, n_cols, offset, limit)

    def _search_rows(self, col: int, query: bytes, mode: int, rows: Any, count: Any) -> int:
        return self._lib.csv_search_rows(self.record, col, query, mode, rows, count)

    def _sort_rows(self, col: int, direction: int, rows: Any, count: Any) -> int:
        return self._lib.csv_sort_rows(self.record, col, direction, rows, count)

    def _col_is_numeric(self, col: int) -> int:
        return self._lib.csv_col_is_numeric(self.record, col)

    def stats_by_column(self, names: List[str]) -> dict:
        return _stats.stats_by_column(_stats.record_figures(self.record), names, self.n_rows)

    def write_csv(self, stream: int, header: bool) -> int:
        """Writes the CSV text to a C stream, the names first when header;
        0, or -1 for a failed write."""
        # A copy of the record that shares the table's store, never freed.
        copy = _library.TableRecord.from_buffer_copy(self.record.contents)
        copy.write_header = 1 if header else 0
        return self._lib.csv_emit_csv_fp(ctypes.byref(copy), stream)


class PartsWork(_Work):
    """The companion's functions on a partitioned table."""

    def __init__(self, table: int) -> None:
        self.table = table
        self._parts = _library.parts_library()
        self.n_rows = int(self._parts.csvp_table_row_count(table))
        self.n_cols = int(self._parts.csvp_table_col_count(table))

    def _resolve_ref(self, ref: bytes) -> int:
        return self._parts.csvp_table_resolve_col(self.table, ref)

    def _col_list(self, cols: bytes, listed: Any, count: Any) -> int:
        return self._parts.csvp_table_col_list(self.table, cols, listed, count)

    def _emit_rows(self, rows: Any, count: int, cols: Any, n_cols: int, offset: int,
                   limit: int) -> Optional[bytes]:
        return self._parts.csvp_table_emit_rows(self.table, rows, count, cols, n_cols, offset,
                                                limit)

    def _search_rows(self, col: int, query: bytes, mode: int, rows: Any, count: Any) -> int:
        return self._parts.csvp_table_search_rows(self.table, col, query, mode, rows, count)

    def _sort_rows(self, col: int, direction: int, rows: Any, count: Any) -> int:
        return self._parts.csvp_table_sort_rows(self.table, col, direction, rows, count)

    def _col_is_numeric(self, col: int) -> int:
        return self._parts.csvp_table_col_is_numeric(self.table, col)

    def stats_by_column(self, names: List[str]) -> dict:
        # The figures of the whole table, merged over its parts as its
        # statistics document merges them.
        n_parts = self._parts.csvp_table_part_count(self.table)
        parts = (_library.table_p * n_parts)(
            *(self._parts.csvp_table_part(self.table, i, None) for i in range(n_parts)))
        out = (_library.ColStats * self.n_cols)()
        if self._parts.csvp_merge_stats(parts, n_parts, 0, out) != 0:
            raise last_error()
        figures = [(f.count, f.nulls, f.unique, bool(f.numeric), f.min, f.max, f.mean)
                   for f in out]
        return _stats.stats_by_column(figures, names, self.n_rows)

    def write_csv(self, stream: int, header: bool) -> int:
        return self._parts.csvp_table_write_csv(self.table, None, self.n_rows, None, 0, 0, -1,
                                                1 if header else 0, stream)


class _Owned:
    """What every backend holds: the table (a handle number, a record or a
    partitioned table) and the calls in progress on it, which close()
    waits for."""

    handle: Handle
    # The largest row offset or limit its functions take: the core's int.
    max_count = 2**31 - 1

    @property
    def closed(self) -> bool:
        return self.handle.number is None

    def close(self) -> None:
        self.handle.close()


class _EntryPoints(_Owned):
    """A backend whose documents and counts come from entry points that
    take the table first: _NAMES maps each to its function."""

    _NAMES: Dict[str, str]

    def _functions(self) -> ctypes.CDLL:
        raise NotImplementedError

    def _call(self, what: str, *args: Any) -> Any:
        table = self.handle.enter()
        try:
            return getattr(self._functions(), self._NAMES[what])(table, *args)
        finally:
            self.handle.leave()

    def row_count(self) -> int:
        return int(self._call("row_count"))

    def col_count(self) -> int:
        return int(self._call("col_count"))

    def headers(self) -> Optional[bytes]:
        return self._call("headers")

    def rows(self, offset: int, limit: int) -> Optional[bytes]:
        return self._call("rows", offset, limit)

    def select(self, cols: bytes) -> Optional[bytes]:
        return self._call("select", cols)

    def search(self, col: bytes, query: bytes, mode: int) -> Optional[bytes]:
        return self._call("search", col, query, mode)

    def sort(self, col: bytes, direction: int) -> Optional[bytes]:
        return self._call("sort", col, direction)

    def stats(self) -> Optional[bytes]:
        return self._call("stats")

    def warnings(self) -> Optional[bytes]:
        return self._call("warnings")


class HandleBackend(_EntryPoints):
    """A table registered under a handle: the library's entry points, and
    its record under the registry lock."""

    _NAMES = {"row_count": "csv_row_count", "col_count": "csv_col_count",
              "headers": "csv_headers", "rows": "csv_rows", "select": "csv_select",
              "search": "csv_search", "sort": "csv_sort", "stats": "csv_stats",
              "warnings": "csv_parse_warnings"}

    def __init__(self, number: int) -> None:
        self.handle = Handle(number)

    def _functions(self) -> ctypes.CDLL:
        return _library.library()

    def with_record(self, work: Callable[[Any], Any]) -> Any:
        """work(RecordWork) on the handle's record, under the registry lock:
        it may call no entry point that takes the lock."""
        number = self.handle.enter()
        try:
            with registry_lock() as lib:
                record = lib.csv_table_get(number)
                if not record:
                    raise Error(f"invalid handle: {number}")
                return work(RecordWork(record))
        finally:
            self.handle.leave()


class PartsBackend(_EntryPoints):
    """A partitioned table of the companion library, closed by close(): its
    documents and its functions, with no lock (once loaded it is only
    read, by any number of threads at once)."""

    _NAMES = {what: "csvp_table_" + what
              for what in ("row_count", "col_count", "headers", "rows", "select", "search",
                           "sort", "stats", "warnings")}
    max_count = 2**63 - 1  # rows and positions are 64-bit

    def __init__(self, table: int) -> None:
        self.handle = Handle(table, _library.parts_library().csvp_table_close)

    def _functions(self) -> ctypes.CDLL:
        return _library.parts_library()

    def with_record(self, work: Callable[[Any], Any]) -> Any:
        table = self.handle.enter()
        try:
            return work(PartsWork(table))
        finally:
            self.handle.leave()


class RecordBackend(_Owned):
    """A table record of the caller's own, freed by close(): answered by
    the document builders and the working functions, with no lock."""

    def __init__(self, record: _library.TableRecord) -> None:
        self.handle = Handle(record, lambda held: _library.library().csv_table_free(
            ctypes.byref(held)))

    def with_record(self, work: Callable[[Any], Any]) -> Any:
        record = self.handle.enter()
        try:
            return work(RecordWork(ctypes.pointer(record)))
        finally:
            self.handle.leave()

    def row_count(self) -> int:
        return self.with_record(lambda r: r.n_rows)

    def col_count(self) -> int:
        return self.with_record(lambda r: r.n_cols)

    def headers(self) -> Optional[bytes]:
        return self.with_record(lambda r: _library.library().csv_emit_headers(r.record))

    def rows(self, offset: int, limit: int) -> Optional[bytes]:
        return self.with_record(lambda r: r.emit_rows(None, r.n_rows, None, offset, limit))

    def select(self, cols: bytes) -> Optional[bytes]:
        return self.with_record(
            lambda r: r.emit_rows(None, r.n_rows, r.column_list(cols), 0, -1))

    def search(self, col: bytes, query: bytes, mode: int) -> Optional[bytes]:
        return self.with_record(lambda r: r.search_document(col, query, mode, -1))

    def sort(self, col: bytes, direction: int) -> Optional[bytes]:
        return self.with_record(lambda r: r.sort_document(col, direction, -1))

    def stats(self) -> Optional[bytes]:
        return self.with_record(lambda r: _library.library().csv_emit_stats(r.record))

    def warnings(self) -> Optional[bytes]:
        return self.with_record(lambda r: _library.library().csv_emit_warnings(r.record))
