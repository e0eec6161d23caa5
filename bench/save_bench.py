#!/usr/bin/env python3
"""Times how the reference callbacks module saves a 1920x1080 render, per format.

For each format it saves, through the module's own saving code and into a temporary folder:
all three passes (beauty, normals, depth) as one render_finished does, and each pass alone with
the same settings; it prints the medians and the ratio

    all passes / the slowest pass alone          (target: at most 1.2)

measured in the same run, the runs of the two interleaved. With --sequential it also times all
passes written one after the other (no encoding threads), to show what the threads buy.

The passes are made to look like the driver's: shaded spheres over a background, 8-bit with
the quantiser's dither (one level of noise), RGBA. --images DIR reads <stem>_beauty.png,
<stem>_normals.png and <stem>_depth.png from DIR instead (e.g. standin-render -r 1920x1080 -o DIR).

Run with Debian's interpreter, from the repository's root:
    /usr/bin/python3 bench/save_bench.py [--repeat 7] [--formats png,jpeg] [--images DIR]
"""

import argparse
import contextlib
import glob
import io
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import orvend_mtoa_callbacks as cb  # noqa: E402

WIDTH, HEIGHT = 1920, 1080


def synthetic_passes(seed=1):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    beauty = np.zeros((HEIGHT, WIDTH, 3), np.float32) + (0.2, 0.22, 0.26)
    normals = np.zeros((HEIGHT, WIDTH, 3), np.float32) + (0.2, 0.22, 0.26)
    depth = np.ones((HEIGHT, WIDTH), np.float32)
    alpha = np.zeros((HEIGHT, WIDTH), np.float32)
    # Ground: a gradient towards the horizon.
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
    return {
        cb.KIND_BEAUTY: np.dstack([quantise(beauty ** (1 / 2.2)), quantise(alpha)[..., None]]),
        cb.KIND_NORMALS: np.dstack([quantise(normals), opaque]),
        cb.KIND_DEPTH: np.dstack([quantise(np.repeat(depth[..., None], 3, axis=2)), opaque]),
    }


def passes_from(folder):
    passes = {}
    for kind, name in cb.PASS_NAMES.items():
        found = glob.glob(os.path.join(folder, "*_%s.png" % name))
        if len(found) != 1:
            sys.exit("save_bench: expected one *_%s.png in %s, found %d" % (name, folder,
                                                                             len(found)))
        with Image.open(found[0]) as im:
            passes[kind] = np.asarray(im.convert("RGBA"))
    shapes = {p.shape for p in passes.values()}
    if len(shapes) != 1:
        sys.exit("save_bench: the passes differ in size: %s" % shapes)
    return passes


def make_render(passes, kinds):
    """A render as render_setup and receive_bucket leave it, holding the given kinds."""
    height, width, channels = next(iter(passes.values())).shape
    render = cb._Render("bench", "cam", width, height, channels, False, 1,
                        (0, 0, width - 1, height - 1))
    for kind in kinds:
        render.images[kind][...] = passes[kind]
        render.arrived |= 1 << kind
    return render


def time_save(render, settings, folder):
    arrived = render.arrived.copy()  # the save lets go of it
    with contextlib.redirect_stderr(io.StringIO()):
        start = time.perf_counter()
        saved, _ = cb._save(render, [settings], folder)
        elapsed = time.perf_counter() - start
    render.arrived = arrived
    for path in saved:
        os.remove(path)
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=7, help="runs of each measurement")
    parser.add_argument("--formats", default=",".join(cb.EXTENSIONS),
                        help="extension values, comma-separated (default: all)")
    parser.add_argument("--images", help="folder with the three passes as PNG files")
    parser.add_argument("--sequential", action="store_true",
                        help="also time all passes without encoding threads")
    args = parser.parse_args()

    passes = passes_from(args.images) if args.images else synthetic_passes()
    height, width, channels = next(iter(passes.values())).shape
    everything = make_render(passes, cb.PASS_NAMES)
    alone = {kind: make_render(passes, [kind]) for kind in cb.PASS_NAMES}
    print("save_bench: %dx%d, %d channels, %s passes, %d runs each, medians"
          % (width, height, channels, "given" if args.images else "synthetic", args.repeat))
    print("%-6s %10s %10s %10s %10s %8s%s" % (
        "format", "beauty", "normals", "depth", "all", "ratio",
        "  sequential  ratio" if args.sequential else ""))

    with tempfile.TemporaryDirectory() as folder:
        for extension in args.formats.split(","):
            settings = dict(cb.DEFAULTS, extension=extension, saveOutputImage=True,
                            savePasses=True)
            times = {key: [] for key in list(cb.PASS_NAMES) + ["all", "sequential"]}
            for _ in range(args.repeat):
                times["all"].append(time_save(everything, settings, folder))
                for kind, render in alone.items():
                    times[kind].append(time_save(render, settings, folder))
                if args.sequential:
                    threaded, cb.CONCURRENT_FORMATS = cb.CONCURRENT_FORMATS, set()
                    try:
                        times["sequential"].append(time_save(everything, settings, folder))
                    finally:
                        cb.CONCURRENT_FORMATS = threaded
            median = {key: statistics.median(v) for key, v in times.items() if v}
            slowest = max(median[kind] for kind in cb.PASS_NAMES)
            ratio = median["all"] / slowest
            extra = ""
            if args.sequential:
                extra = "  %8.1f ms %6.2f" % (median["sequential"] * 1e3,
                                              median["sequential"] / slowest)
            print("%-6s %7.1f ms %7.1f ms %7.1f ms %7.1f ms %8.2f%s" % (
                extension, median[cb.KIND_BEAUTY] * 1e3, median[cb.KIND_NORMALS] * 1e3,
                median[cb.KIND_DEPTH] * 1e3, median["all"] * 1e3, ratio, extra))
    print("ratio = all passes / slowest pass alone; target at most 1.2")


if __name__ == "__main__":
    main()
