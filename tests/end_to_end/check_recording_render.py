"""standin-render end to end with a callbacks module of plain Python (no Pillow, no NumPy), so
that it runs with every interpreter: what the module is called with, and which interpreter it
runs in, also when another Python comes first on PATH.

    check_recording_render.py --standin-render PATH --work-dir DIR --decoy-python FILE
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import unittest

ARGS = None
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recording")
W, H, BUCKET = 40, 30, 16  # 3 × 2 buckets, the last column and row clipped


def render(name, env=None, *options):
    out = os.path.join(ARGS.work_dir, name)
    shutil.rmtree(out, ignore_errors=True)
    proc = subprocess.run(
        [ARGS.standin_render, "-r", "%dx%d" % (W, H), "-b", str(BUCKET), "-t", "2", "-n", "e2e",
         "--python-path", FIXTURE, "-o", out, *options],
        capture_output=True, text=True, timeout=120, env=env)
    record = None
    if os.path.exists(os.path.join(out, "calls.json")):
        with open(os.path.join(out, "calls.json")) as f:
            record = json.load(f)
    return proc, record


class RecordingModule(unittest.TestCase):
    def check(self, proc, record):
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIsNotNone(record, "the module wrote no record")
        # The interpreter the build was configured with: the one running this script.
        self.assertEqual(record["version"], list(sys.version_info[:3]))
        self.assertEqual(os.path.realpath(record["prefix"]), os.path.realpath(sys.prefix))
        calls = record["calls"]
        self.assertEqual([c["name"] for c in calls],
                         ["render_setup"] + ["receive_bucket"] * 18 + ["render_finished"])
        setup = calls[0]
        self.assertEqual(setup["types"], ["str", "str"] + ["int"] * 3 + ["bool"] + ["int"] * 5)
        self.assertEqual(setup["args"], [b"e2e".hex(), b"demoCamera".hex(), W, H, 4, False, 6,
                                         0, 0, W - 1, H - 1])
        buckets = calls[1:-1]
        self.assertTrue(all(c["types"] == ["int"] * 8 for c in buckets))
        self.assertEqual(sorted((c["args"][0], c["args"][6]) for c in buckets),
                         [(i, k) for i in range(6) for k in (1, 2, 3)])
        for c in buckets:
            index, x, y, width, height, channels, kind = c["args"]
            self.assertEqual((width, height), (min(BUCKET, W - x), min(BUCKET, H - y)))
            self.assertEqual(c["bytes"], width * height * channels)
        self.assertEqual(calls[-1]["args"], [])

    def test_render_reaches_the_module(self):
        self.check(*render("plain"))

    def test_another_python_first_on_path_changes_nothing(self):
        decoy_bin = os.path.dirname(ARGS.decoy_python)
        path = decoy_bin + os.pathsep + os.environ.get("PATH", "")
        self.assertEqual(shutil.which("python3", path=path), ARGS.decoy_python)
        self.check(*render("decoy_first", dict(os.environ, PATH=path)))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin-render", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--decoy-python", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work_dir, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
