"""A render's images: one bytearray per output kind covering the data window, made at the
kind's first bucket, into which each bucket is copied row by row straight from the driver's
buffer, and a record of which buckets of each kind arrived."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Dict, Set, Tuple

from .kinds import KINDS

_ADDRESS_END = 1 << (8 * ctypes.sizeof(ctypes.c_void_p))


class _Probe:
    """Asks the kernel whether an address can be read: a write from it into a pipe fails with
    EFAULT where reading it would end the process."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._pid = -1
        self._pipe = (-1, -1)

    def readable(self, address: int, size: int) -> bool:
        if not hasattr(os, "writev"):
            return True  # no such probe here: the range checks alone
        ends = [(ctypes.c_char * 1).from_address(a) for a in {address, address + size - 1}]
        with self._lock:
            if self._pid != os.getpid():
                self._pipe, self._pid = os.pipe(), os.getpid()
            try:
                written = os.writev(self._pipe[1], ends)
            except OSError:
                return False
            os.read(self._pipe[0], written)
        return True


_probe = _Probe()


def driver_buffer(address: int, size: int) -> memoryview:
    """The `size` bytes at `address`, viewed in place (valid while the driver's call runs).
    Raises ValueError for an address that cannot be a buffer: null, negative, past the address
    space, or not readable."""
    if address == 0:
        raise ValueError("null buffer address")
    if address < 0 or address + size > _ADDRESS_END:
        raise ValueError("buffer address %#x (%d bytes) is outside the address space"
                         % (address, size))
    if not _probe.readable(address, size):
        raise ValueError("buffer address %#x (%d bytes) is not readable memory" % (address, size))
    return memoryview((ctypes.c_ubyte * size).from_address(address)).cast("B")


class Images:
    """The images of one render, `width` x `height` pixels of `channels` bytes each, rows top
    to bottom, and the rectangles of each kind that arrived. An image is made at the first
    bucket of its kind: a pass that never comes costs nothing, and set-up costs the same at
    every size."""

    def __init__(self, width: int, height: int, channels: int) -> None:
        self.width, self.height, self.channels = width, height, channels
        self.pixels: Dict[int, bytearray] = {}
        self._views: Dict[int, memoryview] = {}  # of each image, to copy rows into
        self.arrived: Dict[int, Set[Tuple[int, int, int, int]]] = {
            entry.kind: set() for entry in KINDS}

    def nbytes(self) -> int:
        return sum(len(p) for p in self.pixels.values())

    def place(self, kind: int, left: int, top: int, width: int, height: int,
              source: memoryview) -> bool:
        """Copies a bucket in at (left, top) of the window; True when the same rectangle of this
        kind had arrived already."""
        view = self._views.get(kind)
        if view is None:  # the kind's first bucket
            self.pixels[kind] = image = bytearray(self.width * self.height * self.channels)
            self._views[kind] = view = memoryview(image)
        row = width * self.channels
        stride = self.width * self.channels
        at = top * stride + left * self.channels
        if row == stride:  # whole rows: one copy
            view[at:at + row * height] = source
        else:  # a copy per row; into a memoryview, which is faster than into the bytearray
            for offset in range(0, row * height, row):
                view[at:at + row] = source[offset:offset + row]
                at += stride
        arrived = self.arrived[kind]
        rect = (left, top, width, height)
        again = rect in arrived
        arrived.add(rect)
        return again

    def read(self, kind: int, left: int, top: int, width: int, height: int) -> memoryview:
        """A copy of a rectangle of the kind's image, rows one after another."""
        row = width * self.channels
        stride = self.width * self.channels
        at = top * stride + left * self.channels
        view = self._views[kind]
        return memoryview(b"".join(view[at + line * stride:at + line * stride + row]
                                   for line in range(height)))

    def has(self, kind: int, rect: Tuple[int, int, int, int]) -> bool:
        """Whether this rectangle (left, top, width, height) of the kind arrived."""
        return rect in self.arrived[kind]

    def covered(self, kind: int) -> int:
        """How many pixels of the kind arrived (buckets of one render do not overlap)."""
        return min(self.width * self.height, sum(w * h for _, _, w, h in self.arrived[kind]))

    def take(self, kind: int) -> bytearray:
        """The image of the kind, given away: this render holds it no more."""
        self._views.pop(kind).release()
        return self.pixels.pop(kind)
