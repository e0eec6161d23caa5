"""Checks of what standin-render itself decides: where it looks for the plug-in and the modules
and what it reports of them, its option checks, its summary, progressive renders, and batch
renders whose stages save in the background.

    check_host.py --standin-render PATH --plugin PATH --work-dir DIR [unittest options]

Only `Progressive` and `BatchStages` render through the reference callbacks module; the others
use small modules of their own, so that they run with any interpreter.
"""

import argparse
import errno
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

STANDIN_RENDER = None
PLUGIN = None
WORK_DIR = None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE_MODULE = os.path.join(SOURCE, "python")

# A callbacks module that accepts everything and saves nothing.
SILENT_MODULE = """
def render_setup(*args): pass
def receive_bucket(*args): pass
def render_finished(): pass
"""


def environment(**changes):
    """The test's environment without the search paths, then `changes` (None removes)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "ARNOLD_PLUGIN_PATH", "ORVEND_OUTPUT_DIR")}
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(*args, env=None):
    return subprocess.run([STANDIN_RENDER, *args], capture_output=True, text=True, timeout=300,
                          cwd=WORK_DIR, env=env if env is not None else environment())


def folder(name, files=None):
    """A fresh folder of WORK_DIR holding `files` (relative name -> text)."""
    path = os.path.join(WORK_DIR, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for file, text in (files or {}).items():
        os.makedirs(os.path.dirname(os.path.join(path, file)), exist_ok=True)
        with open(os.path.join(path, file), "w") as f:
            f.write(text)
    return path


def plugin_copy(name):
    """A folder holding a copy of the built plug-in; the copy's path."""
    path = folder(name)
    shutil.copy(PLUGIN, path)
    return os.path.join(path, os.path.basename(PLUGIN))


def lines_of(proc, prefix):
    return [line[len(prefix):] for line in proc.stdout.splitlines() if line.startswith(prefix)]


class PluginSearch(unittest.TestCase):
    """The build's plug-in folder only when neither --plugin-path nor ARNOLD_PLUGIN_PATH names
    one; a node type declared twice is an error."""

    def test_the_named_folder_replaces_the_build_default(self):
        copy = plugin_copy("plugin_named")
        empty = folder("plugin_empty")
        cases = [
            ("neither", [], {}, 0, os.path.realpath(PLUGIN)),
            ("--plugin-path", ["--plugin-path", os.path.dirname(copy)], {}, 0, copy),
            ("ARNOLD_PLUGIN_PATH", [], {"ARNOLD_PLUGIN_PATH": os.path.dirname(copy)}, 0, copy),
            ("an empty named folder", ["--plugin-path", empty], {}, 1, None),
            ("an empty folder in the environment", [], {"ARNOLD_PLUGIN_PATH": empty}, 1, None),
        ]
        for label, args, env, code, plugin in cases:
            with self.subTest(label):
                proc = run("--version", *args, env=environment(**env))
                self.assertEqual(proc.returncode, code, proc.stdout + proc.stderr)
                self.assertNotIn("WARNING", proc.stderr)
                if plugin is None:
                    self.assertIn("no plug-in in \"%s\" provides" % empty, proc.stderr)
                else:
                    self.assertEqual(lines_of(proc, "  plug-in: "), [plugin])

    def test_a_node_type_in_two_files_is_an_error_naming_both(self):
        first = plugin_copy("plugin_first")
        second = plugin_copy("plugin_second")
        out = os.path.join(WORK_DIR, "two_plugins_out")
        shutil.rmtree(out, ignore_errors=True)
        runs = {
            "--version": ["--version", "--plugin-path", os.path.dirname(first)],
            "--check": ["--check", "--plugin-path", os.path.dirname(first)],
            "a render": ["-r", "8x8", "-o", out, "--plugin-path", os.path.dirname(first)],
        }
        for label, args in runs.items():
            with self.subTest(label):
                proc = run(*args, env=environment(ARNOLD_PLUGIN_PATH=os.path.dirname(second)))
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                errors = [l for l in proc.stderr.splitlines() if l.startswith("ERROR")]
                self.assertEqual(len(errors), 1, proc.stderr)
                self.assertIn("node type styleTransfer", errors[0])
                self.assertIn(first, errors[0])
                self.assertIn(second, errors[0])
                # --plugin-path is searched first: its file is the one kept, and named first.
                self.assertLess(errors[0].index(first), errors[0].index(second), errors[0])
                self.assertNotIn("rendering", proc.stderr)
                self.assertEqual(proc.stdout, "")
        self.assertFalse(os.path.exists(out))


class PythonSearch(unittest.TestCase):
    """The source tree's python/ only when neither --python-path nor PYTHONPATH names a folder;
    the stand-in's arnold bindings importable either way."""

    def test_version_names_the_callbacks_module_python_would_import(self):
        own = folder("module_own", {"orvend_mtoa_callbacks.py": SILENT_MODULE})
        other = folder("module_other", {"orvend_mtoa_callbacks.py": SILENT_MODULE})
        empty = folder("module_none")
        reference = os.path.join(REFERENCE_MODULE, "orvend_mtoa_callbacks", "__init__.py")
        own_file = os.path.join(own, "orvend_mtoa_callbacks.py")
        cases = [
            ("neither", [], {}, reference),
            ("--python-path", ["--python-path", own], {}, own_file),
            ("PYTHONPATH", [], {"PYTHONPATH": own}, own_file),
            ("--python-path before PYTHONPATH", ["--python-path", own], {"PYTHONPATH": other},
             own_file),
            ("a folder without one", ["--python-path", empty], {}, "not found"),
            ("PYTHONPATH without one", [], {"PYTHONPATH": empty}, "not found"),
        ]
        for label, args, env, expected in cases:
            with self.subTest(label):
                proc = run("--version", *args, env=environment(**env))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout.splitlines()[1:3],
                                 ["  plug-in: " + os.path.realpath(PLUGIN),
                                  "  callbacks module: " + expected])

    def test_check_names_the_files_after_the_helpers_lines(self):
        own = folder("module_check", {"orvend_mtoa_callbacks.py": SILENT_MODULE})
        proc = run("--check", env=environment(PYTHONPATH=own))
        lines = proc.stdout.splitlines()
        self.assertIn("orvend_mtoa_callbacks imports, from %s" % own, proc.stdout)
        self.assertEqual(lines[-2:], ["  plug-in: " + os.path.realpath(PLUGIN),
                                      "  callbacks module: " + os.path.join(
                                          own, "orvend_mtoa_callbacks.py")])

    def test_the_stand_ins_arnold_is_importable_whatever_is_named(self):
        probe = ("import arnold, os\n"
                 "def render_setup(*args):\n"
                 "    with open(os.path.join(os.environ['ORVEND_OUTPUT_DIR'], 'arnold.txt'),"
                 " 'w') as f:\n"
                 "        f.write(arnold.__file__)\n" + SILENT_MODULE.replace(
                     "def render_setup(*args): pass\n", ""))
        own = folder("module_arnold", {"orvend_mtoa_callbacks.py": probe})
        bindings = os.path.join(os.path.dirname(STANDIN_RENDER), "standin_python", "arnold")
        for label, args, env in (("--python-path", ["--python-path", own], {}),
                                 ("PYTHONPATH", [], {"PYTHONPATH": own})):
            with self.subTest(label):
                out = folder("arnold_out")
                proc = run("-r", "8x8", "-o", out, *args, env=environment(**env))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                with open(os.path.join(out, "arnold.txt")) as f:
                    self.assertEqual(os.path.dirname(f.read()), bindings)
        # After the named folders: a named folder's own arnold comes first.
        shadow = folder("module_own_arnold", {
            "orvend_mtoa_callbacks.py": SILENT_MODULE,
            "arnold/__init__.py": "raise ImportError('the named folder arnold')\n"})
        proc = run("--check", "--python-path", shadow)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("arnold cannot be imported (ImportError: the named folder arnold)",
                      proc.stdout)


# A callbacks module whose save writes the files ORVEND_TEST_SAVE lists (relative to the output
# folder) and names them in last_saved, and writes ORVEND_TEST_FOREIGN as well without naming it,
# as another process writing into the same folder would.
SAVING_MODULE = """import os
last_saved = []
def render_setup(*args): pass
def receive_bucket(*args): pass
def render_finished():
    out = os.environ["ORVEND_OUTPUT_DIR"]
    names = os.environ["ORVEND_TEST_SAVE"].split(",")
    for name in names + [os.environ.get("ORVEND_TEST_FOREIGN", "")]:
        if name:
            os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
            with open(os.path.join(out, name), "w") as f:
                f.write("x")
    last_saved[:] = [os.path.join(out, name) for name in names]
"""


class Summary(unittest.TestCase):
    """The summary counts the files the callbacks module says this render saved."""

    def summary(self, *args, **env):
        out = os.path.join(WORK_DIR, "summary_out")
        shutil.rmtree(out, ignore_errors=True)
        module = folder("module_saving", {"orvend_mtoa_callbacks.py": SAVING_MODULE})
        proc = run("-r", "8x8", "-o", out, "--python-path", module, *args,
                   env=environment(**env))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout.strip(), out

    def test_saved_files_in_subfolders_count_and_others_do_not(self):
        text, out = self.summary(ORVEND_TEST_SAVE="a.png,sub/deeper/b.png",
                                 ORVEND_TEST_FOREIGN="other_process.png")
        self.assertTrue(os.path.exists(os.path.join(out, "other_process.png")))
        self.assertTrue(text.endswith(", 2 files written to %s (a.png, sub/deeper/b.png)" % out),
                        text)

    def test_one_file_and_a_module_without_last_saved(self):
        text, out = self.summary(ORVEND_TEST_SAVE="only.png")
        self.assertTrue(text.endswith(", 1 file written to %s (only.png)" % out), text)
        silent = folder("module_silent", {"orvend_mtoa_callbacks.py": SILENT_MODULE})
        proc = run("-r", "8x8", "-o", out, "--python-path", silent)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("1/1 buckets, 0 files written to %s (the callbacks module keeps no "
                      "last_saved list)" % out, proc.stdout)

    def test_progressive_passes_count_each_file_once(self):
        text, out = self.summary("--progressive", "3", ORVEND_TEST_SAVE="a.png,b.png")
        self.assertIn(" 3 progressive passes, 1/1 buckets, 2 files written to %s (a.png, b.png)"
                      % out, text)


class OutputFolder(unittest.TestCase):
    """A folder that cannot be made is an error giving the system's reason."""

    def test_the_reason_is_the_one_the_system_gave(self):
        a_file = os.path.join(folder("output_blocked"), "a_file")
        with open(a_file, "w") as f:
            f.write("not a folder")
        cases = [(a_file, errno.ENOTDIR), (os.path.join(a_file, "below"), errno.ENOTDIR)]
        try:
            os.mkdir("/sys/orvend_cannot_be")
        except OSError as error:  # sysfs takes no folder, not even from root
            cases.append(("/sys/orvend_cannot_be", error.errno))
        else:
            os.rmdir("/sys/orvend_cannot_be")
        for path, code in cases:
            with self.subTest(path):
                proc = run("-r", "8x8", "-o", path)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("cannot create the output folder %s: %s\n"
                              % (path, os.strerror(code)), proc.stderr)
                self.assertNotIn("rendering", proc.stderr)


class Options(unittest.TestCase):
    """Bounds of the option checks, taken and refused, and the values reaching the node."""

    def test_the_edges_of_each_range_are_taken_and_one_past_is_refused(self):
        taken = [["--bucket-size", "1"], ["--bucket-size", "4096"], ["--threads", "0"],
                 ["--threads", "1024"], ["--progressive", "1"], ["--progressive", "16"],
                 ["-r", "16384x1"], ["-r", "1x16384"], ["-r", "64x48", "--crop", "0,0,63,47"],
                 ["-r", "64x48", "--crop", "63,47,63,47"]]
        refused = [
            (["--bucket-size", "4097"], "--bucket-size: expected a whole number from 1 to 4096"),
            (["--threads", "1025"], "--threads: expected a whole number from 0 to 1024"),
            (["--progressive", "0"], "--progressive: expected a whole number from 1 to 16, got 0"),
            (["--progressive", "17"], "--progressive: expected a whole number from 1 to 16"),
            (["--progressive", "2.5"], "--progressive: expected a whole number"),
            (["-r", "16385x1"], "--resolution"), (["-r", "1x16385"], "--resolution"),
            (["-r", "64x48", "--crop", "0,0,63,48"], "--crop"),
            (["-r", "64x48", "--crop", "-1,0,63,47"], "--crop"),
            (["-r", "64x48", "--crop", "0,0,5,5,5"], "--crop"),
        ]
        for args in taken:
            with self.subTest(args=args):
                proc = run("--list-params", *args)
                self.assertEqual(proc.returncode, 0, proc.stderr)
        for args, message in refused:
            with self.subTest(args=args):
                proc = run("--list-params", *args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)

    def test_user_values_reach_the_node_with_the_shared_defaults(self):
        def values(*args):
            proc = run("--list-params", *args)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            found = {}
            for line in proc.stdout.splitlines():
                words = line.split()
                if words and words[0] in ("alphaMode", "minDepth", "maxDepth", "bgColor"):
                    found[words[0]] = words[-3]
            return found
        self.assertEqual(values(), {"alphaMode": "1", "minDepth": "4", "maxDepth": "18",
                                    "bgColor": "0.2,0.22,0.26"})
        self.assertEqual(values("--alpha-mode", "0", "--min-depth", "1.5", "--max-depth", "250",
                                "--bg-color", "1,0.5,0"),
                         {"alphaMode": "0", "minDepth": "1.5", "maxDepth": "250",
                          "bgColor": "1,0.5,0"})


# A callbacks module that writes the node name of each render_setup call to ORVEND_TEST_RECORD.
NAMING_MODULE = """import os
def render_setup(node, *args):
    with open(os.environ["ORVEND_TEST_RECORD"], "a") as f:
        f.write(node + "\\n")
def receive_bucket(*args): pass
def render_finished(): pass
"""


class Nodes(unittest.TestCase):
    def test_one_node_or_one_per_output_named_after_it(self):
        module = folder("module_naming", {"orvend_mtoa_callbacks.py": NAMING_MODULE})
        record = os.path.join(WORK_DIR, "node_names.txt")
        for nodes, names in (("one", ["n"]), ("three", ["n_N", "n_RGBA", "n_Z"])):
            with self.subTest(nodes):
                if os.path.exists(record):
                    os.remove(record)
                proc = run("-r", "8x8", "-o", folder("nodes_out"), "-n", "n", "--nodes", nodes,
                           "--python-path", module, env=environment(ORVEND_TEST_RECORD=record))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                with open(record) as f:
                    self.assertEqual(sorted(f.read().split()), names)


# The reference module, with each save recorded: per render_finished, the files of last_saved
# with a digest of each file's bytes, appended as one JSON line to ORVEND_TEST_RECORD.
RECORDING_MODULE = """import hashlib, json, os, sys
sys.path.remove(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, %r)
sys.modules.pop("orvend_mtoa_callbacks")
import orvend_mtoa_callbacks as reference
sys.modules[__name__] = reference
_setup, _finished = reference.render_setup, reference.render_finished
def render_setup(*args):
    _record({"setup": args[0]})
    return _setup(*args)
def render_finished(*args):
    try:
        return _finished(*args)
    finally:
        saved = {}
        for path in reference.last_saved:
            with open(path, "rb") as f:
                saved[os.path.basename(path)] = hashlib.sha256(f.read()).hexdigest()
        _record({"saved": saved})
def _record(entry):
    with open(os.environ["ORVEND_TEST_RECORD"], "a") as f:
        f.write(json.dumps(entry) + "\\n")
reference.render_setup, reference.render_finished = render_setup, render_finished
"""


SLOW_STAGE = """import hashlib, json, os, time
import orvend_example_stages
def upscale(image, settings):
    digest = hashlib.sha256(bytes(image.pixels)).hexdigest()
    with open(os.environ["SLOW_STAGE_RECORD"], "a") as f:
        f.write(json.dumps({"input": digest, "size": [image.width, image.height]}) + "\\n")
    time.sleep(3)
    with open(os.environ["SLOW_STAGE_RECORD"], "a") as f:
        f.write(json.dumps({"done": digest}) + "\\n")
    return orvend_example_stages.upscale_2x(image, settings)
"""


class Progressive(unittest.TestCase):
    """--progressive N through the reference module: N renders, each saved whole, the last the
    plain render's pixels."""

    def render(self, name, *args):
        module = folder("module_recording",
                        {"orvend_mtoa_callbacks.py": RECORDING_MODULE % REFERENCE_MODULE})
        record = os.path.join(WORK_DIR, name + ".jsonl")
        if os.path.exists(record):
            os.remove(record)
        out = os.path.join(WORK_DIR, name)
        shutil.rmtree(out, ignore_errors=True)
        proc = run("-r", "61x47", "-b", "16", "-o", out, "--python-path", module, *args,
                   env=environment(ORVEND_TEST_RECORD=record))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(record) as f:
            return proc, [json.loads(line) for line in f]

    def test_n_passes_are_n_complete_saves_the_last_the_plain_renders(self):
        proc, plain = self.render("plain")
        self.assertEqual(plain[0], {"setup": "styleTransfer1"})
        names = sorted("styleTransfer1_%s.png" % p for p in ("beauty", "depth", "normals"))
        self.assertEqual(sorted(plain[1]["saved"]), names)
        passes = 4
        proc, record = self.render("progressive", "--progressive", str(passes))
        self.assertEqual([list(entry) for entry in record], [["setup"], ["saved"]] * passes)
        saves = [entry["saved"] for entry in record if "saved" in entry]
        for k, saved in enumerate(saves):
            self.assertEqual(sorted(saved), names, "pass %d" % (k + 1))
        self.assertEqual(saves[-1], plain[1]["saved"])  # the same bytes: the same pixels
        # Each earlier pass is coarser: its beauty differs from every later pass's.
        beauties = [saved["styleTransfer1_beauty.png"] for saved in saves]
        self.assertEqual(len(set(beauties)), passes, beauties)
        for k in range(1, passes + 1):
            self.assertIn("rendering pass %d/%d: 12/12 buckets (100%%)" % (k, passes),
                          proc.stderr)
        self.assertIn("4 progressive passes, 12/12 buckets, 3 files written", proc.stdout)

    def test_a_pass_replaced_while_its_stage_runs_is_not_processed_the_last_is(self):
        """With a slow upscale stage in a worker, the passes after the first close while it
        runs: it is cancelled, the ones between are skipped, the last pass is upscaled."""
        stage_dir = folder("stage_slow", {"slow_stage.py": SLOW_STAGE})
        record = os.path.join(WORK_DIR, "stage_calls.jsonl")
        if os.path.exists(record):
            os.remove(record)
        outs = {}
        for name, args in (("plain_stage", ()), ("progressive_stage", ("--progressive", "4"))):
            outs[name] = os.path.join(WORK_DIR, name)
            shutil.rmtree(outs[name], ignore_errors=True)
            proc = run("-r", "61x47", "-b", "16", "-o", outs[name], "--python-path",
                       REFERENCE_MODULE, "--set", "upscaler=latent2x", *args,
                       env=environment(ORVEND_STAGE_PYTHON=sys.executable,
                                       ORVEND_STAGE_PYTHONPATH=stage_dir + os.pathsep
                                       + os.path.join(SOURCE, "python", "examples", "stages"),
                                       ORVEND_UPSCALE_STAGE="slow_stage:upscale",
                                       SLOW_STAGE_RECORD=record))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            # Counted once the stages' save in the background has ended.
            self.assertIn("12/12 buckets, 3 files written to %s (styleTransfer1_beauty.png, "
                          "styleTransfer1_depth.png, styleTransfer1_normals.png)" % outs[name],
                          proc.stdout)
            with open(record) as f:
                entries = [json.loads(line) for line in f]
            os.remove(record)
            calls = [entry for entry in entries if "input" in entry]
            done = [entry["done"] for entry in entries if "done" in entry]
            if name == "plain_stage":
                self.assertEqual(len(calls), 1)
                plain_input = calls[0]["input"]
                self.assertEqual(done, [plain_input])
                continue
            # Each pass comes long before the stage of the one before could end: only the last
            # pass's stage runs to its end, and its input is the plain render's beauty. (How
            # many of the others started depends on how fast the worker starts.)
            self.assertEqual(done, [plain_input], entries)
            self.assertEqual(calls[-1]["input"], plain_input)
            self.assertIn("a later pass replaced this render", proc.stderr)
            with open(os.path.join(outs["plain_stage"], "styleTransfer1_beauty.png"), "rb") as a, \
                    open(os.path.join(outs[name], "styleTransfer1_beauty.png"), "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual(calls[-1]["size"], [61, 47])


# A stage that takes its time, so that the save in the background is still running when the
# last pass ends, and then raises or doubles the image as TEST_STAGE_FAILS says.
BATCH_STAGE = """import os, time
import orvend_example_stages
def upscale(image, settings):
    time.sleep(0.5)
    if os.environ.get("TEST_STAGE_FAILS"):
        raise ValueError("planted stage failure")
    return orvend_example_stages.upscale_2x(image, settings)
"""


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


class BatchStages(unittest.TestCase):
    """A batch render whose beauty goes to a stage in the host's process, saved in the
    background: standin-render waits for the save before its summary and manifest, and a stage
    that fails fails the render."""

    def test_the_summary_manifest_and_exit_status_follow_the_stages_save(self):
        stage_dir = folder("stage_batch", {"batch_stage.py": BATCH_STAGE})
        stage_path = os.pathsep.join([stage_dir, os.path.join(SOURCE, "python", "examples",
                                                              "stages")])
        node = "styleTransfer1"
        plain = ["%s_%s.png" % (node, p) for p in ("depth", "normals")]
        cases = [
            # label, extra options, environment, exit status, the beauty's file and pass
            ("a working stage", [], {}, 0, "%s_beauty.png" % node, "beauty"),
            ("a working stage, the settings too", ["--set", "saveSettings=true"], {}, 0,
             "%s_beauty.png" % node, "beauty"),
            ("a stage that raises", [], {"TEST_STAGE_FAILS": "1"}, 1,
             "%s_beauty_unprocessed.png" % node, "beauty_unprocessed"),
            ("a stage that raises, render_finished waiting for it", [],
             {"TEST_STAGE_FAILS": "1", "ORVEND_STAGE_BACKGROUND": "0"}, 1,
             "%s_beauty_unprocessed.png" % node, "beauty_unprocessed"),
        ]
        for label, args, env, status, beauty, beauty_pass in cases:
            with self.subTest(label):
                out = os.path.join(WORK_DIR, "batch_stage_out")
                shutil.rmtree(out, ignore_errors=True)
                manifest = os.path.join(WORK_DIR, "batch_stage_manifest.json")
                proc = run("-r", "31x23", "-o", out, "--python-path", REFERENCE_MODULE,
                           "--set", "upscaler=latent2x", "--manifest", manifest, *args,
                           env=environment(PYTHONPATH=stage_path,
                                           ORVEND_UPSCALE_STAGE="batch_stage:upscale", **env))
                self.assertEqual(proc.returncode, status, proc.stderr)
                expected = sorted([beauty] + plain + (["%s_settings.json" % node]
                                                      if args else []))
                self.assertEqual(sorted(os.listdir(out)), expected)
                self.assertIn("1/1 buckets, %d files written to %s (%s)"
                              % (len(expected), out, ", ".join(expected)), proc.stdout)
                with open(manifest) as f:
                    entries = json.load(f)
                self.assertEqual(sorted(e["path"] for e in entries),
                                 [os.path.join(out, name) for name in expected])
                by_path = {e["path"]: e for e in entries}
                listed = by_path[os.path.join(out, beauty)]
                self.assertEqual(listed["pass"], beauty_pass)
                with open(listed["path"], "rb") as f:
                    self.assertEqual(listed["sha256"], hashlib.sha256(f.read()).hexdigest())
                if status == 0:
                    self.assertEqual(png_size(listed["path"]), (62, 46))  # upscaled
                    self.assertNotIn("Python exception", proc.stdout)
                else:
                    self.assertEqual(png_size(listed["path"]), (31, 23))  # as rendered
                    self.assertIn("the upscale stage 'latent2x' failed: ValueError: planted "
                                  "stage failure", proc.stderr)
                    self.assertIn("SaveError: could not save 1 of 4 files: %s"
                                  % os.path.join(out, "%s_beauty.png" % node), proc.stderr)
                    self.assertIn("1 Python exception(s) handed to sys.unraisablehook",
                                  proc.stdout)


def main():
    global STANDIN_RENDER, PLUGIN, WORK_DIR
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--standin-render", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--work-dir", required=True)
    args, rest = parser.parse_known_args()
    STANDIN_RENDER = os.path.abspath(args.standin_render)
    PLUGIN = os.path.abspath(args.plugin)
    WORK_DIR = os.path.abspath(args.work_dir)
    os.makedirs(WORK_DIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
