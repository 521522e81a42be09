"""Files that appear whole or not at all, and several that appear together:
the outputs of a run (vorn.images' maps and the run's record), a chunk
file (vorn.chunks) and vorn slurm's scripts.

Each file is written under a temporary name in its own folder, flushed to
the disk, and then renamed to its name; a rename within a folder replaces
the old file in one step, so a reader sees the old file or the new one,
never part of one.
"""

from __future__ import annotations

import errno
import os
import re
import secrets
import shutil
import socket
from typing import Iterable, List, Optional, Tuple


def temp_path(path: str) -> str:
    """A temporary name in path's folder for path's contents: hidden, and
    unique across the machines that share the folder (host name, process
    id and a random part), so that tasks on two nodes never write into one
    temporary file."""
    folder, base = os.path.split(os.path.abspath(path))
    host = re.sub(r"[^A-Za-z0-9.-]", "_", socket.gethostname())[:40] or "host"
    return os.path.join(folder, f".{base[:120]}.{host}.{os.getpid()}.{secrets.token_hex(6)}.tmp")


def _write_temp(path: str, data: bytes) -> str:
    """data in a temporary file beside path, flushed to the disk; its name.
    An error names path, and leaves no temporary file."""
    tmp = temp_path(path)
    try:
        with open(tmp, "xb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException as e:
        _unlink_quietly(tmp)
        if isinstance(e, OSError):
            raise OSError(e.errno, e.strerror or str(e), path) from None
        raise
    return tmp


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def write_atomic(path: str, data: bytes) -> None:
    """Writes the whole file or nothing: a temporary name in the same
    folder, then a rename."""
    write_together([(path, data)])


def write_through(path: str, data: bytes, scratch: Optional[str]) -> None:
    """Writes the whole file or nothing, first into the folder scratch (a
    cluster node's local disk), then into place: by a rename where scratch
    is on path's file system, else by a copy to a temporary name beside
    path and a rename. A task lost on the way leaves nothing on the shared
    folder but, at worst, a hidden temporary file. Without a scratch
    folder, or one that cannot hold the file, it is written as
    write_atomic does."""
    if not scratch:
        write_atomic(path, data)
        return
    try:
        local = _write_temp(os.path.join(scratch, os.path.basename(path)), data)
    except OSError:
        write_atomic(path, data)
        return
    try:
        try:
            os.replace(local, path)
        except OSError as e:
            if e.errno != errno.EXDEV:
                raise OSError(e.errno, e.strerror or str(e), path) from None
            _copy_into_place(local, path)
    finally:
        _unlink_quietly(local)
    _sync_folder(os.path.dirname(os.path.abspath(path)))


def _copy_into_place(src: str, path: str) -> None:
    """src copied to a temporary name beside path, flushed, and renamed to
    path; on failure no temporary file is left and the error names path."""
    tmp = temp_path(path)
    try:
        with open(src, "rb") as fi, open(tmp, "xb") as fo:
            shutil.copyfileobj(fi, fo, 1 << 20)
            fo.flush()
            os.fsync(fo.fileno())
        os.replace(tmp, path)
    except BaseException as e:
        _unlink_quietly(tmp)
        if isinstance(e, OSError):
            raise OSError(e.errno, e.strerror or str(e), path) from None
        raise


def write_together(files: Iterable[Tuple[str, bytes]]) -> List[str]:
    """Writes files (path, contents) so that they appear together or not at
    all: each under a temporary name in its folder first, every one of them
    on the disk before any is renamed to its name, the last one given last.
    A failure while writing (a full disk, say) leaves every file of these
    names as it was and no temporary file; an OSError names the file.
    Returns the paths."""
    staged: List[Tuple[str, str]] = []
    try:
        for path, data in files:
            # A folder (or any other non-file) of the name would fail the
            # rename once others are renamed: refused before.
            if os.path.lexists(path) and not (os.path.islink(path) or os.path.isfile(path)):
                raise OSError(errno.EEXIST, "exists and is not a file", path)
            staged.append((_write_temp(path, data), path))
        for tmp, path in staged:
            try:
                os.replace(tmp, path)
            except OSError as e:
                raise OSError(e.errno, e.strerror or str(e), path) from None
    except BaseException:
        for tmp, _ in staged:
            _unlink_quietly(tmp)
        raise
    folders = {os.path.dirname(os.path.abspath(p)) for _, p in staged}
    for folder in folders:
        _sync_folder(folder)
    return [p for _, p in staged]


def _sync_folder(folder: str) -> None:
    """The renames made durable (where the system has directory handles)."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
