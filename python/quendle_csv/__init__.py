# SPDX-License-Identifier: MIT
"""Load CSV files into in-memory tables and query them, through libquendle_csv.

    import quendle_csv

    with quendle_csv.open("data.csv") as table:
        print(table.row_count, table.headers())
        for row in table.sort("population", descending=True, limit=10):
            print(row["city"])

Documents come back as Python objects (raw=True gives the library's JSON
text); every failure raises quendle_csv.Error with the library's message.
The library is found through $QUENDLE_CSV_LIBRARY, next to this package, or
on the system's library path, in that order.
"""

from __future__ import annotations

import ctypes
import io
import json
import os
import threading
from typing import IO, Any, Callable, Dict, List, Literal, Optional, Sequence, Union, overload

from . import _library
from ._library import LIBRARY_ENV, LibraryNotFound, library_path

__version__ = "0.1.0"
__all__ = ["Error", "LibraryNotFound", "Table", "open", "library_path", "LIBRARY_ENV"]

StrOrBytes = Union[str, bytes]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Row = Dict[str, str]
Progress = Callable[[int, int, int], Optional[bool]]

_ENCODINGS = {
    "auto": 0,
    "utf8": 1,
    "utf-8": 1,
    "utf16le": 2,
    "utf-16-le": 2,
    "utf16be": 3,
    "utf-16-be": 3,
}
_INT_MAX = 2**31 - 1


class Error(Exception):
    """A failure reported by the library (its message) or by this package."""


def _text(value: StrOrBytes, what: str) -> bytes:
    """A str (encoded as UTF-8) or bytes argument as the library takes it."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    elif not isinstance(value, bytes):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{what} contains a NUL character")
    return value


def _count(value: Optional[int], what: str) -> int:
    """A non-negative int argument; None (no limit) becomes -1."""
    if value is None:
        return -1
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int")
    if not 0 <= value <= _INT_MAX:
        raise ValueError(f"{what} must be between 0 and {_INT_MAX}")
    return value


def _delimiter_byte(delimiter: Union[None, str, bytes, int]) -> int:
    """0 (detect) for None, else the delimiter byte."""
    if delimiter is None:
        return 0
    if isinstance(delimiter, str):
        if len(delimiter) != 1 or not delimiter.isascii():
            raise ValueError("delimiter must be one ASCII character")
        return ord(delimiter)
    if isinstance(delimiter, bytes):
        if len(delimiter) != 1:
            raise ValueError("delimiter must be one byte")
        return delimiter[0]
    if isinstance(delimiter, int) and not isinstance(delimiter, bool):
        return delimiter  # the library checks the range
    raise TypeError("delimiter must be None, a str, bytes or an int")


def _last_error() -> Error:
    return Error(_library.library().csv_last_error().decode("utf-8", "replace"))


def _document(text: Optional[bytes], raw: bool) -> Any:
    """A document copied out of the thread's buffer, parsed unless raw."""
    if text is None:
        raise _last_error()
    return text.decode("utf-8") if raw else json.loads(text)


class _Progress:
    """Adapts a Python progress callable to the library's callback; an
    exception raised by it cancels the load and is raised again after it."""

    def __init__(self, progress: Progress) -> None:
        self.progress = progress
        self.failure: Optional[BaseException] = None
        self.callback = _library.PROGRESS_FN(self._call)

    def _call(self, done: int, total: int, rows: int, _user: Any) -> int:
        try:
            return 1 if self.progress(done, total, rows) else 0
        except BaseException as failure:  # raised again on the loading thread
            self.failure = failure
            return 1


class Table:
    """A loaded table. Use it as a context manager, or call close().

    Methods may be called from several threads at once, and run side by
    side; each result is copied out of the library at once. close() waits
    for the calls in progress, so that none of them can reach a table
    loaded later under the same handle. Rows are dicts of column name to
    cell text; with repeated column names only the last survives (raw=True
    keeps all)."""

    def __init__(self, handle: int, path: PathLike, header: bool) -> None:
        self._handle: Optional[int] = handle
        self._path = path
        self._header = header
        self._calls = 0  # calls in progress on the handle
        self._idle = threading.Condition()

    def __enter__(self) -> "Table":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown may have taken the library
            pass

    def __repr__(self) -> str:
        if self._handle is None:
            return f"<quendle_csv.Table {self._path!r} closed>"
        shape = f"{self.row_count} rows x {self.col_count} columns"
        return f"<quendle_csv.Table {self._path!r} {shape}>"

    def close(self) -> None:
        """Releases the table; closing twice is harmless."""
        with self._idle:
            handle, self._handle = self._handle, None
            while self._calls:
                self._idle.wait()
        if handle is not None:
            _library.library().csv_close(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _call(self, function: Callable[..., Any], *args: Any) -> Any:
        """Calls a library entry point with this table's handle."""
        with self._idle:
            if self._handle is None:
                raise Error("table is closed")
            handle = self._handle
            self._calls += 1
        try:
            return function(handle, *args)
        finally:
            with self._idle:
                self._calls -= 1
                if not self._calls:
                    self._idle.notify_all()

    def _count(self, name: str) -> int:
        value = self._call(getattr(_library.library(), name))
        if value < 0:
            raise _last_error()
        return int(value)

    @property
    def row_count(self) -> int:
        """Data rows (a header record is not one)."""
        return self._count("csv_row_count")

    @property
    def col_count(self) -> int:
        return self._count("csv_col_count")

    @overload
    def headers(self, *, raw: Literal[False] = ...) -> List[str]: ...
    @overload
    def headers(self, *, raw: Literal[True]) -> str: ...
    def headers(self, *, raw: bool = False) -> Any:
        """The column names, in column order."""
        return _document(self._call(_library.library().csv_headers), raw)

    @overload
    def rows(self, offset: int = ..., limit: Optional[int] = ..., *,
             raw: Literal[False] = ...) -> List[Row]: ...
    @overload
    def rows(self, offset: int = ..., limit: Optional[int] = ..., *,
             raw: Literal[True]) -> str: ...
    def rows(self, offset: int = 0, limit: Optional[int] = None, *, raw: bool = False) -> Any:
        """Rows from offset (0-based), at most limit of them (None: all)."""
        offset = _count(offset, "offset")
        limit = _count(limit, "limit")
        return _document(self._call(_library.library().csv_rows, offset, limit), raw)

    @overload
    def select(self, cols: Union[StrOrBytes, Sequence[StrOrBytes]], *,
               raw: Literal[False] = ...) -> List[Row]: ...
    @overload
    def select(self, cols: Union[StrOrBytes, Sequence[StrOrBytes]], *,
               raw: Literal[True]) -> str: ...
    def select(self, cols: Union[StrOrBytes, Sequence[StrOrBytes]], *, raw: bool = False) -> Any:
        """All rows with only the given columns, in the given order: a column
        list ("name, 3": names or 1-based numbers, separated by commas) or a
        sequence of column references (names may then hold commas)."""
        if isinstance(cols, (str, bytes)):
            text = self._call(_library.library().csv_select, _text(cols, "cols"))
        else:
            refs = [_text(col, "column") for col in cols]
            text = self._with_record(lambda record: self._emit_columns(record, refs))
        return _document(text, raw)

    @overload
    def search(self, col: StrOrBytes, query: StrOrBytes, ignore_case: bool = ...,
               limit: Optional[int] = ..., *, raw: Literal[False] = ...) -> List[Row]: ...
    @overload
    def search(self, col: StrOrBytes, query: StrOrBytes, ignore_case: bool = ...,
               limit: Optional[int] = ..., *, raw: Literal[True]) -> str: ...
    def search(self, col: StrOrBytes, query: StrOrBytes, ignore_case: bool = False,
               limit: Optional[int] = None, *, raw: bool = False) -> Any:
        """Rows whose cell in col contains query, in file order. ignore_case
        folds the ASCII letters A-Z only. With a limit only the first limit
        rows are built."""
        ref, needle = _text(col, "col"), _text(query, "query")
        mode = 1 if ignore_case else 0
        limit = _count(limit, "limit")
        if limit < 0:
            text = self._call(_library.library().csv_search, ref, needle, mode)
        else:
            lib = _library.library()
            text = self._with_row_list(
                ref, limit,
                lambda record, col_index, rows, count:
                lib.csv_search_rows(record, col_index, needle, mode, rows, count))
        return _document(text, raw)

    @overload
    def sort(self, col: StrOrBytes, descending: bool = ..., limit: Optional[int] = ..., *,
             raw: Literal[False] = ...) -> List[Row]: ...
    @overload
    def sort(self, col: StrOrBytes, descending: bool = ..., limit: Optional[int] = ..., *,
             raw: Literal[True]) -> str: ...
    def sort(self, col: StrOrBytes, descending: bool = False, limit: Optional[int] = None, *,
             raw: bool = False) -> Any:
        """All rows ordered by col: by value when every non-empty cell is a
        number, else by bytes; equal keys keep file order. With a limit only
        the first limit rows are built ("the ten largest")."""
        ref = _text(col, "col")
        direction = 1 if descending else 0
        limit = _count(limit, "limit")
        if limit < 0:
            text = self._call(_library.library().csv_sort, ref, direction)
        else:
            lib = _library.library()
            text = self._with_row_list(
                ref, limit,
                lambda record, col_index, rows, count:
                lib.csv_sort_rows(record, col_index, direction, rows, count))
        return _document(text, raw)

    @overload
    def stats(self, *, raw: Literal[False] = ...) -> dict: ...
    @overload
    def stats(self, *, raw: Literal[True]) -> str: ...
    def stats(self, *, raw: bool = False) -> Any:
        """Per-column figures: count, nulls, unique, numeric and, for numeric
        columns, min, max and mean."""
        return _document(self._call(_library.library().csv_stats), raw)

    @overload
    def warnings(self, *, raw: Literal[False] = ...) -> dict: ...
    @overload
    def warnings(self, *, raw: Literal[True]) -> str: ...
    def warnings(self, *, raw: bool = False) -> Any:
        """What parsing found irregular: ragged rows, blank lines, an open
        quote, a truncated UTF-16 source, with the first samples."""
        return _document(self._call(_library.library().csv_parse_warnings), raw)

    def to_csv(self, file: Union[PathLike, IO[bytes], IO[str]]) -> None:
        """Writes the table as comma-separated text (the names first when it
        was loaded with a header) to a path or an open file."""
        if isinstance(file, (str, bytes, os.PathLike)):
            self._write_csv_path(os.fsencode(file))
        else:
            data = self._with_record(self._csv_bytes)
            if isinstance(file, io.TextIOBase):
                binary = getattr(file, "buffer", None)
                if binary is None:
                    file.write(data.decode("utf-8", "replace"))
                    return
                file.flush()
                file = binary
            file.write(data)

    # The functions below run with the library's registry lock held, on the
    # table record of this handle; they call no entry point that takes it.

    def _with_record(self, work: Callable[[Any], Any]) -> Any:
        lib = _library.library()

        def locked(handle: int) -> Any:
            lib.csv_table_lock()
            try:
                record = lib.csv_table_get(handle)
                if not record:
                    raise Error(f"invalid handle: {handle}")
                return work(record)
            finally:
                lib.csv_table_unlock()

        return self._call(locked)

    def _resolve(self, record: Any, ref: bytes) -> int:
        index = _library.library().csv_resolve_col(record, ref)
        if index < 0:
            raise Error("unknown column: " + ref.decode("utf-8", "replace"))
        return int(index)

    def _emit_columns(self, record: Any, refs: List[bytes]) -> Optional[bytes]:
        if not refs:
            raise Error("no columns selected")
        cols = (ctypes.c_int32 * len(refs))(*(self._resolve(record, ref) for ref in refs))
        return _library.library().csv_emit_rows(record, None, record.contents.n_rows, cols,
                                                len(refs), 0, -1)

    def _with_row_list(self, ref: bytes, limit: int,
                       produce: Callable[..., int]) -> Optional[bytes]:
        """The rows document of the first limit rows of a row list."""
        lib, libc = _library.library(), _library.libc()

        def work(record: Any) -> Optional[bytes]:
            col_index = self._resolve(record, ref)
            rows, count = _library.c_int64_p(), ctypes.c_int64()
            if produce(record, col_index, ctypes.byref(rows), ctypes.byref(count)) != 0:
                raise _last_error()
            try:
                return lib.csv_emit_rows(record, rows, count.value, None, 0, 0, limit)
            finally:
                libc.free(rows)

        return self._with_record(work)

    def _header_copy(self, record: Any) -> _library.TableRecord:
        """A copy of the record that writes the name line when the file had
        one; it shares the table's store and is never freed."""
        copy = _library.TableRecord.from_buffer_copy(record.contents)
        copy.write_header = 1 if self._header else 0
        return copy

    def _csv_bytes(self, record: Any) -> bytes:
        libc = _library.libc()
        buffer, size = ctypes.c_void_p(), ctypes.c_size_t()
        stream = libc.open_memstream(ctypes.byref(buffer), ctypes.byref(size))
        if not stream:
            raise Error("out of memory")
        copy = self._header_copy(record)
        written = _library.library().csv_emit_csv_fp(ctypes.byref(copy), stream)
        closed = libc.fclose(stream)
        try:
            if written != 0 or closed != 0:
                raise Error("out of memory")
            return ctypes.string_at(buffer, size.value)
        finally:
            libc.free(buffer)

    def _write_csv_path(self, path: bytes) -> None:
        libc = _library.libc()
        name = os.fsdecode(path)
        stream = libc.fopen(path, b"wb")
        if not stream:
            raise Error(f"cannot open file: {name} ({os.strerror(ctypes.get_errno())})")

        def write(record: Any) -> int:
            copy = self._header_copy(record)
            return int(_library.library().csv_emit_csv_fp(ctypes.byref(copy), stream))

        try:
            written = self._with_record(write)
        finally:
            closed = libc.fclose(stream)
        if written != 0 or closed != 0:
            raise Error(f"cannot write file: {name}")


def open(path: PathLike, header: bool = True, delimiter: Union[None, str, bytes, int] = None,
         encoding: str = "auto", progress: Optional[Progress] = None) -> Table:
    """Loads a CSV file.

    header: the first record holds the column names (else columns are named
    "1", "2", ...). delimiter: one character or byte, None to detect one
    among comma, TAB, semicolon and vertical bar. encoding: "auto" (a
    byte-order mark, else the pattern of zero bytes), "utf8", "utf16le" or
    "utf16be". progress: called with (bytes done, bytes total, rows) during
    the load, at most every 64 MiB or 1,000,000 rows and once at the end;
    returning True cancels the load."""
    lib = _library.library()
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("path contains a NUL character")
    try:
        mode = _ENCODINGS[encoding.lower()]
    except (KeyError, AttributeError):
        raise ValueError(
            f"unknown encoding {encoding!r}; use auto, utf8, utf16le or utf16be") from None
    adapter = _Progress(progress) if progress is not None else None
    callback = adapter.callback if adapter else _library.PROGRESS_FN()
    handle = lib.csv_load_ex_progress(encoded, 1 if header else 0, _delimiter_byte(delimiter),
                                      mode, callback, None)
    if adapter is not None and adapter.failure is not None:
        if handle >= 0:
            lib.csv_close(handle)
        raise adapter.failure
    if handle < 0:
        raise _last_error()
    return Table(handle, path, bool(header))
