"""Times the example stages at 1080p, and one stage call in the host's process against the same
call through a worker interpreter at 1080p and 4K, in one run, on one core.

    python bench/stage_bench.py [--worker PYTHON] [--repeat N]

The worker's round trip is the call as the host sees it (writing the image to the file the
worker maps, the request, the stage, the result read back) less the stage's own time in the
worker; the stage is the identity (its result is the image it is given) and the 2x upscale.
Results are in bench/README.md.
"""

import argparse
import io
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "python", "examples", "stages"))

import orvend_example_stages as examples  # noqa: E402
from orvend_mtoa_callbacks import formats, stages  # noqa: E402
from orvend_mtoa_callbacks.stage_protocol import StageImage  # noqa: E402

SIZES = {"1080p": (1920, 1080), "4K": (3840, 2160)}
IDENTITY = "def identity(image, settings):\n    return image\n"


def frame(width, height, channels=4):
    # A gradient with some noise: histograms with many levels, like a render.
    row = bytes((x * 255 // max(1, width - 1) + (x * 7919) % 13) & 255
                for x in range(width * channels))
    return bytearray(b"".join(row[y % 97:] + row[:y % 97] for y in range(height)))


def best(samples):
    return min(samples), statistics.median(samples)


def timed(call, repeat):
    out = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        out.append(time.perf_counter() - start)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", default=sys.executable,
                        help="the worker's interpreter (default: this one)")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})  # the worker inherits it

    print("host Python %d.%d.%d, worker %s" % (sys.version_info[:3] + (args.worker,)))
    w, h = SIZES["1080p"]
    image = examples.Image(w, h, 4, frame(w, h))
    style_dir = tempfile.mkdtemp()
    style = os.path.join(style_dir, "style.png")
    buffer = io.BytesIO()
    formats.encode(buffer, frame(512, 512, 3), 512, 512, 3, "png")
    with open(style, "wb") as f:
        f.write(buffer.getvalue())
    start = time.perf_counter()
    examples.style_histograms(style)
    print("reading styleImage (512 x 512 PNG), once per file: %.3f s"
          % (time.perf_counter() - start))
    for name, call in (("upscale_2x", lambda: examples.upscale_2x(image, {})),
                       ("match_histogram", lambda: examples.match_histogram(
                           image, {"styleImage": style}))):
        low, mid = best(timed(call, args.repeat))
        print("%-16s 1080p RGBA in-process: best %.3f s, median %.3f s" % (name, low, mid))

    with open(os.path.join(style_dir, "bench_identity.py"), "w") as f:
        f.write(IDENTITY)
    sys.path.insert(0, style_dir)
    os.environ["ORVEND_STAGE_PYTHONPATH"] = os.pathsep.join(
        [style_dir, os.path.join(HERE, "..", "python", "examples", "stages")])
    print("\n%-12s %-6s %12s %12s %12s %12s" % ("stage", "size", "in-process", "worker",
                                                 "in worker", "round trip"))
    try:
        for target in ("bench_identity:identity", "orvend_example_stages:upscale_2x"):
            os.environ["ORVEND_UPSCALE_STAGE"] = target
            for label, (w, h) in SIZES.items():
                img = StageImage(w, h, 4, frame(w, h))
                local = timed(lambda: stages._run_in_process("upscale", "x", img, {}, {}),
                              args.repeat)
                records = []

                def remote():
                    record = {}
                    stages._run_in_worker(args.worker, "upscale", "x", img, {}, record)
                    records.append(record)
                remote()  # starts the worker
                del records[:]
                far = timed(remote, args.repeat)
                inside = [r["worker_seconds"] for r in records]
                trips = [a - b for a, b in zip(far, inside)]
                print("%-12s %-6s %10.3f s %10.3f s %10.3f s %10.3f s" % (
                    target.split(":")[1], label, min(local), min(far), min(inside),
                    min(trips)))
    finally:
        stages.stop_worker()


if __name__ == "__main__":
    main()
