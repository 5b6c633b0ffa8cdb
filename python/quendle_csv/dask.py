# SPDX-License-Identifier: MIT
"""A Dask reader that cuts CSV files at record starts by the library's own
rules, so that quoted line breaks and stray quotes never split a record.

    import quendle_csv.dask

    frame = quendle_csv.dask.read_csv("logs/*.csv", blocksize="64MB")
    print(frame.describe().compute())

Each file is planned once, by the client, with the companion library
(record-exact byte ranges of about blocksize bytes); the graph carries each
range's cut, a few numbers, and a worker loads the range from it into a
pandas frame typed as pandas.read_csv types the whole file, reading only
the file's first record besides the range (a file that changed since it
was planned fails the task instead). The column
names and dtypes are decided once, over every range of every file, before
the frame is returned: a column is a number column only if it is one in
every range (a first pass over the ranges, on the workers, finds each
range's column types, parsing it piece by piece without keeping its
table). Needs dask[dataframe]; local paths only.
"""

from __future__ import annotations

import ctypes
import glob
import os
import threading
from collections import OrderedDict
from typing import Any, List, Optional, Sequence, Tuple, Union

from . import _frames, _library

# Ranges as large as this make one range of a whole file.
_WHOLE_FILE = 1 << 62
_PLANS_KEPT = 16


class _PlanInfo(ctypes.Structure):
    _fields_ = [
        ("delimiter", ctypes.c_int32),
        ("encoding", ctypes.c_int32),
        ("has_header", ctypes.c_int32),
        ("first_cols", ctypes.c_int32),
        ("source_bytes", ctypes.c_uint64),
        ("n_ranges", ctypes.c_int64),
        ("n_rows", ctypes.c_int64),
    ]


class _Range(ctypes.Structure):
    _fields_ = [
        ("begin", ctypes.c_uint64),
        ("end", ctypes.c_uint64),
        ("first_record", ctypes.c_int64),
        ("first_row", ctypes.c_int64),
        ("rows", ctypes.c_int64),
    ]


class _Cut(ctypes.Structure):
    """The companion's csvp_cut record, field for field: a range of a plan
    as plain data, which a process that did not plan the file loads."""

    _fields_ = [
        ("source_bytes", ctypes.c_uint64),
        ("mtime_ns", ctypes.c_int64),
        ("first_end", ctypes.c_uint64),
        ("first_hash", ctypes.c_uint64),
        ("n_ranges", ctypes.c_int64),
        ("index", ctypes.c_int64),
        ("begin", ctypes.c_uint64),
        ("end", ctypes.c_uint64),
        ("first_record", ctypes.c_int64),
        ("records", ctypes.c_int64),
        ("widest", ctypes.c_int64),
        ("check", ctypes.c_uint64),
        ("delimiter", ctypes.c_int32),
        ("encoding", ctypes.c_int32),
        ("has_header", ctypes.c_int32),
        ("first_cols", ctypes.c_int32),
        ("ends_blank", ctypes.c_int32),
    ]


class _ColumnKind(ctypes.Structure):
    """The companion's csvp_column_kind record."""

    _fields_ = [
        ("format", ctypes.c_char * 4),
        ("negative", ctypes.c_int32),
        ("nulls", ctypes.c_int64),
        ("rows", ctypes.c_int64),
    ]


# A cut's fields in order, as the graph carries it.
Cut = Tuple[int, ...]

_FUNCTIONS = {
    "csvp_plan_open": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.POINTER(_library.Options)]),
    "csvp_plan_free": (None, [ctypes.c_void_p]),
    "csvp_plan_get_info": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_PlanInfo)]),
    "csvp_plan_range": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int64, ctypes.POINTER(_Range)]),
    "csvp_plan_cut": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int64, ctypes.POINTER(_Cut)]),
    "csvp_plan_from_cuts": (
        ctypes.c_void_p,
        [ctypes.c_char_p, ctypes.POINTER(_library.Options), ctypes.POINTER(_Cut), ctypes.c_int64],
    ),
    "csvp_load_range": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int64, _library.table_p]),
    "csvp_range_kinds": (ctypes.c_int64, [ctypes.c_void_p, ctypes.c_int64, ctypes.c_uint32,
                                          ctypes.c_uint64, ctypes.POINTER(_ColumnKind),
                                          ctypes.c_int64, _library.table_p]),
}


def _parts() -> ctypes.CDLL:
    return _library._declare(_library.parts_library(), _FUNCTIONS)


def _error() -> Exception:
    from . import Error

    return Error(_library.library().csv_last_error().decode("utf-8", "replace"))


# (header, delimiter byte, encoding mode, part size): how a file is planned.
Dialect = Tuple[int, int, int, int]


def _options(dialect: Dialect) -> _library.Options:
    opts = _library.Options()
    _parts().csvp_options_init(ctypes.byref(opts))
    opts.has_header, opts.delimiter, opts.encoding, opts.part_size = dialect
    return opts


class _Plan:
    """A file's plan: for each range, the index of its first row, its row
    count and its cut."""

    def __init__(self, path: str, dialect: Dialect) -> None:
        lib = _parts()
        plan = lib.csvp_plan_open(os.fsencode(path), ctypes.byref(_options(dialect)))
        if not plan:
            raise _error()
        try:
            info = _PlanInfo()
            lib.csvp_plan_get_info(plan, ctypes.byref(info))
            self.ranges: List[Tuple[int, int, Cut]] = []
            for i in range(info.n_ranges):
                span, cut = _Range(), _Cut()
                lib.csvp_plan_range(plan, i, ctypes.byref(span))
                lib.csvp_plan_cut(plan, i, ctypes.byref(cut))
                self.ranges.append((span.first_row, span.rows,
                                    tuple(getattr(cut, name) for name, _ in _Cut._fields_)))
        finally:
            lib.csvp_plan_free(plan)


_plans: "OrderedDict[Tuple[Any, ...], _Plan]" = OrderedDict()
_plans_lock = threading.Lock()


def _plan(path: str, dialect: Dialect) -> _Plan:
    """The plan of a file as it is now, made by the client and kept for the
    next frame of the same file."""
    status = os.stat(path)
    key = (path, status.st_size, status.st_mtime_ns, status.st_ino, dialect)
    with _plans_lock:
        plan = _plans.get(key)
        if plan is not None:
            _plans.move_to_end(key)
            return plan
    plan = _Plan(path, dialect)
    with _plans_lock:
        _plans[key] = plan
        while len(_plans) > _PLANS_KEPT:
            _plans.popitem(last=False)
    return plan


def _range_plan(path: str, dialect: Dialect, cut: Cut) -> Tuple[int, _Cut]:
    """A plan rebuilt from a cut alone, released with csvp_plan_free, and
    the cut."""
    given = _Cut(*cut)
    plan = _parts().csvp_plan_from_cuts(os.fsencode(path), ctypes.byref(_options(dialect)),
                                        ctypes.byref(given), 1)
    if not plan:
        raise _error()
    return plan, given


def _with_range(path: str, dialect: Dialect, cut: Cut, work: Any) -> Any:
    """work(record) on the table of a cut's range."""
    lib = _parts()
    plan, given = _range_plan(path, dialect, cut)
    record = _library.TableRecord()
    try:
        if lib.csvp_load_range(plan, given.index, ctypes.byref(record)) != 0:
            raise _error()
    finally:
        lib.csvp_plan_free(plan)
    try:
        return work(record)
    finally:
        _library.library().csv_table_free(ctypes.byref(record))


# ---- The ranges ------------------------------------------------------------------


def _summary(path: str, dialect: Dialect, cut: Cut, flags: int,
             piece_bytes: int = 0) -> Tuple[List[str], List[_frames.Summary]]:
    """The names and each column's typed summary of one range, as
    _frames.summarize gives them for the range's table, found without
    keeping that table (pieces of piece_bytes of text; 0: the library's
    choice)."""
    lib = _parts()
    plan, given = _range_plan(path, dialect, cut)
    names = _library.TableRecord()
    try:
        room = max(given.first_cols, given.widest, 1)
        while True:
            kinds = (_ColumnKind * room)()
            width = lib.csvp_range_kinds(plan, given.index, flags, piece_bytes, kinds, room,
                                         ctypes.byref(names))
            if width < 0:
                raise _error()
            if width <= room:
                break
            _library.library().csv_table_free(ctypes.byref(names))
            room = width
    finally:
        lib.csvp_plan_free(plan)
    try:
        found, _ = _frames.summarize(names, None, flags)
    finally:
        _library.library().csv_table_free(ctypes.byref(names))
    return found, [(k.format, k.nulls, k.rows, bool(k.negative)) for k in kinds[:width]]


class _RangeReader:
    """Loads one range of a file into a pandas frame of the chosen columns
    in the dtypes decided for the whole. Dask's column projection chooses
    them (project_columns), so that describe() loads its number columns
    alone."""

    def __init__(self, dialect: Dialect, flags: int, names: List[str], dtypes: List[str],
                 chosen: Optional[List[str]] = None) -> None:
        self.dialect, self.flags, self.names, self.dtypes = dialect, flags, names, dtypes
        self.chosen = list(names) if chosen is None else list(chosen)

    @property
    def columns(self) -> List[str]:
        return self.chosen

    def project_columns(self, columns: Sequence[str]) -> "_RangeReader":
        if list(columns) == self.chosen:
            return self
        return _RangeReader(self.dialect, self.flags, self.names, self.dtypes, list(columns))

    def __call__(self, part: Tuple[str, Cut, Optional[int]]) -> Any:
        """The frame of part: (path, the range's cut, the index of its first
        row, None to count from 0)."""
        import pandas as pd

        path, cut, first_row = part
        positions = [self.names.index(name) for name in self.chosen]
        dtypes = [self.dtypes[p] for p in positions]

        def work(record: _library.TableRecord) -> Tuple[int, List[Any]]:
            return record.n_rows, _frames.typed_arrays(record, positions, self.flags, dtypes)

        rows, arrays = _with_range(path, self.dialect, cut, work)
        start = first_row or 0
        return pd.DataFrame(dict(zip(self.chosen, arrays)), columns=self.chosen,
                            index=pd.RangeIndex(start, start + rows), copy=False)


def _meta(names: List[str], dtypes: List[str]) -> Any:
    import pandas as pd

    return pd.DataFrame({name: pd.Series(dtype=object if dtype.startswith("object") else dtype)
                         for name, dtype in zip(names, dtypes)}, columns=names)


def _paths(urlpath: Union[str, "os.PathLike[str]", Sequence[Any]]) -> List[str]:
    """The files of a path, a glob pattern or a list of either, each pattern's
    matches in sorted order."""
    items = [urlpath] if isinstance(urlpath, (str, bytes, os.PathLike)) else list(urlpath)
    found: List[str] = []
    for item in items:
        path = os.path.expanduser(os.fsdecode(os.fspath(item)))
        if glob.has_magic(path):
            matches = sorted(glob.glob(path))
            if not matches:
                raise FileNotFoundError(f"no files match {path}")
            found.extend(matches)
        else:
            found.append(path)
    if not found:
        raise FileNotFoundError("no files given")
    return found


def read_csv(urlpath: Union[str, "os.PathLike[str]", Sequence[Any]],
             blocksize: Union[None, int, str] = "64MB", *, header: bool = True,
             delimiter: Union[None, str, bytes, int] = None, encoding: str = "auto",
             keep_default_na: bool = True) -> Any:
    """A dask.dataframe.DataFrame of the files (a path, a glob pattern or a
    list of them), one partition per range of about blocksize bytes (an int
    or a text like "64MB"; None: one partition per file). header, delimiter
    and encoding are those of quendle_csv.open; keep_default_na as in
    Table.to_pandas. Every file has the first file's names; a file with
    more columns (a ragged row) widens the frame. The row index counts the
    rows of all files in order, and the divisions are known, when the plans
    counted every range's rows; otherwise each partition counts from 0, as
    dask.dataframe.read_csv does."""
    import dask
    import dask.dataframe as dd
    from dask.utils import parse_bytes

    from . import _ENCODINGS, _delimiter_byte

    if blocksize is None:
        size = _WHOLE_FILE
    else:
        size = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
        if size <= 0:
            raise ValueError("blocksize must be positive")
    try:
        mode = _ENCODINGS[encoding.lower()]
    except (KeyError, AttributeError):
        raise ValueError(f"unknown encoding {encoding!r}") from None
    dialect: Dialect = (1 if header else 0, _delimiter_byte(delimiter), mode, size)
    flags = _frames.pandas_flags(keep_default_na)

    ranges = []  # (path, cut, first row of the file's range, rows)
    for path in _paths(urlpath):
        for first, rows, cut in _plan(path, dialect).ranges:
            ranges.append((path, cut, first, rows))
    summaries = dask.compute(*[dask.delayed(_summary, pure=True)(path, dialect, cut, flags)
                               for path, cut, _, _ in ranges])
    widest = max((names for names, _ in summaries), key=len)
    by_column = [[] for _ in widest]
    for (_, kinds), (_, _, _, rows) in zip(summaries, ranges):
        for c in range(len(widest)):
            by_column[c].append(kinds[c] if c < len(kinds) else (b"g", rows, rows, False))
    names = _frames.unique_names(widest)
    dtypes = [_frames.decide(entries) for entries in by_column]

    counted = all(rows >= 0 for _, _, _, rows in ranges)
    starts: List[Optional[int]] = []
    total = 0
    for _, _, _, rows in ranges:
        starts.append(total if counted else None)
        total += max(rows, 0)
    parts = [(path, cut, start) for (path, cut, _, _), start in zip(ranges, starts)]
    divisions = None
    if counted and total:
        # Known divisions need every partition non-empty.
        if all(rows > 0 for _, _, _, rows in ranges):
            divisions = starts + [total - 1]
    return dd.from_map(_RangeReader(dialect, flags, names, dtypes), parts,
                       meta=_meta(names, dtypes), divisions=divisions, label="quendle-csv",
                       enforce_metadata=False)
