# SPDX-License-Identifier: MIT
"""Table handles, the calls in progress on them, and the registry lock.

The library's registry lock is not recursive, and a thread that holds it
may call no entry point that takes it: csv_close then fails and closes
nothing. Python code runs while the package holds the lock (the work on a
table record), and the cycle collector or a signal handler may run a
table's finaliser there. A close asked for by a thread that holds the lock
is therefore queued, and carried out by that thread when its call, which
holds the lock for part of its time, has ended.
"""

from __future__ import annotations

import contextlib
import threading
from typing import Any, Callable, Iterator, List, Optional

from . import _library


class Error(Exception):
    """A failure reported by the library (its message) or by this package."""

    __module__ = "quendle_csv"  # where callers meet it


_held = threading.local()  # .depth: how often this thread holds the lock
_queue_lock = threading.Lock()
_queued: List["Handle"] = []


def holding_lock() -> bool:
    """Whether the calling thread holds the registry lock."""
    return getattr(_held, "depth", 0) > 0


@contextlib.contextmanager
def registry_lock() -> Iterator[Any]:
    """Holds the registry lock for the block, within a call (Handle.enter
    to Handle.leave)."""
    lib = _library.library()
    if holding_lock():
        raise Error("called while holding the table lock")
    lib.csv_table_lock()
    _held.depth = 1
    try:
        yield lib
    finally:
        _held.depth = 0
        lib.csv_table_unlock()


def run_queued_closes() -> None:
    """Carries out the closes queued while a thread held the lock."""
    while True:
        with _queue_lock:
            if not _queued:
                return
            handle = _queued.pop()
        handle.finish_close()


class Handle:
    """A table's handle number (or another owned resource, with its own
    release) and the calls in progress on it. close() waits for those
    calls, so that none of them can reach a table loaded later under the
    same number, or a record already freed."""

    def __init__(self, number: Any, release: Optional[Callable[[Any], None]] = None) -> None:
        self.number: Optional[Any] = number
        self._release = release
        self._closing: Optional[Any] = None
        self._calls = 0
        self._idle = threading.Condition()

    def enter(self) -> Any:
        """The number for one call, which leave() ends."""
        with self._idle:
            if self.number is None:
                raise Error("table is closed")
            self._calls += 1
            return self.number

    def leave(self) -> None:
        """Ends a call, then carries out the closes queued meanwhile."""
        with self._idle:
            self._calls -= 1
            if not self._calls:
                self._idle.notify_all()
        if not holding_lock():
            run_queued_closes()

    def close(self) -> None:
        """Closes the handle: at once, or, asked for by a thread that holds
        the registry lock, once that thread has released it."""
        with self._idle:
            if self.number is None:
                return
            self._closing, self.number = self.number, None
        if holding_lock():
            with _queue_lock:
                _queued.append(self)
        else:
            self.finish_close()

    def finish_close(self) -> None:
        with self._idle:
            while self._calls:
                self._idle.wait()
            number, self._closing = self._closing, None
        if number is not None:
            (self._release or _library.library().csv_close)(number)
