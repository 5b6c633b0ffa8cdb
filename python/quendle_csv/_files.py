# SPDX-License-Identifier: MIT
"""Writing a file whole or not at all."""

from __future__ import annotations

import os
import secrets
from typing import Optional


class WholeFile:
    """A file being written in place of another: the bytes go to a new file
    in the same folder, which takes the path's place only in commit(), once
    they are on disk. Until then, and after abandon(), the path keeps what
    it held. An existing file's permissions carry over; a symbolic link is
    written through. Raises OSError when the new file cannot be made."""

    def __init__(self, path: str) -> None:
        self.target = os.path.realpath(path)
        folder, name = os.path.split(self.target)
        self.temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
        self.fd: Optional[int] = os.open(self.temporary, flags, 0o666)
        try:
            os.chmod(self.temporary, os.stat(self.target).st_mode & 0o7777)
        except FileNotFoundError:
            pass
        except BaseException:
            self.abandon()
            raise

    def commit(self) -> None:
        """Puts the written file in the path's place; OSError on failure."""
        assert self.fd is not None
        os.fsync(self.fd)
        fd, self.fd = self.fd, None
        os.close(fd)
        os.replace(self.temporary, self.target)

    def abandon(self) -> None:
        """Removes the new file, leaving the path as it was."""
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)
        try:
            os.unlink(self.temporary)
        except FileNotFoundError:
            pass
