#!/usr/bin/env python3
"""The instruction gates, counted by callgrind, which gives the same counts on any machine however
busy it is.

    bench/instruction_gate.py [--valgrind PATH] [--limit 1.15] BENCH_CONVERT
    bench/instruction_gate.py [--valgrind PATH] [--limit 1.05] --frame --linked BENCH_LINKED
                              [--libraries 1000] BENCH_FRAME

The conversion's gate runs BENCH_CONVERT --instructions under `valgrind --tool=callgrind` (one
64 x 64 bucket per kind x pixel type x channel count), prints convert / floor per case, and fails
(exit 1) when a ratio is over the limit, or under 1: a floor that costs more than the conversion
is no floor.

The bridge's gate (--frame) counts the instructions of the bridge's invocations, per call, with
the frame benchmark's --instructions: in BENCH_FRAME as it is (no small libraries), in
BENCH_LINKED (linked with small libraries before libpython), and in BENCH_FRAME with
--loaded-libraries=N (N loaded after it). It fails when either placement costs more per call than
the process without them by more than the limit (default 1.05): a call must cost the same
whatever is loaded.
"""
import argparse
import glob
import os
import re
import shutil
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


# What callgrind collects for the bridge's gate: the plug-in's invocations, everything they call
# included.
BRIDGE_CALLS = "orvend::bridge::invoke(char const*, orvend::bridge::Arg const*, unsigned long)"
# Inside them, the look-up of the interpreter's functions and the holds.
LOOK_UP = ("orvend::bridge::PythonUse::PythonUse()", "orvend::bridge::PythonUse::~PythonUse()")


def bridge_counts(valgrind, command, folder):
    """(calls, instructions, of which the look-up or None, the render start's instructions) of
    one frame-bench run."""
    out = os.path.join(folder, "callgrind.out")
    for old in glob.glob(out + "*"):
        os.remove(old)
    run = subprocess.run(
        [valgrind, "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
         f"--toggle-collect={BRIDGE_CALLS}"] + command + ["--instructions"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    if run.returncode != 0:
        sys.stdout.write(run.stdout)
        raise SystemExit(f"{' '.join(command)} --instructions under callgrind: "
                         f"exit code {run.returncode}")
    for line in run.stdout.splitlines():
        if "small libraries" in line:
            print(f"  {line}")
    start = calls = None
    for dump in glob.glob(out + ".*"):
        with open(dump, encoding="utf-8", errors="replace") as f:
            text = f.read()
        name = re.search(r"^desc: Trigger: Client Request: bridge/(\S+)$", text, re.M)
        summary = re.search(r"^summary: (\d+)$", text, re.M)
        if not (name and summary):
            continue
        if name.group(1) == "start":
            start = int(summary.group(1))
        elif name.group(1).startswith("calls="):
            calls = (int(name.group(1)[len("calls="):]), int(summary.group(1)),
                     look_up_share(valgrind, dump))
    if start is None or calls is None:
        raise SystemExit(f"{' '.join(command)}: callgrind wrote no dumps of the bridge's calls")
    return calls + (start,)


def look_up_share(valgrind, dump):
    """Instructions of the look-up (inclusive), from callgrind_annotate; None without it."""
    annotate = shutil.which("callgrind_annotate",
                            path=os.path.dirname(os.path.abspath(valgrind)) + os.pathsep
                            + os.environ.get("PATH", ""))
    if annotate is None:
        return None
    run = subprocess.run([annotate, "--inclusive=yes", "--threshold=100", dump],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    total = 0
    # One line per function and object ("file:function [object]"), inclusive; lines without the
    # object are the parts of it inlined from other files, already counted.
    for line in run.stdout.splitlines():
        match = re.match(r"^\s*([\d,]+)\s.*?:(.*?) \[.*\]$", line)
        if match and match.group(2).strip() in LOOK_UP:
            total += int(match.group(1).replace(",", ""))
    return total


def frame_gate(args):
    runs = [
        ("none", [args.bench]),
        (f"{args.libraries} linked before libpython", [args.linked]),
        (f"{args.libraries} loaded after it", [args.bench, f"--loaded-libraries={args.libraries}"]),
    ]
    found = []
    with tempfile.TemporaryDirectory() as folder:
        for label, command in runs:
            print(f"{label}:")
            found.append((label,) + bridge_counts(args.valgrind, command, folder))
    print("The bridge's invocations on a render thread, instructions (callgrind): per call, of "
          "which the look-up, against the process without small libraries; the render's first")
    print(f"{'small libraries':<32} {'calls':>6} {'per call':>10} {'look-up':>8} {'ratio':>7}"
          f" {'first':>11}")
    base = found[0][2] / found[0][1]
    failed = []
    for label, calls, instructions, look_up, start in found:
        per_call = instructions / calls
        ratio = per_call / base
        share = f"{look_up / calls:,.0f}" if look_up is not None else "?"
        mark = f"  over {args.limit:.2f}" if ratio > args.limit else ""
        if mark:
            failed.append(label)
        print(f"{label:<32} {calls:>6} {per_call:>10,.0f} {share:>8} {ratio:>7.3f}"
              f" {start:>11,}{mark}")
    print(f"gate: per call within {args.limit:.2f} x the process without them: "
          + ("met" if not failed else f"NOT met ({', '.join(failed)})"))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench")
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--limit", type=float)
    parser.add_argument("--frame", action="store_true",
                        help="the bridge's gate: BENCH is the frame benchmark")
    parser.add_argument("--linked", help="the frame benchmark linked with small libraries")
    parser.add_argument("--libraries", type=int, default=1000)
    args = parser.parse_args()
    if args.frame:
        if not args.linked:
            parser.error("--frame needs --linked")
        if args.limit is None:
            args.limit = 1.05
        return frame_gate(args)
    if args.limit is None:
        args.limit = 1.15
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
