#!/usr/bin/env python3
"""The conversion's gate: instructions of each case's conversion against its floor, counted by
callgrind, which gives the same counts on any machine however busy it is.

    bench/instruction_gate.py [--valgrind PATH] [--limit 1.15] BENCH_CONVERT

Runs BENCH_CONVERT --instructions under `valgrind --tool=callgrind` (one 64 x 64 bucket per
kind x pixel type x channel count), prints convert / floor per case, and fails (exit 1) when a
ratio is over the limit, or under 1: a floor that costs more than the conversion is no floor.
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile


def counts(valgrind, bench, folder):
    """{"convert/beauty/rgba/4ch": instructions, "floor/...": ...} from callgrind's dumps."""
    out = os.path.join(folder, "callgrind.out")
    run = subprocess.run(
        [valgrind, "--tool=callgrind", f"--callgrind-out-file={out}", bench, "--instructions"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    if run.returncode != 0:
        sys.stdout.write(run.stdout)
        raise SystemExit(f"{bench} --instructions under callgrind: exit code {run.returncode}")
    found = {}
    # Dumps are numbered in the order taken: the cases' order.
    for dump in sorted(glob.glob(out + ".*"), key=lambda path: int(path.rsplit(".", 1)[1])):
        with open(dump, encoding="utf-8", errors="replace") as f:
            text = f.read()
        name = re.search(r"^desc: Trigger: Client Request: (\S+)$", text, re.M)
        summary = re.search(r"^summary: (\d+)$", text, re.M)
        if name and summary:
            found[name.group(1)] = int(summary.group(1))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench")
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--limit", type=float, default=1.15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        found = counts(args.valgrind, args.bench, folder)
    cases = [name[len("convert/"):] for name in found if name.startswith("convert/")]
    if not cases:
        raise SystemExit("no counts: callgrind wrote no dumps of the cases")
    print("Bucket conversion, 64 x 64 pixels: instructions (callgrind), conversion against floor")
    print(f"{'case':<20} {'convert':>12} {'floor':>12} {'ratio':>8}")
    failed = []
    for case in cases:
        convert, floor = found["convert/" + case], found.get("floor/" + case, 0)
        ratio = convert / floor if floor else float("inf")
        mark = ""
        if ratio > args.limit:
            mark = f"  over {args.limit:.2f}"
        elif ratio < 1.0:
            mark = "  floor dearer than the conversion"
        if mark:
            failed.append(case)
        print(f"{case:<20} {convert:>12,} {floor:>12,} {ratio:>8.3f}{mark}")
    print(f"gate: 1 <= ratio <= {args.limit:.2f} in every case: "
          + ("met" if not failed else f"NOT met ({len(failed)} of {len(cases)})"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
