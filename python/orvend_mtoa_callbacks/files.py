"""Files written whole or not at all: each is encoded into a temporary file of its folder, locked
while it is written where the file system gives locks, flushed to disk, and renamed into place
when complete; on POSIX the folder is flushed after the rename. A crash leaves the old file or
the new one, whole. Folders are made and entered without following a link, so that nothing is
written outside the output folder's own tree."""

from __future__ import annotations

import errno
import os
import re
import secrets
import stat
import time
from typing import Any, Callable, List, Optional, Sequence, Tuple

try:
    import fcntl
except ImportError:  # Windows: an open file cannot be removed, which is the lock there
    fcntl = None  # type: ignore[assignment]

# Temporary files: short names, whatever the final name's length.
TEMPORARY = re.compile(r"\.orvend-[0-9a-f]{12}\.tmp")

# A temporary younger than this is never removed by a cleaner, whatever its lock says: a lock may
# be missing, or seen only by the machine that took it, and on Windows there is none. No save
# takes nearly as long, so a younger one may belong to a save still running.
STALE_AGE = 3600.0  # seconds, against the modification time

# Names tried for a new temporary. With 48 random bits a taken name is rare already; a name is
# also given up when another holds its lock at once (a cleaner looking at it).
NAME_TRIES = 8

_BY_DIR_FD = (os.open in os.supports_dir_fd and os.mkdir in os.supports_dir_fd
              and os.rename in os.supports_dir_fd and os.unlink in os.supports_dir_fd
              and os.listdir in os.supports_fd and hasattr(os, "O_DIRECTORY"))
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_BINARY = getattr(os, "O_BINARY", 0)
_DIRECTORY = getattr(os, "O_DIRECTORY", 0)

# The lock errors that mean "another holds it"; any other means the file system has no locks.
_HELD = {errno.EWOULDBLOCK, errno.EAGAIN}
# A folder flush that the file system cannot do (the file itself was flushed): skipped.
_NO_FOLDER_FLUSH = {errno.EINVAL, errno.EBADF, errno.ENOSYS, errno.EOPNOTSUPP,
                    getattr(errno, "ENOTSUP", errno.EOPNOTSUPP)}


class Folder:
    """A folder entered once: by its descriptor where the system allows it, so that a link put
    in place later is not followed either; by its path elsewhere. `no_locks` holds the lock
    error of a file system that gives no locks, once one was seen there."""

    def __init__(self, path: str, fd: Optional[int] = None) -> None:
        self.path = path
        self.fd = fd
        self.no_locks: Optional[OSError] = None

    def _at(self, name: str) -> Tuple[str, dict]:
        if self.fd is None:
            return os.path.join(self.path, name), {}
        return name, {"dir_fd": self.fd}

    def open(self, name: str, flags: int, mode: int = 0o666) -> int:
        where, kw = self._at(name)
        return os.open(where, flags | _CLOEXEC | _BINARY, mode, **kw)

    def unlink(self, name: str) -> None:
        where, kw = self._at(name)
        os.unlink(where, **kw)

    def replace(self, source: str, target: str) -> None:
        if self.fd is None:
            os.replace(os.path.join(self.path, source), os.path.join(self.path, target))
        else:
            os.replace(source, target, src_dir_fd=self.fd, dst_dir_fd=self.fd)

    def stat(self, name: str) -> os.stat_result:
        where, kw = self._at(name)
        return os.stat(where, follow_symlinks=False, **kw)

    def same_file(self, name: str, fd: int) -> bool:
        here, there = self.stat(name), os.fstat(fd)
        return (here.st_dev, here.st_ino) == (there.st_dev, there.st_ino)

    def listdir(self) -> List[str]:
        return os.listdir(self.path if self.fd is None else self.fd)

    def flush(self) -> None:
        """Flushes the folder's entries (a rename into it) to disk. Windows opens no folder
        as a file: there the file's own flush is all."""
        if fcntl is None:
            return
        fd = self.fd
        if fd is None:
            fd = os.open(self.path, os.O_RDONLY | _DIRECTORY | _CLOEXEC)
        try:
            os.fsync(fd)
        except OSError as error:
            if error.errno not in _NO_FOLDER_FLUSH:
                raise
        finally:
            if fd != self.fd:
                os.close(fd)

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _link_error(path: str) -> OSError:
    return OSError(errno.ELOOP, "a link, which is not followed out of the output folder", path)


def _enter(fd: int, part: str, path: str) -> int:
    try:
        os.mkdir(part, 0o777, dir_fd=fd)
    except FileExistsError:
        pass
    try:
        return os.open(part, os.O_RDONLY | os.O_DIRECTORY | _NOFOLLOW | _CLOEXEC, dir_fd=fd)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENOTDIR) and os.path.islink(path):
            raise _link_error(path) from None
        raise OSError(error.errno, error.strerror, path) from None


def open_folder(root: str, parts: Sequence[str]) -> Folder:
    """The folder root/parts..., made where missing; raises OSError when it cannot be made or
    entered, or one of `parts` is a link."""
    if not _BY_DIR_FD:
        return _open_folder_by_path(root, parts)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | _CLOEXEC)
    path = root
    try:
        for part in parts:
            path = os.path.join(path, part)
            inner = _enter(fd, part, path)
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return Folder(path, fd)


def _open_folder_by_path(root: str, parts: Sequence[str]) -> Folder:
    path = root
    for part in parts:
        path = os.path.join(path, part)
        if os.path.islink(path) or getattr(os.path, "isjunction", lambda p: False)(path):
            raise _link_error(path)
        try:
            os.mkdir(path)
        except FileExistsError:
            pass
    inside = os.path.join(os.path.realpath(root), *parts)
    if os.path.normcase(os.path.realpath(path)) != os.path.normcase(inside):
        raise _link_error(path)
    return Folder(path)


def _lock(fd: int) -> Optional[OSError]:
    """Takes the file's lock without waiting. None once it is taken; otherwise the error:
    EWOULDBLOCK or EAGAIN while another holds it, any other (ENOLCK on a mount whose lock
    service cannot be reached, EOPNOTSUPP, EINVAL...) where the file system gives no locks."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        return error
    return None


def _held(error: OSError) -> bool:
    return error.errno in _HELD


def _discard(folder: Folder, name: str, fd: int) -> None:
    """Closes and removes a temporary this process made (not one that took its name since)."""
    try:
        if folder.same_file(name, fd):
            folder.unlink(name)
    except OSError:
        pass
    finally:
        os.close(fd)


def _create_temporary(folder: Folder) -> Tuple[int, str]:
    """A new temporary file of the folder, open for writing and locked where the file system
    gives locks; where it gives none, the file is written unlocked and folder.no_locks says
    why. Raises OSError after NAME_TRIES names, leaving none of them behind."""
    for _ in range(NAME_TRIES):
        name = ".orvend-%s.tmp" % secrets.token_hex(6)
        try:
            # O_EXCL: never write through a file or link someone else put there.
            fd = folder.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW)
        except FileExistsError:
            continue
        if fcntl is None:
            return fd, name
        try:
            error = _lock(fd)
            if error is not None and not _held(error):
                folder.no_locks = folder.no_locks or error
                return fd, name
            # Locked, unless it is gone already: a cleaner took it first.
            if error is None and os.fstat(fd).st_nlink > 0:
                return fd, name
        except BaseException:
            _discard(folder, name, fd)
            raise
        _discard(folder, name, fd)  # held by another, or removed: take another name
    raise OSError(errno.EEXIST, "no temporary file could be made in %d tries" % NAME_TRIES,
                  folder.path)


class _WriteOnly:
    """A file as an encoder sees it: no file descriptor, so that encoders write through write(),
    whose errors (a full disk) raise."""

    def __init__(self, f: Any) -> None:
        self._f = f

    def write(self, data: Any) -> int:
        return self._f.write(data)

    def seek(self, *args: int) -> int:
        return self._f.seek(*args)

    def tell(self) -> int:
        return self._f.tell()

    def flush(self) -> None:
        self._f.flush()


def _file(fd: int) -> Any:
    """The open temporary as a file; the descriptor is closed when that fails."""
    try:
        return os.fdopen(fd, "wb")
    except BaseException:
        os.close(fd)
        raise


def _remove(folder: Folder, name: str) -> None:
    try:
        folder.unlink(name)
    except OSError:
        pass


def write_file(folder: Folder, name: str, encode: Callable[[Any], None]) -> None:
    """Writes `name` in `folder` with `encode(out)`: complete, or not at all (raises). The data
    is flushed to disk before the rename, and on POSIX the folder after it, so that a crash
    leaves the old file or the new one, whole."""
    fd, temporary = _create_temporary(folder)
    try:
        with _file(fd) as out:
            encode(_WriteOnly(out))
            out.flush()
            os.fsync(out.fileno())
            if fcntl is not None:
                folder.replace(temporary, name)  # still locked: no cleaner takes it
        if fcntl is None:
            folder.replace(temporary, name)  # Windows moves no open file
    except BaseException:
        _remove(folder, temporary)
        raise
    folder.flush()


def try_writing(folder: Folder) -> None:
    """Makes, writes and removes a temporary in `folder`; raises OSError where it cannot."""
    fd, name = _create_temporary(folder)
    try:
        with _file(fd) as out:
            out.write(b"orvend")
    except BaseException:
        _remove(folder, name)
        raise
    folder.unlink(name)


def _old(status: os.stat_result, now: float) -> bool:
    return stat.S_ISREG(status.st_mode) and now - status.st_mtime >= STALE_AGE


def _remove_if_stale(folder: Folder, name: str, now: float) -> bool:
    """Removes the temporary `name` when it is older than STALE_AGE and no live writer holds it
    (its lock; on Windows, the file still open). Where the file system gives no locks, the
    age alone decides."""
    try:
        if not _old(folder.stat(name), now):
            return False
        if fcntl is None:
            folder.unlink(name)  # fails while the file is open
            return True
        fd = folder.open(name, os.O_RDONLY | _NOFOLLOW | getattr(os, "O_NONBLOCK", 0))
    except OSError:
        return False
    try:
        error = _lock(fd)
        if error is not None:
            if _held(error):
                return False  # its writer is alive
            folder.no_locks = folder.no_locks or error
        if not folder.same_file(name, fd) or not _old(os.fstat(fd), now):
            return False
        folder.unlink(name)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def remove_stale_temporaries(folder: Folder) -> List[str]:
    """Removes the temporary files of this module's naming in `folder` that are older than
    STALE_AGE and that no live process holds (a save that was killed left them). Returns the
    names removed."""
    now = time.time()
    try:
        names = folder.listdir()
    except OSError:
        return []
    return [name for name in names
            if TEMPORARY.fullmatch(name) and _remove_if_stale(folder, name, now)]
