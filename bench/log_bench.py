#!/usr/bin/env python3
"""standin-render's log handling: cost per line, and what small buckets cost a whole render.

    bench/log_bench.py [--build-dir build] [--runs 3]

Prints, from one run of this script:
  1. the host's cost per log line at 1,000 and at 100,000 lines (standin-log-bench: each line
     logged as the driver logs it and handed to standin-render's printer) and their ratio;
     target: at most 1.3;
  2. the time of a 1920x1080 render (--threads render threads, all cores by default) through standin-render with a callbacks module that does
     nothing, with 16-pixel buckets (8,160 of them, one log line each) and with 64-pixel buckets
     (510), as the median of --runs renders each, and their ratio; target: at most 3.
Exits 1 when a ratio misses its target. Build with optimisation (the default preset does).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

DO_NOTHING = """\
def render_setup(*args): pass
def receive_bucket(*args): pass
def render_finished(): pass
"""


def render_seconds(standin_render, module_dir, out_dir, bucket_size, threads):
    proc = subprocess.run(
        [standin_render, "-r", "1920x1080", "-b", str(bucket_size), "-t", str(threads),
         "--python-path", module_dir, "-o", out_dir],
        capture_output=True, text=True, env=dict(os.environ, STANDIN_LOG_QUIET="1"))
    if proc.returncode != 0:
        sys.exit("standin-render failed (%d):\n%s" % (proc.returncode, proc.stderr))
    match = re.search(r" in ([0-9.]+) s, ", proc.stdout)
    if not match:
        sys.exit("no render time in standin-render's summary: %r" % proc.stdout)
    return float(match.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "..",
                                                            "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0, help="render threads (0: all cores)")
    args = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    ok = True

    proc = subprocess.run([os.path.join(bin_dir, "standin-log-bench"), "--small", "1000",
                           "--large", "100000", "--runs", "5", "--max-ratio", "1.3"],
                          capture_output=True, text=True)
    print(proc.stdout.strip())
    ok = ok and proc.returncode == 0

    with tempfile.TemporaryDirectory() as work:
        module_dir = os.path.join(work, "module")
        os.makedirs(module_dir)
        with open(os.path.join(module_dir, "orvend_mtoa_callbacks.py"), "w") as f:
            f.write(DO_NOTHING)
        standin_render = os.path.join(bin_dir, "standin-render")
        times = {16: [], 64: []}
        for _ in range(args.runs):  # alternated, so that drift hits both sizes alike
            for size in times:
                times[size].append(render_seconds(standin_render, module_dir,
                                                  os.path.join(work, "out"), size, args.threads))
    medians = {size: statistics.median(t) for size, t in times.items()}
    ratio = medians[16] / medians[64]
    print("1920x1080 render, do-nothing module: %.2f s with 16-pixel buckets, %.2f s with 64-pixel "
          "buckets (medians of %d, %s), ratio %.2f%s"
          % (medians[16], medians[64], args.runs,
             "%d threads" % args.threads if args.threads else "all cores", ratio, "" if ratio <= 3 else " (target: 3)"))
    ok = ok and ratio <= 3
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
