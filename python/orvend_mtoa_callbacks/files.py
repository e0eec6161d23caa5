"""Files written whole or not at all: each is encoded into a temporary file of its folder, locked
while it is written, and renamed into place when complete. Folders are made and entered without
following a link, so that nothing is written outside the output folder's own tree."""

from __future__ import annotations

import errno
import os
import re
import secrets
from typing import Any, Callable, List, Optional, Sequence, Tuple

try:
    import fcntl
except ImportError:  # Windows: an open file cannot be removed, which is the lock there
    fcntl = None  # type: ignore[assignment]

# Temporary files: short names, whatever the final name's length.
TEMPORARY = re.compile(r"\.orvend-[0-9a-f]{12}\.tmp")

_BY_DIR_FD = (os.open in os.supports_dir_fd and os.mkdir in os.supports_dir_fd
              and os.rename in os.supports_dir_fd and os.unlink in os.supports_dir_fd
              and os.listdir in os.supports_fd and hasattr(os, "O_DIRECTORY"))
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_BINARY = getattr(os, "O_BINARY", 0)


class Folder:
    """A folder entered once: by its descriptor where the system allows it, so that a link put
    in place later is not followed either; by its path elsewhere."""

    def __init__(self, path: str, fd: Optional[int] = None) -> None:
        self.path = path
        self.fd = fd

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

    def same_file(self, name: str, fd: int) -> bool:
        where, kw = self._at(name)
        here, there = os.stat(where, follow_symlinks=False, **kw), os.fstat(fd)
        return (here.st_dev, here.st_ino) == (there.st_dev, there.st_ino)

    def listdir(self) -> List[str]:
        return os.listdir(self.path if self.fd is None else self.fd)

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


def _create_temporary(folder: Folder) -> Tuple[int, str]:
    """A new temporary file of the folder, open for writing and locked."""
    while True:
        name = ".orvend-%s.tmp" % secrets.token_hex(6)
        try:
            # O_EXCL: never write through a file or link someone else put there.
            fd = folder.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW)
        except FileExistsError:
            continue
        if fcntl is None:
            return fd, name
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # A cleaner that locked it first removed it: take another.
            if os.fstat(fd).st_nlink > 0:
                return fd, name
        except OSError:
            pass
        os.close(fd)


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


def write_file(folder: Folder, name: str, encode: Callable[[Any], None]) -> None:
    """Writes `name` in `folder` with `encode(out)`: complete, or not at all (raises)."""
    fd, temporary = _create_temporary(folder)
    try:
        with os.fdopen(fd, "wb") as out:
            encode(_WriteOnly(out))
            out.flush()
            if fcntl is not None:
                folder.replace(temporary, name)  # still locked: no cleaner takes it
        if fcntl is None:
            folder.replace(temporary, name)
    except BaseException:
        try:
            folder.unlink(temporary)
        except OSError:
            pass
        raise


def _remove_if_unlocked(folder: Folder, name: str) -> bool:
    if fcntl is None:
        try:
            folder.unlink(name)  # fails while the file is open
            return True
        except OSError:
            return False
    try:
        fd = folder.open(name, os.O_RDONLY | _NOFOLLOW | getattr(os, "O_NONBLOCK", 0))
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if not folder.same_file(name, fd):
            return False
        folder.unlink(name)
        return True
    except OSError:  # locked: its writer is alive
        return False
    finally:
        os.close(fd)


def remove_stale_temporaries(folder: Folder) -> List[str]:
    """Removes the temporary files of this module's naming in `folder` that no live process
    holds (one that was killed while saving left them). Returns the names removed."""
    try:
        names = folder.listdir()
    except OSError:
        return []
    return [name for name in names
            if TEMPORARY.fullmatch(name) and _remove_if_unlocked(folder, name)]
