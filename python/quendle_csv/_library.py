# SPDX-License-Identifier: MIT
"""The ctypes binding: finding libquendle_csv and declaring its functions."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Optional

LIBRARY_ENV = "QUENDLE_CSV_LIBRARY"
SONAME = "libquendle_csv.so.0"
PARTS_LIBRARY_ENV = "QUENDLE_CSV_PARTS_LIBRARY"
PARTS_SONAME = "libquendle_csv_parts.so.0"
MAX_SAMPLES = 20

c_int64_p = ctypes.POINTER(ctypes.c_int64)
c_int32_p = ctypes.POINTER(ctypes.c_int32)

PROGRESS_FN = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int64, ctypes.c_void_p
)


class Span(ctypes.Structure):
    _fields_ = [("offset", ctypes.c_uint32), ("length", ctypes.c_uint32)]


class WarningRecord(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int32),
        ("row", ctypes.c_int64),
        ("expected", ctypes.c_int32),
        ("actual", ctypes.c_int32),
    ]


class TableRecord(ctypes.Structure):
    """The csv_table record, field for field."""

    _fields_ = [
        ("in_use", ctypes.c_int32),
        ("write_header", ctypes.c_int32),
        ("n_cols", ctypes.c_int32),
        ("n_rows", ctypes.c_int64),
        ("row_cap", ctypes.c_int64),
        ("col_names", ctypes.POINTER(Span)),
        ("cells", ctypes.POINTER(Span)),
        ("blob", ctypes.c_void_p),
        ("blob_len", ctypes.c_uint64),
        ("blob_cap", ctypes.c_uint64),
        ("ragged_rows", ctypes.c_int64),
        ("blank_rows", ctypes.c_int64),
        ("unterminated_quote", ctypes.c_int32),
        ("unterminated_row", ctypes.c_int64),
        ("truncated_utf16", ctypes.c_int32),
        ("expected_cols", ctypes.c_int32),
        ("n_samples", ctypes.c_int32),
        ("samples", WarningRecord * MAX_SAMPLES),
    ]


table_p = ctypes.POINTER(TableRecord)


class Options(ctypes.Structure):
    """The companion's csvp_options record, field for field."""

    _fields_ = [
        ("has_header", ctypes.c_int32),
        ("delimiter", ctypes.c_int32),
        ("encoding", ctypes.c_int32),
        ("jobs", ctypes.c_int32),
        ("part_size", ctypes.c_uint64),
        ("na_values", ctypes.POINTER(ctypes.c_char_p)),
        ("n_na_values", ctypes.c_int32),
        ("na_default", ctypes.c_int32),
        ("comment", ctypes.c_int32),
        ("trim", ctypes.c_int32),
        ("skip_lines", ctypes.c_int64),
        ("progress", PROGRESS_FN),
        ("user_data", ctypes.c_void_p),
    ]


class DialectInfo(ctypes.Structure):
    """The companion's csvp_dialect_info record, field for field."""

    _fields_ = [
        ("comment_records", ctypes.c_int64),
        ("skipped_lines", ctypes.c_int64),
        ("comment", ctypes.c_int32),
        ("compression", ctypes.c_int32),
    ]


# name: (restype, argtypes) of every library function the package calls.
_FUNCTIONS = {
    "csv_load_ex_progress": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, PROGRESS_FN, ctypes.c_void_p],
    ),
    "csv_close": (None, [ctypes.c_int]),
    "csv_row_count": (ctypes.c_int, [ctypes.c_int]),
    "csv_col_count": (ctypes.c_int, [ctypes.c_int]),
    "csv_last_error": (ctypes.c_char_p, []),
    "csv_headers": (ctypes.c_char_p, [ctypes.c_int]),
    "csv_rows": (ctypes.c_char_p, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "csv_select": (ctypes.c_char_p, [ctypes.c_int, ctypes.c_char_p]),
    "csv_search": (ctypes.c_char_p, [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
    "csv_sort": (ctypes.c_char_p, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "csv_stats": (ctypes.c_char_p, [ctypes.c_int]),
    "csv_parse_warnings": (ctypes.c_char_p, [ctypes.c_int]),
    "csv_table_lock": (None, []),
    "csv_table_unlock": (None, []),
    "csv_table_get": (table_p, [ctypes.c_int]),
    "csv_resolve_col": (ctypes.c_int, [table_p, ctypes.c_char_p]),
    "csv_search_rows": (
        ctypes.c_int,
        [table_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
         ctypes.POINTER(c_int64_p), c_int64_p],
    ),
    "csv_sort_rows": (
        ctypes.c_int,
        [table_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(c_int64_p), c_int64_p],
    ),
    "csv_emit_rows": (
        ctypes.c_char_p,
        [table_p, c_int64_p, ctypes.c_int64, c_int32_p, ctypes.c_int, ctypes.c_int, ctypes.c_int],
    ),
    "csv_emit_csv_fp": (ctypes.c_int, [table_p, ctypes.c_void_p]),
    "csv_emit_headers": (ctypes.c_char_p, [table_p]),
    "csv_emit_stats": (ctypes.c_char_p, [table_p]),
    "csv_emit_warnings": (ctypes.c_char_p, [table_p]),
    "csv_table_free": (None, [table_p]),
    "csv_parse_col_list": (
        ctypes.c_int,
        [table_p, ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_int)),
         ctypes.POINTER(ctypes.c_int)],
    ),
    "csv_is_numeric_field": (
        ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER(ctypes.c_double)],
    ),
    "csv_col_is_numeric": (ctypes.c_int, [table_p, ctypes.c_int]),
    "csv_col_stats": (
        None,
        [table_p, ctypes.c_int, c_int64_p, c_int64_p, ctypes.POINTER(ctypes.c_int),
         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_double),
         ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double)],
    ),
}

class ColStats(ctypes.Structure):
    """The companion's csvp_col_stats record, field for field."""

    _fields_ = [
        ("count", ctypes.c_int64),
        ("nulls", ctypes.c_int64),
        ("unique", ctypes.c_int32),
        ("numeric", ctypes.c_int32),
        ("min", ctypes.c_double),
        ("max", ctypes.c_double),
        ("mean", ctypes.c_double),
    ]


options_p = ctypes.POINTER(Options)

# The companion library's functions that the package calls.
_PARTS_FUNCTIONS = {
    "csvp_options_init": (None, [options_p]),
    "csvp_batches_open": (
        ctypes.c_void_p, [ctypes.c_char_p, options_p, ctypes.c_uint64, ctypes.c_int64],
    ),
    "csvp_batches_header": (table_p, [ctypes.c_void_p]),
    "csvp_batches_next": (ctypes.c_int, [ctypes.c_void_p, table_p, c_int64_p]),
    "csvp_batches_free": (None, [ctypes.c_void_p]),
    "csvp_file_compression": (ctypes.c_int, [ctypes.c_char_p]),
    "csvp_dialect_open": (
        ctypes.c_int, [ctypes.c_char_p, options_p, ctypes.POINTER(DialectInfo)],
    ),
    "csvp_dialect_parse_warnings": (
        ctypes.c_char_p, [ctypes.c_int, ctypes.POINTER(DialectInfo)],
    ),
    "csvp_na_default_values": (ctypes.POINTER(ctypes.c_char_p), [ctypes.POINTER(ctypes.c_int)]),
    "csvp_table_open": (ctypes.c_void_p, [ctypes.c_char_p, options_p]),
    "csvp_table_close": (None, [ctypes.c_void_p]),
    "csvp_table_row_count": (ctypes.c_int64, [ctypes.c_void_p]),
    "csvp_table_col_count": (ctypes.c_int, [ctypes.c_void_p]),
    "csvp_table_col_is_numeric": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "csvp_table_part_count": (ctypes.c_int, [ctypes.c_void_p]),
    "csvp_table_part": (table_p, [ctypes.c_void_p, ctypes.c_int, c_int64_p]),
    "csvp_merge_stats": (
        ctypes.c_int, [ctypes.POINTER(table_p), ctypes.c_int, ctypes.c_int,
                       ctypes.POINTER(ColStats)],
    ),
    "csvp_table_resolve_col": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    "csvp_table_col_list": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_int)),
         ctypes.POINTER(ctypes.c_int)],
    ),
    "csvp_table_search_rows": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
         ctypes.POINTER(c_int64_p), c_int64_p],
    ),
    "csvp_table_sort_rows": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(c_int64_p), c_int64_p],
    ),
    "csvp_table_headers": (ctypes.c_char_p, [ctypes.c_void_p]),
    "csvp_table_rows": (ctypes.c_char_p, [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64]),
    "csvp_table_select": (ctypes.c_char_p, [ctypes.c_void_p, ctypes.c_char_p]),
    "csvp_table_search": (
        ctypes.c_char_p, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int],
    ),
    "csvp_table_sort": (ctypes.c_char_p, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
    "csvp_table_stats": (ctypes.c_char_p, [ctypes.c_void_p]),
    "csvp_table_warnings": (ctypes.c_char_p, [ctypes.c_void_p]),
    "csvp_table_emit_rows": (
        ctypes.c_char_p,
        [ctypes.c_void_p, c_int64_p, ctypes.c_int64, c_int32_p, ctypes.c_int, ctypes.c_int64,
         ctypes.c_int64],
    ),
    "csvp_table_write_csv": (
        ctypes.c_int,
        [ctypes.c_void_p, c_int64_p, ctypes.c_int64, c_int32_p, ctypes.c_int, ctypes.c_int64,
         ctypes.c_int64, ctypes.c_int, ctypes.c_void_p],
    ),
}

_LIBC_FUNCTIONS = {
    "free": (None, [ctypes.c_void_p]),
    "fdopen": (ctypes.c_void_p, [ctypes.c_int, ctypes.c_char_p]),
    "fflush": (ctypes.c_int, [ctypes.c_void_p]),
    "fclose": (ctypes.c_int, [ctypes.c_void_p]),
    "open_memstream": (
        ctypes.c_void_p,
        [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)],
    ),
}


class LibraryNotFound(OSError):
    """No copy of libquendle_csv could be loaded."""


def _declare(lib: ctypes.CDLL, functions: dict) -> ctypes.CDLL:
    for name, (restype, argtypes) in functions.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def _candidates(env: str, soname: str, first: list[tuple[str, str]]) -> list[tuple[str, str]]:
    """(where, what to load) in the order they are tried: the places in
    first, next to the package, the system's library path, ~/.local and the
    environment's prefix. A path in the environment variable is the
    caller's explicit choice and the only one."""
    chosen = os.environ.get(env)
    if chosen:
        return [(f"${env}", chosen)]
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), soname)
    user = os.path.join(os.path.expanduser("~/.local"), "lib", soname)
    prefix = os.path.join(sys.prefix, "lib", soname)
    return first + [("next to the package", beside), ("the system's library path", soname),
                    ("~/.local/lib", user), ("the environment's prefix", prefix)]


def _load_library(env: str, soname: str, first: list[tuple[str, str]],
                  functions: dict) -> tuple[ctypes.CDLL, str]:
    tried = []
    for where, name in _candidates(env, soname, first):
        if os.path.isabs(name) and where != f"${env}" and not os.path.exists(name):
            tried.append(f"{where}: {name} does not exist")
            continue
        try:
            return _declare(ctypes.CDLL(name, use_errno=True), functions), name
        except (OSError, AttributeError) as failure:
            tried.append(f"{where}: {failure}")
    raise LibraryNotFound(
        f"cannot load {soname}; tried " + "; ".join(tried)
        + f" (set {env} to the library's path)"
    )


_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_parts: Optional[ctypes.CDLL] = None
_libc: Optional[ctypes.CDLL] = None
_lib_path = ""


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use."""
    global _lib, _lib_path
    with _lock:
        if _lib is None:
            _lib, _lib_path = _load_library(LIBRARY_ENV, SONAME, [], _FUNCTIONS)
        return _lib


def library_path() -> str:
    """What the library was loaded from: a path, or the SONAME when the
    system's library path supplied it."""
    library()
    return _lib_path


def parts_library() -> ctypes.CDLL:
    """The companion library, libquendle_csv_parts, loaded on first use
    after the library: the one beside the library's file first (which links
    to that copy), then where the library itself is looked for. A module
    may declare further functions of the companion that it calls."""
    global _parts
    core = library_path()
    with _lock:
        if _parts is None:
            first = []
            if os.path.dirname(core):
                beside = os.path.join(os.path.dirname(os.path.abspath(core)), PARTS_SONAME)
                first.append(("beside the library", beside))
            _parts = _load_library(PARTS_LIBRARY_ENV, PARTS_SONAME, first,
                                   _PARTS_FUNCTIONS)[0]
        return _parts


def libc() -> ctypes.CDLL:
    """The C library's functions as the process resolves them, so that
    free() is the one that libquendle_csv's malloc() pairs with, even where
    another allocator (a sanitizer's) stands in for the C library's."""
    global _libc
    with _lock:
        if _libc is None:
            _libc = _declare(ctypes.CDLL(None, use_errno=True), _LIBC_FUNCTIONS)
        return _libc
