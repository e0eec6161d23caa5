"""What the callbacks module's tests share: the module reset before each test, an output folder,
a fake `arnold` with nodes, and calls made the way the driver makes them (buffers valid only
during the call, at an address passed as int)."""

from __future__ import annotations

import contextlib
import ctypes
import io
import os
import random
import sys
import tempfile
import unittest
from unittest import mock

import fake_arnold
import png_reader
import orvend_mtoa_callbacks as cb
from orvend_mtoa_callbacks.kinds import NUMBERS as KINDS

# Data window x 10..17, y 20..25 (8 x 6), inside a 32 x 32 image.
WINDOW = (10, 20, 17, 25)
SAVE_ALL = {"saveOutputImage": True, "savePasses": True}


def pixels(width: int, height: int, channels: int, seed: int) -> bytes:
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(width * height * channels))


def crop(image: bytes, image_width: int, channels: int, left: int, top: int, width: int,
         height: int) -> bytes:
    row = image_width * channels
    return b"".join(image[(top + y) * row + left * channels:(top + y) * row
                          + (left + width) * channels] for y in range(height))


def setup(channels: int, window=WINDOW, name: str = "node", buckets: int = 4) -> None:
    cb.render_setup(name, "cam", 32, 32, channels, True, buckets, *window)


def send(index: int, x: int, y: int, width: int, height: int, channels: int, data: bytes,
         kind: int) -> None:
    """receive_bucket with `data` in a C buffer, scribbled over afterwards as the driver does
    with its next output."""
    buffer = (ctypes.c_ubyte * max(1, len(data))).from_buffer_copy(data or b"\0")
    try:
        cb.receive_bucket(index, x, y, width, height, channels, kind, ctypes.addressof(buffer))
    finally:
        ctypes.memset(buffer, 0xAB, max(1, len(data)))


def send_window(index: int, window, channels: int, kind: int, seed: int) -> bytes:
    """One bucket covering `window` (inclusive bounds) with pixels of `seed`; returns them."""
    x0, y0, x1, y1 = window
    data = pixels(x1 - x0 + 1, y1 - y0 + 1, channels, seed)
    send(index, x0, y0, x1 - x0 + 1, y1 - y0 + 1, channels, data, kind)
    return data


def read_png(path: str):
    """(width, height, channels, pixels) of a PNG file."""
    with open(path, "rb") as f:
        return tuple(png_reader.read_png(f.read()))


class ModuleTest(unittest.TestCase):
    """The module reset, an output folder in ORVEND_OUTPUT_DIR, and a fake `arnold`."""

    def setUp(self) -> None:
        cb.reset()
        self.out = tempfile.TemporaryDirectory()
        self.folder = self.out.name
        self.arnold = fake_arnold.make()
        patches = [mock.patch.dict(os.environ, {"ORVEND_OUTPUT_DIR": self.folder}),
                   mock.patch.dict(sys.modules, {"arnold": self.arnold})]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)
        os.environ.pop("ORVEND_OUTPUT_PATTERN", None)
        self.addCleanup(self.out.cleanup)
        self.addCleanup(cb.reset)

    def files(self, folder=None):
        return sorted(os.listdir(folder or self.folder))

    def walk(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.folder).replace(os.sep, "/")
                      for d, _, names in os.walk(self.folder) for f in names)

    def clear(self) -> None:
        for name in self.files():
            os.remove(os.path.join(self.folder, name))

    def image(self, name: str) -> bytes:
        return read_png(os.path.join(self.folder, name))[3]

    @contextlib.contextmanager
    def stderr(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            yield err

    def full_render(self, name: str = "node", channels: int = 3, window=WINDOW,
                    kinds=KINDS, seed: int = 0):
        """A render of one node, one bucket per kind; returns ({kind: pixels}, stderr)."""
        sent = {}
        with self.stderr() as err:
            cb.render_setup(name, "cam", 32, 32, channels, True, 1, *window)
            for kind in kinds:
                sent[kind] = send_window(0, window, channels, kind, seed + kind)
            cb.render_finished()
        return sent, err.getvalue()
