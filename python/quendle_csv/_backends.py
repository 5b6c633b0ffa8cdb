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
from typing import Any, Callable, List, Optional, Sequence, Union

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


class RecordWork:
    """The core's working functions on one table record."""

    def __init__(self, record: Any) -> None:
        self.record = record

    @property
    def n_rows(self) -> int:
        return int(self.record.contents.n_rows)

    @property
    def n_cols(self) -> int:
        return int(self.record.contents.n_cols)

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
        index = _library.library().csv_resolve_col(self.record, ref)
        if index < 0:
            raise Error("unknown column: " + ref.decode("utf-8", "replace"))
        return int(index)

    def column_list(self, cols: bytes) -> List[int]:
        lib = _library.library()
        listed, count = ctypes.POINTER(ctypes.c_int)(), ctypes.c_int()
        if lib.csv_parse_col_list(self.record, cols, ctypes.byref(listed),
                                  ctypes.byref(count)) != 0:
            raise last_error()
        try:
            return [listed[i] for i in range(count.value)]
        finally:
            _library.libc().free(listed)

    def emit_rows(self, rows: Any, count: int, cols: Optional[Sequence[int]], offset: int,
                  limit: int) -> Optional[bytes]:
        array = (ctypes.c_int32 * len(cols))(*cols) if cols else None
        return _library.library().csv_emit_rows(self.record, rows, count, array,
                                                len(cols) if cols else 0, offset, limit)

    def row_list_document(self, col: Any, limit: int, produce: Callable[..., int]) -> Optional[bytes]:
        """The rows document of the first limit rows (all when negative) of
        the row list that produce(record, col_index, rows, count) makes."""
        rows, count = _library.c_int64_p(), ctypes.c_int64()
        if produce(self.record, self.resolve(col), ctypes.byref(rows), ctypes.byref(count)) != 0:
            raise last_error()
        try:
            return self.emit_rows(rows, count.value, None, 0, limit)
        finally:
            _library.libc().free(rows)

    def numeric_columns(self) -> List[bool]:
        lib = _library.library()
        return [bool(lib.csv_col_is_numeric(self.record, c)) for c in range(self.n_cols)]

    def stats_by_column(self, names: List[str]) -> dict:
        return _stats.stats_by_column(self.record, names)

    def write_csv(self, stream: int, header: bool) -> int:
        """Writes the CSV text to a C stream, the names first when header;
        0, or -1 for a failed write."""
        # A copy of the record that shares the table's store, never freed.
        copy = _library.TableRecord.from_buffer_copy(self.record.contents)
        copy.write_header = 1 if header else 0
        return _library.library().csv_emit_csv_fp(ctypes.byref(copy), stream)


class HandleBackend:
    """A table registered under a handle: the library's entry points, and
    its record under the registry lock."""

    def __init__(self, number: int) -> None:
        self.handle = Handle(number)

    @property
    def closed(self) -> bool:
        return self.handle.number is None

    def close(self) -> None:
        self.handle.close()

    def _call(self, name: str, *args: Any) -> Any:
        number = self.handle.enter()
        try:
            return getattr(_library.library(), name)(number, *args)
        finally:
            self.handle.leave()

    def row_count(self) -> int:
        return int(self._call("csv_row_count"))

    def col_count(self) -> int:
        return int(self._call("csv_col_count"))

    def headers(self) -> Optional[bytes]:
        return self._call("csv_headers")

    def rows(self, offset: int, limit: int) -> Optional[bytes]:
        return self._call("csv_rows", offset, limit)

    def select(self, cols: bytes) -> Optional[bytes]:
        return self._call("csv_select", cols)

    def search(self, col: bytes, query: bytes, mode: int) -> Optional[bytes]:
        return self._call("csv_search", col, query, mode)

    def sort(self, col: bytes, direction: int) -> Optional[bytes]:
        return self._call("csv_sort", col, direction)

    def stats(self) -> Optional[bytes]:
        return self._call("csv_stats")

    def warnings(self) -> Optional[bytes]:
        return self._call("csv_parse_warnings")

    def with_record(self, work: Callable[[RecordWork], Any]) -> Any:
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


class RecordBackend:
    """A table record of the caller's own, freed by close(): answered by
    the document builders and the working functions, with no lock."""

    def __init__(self, record: _library.TableRecord) -> None:
        self.handle = Handle(record, lambda held: _library.library().csv_table_free(
            ctypes.byref(held)))

    @property
    def closed(self) -> bool:
        return self.handle.number is None

    def close(self) -> None:
        self.handle.close()

    def with_record(self, work: Callable[[RecordWork], Any]) -> Any:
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
        lib = _library.library()
        return self.with_record(lambda r: r.row_list_document(
            col, -1, lambda record, index, rows, count:
            lib.csv_search_rows(record, index, query, mode, rows, count)))

    def sort(self, col: bytes, direction: int) -> Optional[bytes]:
        lib = _library.library()
        return self.with_record(lambda r: r.row_list_document(
            col, -1, lambda record, index, rows, count:
            lib.csv_sort_rows(record, index, direction, rows, count)))

    def stats(self) -> Optional[bytes]:
        return self.with_record(lambda r: _library.library().csv_emit_stats(r.record))

    def warnings(self) -> Optional[bytes]:
        return self.with_record(lambda r: _library.library().csv_emit_warnings(r.record))
