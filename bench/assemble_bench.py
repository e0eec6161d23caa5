#!/usr/bin/env python3
"""Times how the callbacks package assembles a frame from its buckets, beside a floor and the
module it replaced, in the same run; and what render_setup costs at each size.

For each frame size (64-pixel buckets, four channels, the three kinds of every bucket), the
median over runs of the time to make the frame's images and place every bucket in them (each
makes its images as it does: the package at the first bucket of a kind, the module before at
set-up, with NumPy's zeros; making them, and the first writes to their memory, are part of
assembling):
  - floor: three bytearrays, and one slice assignment per row of each bucket from a view of
    the driver's buffer, nothing else;
  - package: what the package does with a bucket once it is routed: the buffer viewed and
    checked (orvend_mtoa_callbacks.assembling.driver_buffer) and copied in
    (assembling.Images.place, which makes the kind's image at its first bucket and records
    each rectangle);
  - before: the same job in the module the package replaced (its _Render's images and place,
    copied below): the buffer read through NumPy into an array per kind, and a byte per pixel
    recording which kinds arrived;
  - the whole call, for information: render_setup and receive_bucket of the package, argument
    checks and routing included.
It prints the medians and the ratios package / floor and package / before (target: at most
1.0), and exits 1 when package / before is over 1.0.

Then the median time of render_setup at 1920x1080 and at 7680x4320: the package's, and the
three zero-filled images the package made at set-up before (the cost that went).

Run with Debian's interpreter (it has NumPy, which the module before needs; without NumPy the
module before is not timed), from the repository's root:
    /usr/bin/python3 bench/assemble_bench.py [--repeat 9] [--sizes 1920x1080,3840x2160]
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import io
import os
import statistics
import sys
import time

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_ROOT, "python"))
sys.path.insert(0, os.path.join(_ROOT, "python", "tests"))

import fake_arnold  # noqa: E402
import orvend_mtoa_callbacks as cb  # noqa: E402
from orvend_mtoa_callbacks.assembling import Images, driver_buffer  # noqa: E402
from orvend_mtoa_callbacks.kinds import KINDS  # noqa: E402

try:
    import numpy  # the module before needs it
    HAVE_NUMPY = numpy is not None
except ImportError:
    HAVE_NUMPY = False

BUCKET, CHANNELS = 64, 4
TARGET = 1.0


def buckets(width, height):
    """The frame's buckets, (x, y, width, height), row by row, the last ones cut."""
    return [(x, y, min(BUCKET, width - x), min(BUCKET, height - y))
            for y in range(0, height, BUCKET) for x in range(0, width, BUCKET)]


class _OldRender:
    """The assembling of the module the package replaced (its _Render's images and place),
    as it was, with only what place needs."""

    def __init__(self, width, height, channels):
        import numpy as np
        self.np = np
        self.min_x = self.min_y = 0
        self.images = {entry.kind: np.zeros((height, width, channels), dtype=np.uint8)
                       for entry in KINDS}
        self.arrived = np.zeros((height, width), dtype=np.uint8)
        self.buckets_received = 0
        self._last_index = None

    def place(self, bucket_index, x, y, width, height, channels, kind, address):
        np = self.np
        if bucket_index != self._last_index:
            self._last_index = bucket_index
            self.buckets_received += 1
        if width == 0 or height == 0:
            return False
        if not address:
            raise ValueError("bucket %d has a null buffer address" % bucket_index)
        size = width * height * channels
        buffer = (ctypes.c_ubyte * size).from_address(address)
        pixels = np.frombuffer(buffer, dtype=np.uint8).reshape(height, width, channels)
        left = x - self.min_x
        top = y - self.min_y
        self.images[kind][top:top + height, left:left + width] = pixels
        seen = self.arrived[top:top + height, left:left + width]
        bit = 1 << kind
        again = bool((seen & bit).any())
        seen |= bit
        return again


def floor_frame(width, height, addresses, tiles):
    start = time.perf_counter()
    images = [memoryview(bytearray(width * height * CHANNELS)) for _ in KINDS]
    stride = width * CHANNELS
    for index, (x, y, w, h) in enumerate(tiles):
        address = addresses[index % 2]
        row = w * CHANNELS
        for image in images:  # the driver fills its buffer anew for each output
            source = bytes((ctypes.c_ubyte * (w * h * CHANNELS)).from_address(address))
            at = y * stride + x * CHANNELS
            for offset in range(0, row * h, row):
                image[at:at + row] = source[offset:offset + row]
                at += stride
    return time.perf_counter() - start


def package_frame(width, height, addresses, tiles):
    start = time.perf_counter()
    images = Images(width, height, CHANNELS)
    for index, (x, y, w, h) in enumerate(tiles):
        address = addresses[index % 2]
        for entry in KINDS:
            images.place(entry.kind, x, y, w, h, driver_buffer(address, w * h * CHANNELS))
    return time.perf_counter() - start


def before_frame(width, height, addresses, tiles):
    start = time.perf_counter()
    render = _OldRender(width, height, CHANNELS)
    for index, (x, y, w, h) in enumerate(tiles):
        address = addresses[index % 2]
        for entry in KINDS:
            render.place(index, x, y, w, h, CHANNELS, entry.kind, address)
    return time.perf_counter() - start


def whole_call_frame(width, height, addresses, tiles):
    cb.reset()
    start = time.perf_counter()
    cb.render_setup("node", "cam", width, height, CHANNELS, False, len(tiles), 0, 0,
                    width - 1, height - 1)
    for index, (x, y, w, h) in enumerate(tiles):
        address = addresses[index % 2]
        for entry in KINDS:
            cb.receive_bucket(index, x, y, w, h, CHANNELS, entry.kind, address)
    elapsed = time.perf_counter() - start
    cb.reset()
    return elapsed


def setup_time(width, height):
    cb.reset()
    count = len(buckets(width, height))
    start = time.perf_counter()
    cb.render_setup("node", "cam", width, height, CHANNELS, False, count, 0, 0, width - 1,
                    height - 1)
    elapsed = time.perf_counter() - start
    cb.reset()
    return elapsed


def eager_images_time(width, height):
    start = time.perf_counter()
    images = [bytearray(width * height * CHANNELS) for _ in KINDS]
    elapsed = time.perf_counter() - start
    del images
    return elapsed


def median_ms(samples):
    return statistics.median(samples) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    args = parser.parse_args()
    sys.modules["arnold"] = arnold = fake_arnold.make()
    arnold.add("node", {"saveOutputImage": False})
    # Two driver buffers, one bucket in one and the next in the other: the driver fills one
    # buffer per bucket, so the package probes each bucket's.
    held = [(ctypes.c_ubyte * (BUCKET * BUCKET * CHANNELS)).from_buffer_copy(
        os.urandom(BUCKET * BUCKET * CHANNELS)) for _ in range(2)]
    addresses = [ctypes.addressof(b) for b in held]
    print("Python %s; %d-pixel buckets, %d channels, %d kinds per bucket; medians of %d runs"
          % (sys.version.split()[0], BUCKET, CHANNELS, len(KINDS), args.repeat))
    missed = False
    with contextlib.redirect_stderr(io.StringIO()):
        for size in args.sizes.split(","):
            width, height = (int(v) for v in size.split("x"))
            tiles = buckets(width, height)
            jobs = {"floor": floor_frame, "package": package_frame, "before": before_frame,
                    "whole call": whole_call_frame}
            if not HAVE_NUMPY:
                del jobs["before"]
            times = {name: [] for name in jobs}
            for run in range(args.repeat):
                order = list(jobs.items())
                if run % 2:  # alternate which goes first
                    order.reverse()
                for name, job in order:
                    times[name].append(job(width, height, addresses, tiles))
            ms = {name: median_ms(t) for name, t in times.items()}
            if HAVE_NUMPY:
                ratio = ms["package"] / ms["before"]
                missed |= ratio > TARGET
                before = "before %.1f ms, package / before %.2f (target <= %.1f); " % (
                    ms["before"], ratio, TARGET)
            else:
                before = "before: not timed (no NumPy); "
            sys.__stdout__.write(
                "%dx%d, %d buckets: floor %.1f ms, package %.1f ms, package / floor %.2f; %s"
                "whole call %.1f ms, / floor %.2f\n"
                % (width, height, len(tiles), ms["floor"], ms["package"],
                   ms["package"] / ms["floor"], before, ms["whole call"],
                   ms["whole call"] / ms["floor"]))
        for width, height in ((1920, 1080), (7680, 4320)):
            setup = median_ms([setup_time(width, height) for _ in range(args.repeat)])
            eager = median_ms([eager_images_time(width, height) for _ in range(args.repeat)])
            sys.__stdout__.write("render_setup %dx%d: %.3f ms (three images made at set-up, "
                                 "as before: %.1f ms)\n" % (width, height, setup, eager))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
