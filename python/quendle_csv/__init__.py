# SPDX-License-Identifier: MIT
"""Load CSV files into in-memory tables and query them, through libquendle_csv.

    import quendle_csv

    with quendle_csv.open("data.csv") as table:
        print(table.row_count, table.headers())
        for row in table.sort("population", descending=True, limit=10):
            print(row["city"])

A table is also a sequence of its rows: len(table), iteration, table[i]
and table[i:j]. quendle_csv.batches(path, rows=N) walks a file of any size
as successive tables. Documents come back as Python objects (raw=True gives the
library's JSON text); every failure raises quendle_csv.Error with the
library's message. Where a method takes a column, it takes its name, or
its 0-based position as an int. The library is found through
$QUENDLE_CSV_LIBRARY, next to this package, or on the system's library
path, in that order.
"""

from __future__ import annotations

import ctypes
import io
import json
import os
import threading
from typing import (IO, Any, Callable, Dict, Iterator, List, Literal, NamedTuple, Optional,
                    Sequence, TypeVar, Union, overload)

from . import _backends, _files, _library, _rows
from ._backends import last_error as _last_error
from ._backends import text_argument as _text
from ._handles import Error
from ._library import LIBRARY_ENV, LibraryNotFound, library_path

__version__ = "0.1.0"
__all__ = ["Batch", "Batches", "Error", "LibraryNotFound", "Table", "batches", "open",
           "default_na_values", "library_path", "LIBRARY_ENV"]

StrOrBytes = Union[str, bytes]
PathLike = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[PathLike, bytes, bytearray, memoryview, IO[bytes]]
Column = Union[str, bytes, int]
Row = Dict[str, Any]
Progress = Callable[[int, int, int], Optional[bool]]

_LATIN1, _CP1252 = 16, 17  # CSVP_ENC_LATIN1, CSVP_ENC_CP1252
_ENCODINGS = {
    "auto": 0,
    "utf8": 1,
    "utf-8": 1,
    "utf16le": 2,
    "utf-16-le": 2,
    "utf16be": 3,
    "utf-16-be": 3,
    "latin1": _LATIN1,
    "latin-1": _LATIN1,
    "iso-8859-1": _LATIN1,
    "cp1252": _CP1252,
    "windows-1252": _CP1252,
}
_INT_MAX = 2**31 - 1


def _count(value: Optional[int], what: str, most: int = _INT_MAX) -> int:
    """A non-negative int argument of at most most; None (no limit) becomes
    -1."""
    if value is None:
        return -1
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int")
    if not 0 <= value <= most:
        raise ValueError(f"{what} must be between 0 and {most}")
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
        # Checked here: the library's int would take a wrapped value.
        if not 0 <= delimiter <= 255:
            raise ValueError(f"delimiter must be a byte value, 1 to 255 (0 detects), "
                             f"not {delimiter}")
        return delimiter
    raise TypeError("delimiter must be None, a str, bytes or an int")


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


_Closing = TypeVar("_Closing", bound="_Closes")


class _Closes:
    """A context manager that calls close() at its end, and when it is
    collected."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _Closing) -> _Closing:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown may have taken the library
            pass


class Table(_Closes):
    """A loaded table. Use it as a context manager, or call close().

    A table is a sequence of its rows, each a dict of column name to cell
    text: len(t), iteration, t[i] (negative from the end) and t[i:j].
    Columns with the same name are all kept: the repeats are renamed as
    pandas renames them, "a", "a.1", "a.2" (the raw documents keep the names
    as they are).

    Methods may be called from several threads at once, and run side by
    side; each result is copied out of the library at once. close() waits
    for the calls in progress, so that none of them can reach a table
    loaded later under the same handle."""

    _PAGE = 4096  # rows fetched at a time while iterating

    def __init__(self, backend: Any, path: Any, header: bool) -> None:
        self._backend = backend  # a HandleBackend, PartsBackend or RecordBackend of _backends
        self._path = path
        self._header = header
        self._names: Optional[List[str]] = None
        self._numeric: Optional[List[bool]] = None

    def __repr__(self) -> str:
        if self.closed:
            return f"<quendle_csv.{type(self).__name__} {self._path!r} closed>"
        shape = f"{self.row_count} rows x {self.col_count} columns"
        return f"<quendle_csv.{type(self).__name__} {self._path!r} {shape}>"

    def __len__(self) -> int:
        return self.row_count

    def __iter__(self) -> Iterator[Row]:
        start = 0
        while True:
            page = self.rows(start, self._PAGE)
            yield from page
            if len(page) < self._PAGE:
                return
            start += self._PAGE

    @overload
    def __getitem__(self, index: int) -> Row: ...
    @overload
    def __getitem__(self, index: slice) -> List[Row]: ...
    def __getitem__(self, index: Union[int, slice]) -> Any:
        if isinstance(index, slice):
            start, stop, step = index.indices(len(self))
            if step == 1:
                return self.rows(start, max(stop - start, 0))
            low, high = (start, stop) if step > 0 else (stop + 1, start + 1)
            return self.rows(low, max(high - low, 0))[start - low::step] if high > low else []
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"table indices must be ints or slices, not {type(index).__name__}")
        count = len(self)
        position = index + count if index < 0 else index
        if not 0 <= position < count:
            raise IndexError(f"row {index} is out of range for {count} rows")
        return self.rows(position, 1)[0]

    def close(self) -> None:
        """Releases the table; closing twice is harmless."""
        self._backend.close()

    @property
    def closed(self) -> bool:
        return self._backend.closed

    @staticmethod
    def _count(value: int) -> int:
        if value < 0:
            raise _last_error()
        return value

    @property
    def row_count(self) -> int:
        """Data rows (a header record is not one)."""
        return self._count(self._backend.row_count())

    @property
    def col_count(self) -> int:
        return self._count(self._backend.col_count())

    @overload
    def headers(self, *, raw: Literal[False] = ...) -> List[str]: ...
    @overload
    def headers(self, *, raw: Literal[True]) -> str: ...
    def headers(self, *, raw: bool = False) -> Any:
        """The column names, in column order, as they are."""
        return _document(self._backend.headers(), raw)

    def _repeated_names(self) -> bool:
        if self._names is None:
            self._names = self.headers()
        return len(set(self._names)) != len(self._names)

    def _rows_document(self, text: Optional[bytes], raw: bool, may_repeat: bool) -> Any:
        if text is None:
            raise _last_error()
        if raw:
            return text.decode("utf-8")
        return _rows.load_rows(text, may_repeat)

    @overload
    def rows(self, offset: int = ..., limit: Optional[int] = ..., *, typed: bool = ...,
             raw: Literal[False] = ...) -> List[Row]: ...
    @overload
    def rows(self, offset: int = ..., limit: Optional[int] = ..., *, typed: bool = ...,
             raw: Literal[True]) -> str: ...
    def rows(self, offset: int = 0, limit: Optional[int] = None, *, typed: bool = False,
             raw: bool = False) -> Any:
        """Rows from offset (0-based), at most limit of them (None: all).
        typed: the cells of numeric columns (every non-empty cell a number,
        by the library's numeric test) become numbers, an int for decimal
        digits with an optional sign, else a float, and None when empty;
        other columns keep their texts."""
        offset = _count(offset, "offset", self._backend.max_count)
        limit = _count(limit, "limit", self._backend.max_count)
        may_repeat = not raw and self._repeated_names()
        text = self._backend.rows(offset, limit)
        found = self._rows_document(text, raw, may_repeat)
        if not typed or raw:
            return found
        if self._numeric is None:
            self._numeric = self._backend.with_record(lambda work: work.numeric_columns())
        return _rows.typed(found, self._numeric)

    @overload
    def select(self, cols: Union[Column, Sequence[Column]], *, limit: Optional[int] = ...,
               offset: int = ..., raw: Literal[False] = ...) -> List[Row]: ...
    @overload
    def select(self, cols: Union[Column, Sequence[Column]], *, limit: Optional[int] = ...,
               offset: int = ..., raw: Literal[True]) -> str: ...
    def select(self, cols: Union[Column, Sequence[Column]], *, limit: Optional[int] = None,
               offset: int = 0, raw: bool = False) -> Any:
        """Rows from offset, at most limit of them, with only the given
        columns in the given order: a column list ("name, 3": names or
        1-based numbers, separated by commas), one 0-based position, or a
        sequence of names and 0-based positions (names may then hold
        commas)."""
        offset = _count(offset, "offset", self._backend.max_count)
        limit = _count(limit, "limit", self._backend.max_count)
        if isinstance(cols, (str, bytes)) and offset == 0 and limit < 0:
            text = self._backend.select(_text(cols, "cols"))
        else:
            wanted = cols if isinstance(cols, (str, bytes, int)) else list(cols)
            text = self._backend.with_record(
                lambda work: self._emit_columns(work, wanted, offset, limit))
        return self._rows_document(text, raw, True)

    @overload
    def search(self, col: Column, query: StrOrBytes, ignore_case: bool = ...,
               limit: Optional[int] = ..., *, raw: Literal[False] = ...) -> List[Row]: ...
    @overload
    def search(self, col: Column, query: StrOrBytes, ignore_case: bool = ...,
               limit: Optional[int] = ..., *, raw: Literal[True]) -> str: ...
    def search(self, col: Column, query: StrOrBytes, ignore_case: bool = False,
               limit: Optional[int] = None, *, raw: bool = False) -> Any:
        """Rows whose cell in col contains query, in file order. ignore_case
        folds the ASCII letters A-Z only. With a limit only the first limit
        rows are built."""
        needle = _text(query, "query")
        mode = 1 if ignore_case else 0
        limit = _count(limit, "limit", self._backend.max_count)
        may_repeat = not raw and self._repeated_names()
        if limit < 0 and not isinstance(col, int):
            text = self._backend.search(_text(col, "col"), needle, mode)
        else:
            text = self._backend.with_record(
                lambda work: work.search_document(col, needle, mode, limit))
        return self._rows_document(text, raw, may_repeat)

    @overload
    def sort(self, col: Column, descending: bool = ..., limit: Optional[int] = ..., *,
             raw: Literal[False] = ...) -> List[Row]: ...
    @overload
    def sort(self, col: Column, descending: bool = ..., limit: Optional[int] = ..., *,
             raw: Literal[True]) -> str: ...
    def sort(self, col: Column, descending: bool = False, limit: Optional[int] = None, *,
             raw: bool = False) -> Any:
        """All rows ordered by col: by value when every non-empty cell is a
        number, else by bytes; equal keys keep file order. With a limit only
        the first limit rows are built ("the ten largest")."""
        direction = 1 if descending else 0
        limit = _count(limit, "limit", self._backend.max_count)
        may_repeat = not raw and self._repeated_names()
        if limit < 0 and not isinstance(col, int):
            text = self._backend.sort(_text(col, "col"), direction)
        else:
            text = self._backend.with_record(
                lambda work: work.sort_document(col, direction, limit))
        return self._rows_document(text, raw, may_repeat)

    @overload
    def stats(self, *, raw: Literal[False] = ...) -> dict: ...
    @overload
    def stats(self, *, raw: Literal[True]) -> str: ...
    def stats(self, *, raw: bool = False) -> Any:
        """Per-column figures: count, nulls, unique, numeric and, for numeric
        columns, min, max and mean. A figure that is not finite (an infinity
        or NaN among the cells, or a sum past the largest double) is None,
        and its column has "finite": False; the other columns are as the
        library gives them."""
        text = self._backend.stats()
        if text is not None:
            return _document(text, raw)
        failure = _last_error()
        if str(failure) != "failed to serialize JSON":
            raise failure
        names = self.headers()
        found = self._backend.with_record(lambda work: work.stats_by_column(names))
        return json.dumps(found, ensure_ascii=False, separators=(",", ":")) if raw else found

    @overload
    def warnings(self, *, raw: Literal[False] = ...) -> dict: ...
    @overload
    def warnings(self, *, raw: Literal[True]) -> str: ...
    def warnings(self, *, raw: bool = False) -> Any:
        """What parsing found irregular: ragged rows, blank lines, an open
        quote, a truncated UTF-16 source, with the first samples."""
        return _document(self._backend.warnings(), raw)

    def to_pandas(self, *, keep_default_na: bool = True) -> Any:
        """The table as a pandas.DataFrame typed as pandas.read_csv types it
        (see quendle_csv._frames); needs pandas."""
        from . import _frames

        return _frames.to_pandas(self, keep_default_na)

    def column(self, col: Union[int, StrOrBytes], *, keep_default_na: bool = True) -> Any:
        """One column as a numpy array, typed as in to_pandas(): col is a
        0-based index, or a name (else a 1-based number as text)."""
        from . import _frames

        return _frames.column(self, col, keep_default_na)

    def to_csv(self, file: Union[PathLike, IO[bytes], IO[str]]) -> None:
        """Writes the table as comma-separated text (the names first when it
        was loaded with a header) to a path or an open file. A path gets the
        whole text or, on any failure, keeps what it held: the text goes to
        a new file in the same folder, which replaces it once written."""
        if isinstance(file, (str, bytes, os.PathLike)):
            self._write_csv_path(os.fsdecode(file))
        else:
            data = self._backend.with_record(self._csv_bytes)
            if isinstance(file, io.TextIOBase):
                binary = getattr(file, "buffer", None)
                if binary is None:
                    file.write(data.decode("utf-8", "replace"))
                    return
                file.flush()
                file = binary
            file.write(data)

    # The functions below run on the table record (for a handle's, with the
    # library's registry lock held); they call no entry point that takes it.

    def _emit_columns(self, work: _backends.RecordWork, cols: Any, offset: int,
                      limit: int) -> Optional[bytes]:
        if isinstance(cols, (str, bytes)):
            indices = work.column_list(_text(cols, "cols"))
        else:
            refs = [cols] if isinstance(cols, int) else cols
            if not refs:
                raise Error("no columns selected")
            indices = [work.resolve(ref) for ref in refs]
        return work.emit_rows(None, work.n_rows, indices, offset, limit)

    def _csv_bytes(self, work: _backends.RecordWork) -> bytes:
        libc = _library.libc()
        buffer, size = ctypes.c_void_p(), ctypes.c_size_t()
        stream = libc.open_memstream(ctypes.byref(buffer), ctypes.byref(size))
        if not stream:
            raise Error("out of memory")
        written = work.write_csv(stream, self._header)
        closed = libc.fclose(stream)
        try:
            if written != 0 or closed != 0:
                raise Error("out of memory")
            return ctypes.string_at(buffer, size.value)
        finally:
            libc.free(buffer)

    def _write_csv_path(self, path: str) -> None:
        if self.closed:  # before the target is touched
            raise Error("table is closed")
        libc = _library.libc()

        def write_stream(stream: int, work: _backends.RecordWork) -> int:
            """0, or the error number of the write that failed."""
            failed = work.write_csv(stream, self._header) != 0
            return ctypes.get_errno() if failed else 0

        def write(fd: int) -> None:
            duplicate = os.dup(fd)
            stream = libc.fdopen(duplicate, b"wb")
            if not stream:
                os.close(duplicate)
                raise Error("out of memory")
            try:
                error = self._backend.with_record(lambda work: write_stream(stream, work))
                if not error and libc.fflush(stream) != 0:
                    error = ctypes.get_errno()
            finally:
                if libc.fclose(stream) != 0 and not error:
                    error = ctypes.get_errno()
            if error:
                raise OSError(error, os.strerror(error))

        try:
            out = _files.WholeFile(path)
        except OSError as failure:
            raise Error(f"cannot open file: {path} ({failure.strerror})") from None
        try:
            assert out.fd is not None
            write(out.fd)
            out.commit()
        except OSError as failure:
            out.abandon()
            raise Error(f"cannot write file: {path} ({failure.strerror})") from None
        except BaseException:
            out.abandon()
            raise


def default_na_values() -> List[str]:
    """pandas' default missing-value texts, as na_default=True reads them
    (the companion library's list)."""
    count = ctypes.c_int()
    values = _library.parts_library().csvp_na_default_values(ctypes.byref(count))
    return [values[i].decode("utf-8") for i in range(count.value)]


class _Dialect(NamedTuple):
    """open()'s dialect keywords, checked."""

    na_values: Sequence[bytes] = ()
    na_default: bool = False
    comment: int = 0
    skip: int = 0
    trim: bool = False

    def any(self, mode: int) -> bool:
        return bool(self.na_values or self.na_default or self.comment or self.skip or self.trim
                    or mode in (_LATIN1, _CP1252))


def _dialect(na_values: Union[None, StrOrBytes, Sequence[StrOrBytes]], na_default: bool,
             comment: Union[None, str, bytes], skip: int, trim: bool) -> _Dialect:
    if isinstance(na_values, (str, bytes)):
        na_values = [na_values]
    byte = 0
    if comment is not None:
        text = comment.encode("utf-8") if isinstance(comment, str) else comment
        if not isinstance(text, bytes) or len(text) != 1:
            raise ValueError("comment must be one byte, such as '#'")
        byte = text[0]
    return _Dialect([_text(value, "na value") for value in na_values or []], bool(na_default),
                    byte, _count(skip, "skip"), bool(trim))


def _compressed(path: bytes) -> bool:
    """Whether the file begins with the magic bytes of a compression the
    companion reads (an unreadable file is left to the loader to report)."""
    try:
        return _library.parts_library().csvp_file_compression(path) > 0
    except LibraryNotFound:
        return False


class _DialectBackend(_backends.HandleBackend):
    """A table the companion loaded under a handle, with what it found: its
    warnings count the comment records."""

    def __init__(self, number: int, info: _library.DialectInfo) -> None:
        super().__init__(number)
        self.info = info

    def warnings(self) -> Optional[bytes]:
        parts = _library.parts_library()
        number = self.handle.enter()
        try:
            return parts.csvp_dialect_parse_warnings(number, ctypes.byref(self.info))
        finally:
            self.handle.leave()


class _LoadOptions(NamedTuple):
    """How a source is loaded. The defaults load through the library under
    a handle; a dialect option loads a table under a handle through the
    companion library, and otherwise jobs other than 1 or a part_size a
    partitioned table through the companion, all with the same answers."""

    header: bool
    delimiter: int
    mode: int
    progress: Optional[Progress] = None
    dialect: _Dialect = _Dialect()
    jobs: int = 1
    part_size: int = 0

    @property
    def partitioned(self) -> bool:
        return self.jobs != 1 or self.part_size != 0

    def record(self, callback: Any = None) -> _library.Options:
        """The companion's csvp_options of these options (which keeps the
        texts it points to)."""
        options = _library.Options()
        _library.parts_library().csvp_options_init(ctypes.byref(options))
        options.has_header = 1 if self.header else 0
        options.delimiter, options.encoding = self.delimiter, self.mode
        options.jobs, options.part_size = self.jobs, self.part_size
        dialect = self.dialect
        if dialect.na_values:
            texts = (ctypes.c_char_p * len(dialect.na_values))(*dialect.na_values)
            options.na_values, options.n_na_values = texts, len(dialect.na_values)
        options.na_default, options.comment = (1 if dialect.na_default else 0), dialect.comment
        options.skip_lines, options.trim = dialect.skip, (1 if dialect.trim else 0)
        if callback is not None:
            options.progress = callback
        return options


def _load(path: bytes, opts: _LoadOptions) -> Any:
    """The backend of the table loaded from the file at path."""
    adapter = _Progress(opts.progress) if opts.progress is not None else None
    callback = adapter.callback if adapter else _library.PROGRESS_FN()
    loaded: Any = None
    # A dialect option or a compressed file takes the companion's dialect
    # load, whatever jobs says: the partitioned table would load such a file
    # in one part by that same load, without the comment records among its
    # warnings.
    if opts.dialect.any(opts.mode) or _compressed(path):
        info = _library.DialectInfo()
        handle = _library.parts_library().csvp_dialect_open(
            path, ctypes.byref(opts.record(callback)), ctypes.byref(info))
        loaded = _DialectBackend(handle, info) if handle >= 0 else None
    elif opts.partitioned:
        parts = _library.parts_library()
        table = parts.csvp_table_open(path, ctypes.byref(opts.record(callback)))
        loaded = _backends.PartsBackend(table) if table else None
    else:
        handle = _library.library().csv_load_ex_progress(
            path, 1 if opts.header else 0, opts.delimiter, opts.mode, callback, None)
        loaded = _backends.HandleBackend(handle) if handle >= 0 else None
    if adapter is not None and adapter.failure is not None:
        if loaded is not None:
            loaded.close()
        raise adapter.failure
    if loaded is None:
        raise _last_error()
    return loaded


def _load_content(content: Union[bytes, bytearray, memoryview], opts: _LoadOptions) -> Any:
    """Loads CSV content held in memory, as the file that a memory file
    descriptor is."""
    fd = os.memfd_create("quendle_csv", os.MFD_CLOEXEC)
    try:
        with memoryview(content) as view, view.cast("B") as data:
            done = 0
            while done < len(data):
                done += os.write(fd, data[done:])
        return _load(f"/proc/self/fd/{fd}".encode(), opts)
    finally:
        os.close(fd)


def _encoding_mode(encoding: str) -> int:
    try:
        return _ENCODINGS[encoding.lower()]
    except (KeyError, AttributeError):
        raise ValueError(
            f"unknown encoding {encoding!r}; use auto, utf8, utf16le, utf16be, latin1 or "
            "cp1252") from None


def _bound(value: Optional[int], what: str) -> int:
    """A positive int bound; None (no bound) becomes 0."""
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int")
    if not 0 < value < 2**63:
        raise ValueError(f"{what} must be positive")
    return value


def _jobs(jobs: Optional[int]) -> int:
    """Threads of a load: None (or 0) for the CPUs the process may use."""
    if jobs is None:
        return 0
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError("jobs must be an int or None")
    if not 0 <= jobs <= _INT_MAX:
        raise ValueError(f"jobs must be between 0 and {_INT_MAX}")
    return jobs


def open(source: Source, header: bool = True, delimiter: Union[None, str, bytes, int] = None,
         encoding: str = "auto", progress: Optional[Progress] = None, *,
         na_values: Union[None, StrOrBytes, Sequence[StrOrBytes]] = None,
         na_default: bool = False, comment: Union[None, str, bytes] = None, skip: int = 0,
         trim: bool = False, jobs: Optional[int] = 1, part_size: Optional[int] = None) -> Table:
    """Loads CSV text: a file named by a path (a str or a path object), the
    content itself as bytes (or a bytearray or memoryview), or a file object
    opened in binary mode, read from where it stands to its end.

    header: the first record holds the column names (else columns are named
    "1", "2", ...). delimiter: one character or byte (an int from 1 to 255),
    None (or 0) to detect one among comma, TAB, semicolon and vertical bar.
    encoding: "auto" (a byte-order mark, else the pattern of zero bytes),
    "utf8", "utf16le", "utf16be", "latin1" or "cp1252". progress: called
    with (bytes done, bytes total, rows) during the load, at most every 64
    MiB or 1,000,000 rows and once at the end; returning True cancels the
    load.

    The dialect, all off by default: na_values, texts (or one text) whose
    cells are empty for every answer (the numeric test, sort, stats, search,
    rows); na_default, pandas' default missing-value texts too (see
    default_na_values()); comment, one byte such as "#": records beginning
    with it are skipped and counted by warnings() as "comment"; skip, lines
    passed over before the header; trim, spaces and tabs around fields
    dropped. Content compressed with gzip, zstd, xz or bzip2 is
    decompressed as it is read. These go through the companion library,
    libquendle_csv_parts.

    jobs: threads that load the file and answer for it, None (or 0) for the
    CPUs the process may use; part_size: bytes of the file in each range
    that a thread loads (None: the companion's choice). With either set
    (jobs other than 1) the file is loaded by the companion library as a
    partitioned table: every answer is the same as the single load's, at
    any jobs and part_size, and the table may pass the single load's limits
    (4 GiB of text, 2^31 rows). A dialect option or a compressed file is
    loaded in one pass whatever jobs says."""
    opts = _LoadOptions(bool(header), _delimiter_byte(delimiter), _encoding_mode(encoding),
                        progress, _dialect(na_values, na_default, comment, skip, trim),
                        _jobs(jobs), _bound(part_size, "part_size"))
    if isinstance(source, (bytes, bytearray, memoryview)):
        return Table(_load_content(source, opts), "<bytes>", opts.header)
    if isinstance(source, (str, os.PathLike)):
        encoded = os.fsencode(source)
        if b"\0" in encoded:
            raise ValueError("path contains a NUL character")
        return Table(_load(encoded, opts), source, opts.header)
    read = getattr(source, "read", None)
    if read is None:
        raise TypeError("source must be a path, bytes or a binary file object, "
                        f"not {type(source).__name__}")
    content = read()
    if not isinstance(content, (bytes, bytearray, memoryview)):
        raise TypeError("the file object must be opened in binary mode")
    return Table(_load_content(content, opts), getattr(source, "name", "<file>"), opts.header)


class Batch(Table):
    """One batch of a file walked by batches(): a table of the batch's rows
    alone, answering as a Table does. first_row is the whole file's 0-based
    index of its first row; its warnings number records as the whole file
    does, and its columns are the file's up to the batch's own width (a
    wider row in a later batch does not widen it)."""

    def __init__(self, record: _library.TableRecord, path: Any, header: bool,
                 first_row: int) -> None:
        super().__init__(_backends.RecordBackend(record), path, header)
        self.first_row = first_row

    def __repr__(self) -> str:
        return super().__repr__()[:-1] + f" from row {self.first_row}>"


class Batches(_Closes):
    """The batches of one file, in file order: an iterator of Batch tables
    (or of frames), each read and parsed when it is asked for. Use it as a context manager,
    or call close(), to release the file before the last batch."""

    def __init__(self, walk: int, path: Any, header: bool, frames: bool) -> None:
        self._parts = _library.parts_library()
        self._frames = frames
        self._walk: Optional[int] = walk
        self._path = path
        self._header = header
        self._lock = threading.Lock()  # one batch made at a time

    def __iter__(self) -> "Batches":
        return self

    def __next__(self) -> Any:
        with self._lock:
            if self._walk is None:
                raise StopIteration
            record, first_row = _library.TableRecord(), ctypes.c_int64()
            found = self._parts.csvp_batches_next(self._walk, ctypes.byref(record),
                                                  ctypes.byref(first_row))
            if found <= 0:
                failure = _last_error() if found < 0 else None
                self._free()
                if failure is not None:
                    raise failure
                raise StopIteration
        batch = Batch(record, self._path, self._header, first_row.value)
        if not self._frames:
            return batch
        with batch:
            frame = batch.to_pandas()
        if len(frame):  # numbered as the whole file's rows
            frame.index = range(batch.first_row, batch.first_row + len(frame))
        return frame

    def headers(self) -> List[str]:
        """The column names of the file's first record, read when the file
        was opened."""
        with self._lock:
            if self._walk is None:
                raise Error("batches are closed")
            names = self._parts.csvp_batches_header(self._walk)
            return _document(_library.library().csv_emit_headers(names), False)

    def _free(self) -> None:
        walk, self._walk = self._walk, None
        self._parts.csvp_batches_free(walk)

    def close(self) -> None:
        """Releases the file; the batches already made stay usable."""
        with self._lock:
            self._free()


def batches(path: PathLike, *, rows: Optional[int] = None, bytes: Optional[int] = None,
            frames: bool = False, header: bool = True,
            delimiter: Union[None, str, int] = None, encoding: str = "auto") -> Batches:
    """Walks the CSV file at path from its start as successive tables, each
    holding about rows data rows or bytes bytes of text (the first bound
    reached ends a batch at the end of a record; with neither, about 64 MiB),
    without ever holding the whole file: only the batch being made and the
    text read ahead of it. Each item is a Batch, a Table of that batch's
    rows with first_row its first row's index in the whole file; the
    batches' rows in order are the whole table's rows. frames=True gives
    each batch as a pandas frame instead (its to_pandas(), indexed by the
    whole file's row numbers), typed by the batch's own cells as
    pandas.read_csv types the chunks of chunksize=. header, delimiter and encoding are open()'s, and
    every batch is parsed with the delimiter and encoding chosen for the
    file's start. The file is opened and its first record read at once.

    A batch holds its memory until it is closed or dropped; in
    "for batch in batches(p, rows=100_000): ..." at most two are alive at a
    time, the one in hand and the next one being made."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("path contains a NUL character")
    max_rows, max_bytes = _bound(rows, "rows"), _bound(bytes, "bytes")
    opts = _LoadOptions(bool(header), _delimiter_byte(delimiter), _encoding_mode(encoding))
    walk = _library.parts_library().csvp_batches_open(encoded, ctypes.byref(opts.record()),
                                                      max_bytes, max_rows)
    if not walk:
        raise _last_error()
    return Batches(walk, path, opts.header, bool(frames))
