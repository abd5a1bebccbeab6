"""Reading a file a user names: a regular file only, and no more of it than a limit."""

from __future__ import annotations

import os
import stat
from pathlib import Path

from .errors import ToolError


def read_regular(path: Path, limit: int, where: str | None = None) -> bytes:
    """The content of `path`, refused (ToolError naming `where`, else the path) when it is not a
    regular file (a FIFO would block the open, a device never end) or larger than `limit` bytes."""
    where = where or str(path)
    try:
        # Non-blocking, so that opening a FIFO returns at once and is refused below.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise ToolError(f"{where}: {e.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ToolError(f"{where}: not a regular file")
        data = f.read(limit + 1)
    if len(data) > limit:
        raise ToolError(f"{where}: larger than {limit} bytes")
    return data
