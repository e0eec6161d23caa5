#!/usr/bin/env python3
"""Times and sizes the callbacks module's encoders (orvend_mtoa_callbacks.formats) against
Pillow, in the same run, on three 1920x1080 passes made like the demo render's.

It prints, and checks against the targets:
  - the median over runs of the time to encode the three passes as PNG at level 6, ours and
    Pillow's (compress_level=6), and their ratio            (target: at most 0.35);
  - the total size of the three files, ours / Pillow's      (target: at most 1.10);
  - that our files decode back (with Pillow) to the pixels given;
  - for every format and channel count, the peak memory of saving the three passes one after
    another while all three are held, as a ratio to the passes' bytes (target: at most 1.25).
    Each case runs in a fresh interpreter, which reads its peak resident size (VmHWM, reset
    after the passes are loaded) so that Pillow's and zlib's own allocations count too;
  - what the durable replace costs (each file flushed before its rename, its folder after):
    the median time of writing a save's four files (the three passes as PNG, a settings file)
    through the module's file code into a folder, with the flushes and without them (os.fsync
    made a no-op), in turns in the same run, and their ratio; once for the files' bytes alone
    (encoded before timing) and once for the whole save (encoding included). Information, no
    target: it is the disk's, so write into a folder on the disk that matters (--folder).

It exits 1 when a target is missed. Run with Debian's interpreter (it has Pillow and NumPy),
from the repository's root:
    /usr/bin/python3 bench/save_bench.py [--repeat 7] [--no-memory] [--images DIR] [--folder DIR]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from orvend_mtoa_callbacks import files, formats  # noqa: E402
from orvend_mtoa_callbacks.kinds import PASS_NAMES as PASSES  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
TIME_TARGET, SIZE_TARGET, MEMORY_TARGET = 0.35, 1.10, 1.25


def synthetic_passes(seed=1):
    """The three passes, RGBA bytes: shaded spheres over a ground, 8-bit with the quantiser's
    dither (one level of noise), as the demo scene renders them."""
    import numpy as np

    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    beauty = np.zeros((HEIGHT, WIDTH, 3), np.float32) + (0.2, 0.22, 0.26)
    normals = np.zeros((HEIGHT, WIDTH, 3), np.float32) + (0.2, 0.22, 0.26)
    depth = np.ones((HEIGHT, WIDTH), np.float32)
    alpha = np.zeros((HEIGHT, WIDTH), np.float32)
    ground = yy > HEIGHT * 0.55
    t = (yy - HEIGHT * 0.55) / (HEIGHT * 0.45)
    checker = ((xx // 120 + yy // 60) % 2) * 0.3 + 0.4
    beauty[ground] = (checker[ground] * t[ground])[:, None] * (0.9, 0.85, 0.8)
    normals[ground] = (0.5, 1.0, 0.75)
    depth[ground] = 1 - t[ground] * 0.8
    alpha[ground] = 1
    for cx, cy, r, colour in [(960, 480, 260, (0.8, 0.3, 0.2)), (500, 600, 160, (0.2, 0.6, 0.3)),
                              (1450, 620, 190, (0.3, 0.4, 0.9)), (1200, 300, 90, (0.9, 0.9, 0.2))]:
        nx, ny = (xx - cx) / r, (yy - cy) / r
        inside = nx ** 2 + ny ** 2 < 1
        nz = np.sqrt(np.clip(1 - nx ** 2 - ny ** 2, 0, 1))
        shade = np.clip(0.2 + 0.8 * (-0.4 * nx - 0.5 * ny + 0.77 * nz), 0, 1)
        beauty[inside] = shade[inside, None] * colour
        normals[inside] = np.stack([(nx + 1) / 2, (1 - ny) / 2, 0.5 + nz / 2], -1)[inside]
        depth[inside] = 0.3 + 0.2 * (1 - nz[inside]) + r / 2000
        alpha[inside] = 1

    def quantise(values):
        dither = rng.random(values.shape, dtype=np.float32) - 0.5
        return np.clip(values * 255 + 0.5 + dither, 0, 255).astype(np.uint8)

    opaque = np.full((HEIGHT, WIDTH, 1), 255, np.uint8)
    images = (np.dstack([quantise(beauty ** (1 / 2.2)), quantise(alpha)[..., None]]),
              np.dstack([quantise(normals), opaque]),
              np.dstack([quantise(np.repeat(depth[..., None], 3, axis=2)), opaque]))
    return [image.tobytes() for image in images]


def passes_from(folder):
    """The three passes of a render saved in `folder` (standin-render -r 1920x1080 -o DIR)."""
    import glob

    from PIL import Image

    passes = []
    for name in PASSES:
        found = glob.glob(os.path.join(folder, "*_%s.png" % name))
        if len(found) != 1:
            sys.exit("save_bench: expected one *_%s.png in %s, found %d" % (name, folder,
                                                                             len(found)))
        with Image.open(found[0]) as image:
            if image.size != (WIDTH, HEIGHT):
                sys.exit("save_bench: %s is not %dx%d" % (found[0], WIDTH, HEIGHT))
            passes.append(image.convert("RGBA").tobytes())
    return passes


def three_channels(rgba):
    rgb = bytearray(len(rgba) // 4 * 3)
    for c in range(3):
        rgb[c::3] = rgba[c::4]
    return bytes(rgb)


def ours(pixels):
    out = io.BytesIO()
    formats.encode(out, pixels, WIDTH, HEIGHT, 4, "png", 6)
    return out


def pillows(pixels):
    from PIL import Image

    out = io.BytesIO()
    Image.frombuffer("RGBA", (WIDTH, HEIGHT), pixels, "raw", "RGBA", 0, 1).save(
        out, format="PNG", compress_level=6)
    return out


def time_png(passes, repeat):
    """Medians over runs of the three passes' encoding time, ours and Pillow's, in turns."""
    times = {ours: [], pillows: []}
    for run in range(repeat):
        for encoder in (ours, pillows) if run % 2 == 0 else (pillows, ours):
            start = time.perf_counter()
            for pixels in passes:
                encoder(pixels)
            times[encoder].append(time.perf_counter() - start)
    return statistics.median(times[ours]), statistics.median(times[pillows])


def check_png(passes):
    """Total sizes, ours and Pillow's; raises when one of our files does not decode back."""
    from PIL import Image

    ours_size = pillow_size = 0
    for name, pixels in zip(PASSES, passes):
        data = ours(pixels).getvalue()
        with Image.open(io.BytesIO(data)) as image:
            if image.mode != "RGBA" or image.size != (WIDTH, HEIGHT) or image.tobytes() != pixels:
                raise SystemExit("save_bench: our PNG of the %s does not decode back" % name)
        ours_size += len(data)
        pillow_size += len(pillows(pixels).getvalue())
    return ours_size, pillow_size


def _resident(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise OSError("no %s in /proc/self/status" % field)


def memory_child(folder, fmt, channels):
    """Run in a fresh interpreter: saves the three passes of `folder` one after another while
    all three are held; prints (peak resident - resident before loading them) / their bytes."""
    files = [os.path.join(folder, "%s.%d" % (name, channels)) for name in PASSES]
    with tempfile.TemporaryDirectory() as out_folder:
        # Everything an encoder loads or makes once (Pillow's plug-ins, the threads) is made
        # before the baseline, with an image of the same width.
        warm = bytes(WIDTH * 256 * channels)
        with open(os.path.join(out_folder, "warm"), "wb") as out:
            formats.encode(out, warm, WIDTH, 256, channels, fmt)
        del warm
        before = _resident("VmRSS")
        passes = []
        for path in files:
            pixels = bytearray(os.path.getsize(path))
            with open(path, "rb") as f:
                f.readinto(pixels)
            passes.append(pixels)
        try:
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")  # resets VmHWM to the present resident size
        except OSError:
            pass
        for name, pixels in zip(PASSES, passes):
            with open(os.path.join(out_folder, name), "wb") as out:
                formats.encode(out, pixels, WIDTH, HEIGHT, channels, fmt)
        peak = _resident("VmHWM")
    print((peak - before) / sum(len(p) for p in passes))


def measure_memory(passes):
    """{(format, channels): ratio} for every format this process can write."""
    ratios = {}
    with tempfile.TemporaryDirectory() as folder:
        for name, pixels in zip(PASSES, passes):
            with open(os.path.join(folder, name + ".4"), "wb") as f:
                f.write(pixels)
            with open(os.path.join(folder, name + ".3"), "wb") as f:
                f.write(three_channels(pixels))
        for fmt in formats.BUILTIN + formats.pillow_formats():
            for channels in (3, 4):
                result = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--memory-child", folder, fmt,
                     str(channels)], check=True, stdout=subprocess.PIPE, universal_newlines=True)
                ratios[fmt, channels] = float(result.stdout)
    return ratios


def filesystem(path):
    """The type of the file system that holds `path`, from /proc/self/mounts."""
    path, found, kind = os.path.realpath(path), "", "unknown"
    try:
        with open("/proc/self/mounts") as mounts:
            for line in mounts:
                fields = line.split()
                point = fields[1].replace("\\040", " ")
                inside = path == point or path.startswith(point.rstrip("/") + "/")
                if inside and len(point) >= len(found):
                    found, kind = point, fields[2]
    except OSError:
        pass
    return kind


@contextlib.contextmanager
def no_flushes():
    real = os.fsync
    os.fsync = lambda fd: None
    try:
        yield
    finally:
        os.fsync = real


def save_files(folder, passes, encoded):
    """Writes a save's four files into `folder` through the module's file code: the passes as
    PNG (from `encoded`, their bytes, or encoded now when it is None) and a settings file."""
    settings = json.dumps({"node": "bench", "resolution": [WIDTH, HEIGHT]}, indent=2).encode()
    folder = files.open_folder(folder, [])
    try:
        for index, (name, pixels) in enumerate(zip(PASSES, passes)):
            if encoded is None:
                def encode(out, pixels=pixels):
                    formats.encode(out, pixels, WIDTH, HEIGHT, 4, "png", 6)
            else:
                def encode(out, data=encoded[index]):
                    out.write(data)
            files.write_file(folder, "bench_%s.png" % name, encode)
        files.write_file(folder, "bench_settings.json", lambda out: out.write(settings + b"\n"))
    finally:
        folder.close()


def time_durable(passes, repeat, folder):
    """{case: (median with flushes, median without)} for the files' bytes alone and the whole
    save, the two ways timed in turns."""
    encoded = [ours(pixels).getvalue() for pixels in passes]
    results = {}
    for case, given in (("bytes", encoded), ("save", None)):
        times = {True: [], False: []}
        save_files(folder, passes, given)  # the names exist: every run replaces files
        for run in range(repeat):
            for durable in (True, False) if run % 2 == 0 else (False, True):
                with contextlib.nullcontext() if durable else no_flushes():
                    start = time.perf_counter()
                    save_files(folder, passes, given)
                    times[durable].append(time.perf_counter() - start)
        results[case] = statistics.median(times[True]), statistics.median(times[False])
    return results


def report_durable(passes, repeat, where):
    with tempfile.TemporaryDirectory(dir=where) as folder:
        print("durable replace, a save's four files into %s (%s), medians:"
              % (where or os.path.dirname(folder), filesystem(folder)))
        for case, (durable, plain) in time_durable(passes, repeat, folder).items():
            label = "the files' bytes alone" if case == "bytes" else "the whole save (encoding)"
            print("  %-27s flushed %7.1f ms, not flushed %7.1f ms, ratio %.2f, + %.1f ms"
                  % (label, durable * 1e3, plain * 1e3, durable / plain, (durable - plain) * 1e3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=7, help="runs of each timing")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory cases")
    parser.add_argument("--images", metavar="DIR",
                        help="take the passes from a 1920x1080 render's PNG files in DIR")
    parser.add_argument("--folder", metavar="DIR",
                        help="where the durable replace is timed (default: the system's "
                             "temporary folder)")
    parser.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        folder, fmt, channels = args.memory_child
        memory_child(folder, fmt, int(channels))
        return 0

    passes = passes_from(args.images) if args.images else synthetic_passes()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("save_bench: %dx%d, 4 channels, 3 %s passes, Python %s, %d cores, %d runs, medians"
          % (WIDTH, HEIGHT, "given" if args.images else "synthetic",
             ".".join(map(str, sys.version_info[:3])), cores, args.repeat))
    ours_size, pillow_size = check_png(passes)
    ours_time, pillow_time = time_png(passes, args.repeat)
    missed = []
    ratio = ours_time / pillow_time
    print("PNG level 6, three passes: ours %.1f ms, Pillow %.1f ms, ratio %.3f (target <= %.2f)"
          % (ours_time * 1e3, pillow_time * 1e3, ratio, TIME_TARGET))
    if ratio > TIME_TARGET:
        missed.append("PNG time")
    ratio = ours_size / pillow_size
    print("PNG size, three passes: ours %d bytes, Pillow %d bytes, ratio %.3f (target <= %.2f)"
          % (ours_size, pillow_size, ratio, SIZE_TARGET))
    if ratio > SIZE_TARGET:
        missed.append("PNG size")
    print("PNG pixels decode back identical (Pillow)")
    report_durable(passes, args.repeat, args.folder)
    if not args.no_memory:
        print("peak memory, three passes saved one after another, / the passes' bytes"
              " (target <= %.2f):" % MEMORY_TARGET)
        for (fmt, channels), ratio in sorted(measure_memory(passes).items()):
            print("  %-5s %d channels  %.3f" % (fmt, channels, ratio))
            if ratio > MEMORY_TARGET:
                missed.append("memory %s %d channels" % (fmt, channels))
    if missed:
        print("save_bench: missed: " + ", ".join(missed))
        return 1
    print("save_bench: every target met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
