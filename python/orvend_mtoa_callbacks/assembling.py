"""A render's images: one bytearray per output kind covering the data window, made at the
kind's first bucket, into which each bucket is copied row by row straight from the driver's
buffer, and a record of which buckets of each kind arrived."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Dict, Optional, Set, Tuple, Union

from .kinds import KINDS

_ADDRESS_END = 1 << (8 * ctypes.sizeof(ctypes.c_void_p))


class _Probe:
    """Asks the kernel whether memory can be read: a write from it into a pipe fails with
    EFAULT where reading it would end the process. What it wrote is read back once it nears
    what the pipe holds, not at every probe."""

    _DRAIN_AT = 16384  # bytes written to the pipe before they are read back (it holds 64 KiB)

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._pipe: Optional[Tuple[int, int]] = None
        self._pending = 0
        if hasattr(os, "register_at_fork"):  # a child makes a pipe of its own
            os.register_at_fork(after_in_child=self._forget)

    def _forget(self) -> None:
        self._lock = threading.Lock()
        self._pipe, self._pending = None, 0

    def readable(self, address: int, size: int) -> bool:
        """Whether the first and the last of the `size` bytes at `address` can be read."""
        if not hasattr(os, "writev"):
            return True  # no such probe here: the range checks alone
        ends = [(ctypes.c_char * 1).from_address(a) for a in (address, address + size - 1)]
        with self._lock:
            if self._pipe is None:
                self._pipe = os.pipe()
            try:
                written = os.writev(self._pipe[1], ends)
            except OSError:
                return False
            self._pending += written
            if self._pending >= self._DRAIN_AT:
                while self._pending:
                    self._pending -= len(os.read(self._pipe[0], self._pending))
        return written == len(ends)


_probe = _Probe()

# The buffer of the latest call, found readable: the driver hands every output of a bucket
# in one buffer, one call after another, so it is probed once per bucket.
_last_readable = (0, 0)


def driver_buffer(address: int, size: int) -> ctypes.Array:
    """The `size` bytes at `address`, in place (valid while the driver's call runs: copy them
    before it returns). Raises ValueError for an address that cannot be a buffer: null,
    negative, past the address space, or not readable."""
    global _last_readable
    if address == 0:
        raise ValueError("null buffer address")
    if address < 0 or address + size > _ADDRESS_END:
        raise ValueError("buffer address %#x (%d bytes) is outside the address space"
                         % (address, size))
    if (address, size) != _last_readable:
        if not _probe.readable(address, size):
            raise ValueError("buffer address %#x (%d bytes) is not readable memory"
                             % (address, size))
        _last_readable = (address, size)
    return (ctypes.c_ubyte * size).from_address(address)


class _Py_buffer(ctypes.Structure):
    """The interpreter's Py_buffer (the same in every version from 3.3; in the stable ABI from
    3.11)."""

    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int),
                ("ndim", ctypes.c_int), ("format", ctypes.c_char_p),
                ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


class _RowCopier:
    """Copies the rows of a bucket into an image in one call: PyBuffer_FromContiguous, given
    the bucket's rectangle in the image as `height` items of one row's bytes, `stride` apart,
    copies them one memcpy each. Used only once it has copied a test rectangle right;
    otherwise (no pythonapi in this interpreter, say) `works` is False and the rows are copied
    one slice at a time."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._view = _Py_buffer()
        self._shape = (ctypes.c_ssize_t * 1)()
        self._strides = (ctypes.c_ssize_t * 1)()
        self._view.ndim, self._view.shape, self._view.strides = 1, self._shape, self._strides
        self._ref = ctypes.byref(self._view)
        try:
            function = ctypes.pythonapi.PyBuffer_FromContiguous
            function.argtypes = (ctypes.POINTER(_Py_buffer), ctypes.c_void_p, ctypes.c_ssize_t,
                                 ctypes.c_char)
            function.restype = ctypes.c_int
            self._copy = function
            self.works = self._test()
        except Exception:  # no C API to call here
            self.works = False

    def copy(self, target: int, stride: int, source: int, row: int, height: int) -> None:
        """`height` rows of `row` bytes from `source` (one after another) to `target`, rows
        `stride` bytes apart."""
        with self._lock:
            view = self._view
            view.buf, view.len, view.itemsize = target, row * height, row
            self._shape[0], self._strides[0] = height, stride
            if self._copy(self._ref, source, row * height, b"C") != 0:
                raise MemoryError("PyBuffer_FromContiguous failed")

    def _test(self) -> bool:
        image = (ctypes.c_ubyte * 20)()
        bucket = (ctypes.c_ubyte * 6).from_buffer_copy(b"abcdef")
        self.copy(ctypes.addressof(image) + 6, 5, ctypes.addressof(bucket), 3, 2)
        return bytes(image) == b"\0" * 6 + b"abc\0\0def" + b"\0" * 6


_rows = _RowCopier()


class Images:
    """The images of one render, `width` x `height` pixels of `channels` bytes each, rows top
    to bottom, and the rectangles of each kind that arrived. An image is made at the first
    bucket of its kind: a pass that never comes costs nothing, and set-up costs the same at
    every size."""

    def __init__(self, width: int, height: int, channels: int) -> None:
        self.width, self.height, self.channels = width, height, channels
        self._stride = width * channels  # bytes per row
        self.pixels: Dict[int, bytearray] = {}
        # Of each image, to copy rows into: a memoryview, and ctypes' view of its bytes (which
        # also keeps the bytearray from being resized) with its address.
        self._views: Dict[int, memoryview] = {}
        self._pins: Dict[int, Tuple[ctypes.Array, int]] = {}
        self.arrived: Dict[int, Set[Tuple[int, int, int, int]]] = {
            entry.kind: set() for entry in KINDS}

    def nbytes(self) -> int:
        return sum(len(p) for p in self.pixels.values())

    def place(self, kind: int, left: int, top: int, width: int, height: int,
              source: Union[ctypes.Array, bytes]) -> bool:
        """Copies a bucket (`source`, its rows one after another) in at (left, top) of the
        window; True when the same rectangle of this kind had arrived already."""
        view = self._views.get(kind)
        if view is None:  # the kind's first bucket
            self.pixels[kind] = image = bytearray(self._stride * self.height)
            self._views[kind] = view = memoryview(image)
            pin = (ctypes.c_char * len(image)).from_buffer(image)
            self._pins[kind] = (pin, ctypes.addressof(pin))
        channels, stride = self.channels, self._stride
        row = width * channels
        at = top * stride + left * channels
        if row == stride:  # whole rows: one copy
            view[at:at + row * height] = memoryview(source).cast("B")
        elif _rows.works and isinstance(source, ctypes.Array):
            _rows.copy(self._pins[kind][1] + at, stride, ctypes.addressof(source), row, height)
        else:  # a copy per row, from bytes into a memoryview: the fastest pair to slice
            data = bytes(source)
            for offset in range(0, row * height, row):
                view[at:at + row] = data[offset:offset + row]
                at += stride
        arrived = self.arrived[kind]
        rect = (left, top, width, height)
        again = rect in arrived
        arrived.add(rect)
        return again

    def read(self, kind: int, left: int, top: int, width: int, height: int) -> bytes:
        """A copy of a rectangle of the kind's image, rows one after another."""
        row = width * self.channels
        stride = self._stride
        at = top * stride + left * self.channels
        view = self._views[kind]
        return b"".join(view[at + line * stride:at + line * stride + row]
                        for line in range(height))

    def has(self, kind: int, rect: Tuple[int, int, int, int]) -> bool:
        """Whether this rectangle (left, top, width, height) of the kind arrived."""
        return rect in self.arrived[kind]

    def covered(self, kind: int) -> int:
        """How many pixels of the kind arrived (buckets of one render do not overlap)."""
        return min(self.width * self.height, sum(w * h for _, _, w, h in self.arrived[kind]))

    def take(self, kind: int) -> bytearray:
        """The image of the kind, given away: this render holds it no more."""
        self._views.pop(kind).release()
        del self._pins[kind]  # ctypes lets go of the bytearray
        return self.pixels.pop(kind)
