"""End-to-end check of standin-render: the stand-in renderer, the orvend_disp driver, the embedded
interpreter and the reference callbacks module together, judged by the files written.

    check_render.py --standin-render PATH --work-dir DIR [unittest options]

Pixel expectations follow from the built-in scene (standin_render/scene.h): the top row is background, the
middle of the frame is the front of the central sphere, the middle column below it is ground.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python",
                                "tests"))
import png_reader  # noqa: E402

try:
    from PIL import Image
except ImportError:  # the module writes PNG and TGA itself; the other formats need Pillow
    Image = None

STANDIN_RENDER = None
WORK_DIR = None
KIT_VERSION = None
REFERENCE_MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
MINIMAL_MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python",
                              "examples", "minimal")

# Odd sizes put the centre of pixel (W // 2, H // 2) on the camera axis.
W, H = 97, 73
BG = (1.0, 0.0, 0.2)  # linear; channels 0 and 1 are the same in sRGB
MIN_DEPTH, MAX_DEPTH = 4.0, 18.0
CROP = (10, 20, 70, 50)
PASSES = ("beauty", "normals", "depth")


def srgb(v):
    return 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055


def byte(v):
    return round(min(max(v, 0.0), 1.0) * 255)


def run(name, *args, env=None, keep=False):
    """Runs standin-render into a fresh folder of the work dir (kept as it is with `keep`);
    returns (process, folder). `env` is added to the environment."""
    out = os.path.join(WORK_DIR, name)
    if not keep:
        shutil.rmtree(out, ignore_errors=True)
    cmd = [STANDIN_RENDER, "--output", out, *args]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=WORK_DIR,
                          env=dict(os.environ, **(env or {})))
    return proc, out


def files(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class Picture:
    """A saved picture: its format, mode ("RGB" or "RGBA") and pixels, read at [y, x]."""

    def __init__(self, fmt, width, height, channels, data):
        self.format, self.width, self.height, self.channels = fmt, width, height, channels
        self.mode = "RGBA" if channels == 4 else "RGB"
        self.data = bytes(data)
        self.shape = (height, width, channels)

    def __getitem__(self, at):
        y, x = at
        start = (y * self.width + x) * self.channels
        return list(self.data[start:start + self.channels])

    def crop(self, x0, y0, x1, y1):
        row = self.width * self.channels
        return b"".join(self.data[y * row + x0 * self.channels:y * row + (x1 + 1) * self.channels]
                        for y in range(y0, y1 + 1))


def read_picture(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith((".png", ".tga")):
        fmt = "PNG" if path.endswith(".png") else "TGA"
        image = (png_reader.read_png if fmt == "PNG" else png_reader.read_tga)(data)
        return Picture(fmt, *image)
    with Image.open(path) as im:
        channels = len(im.mode)
        return Picture(im.format, im.width, im.height, channels, im.tobytes())


def load(folder, stem, kind, suffix=".png"):
    picture = read_picture(os.path.join(folder, "%s_%s%s" % (stem, kind, suffix)))
    return picture.format, picture.mode, picture


def module_folder(name, source):
    """A folder of WORK_DIR that holds a callbacks module with `source`."""
    folder = os.path.join(WORK_DIR, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "orvend_mtoa_callbacks.py"), "w") as f:
        f.write(source)
    return folder


def near(test, actual, expected, tolerance, what):
    actual = [int(v) for v in actual]
    test.assertTrue(all(abs(a - e) <= tolerance for a, e in zip(actual, expected)),
                    "%s: %s, expected %s within %d" % (what, actual, list(expected), tolerance))


class FullFrameAndCrop(unittest.TestCase):
    """One full-frame render and one crop of the same image, with settings saved."""

    @classmethod
    def setUpClass(cls):
        common = ["--resolution", "%dx%d" % (W, H), "--bucket-size", "16", "--node-name", "e2e",
                  "--alpha-mode", "1", "--bg-color", ",".join(map(str, BG)),
                  "--min-depth", str(MIN_DEPTH), "--max-depth", str(MAX_DEPTH),
                  "--set", "saveSettings=true"]
        cls.full, cls.full_dir = run("full", *common)
        cls.crop, cls.crop_dir = run("crop", *common, "--threads", "2",
                                     "--crop", ",".join(map(str, CROP)))

    def test_both_renders_succeed_and_report_their_files(self):
        for proc, buckets in ((self.full, "35/35"), (self.crop, "8/8")):
            with self.subTest(buckets=buckets):
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn("%s buckets, 4 files written" % buckets, proc.stdout)
                self.assertIn("rendering: %s buckets (100%%)\nstandin-render: saving the passes"
                              % buckets, proc.stderr)
        expected = ["e2e_%s.png" % p for p in ("beauty", "depth", "normals")] + \
            ["e2e_settings.json"]
        self.assertEqual(files(self.full_dir), expected)
        self.assertEqual(files(self.crop_dir), expected)

    def test_pictures_are_rgba_png_of_the_frame_or_crop_size(self):
        crop_size = (CROP[3] - CROP[1] + 1, CROP[2] - CROP[0] + 1)
        for folder, shape in ((self.full_dir, (H, W)), (self.crop_dir, crop_size)):
            for kind in PASSES:
                with self.subTest(folder=os.path.basename(folder), kind=kind):
                    fmt, mode, pixels = load(folder, "e2e", kind)
                    self.assertEqual((fmt, mode, pixels.shape), ("PNG", "RGBA", shape + (4,)))

    def test_crop_pixels_equal_the_full_frame_at_the_same_place(self):
        x0, y0, x1, y1 = CROP
        for kind in PASSES:
            with self.subTest(kind=kind):
                full = load(self.full_dir, "e2e", kind)[2]
                crop = load(self.crop_dir, "e2e", kind)[2]
                self.assertEqual(crop.data, full.crop(x0, y0, x1, y1))

    def test_render_shape_reaches_the_module(self):
        for folder, region, window in ((self.full_dir, False, [0, 0, W - 1, H - 1]),
                                       (self.crop_dir, True, list(CROP))):
            with self.subTest(region=region):
                with open(os.path.join(folder, "e2e_settings.json")) as f:
                    record = json.load(f)
                self.assertEqual(record["node"], "e2e")
                self.assertEqual(record["camera"], "demoCamera")
                self.assertEqual(record["resolution"], [W, H])
                self.assertEqual(record["data_window"], window)
                self.assertEqual(record["region"], region)
                self.assertEqual(record["channels"], 4)
                params = record["parameters"]
                self.assertEqual(params["latentUpscalerModelId"],
                                 "stabilityai/sd-x2-latent-upscaler")
                self.assertEqual((params["saveOutputImage"], params["savePasses"],
                                  params["saveSettings"], params["extension"]),
                                 (True, True, True, "png"))

    def test_background_is_bg_color_with_alpha_zero(self):
        beauty = load(self.full_dir, "e2e", "beauty")[2]
        expected = [byte(srgb(c)) for c in BG] + [0]
        for x in (0, W // 2, W - 1):
            near(self, beauty[0, x], expected, 1, "beauty background at (%d, 0)" % x)
        # Pixels without a normal carry bgColor too, as stored (no colour management), opaque.
        normals = load(self.full_dir, "e2e", "normals")[2]
        near(self, normals[0, 0], [byte(c) for c in BG] + [255], 1, "normals background")

    def test_sphere_facing_the_camera_has_the_normal_colour_of_the_camera_axis(self):
        beauty = load(self.full_dir, "e2e", "beauty")[2]
        normals = load(self.full_dir, "e2e", "normals")[2]
        cx, cy = W // 2, H // 2
        self.assertEqual(beauty[cy, cx][3], 255)
        near(self, normals[cy, cx], (128, 128, 255, 255), 3, "normal at the frame's centre")
        # On the sphere, normals turn right (red) towards the right, up (green) towards the top.
        self.assertGreater(normals[cy, cx + 6][0], normals[cy, cx - 6][0] + 20)
        self.assertGreater(normals[cy - 6, cx][1], normals[cy + 6, cx][1] + 20)

    def test_depth_grows_with_distance(self):
        depth = load(self.full_dir, "e2e", "depth")[2]
        normals = load(self.full_dir, "e2e", "normals")[2]
        cx, cy = W // 2, H // 2
        # Grey up to the quantiser's dither, which differs per channel.
        pixels = [depth[y, x] for y in range(H) for x in range(W)]
        self.assertLessEqual(max(max(p[:3]) - min(p[:3]) for p in pixels), 1, "depth is grey")
        self.assertTrue(all(p[3] == 255 for p in pixels), "depth is opaque")
        self.assertEqual(depth[0, cx][0], 255, "background is beyond maxDepth")
        # Up the middle column from the bottom row the ground recedes until the sphere.
        column = [depth[y, cx][0] for y in range(H - 1, cy, -1)
                  if abs(normals[y, cx][2] - normals[H - 1, cx][2]) <= 2]
        self.assertGreater(len(column), 5)
        self.assertTrue(all(b >= a - 1 for a, b in zip(column, column[1:])), column)
        self.assertGreater(column[-1], column[0] + 5, column)
        self.assertGreater(depth[cy, cx][0], depth[H - 1, cx][0])
        self.assertLess(depth[cy, cx][0], 255)


class OwnModuleAndNodes(unittest.TestCase):
    """The same small image rendered with the reference module on one node, with the reference
    module on one node per output, and with the README's minimal own module."""

    ARGS = ["--resolution", "61x47", "--bucket-size", "16", "--node-name", "nodes"]

    @classmethod
    def setUpClass(cls):
        cls.one, cls.one_dir = run("nodes_one", *cls.ARGS)
        cls.three, cls.three_dir = run("nodes_three", *cls.ARGS, "--nodes", "three")
        cls.own, cls.own_dir = run("own_module", *cls.ARGS, "--python-path", MINIMAL_MODULE)

    def test_three_nodes_save_each_pass_once_with_the_pixels_of_one_node(self):
        self.assertEqual(self.one.returncode, 0, self.one.stderr)
        self.assertEqual(self.three.returncode, 0, self.three.stderr)
        self.assertIn("12/12 buckets, 3 files written", self.three.stdout)
        self.assertNotIn("exception", self.three.stdout)
        self.assertNotIn("Traceback", self.three.stderr)
        for kind in PASSES:
            with self.subTest(kind=kind):
                names = [f for f in files(self.three_dir) if f.endswith("_%s.png" % kind)]
                self.assertEqual(len(names), 1, files(self.three_dir))
                three = read_picture(os.path.join(self.three_dir, names[0]))
                self.assertEqual(three.data, load(self.one_dir, "nodes", kind)[2].data)

    def test_minimal_own_module_saves_the_beauty_of_the_reference_module(self):
        self.assertEqual(self.own.returncode, 0, self.own.stderr)
        self.assertEqual(files(self.own_dir), ["nodes_beauty.png"])
        self.assertEqual(load(self.own_dir, "nodes", "beauty")[2].data,
                         load(self.one_dir, "nodes", "beauty")[2].data)


class FormatsAndSwitches(unittest.TestCase):
    def test_extension_gives_the_file_format(self):
        cases = [("tga", ".tga", "TGA", "1", "RGBA"), ("jpeg", ".jpg", "JPEG", "1", "RGB"),
                 ("tiff", ".tif", "TIFF", "0", "RGB"), ("sgi", ".sgi", "SGI", "1", "RGBA"),
                 ("png", ".png", "PNG", "0", "RGB"), ("tga", ".tga", "TGA", "0", "RGB")]
        for ext, suffix, fmt, alpha_mode, mode in cases:
            with self.subTest(ext=ext, alpha_mode=alpha_mode):
                if Image is None and ext in ("jpeg", "tiff", "sgi"):
                    self.skipTest("%s needs Pillow" % ext)
                proc, out = run("format_" + ext, "-r", "40x30", "--set", "extension=" + ext,
                                "--alpha-mode", alpha_mode)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(files(out),
                                 sorted("styleTransfer1_%s%s" % (p, suffix) for p in PASSES))
                for kind in PASSES:
                    self.assertEqual(load(out, "styleTransfer1", kind, suffix)[:2], (fmt, mode))

    @unittest.skipIf(Image, "Pillow writes the format asked for")
    def test_without_pillow_its_formats_are_saved_as_png_with_a_note(self):
        proc, out = run("format_fallback", "-r", "40x30", "--set", "extension=tiff")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(files(out), sorted("styleTransfer1_%s.png" % p for p in PASSES))
        self.assertEqual(proc.stderr.count("tiff needs Pillow"), 3, proc.stderr)
        self.assertEqual(load(out, "styleTransfer1", "beauty")[:2], ("PNG", "RGBA"))

    def test_save_switches_choose_the_pictures(self):
        cases = [(["--set", "saveOutputImage=false"], ["depth", "normals"]),
                 (["--set", "savePasses=off"], ["beauty"]),
                 (["--set", "savePasses=0", "--set", "saveOutputImage=no"], [])]
        for args, kinds in cases:
            with self.subTest(args=args):
                proc, out = run("switches", "-r", "32x24", *args)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(files(out), ["styleTransfer1_%s.png" % k for k in kinds])

    def test_upscaling_and_style_transfer_are_declined_once_not_faked(self):
        proc, out = run("declined", "-r", "32x24", "--bucket-size", "8",
                        "--set", "upscaler=latent2x", "--set", "useStyleTransfer=true")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr.count("upscaler 'latent2x' is not run"), 1, proc.stderr)
        self.assertEqual(proc.stderr.count("style transfer is not run"), 1, proc.stderr)
        self.assertEqual(load(out, "styleTransfer1", "beauty")[2].shape, (24, 32, 4))

    def test_node_name_cannot_escape_the_output_folder(self):
        parent = os.path.join(WORK_DIR, "escape")
        shutil.rmtree(parent, ignore_errors=True)
        proc, out = run(os.path.join("escape", "out"), "-r", "16x16",
                        "--node-name", "../../x/../y", "--set", "savePasses=false")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(files(out), ["x_.._y_beauty.png"])
        self.assertEqual(files(parent), ["out"])


class VersionAndCheck(unittest.TestCase):
    """--version reads the plug-in that was loaded; --check runs the helper's check."""

    def test_version_is_the_loaded_plugins_or_an_error_when_none_loads(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        plugin = KIT_VERSION
        # A release's X.Y.Z, or a build after it: X.Y.Z+N.gHASH (+gHASH when N is not known).
        self.assertRegex(plugin, r"^\d+\.\d+\.\d+(\+(\d+\.)?g[0-9a-f]{7,})?$")
        with open(os.path.join(source, "standin", "include", "ai.h")) as f:
            renderer = re.search(r'#define AI_VERSION "([^"]+)"', f.read()).group(1)
        proc = subprocess.run([STANDIN_RENDER, "--version"], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[0], "orvend_disp %s (renderer %s)" % (plugin, renderer))
        self.assertRegex(lines[1], r"^  plug-in: /.*/orvend_disp\.so$")
        self.assertTrue(os.path.isfile(lines[1].split(": ", 1)[1]))

        # A copy elsewhere is the one named; nothing on the search path is an error.
        copy = os.path.join(WORK_DIR, "plugin_copy")
        shutil.rmtree(copy, ignore_errors=True)
        os.makedirs(copy)
        shutil.copy(lines[1].split(": ", 1)[1], copy)
        empty = os.path.join(WORK_DIR, "no_plugins")
        os.makedirs(empty, exist_ok=True)
        for path, code, text in [(copy, 0, "  plug-in: %s/orvend_disp.so" % copy),
                                 (empty, 1, "no plug-in in"), ("/nonexistent", 1, "no plug-in")]:
            with self.subTest(path=path):
                proc = subprocess.run([STANDIN_RENDER, "--version", "--plugin-path", path],
                                      capture_output=True, text=True,
                                      env=dict(os.environ, ARNOLD_PLUGIN_PATH=""))
                self.assertEqual(proc.returncode, code, proc.stderr)
                self.assertIn(text, proc.stdout + proc.stderr)

    def test_check_passes_on_a_good_install_and_names_a_missing_module(self):
        proc = subprocess.run([STANDIN_RENDER, "--check"], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertNotIn("FAILED", proc.stdout)
        self.assertIn("node type styleTransfer, from ", proc.stdout)
        self.assertIn("orvend_mtoa_callbacks imports, from ", proc.stdout)

        empty = os.path.join(WORK_DIR, "no_module_here")
        os.makedirs(empty, exist_ok=True)
        proc = subprocess.run([STANDIN_RENDER, "--check", "--python-path", empty],
                              capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=""))
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("FAILED  the callbacks module orvend_mtoa_callbacks cannot be imported",
                      proc.stdout)
        self.assertIn("PYTHONPATH", proc.stdout)


class OutputFolderAndSequences(unittest.TestCase):
    def test_an_explicit_output_wins_then_the_environment_then_the_default(self):
        env_dir = os.path.join(WORK_DIR, "from_env")
        shutil.rmtree(env_dir, ignore_errors=True)
        base = [STANDIN_RENDER, "-r", "16x16", "--set", "savePasses=false"]
        # No --output: ORVEND_OUTPUT_DIR names the folder.
        proc = subprocess.run(base, capture_output=True, text=True, cwd=WORK_DIR,
                              env=dict(os.environ, ORVEND_OUTPUT_DIR=env_dir))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(files(env_dir), ["styleTransfer1_beauty.png"])
        # --output over the environment.
        proc, out = run("over_env", "-r", "16x16", "--set", "savePasses=false",
                        env={"ORVEND_OUTPUT_DIR": env_dir + "_unused"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(files(out), ["styleTransfer1_beauty.png"])
        self.assertFalse(os.path.exists(env_dir + "_unused"))
        # Neither: out/render of the current folder.
        default = os.path.join(WORK_DIR, "out", "render")
        shutil.rmtree(default, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if k != "ORVEND_OUTPUT_DIR"}
        proc = subprocess.run(base, capture_output=True, text=True, cwd=WORK_DIR, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(files(default), ["styleTransfer1_beauty.png"])

    def test_a_crop_of_pixel_0_0_renders_that_pixel(self):
        proc, out = run("crop_origin", "-r", "32x24", "--crop", "0,0,0,0", "--bucket-size", "8")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("32x24 (crop 0,0 to 0,0)", proc.stdout)
        self.assertIn("1/1 buckets", proc.stdout)
        self.assertEqual(load(out, "styleTransfer1", "beauty")[2].shape, (1, 1, 4))

    def test_three_frames_with_a_frame_pattern_give_nine_files(self):
        pattern = {"ORVEND_OUTPUT_PATTERN": "{node}_{pass}.{frame:04d}.{ext}"}
        for frame in (1, 2, 3):
            proc, out = run("sequence", "-r", "24x16", "--frame", str(frame), env=pattern,
                            keep=frame != 1)
            self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(files(out), sorted("styleTransfer1_%s.%04d.png" % (p, f)
                                            for p in PASSES for f in (1, 2, 3)))
        proc, out = run("bad_frame", "--frame", "nan")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn("--frame", proc.stderr)


    def test_a_refused_pattern_saves_apart_and_fails(self):
        pattern = {"ORVEND_OUTPUT_PATTERN": "{node}{pass:.0}.{ext}"}
        proc, out = run("refused_pattern", "-r", "24x16", env=pattern)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stderr.count("is refused"), 2, proc.stderr)  # at set-up, raised
        self.assertIn("SaveError: ORVEND_OUTPUT_PATTERN='{node}{pass:.0}.{ext}'", proc.stderr)
        self.assertEqual(files(out), sorted("styleTransfer1_%s.0001.png" % p for p in PASSES))

    def test_a_node_name_that_is_not_utf8_saves_everything(self):
        proc, out = run("not_utf8", "-r", "24x16", "-n", os.fsdecode(b"caf\xe9"),
                        "--set", "saveSettings=true")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)
        self.assertEqual(files(out), ["caf_beauty.png", "caf_depth.png", "caf_normals.png",
                                      "caf_settings.json"])
        with open(os.path.join(out, "caf_settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["node"], os.fsdecode(b"caf\xe9"))


class Failures(unittest.TestCase):
    def test_bad_options_stop_with_code_2_before_rendering(self):
        cases = [
            (["--set", "noSuchParam=1"], "no parameter \"noSuchParam\""),
            (["--set", "upscaleSeed=abc"], "\"upscaleSeed\" expects integer"),
            (["--set", "upscaleSeed=1.5"], "\"upscaleSeed\" expects integer"),
            (["--set", "useStyleTransfer=maybe"], "expects boolean"),
            (["--set", "extension=bmp"], "png, tga, jpeg, tiff, sgi"),
            (["--set", "savePasses"], "expected NAME=VALUE"),
            (["--resolution", "0x10"], "--resolution"),
            (["--resolution", "64"], "--resolution"),
            (["--crop", "0,0,64,10", "-r", "64x48"], "--crop"),
            (["--crop", "5,5,4,10"], "--crop"),
            (["--bg-color", "1,0"], "--bg-color"),
            # One rule for every float option: a finite number.
            (["--bg-color", "0,nan,0"], "--bg-color"),
            (["--min-depth", "nan"], "--min-depth"),
            (["--max-depth", "inf"], "--max-depth"),
            (["--min-depth", "-inf"], "--min-depth"),
            (["--max-depth", "1e39"], "--max-depth"),
            (["--max-depth", "ten"], "--max-depth"),
            (["--bucket-size", "0"], "bucket-size"),
            (["--threads", "-1"], "threads"),
            # Whole numbers and folders in the program's own words.
            (["-b", "1.5"], "--bucket-size: expected a whole number from 1 to 4096, got 1.5"),
            (["-t", "two"], "--threads: expected a whole number from 0 to 1024, got two"),
            (["--alpha-mode", "1.5"], "--alpha-mode: expected a whole number, got 1.5"),
            (["--frobnicate"], "frobnicate"),
        ]
        cases += [(["--output", ""], "--output: expected a folder, got an empty name"),
                  (["--output", "x" * 300], "--output: a folder name in")]
        for args, message in cases:
            with self.subTest(args=args):
                proc, out = run("bad", *args)
                if args[0] == "--output":  # in place of the folder run() gives
                    proc = subprocess.run([STANDIN_RENDER, *args], capture_output=True,
                                          text=True, timeout=120, cwd=WORK_DIR)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertTrue(proc.stderr.startswith("standin-render: "), proc.stderr)
                self.assertNotIn("rendering:", proc.stderr)
                self.assertNotIn("filesystem error", proc.stderr)
                self.assertEqual(files(out), [])

    def test_any_finite_float_is_taken(self):
        for value in ("1e-45", "1e-50", "-0", "3.4e38"):
            with self.subTest(value=value):
                proc, out = run("floats", "-r", "16x16", "--min-depth", "-1",
                                "--max-depth", value)
                self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_help_explains_every_option(self):
        proc = subprocess.run([STANDIN_RENDER, "--help"], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0)
        for option in ("--resolution", "--bucket-size", "--crop", "--threads", "--output",
                       "--plugin-path", "--python-path", "--node-name", "--alpha-mode",
                       "--min-depth", "--max-depth", "--bg-color", "--set", "--frame",
                       "--list-params", "--verbose", "--version", "--check"):
            self.assertIn(option, proc.stdout)

    def test_module_failures_are_reported_and_the_render_completes(self):
        broken = module_folder("broken_module",
                               "def render_setup(*args): pass\n"
                               "def receive_bucket(*args): raise ValueError('bucket refused')\n"
                               "def render_finished(): pass\n")
        # Swallows what the driver hands to sys.unraisablehook: the count must not depend on it.
        silenced = module_folder(
            "silenced_module",
            "import sys\n"
            "def render_setup(*args): sys.unraisablehook = lambda info: None\n"
            "def receive_bucket(*args): raise ValueError('bucket refused')\n"
            "def render_finished(): pass\n")
        # Found, and failing at import: the driver tries again at every call.
        failing = module_folder("failing_import", "raise ImportError('not today')\n")
        prefix = "[orvend_disp] Error while sending image buffer(s) to python: "
        cases = [
            # 2 x 2 buckets, 3 outputs each: open, 12 deliveries and close fail to import.
            (failing, prefix + "Could not import module", 14, "14 renderer error(s)"),
            (failing, "imports it again at every call", 1, "14 renderer error(s)"),
            (broken, "ValueError: bucket refused", 12,
             "12 Python exception(s) handed to sys.unraisablehook"),
            (silenced, "ValueError: bucket refused", 0,
             "12 Python exception(s) handed to sys.unraisablehook"),
        ]
        # A set-up helper that cannot be imported stops standin-render before it renders.
        no_setup = os.path.join(WORK_DIR, "broken_setup")
        os.makedirs(no_setup, exist_ok=True)
        with open(os.path.join(no_setup, "orvend_setup.py"), "w") as f:
            f.write("raise ImportError('no set-up here')\n")
        proc, out = run("failing", "-r", "32x32", "--python-path", no_setup)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("ImportError: no set-up here", proc.stderr)
        self.assertIn("set-up helper orvend_setup could not add the user values", proc.stderr)
        self.assertNotIn("rendering:", proc.stderr)
        for folder, line, count, summary in cases:
            with self.subTest(module=os.path.basename(folder)):
                proc, out = run("failing", "-r", "32x32", "--bucket-size", "16",
                                "--python-path", folder)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(proc.stderr.count(line), count, proc.stderr)
                self.assertIn("4/4 buckets, 0 files written", proc.stdout)
                self.assertIn(summary, proc.stdout)

    def test_a_python_path_without_the_callbacks_module_is_refused_before_the_render(self):
        empty = os.path.join(WORK_DIR, "no_module")
        os.makedirs(empty, exist_ok=True)
        for label, args, env, source in [
                ("--python-path", ["--python-path", empty], {}, "--python-path " + empty),
                ("PYTHONPATH", [], {"PYTHONPATH": empty}, "PYTHONPATH " + empty)]:
            with self.subTest(label):
                proc, out = run("no_module_render", "-r", "32x32", *args, env=env)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("no orvend_mtoa_callbacks module on the Python path (%s)" % source,
                              proc.stderr)
                self.assertNotIn("rendering:", proc.stderr)
                self.assertNotIn("[orvend_disp]", proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(files(out), [])


class CommandLineWords(unittest.TestCase):
    """Mistakes said in the program's words; values taken but worth a word said once."""

    def test_usage_errors_name_the_option_in_plain_words(self):
        cases = [
            (["-r", "10x10", "-r", "20x20"], "--resolution is given 2 times; give it once"),
            (["-b", "-o", "DIR"], "-b needs a value (N) before -o"),
            (["--bucket-size", "--threads", "2"], "--bucket-size needs a value (N) before --threads"),
            (["stray"], '"stray" is neither an option nor the value of one'),
            (["-s", "a=b", "c"], '"c" is neither an option nor the value of one'),
            (["--frobnicate"], "unknown option --frobnicate"),
            (["--nodes", "four"], '--nodes: expected one or three, not "four"'),
            (["--manifest", ""], "--manifest: expected a file name"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc, out = run("words", *args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                first = proc.stderr.splitlines()[0]
                self.assertTrue(first.startswith("standin-render: " + message), first)
                for leak in ("required but received", "was not expected", "not in {"):
                    self.assertNotIn(leak, proc.stderr)
                self.assertEqual(files(out), [])

    def test_negative_values_are_taken_with_a_note_saying_what_is_written(self):
        pattern = {"ORVEND_OUTPUT_PATTERN": "{node}_{pass}.{frame:04d}.{ext}"}
        cases = [
            (["--bg-color", "-1,0.5,0"], {},
             "note: --bg-color -1,0.5,0 has a negative component: the 8-bit pictures hold 0"),
            (["--frame", "-1"], pattern,
             "note: --frame -1 is negative: with ORVEND_OUTPUT_PATTERN "
             "'{node}_{pass}.{frame:04d}.{ext}' the files are named with the minus sign, e.g. "
             "styleTransfer1_beauty.-001.png"),
            (["--frame", "-1"], {}, None),  # no {frame} in the names: nothing to say
            (["--frame", "2", "--bg-color", "0,0,0"], pattern, None),
        ]
        for args, env, note in cases:
            with self.subTest(args=args, env=env):
                proc, out = run("notes", "-r", "16x16", *args, env=env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                notes = [line for line in proc.stderr.splitlines() if "note:" in line]
                self.assertEqual(len(notes), 1 if note else 0, proc.stderr)
                if note:
                    self.assertTrue(notes[0].startswith("standin-render: " + note), notes[0])
        # What the note says is what is written: the background's red is 0.
        proc, out = run("notes", "-r", "16x16", "--bg-color", "-1,0.5,0")
        fmt, mode, beauty = load(out, "styleTransfer1", "beauty")
        self.assertEqual(beauty[0, 0][0], 0)

    def test_the_set_up_helpers_warnings_come_without_a_source_line(self):
        proc, out = run("helper_warning", "-r", "16x16", "--min-depth", "18", "--max-depth", "4")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("standin-render: warning: min_depth 18.0 is not below max_depth 4.0",
                      proc.stderr)
        self.assertNotIn("standin_host.py", proc.stderr)
        self.assertNotIn("UserValueWarning", proc.stderr)


class Manifest(unittest.TestCase):
    """--manifest FILE: the files this render saved, with pass, size and SHA-256."""

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_each_saved_file_with_its_pass_size_and_checksum(self):
        manifest = os.path.join(WORK_DIR, "manifest", "list.json")
        os.makedirs(os.path.dirname(manifest), exist_ok=True)
        for label, args, env in [
                ("one node", [], {}),
                ("three nodes, frames in the names", ["--nodes", "three", "--frame", "7"],
                 {"ORVEND_OUTPUT_PATTERN": "shots/{node}_{pass}.{frame:04d}.{ext}"}),
                ("with the settings", ["--set", "saveSettings=true"], {})]:
            with self.subTest(label):
                proc, out = run("manifest_render", "-r", "24x16", "--manifest", manifest, *args,
                                env=env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                entries = self.read(manifest)
                saved = sorted(os.path.join(d, f) for d, _, names in os.walk(out) for f in names)
                self.assertEqual(sorted(e["path"] for e in entries), saved)
                passes = sorted(e["pass"] for e in entries)
                expected = ["beauty", "depth", "normals"]
                if "saveSettings=true" in args:
                    expected = sorted(expected + ["settings"])
                self.assertEqual(passes, expected)
                for entry in entries:
                    with open(entry["path"], "rb") as f:
                        data = f.read()
                    self.assertEqual(entry["size"], len(data))
                    self.assertEqual(entry["sha256"], hashlib.sha256(data).hexdigest())
                    self.assertEqual(sorted(entry), ["pass", "path", "sha256", "size"])

    def test_a_failed_render_still_lists_what_it_saved_and_an_unwritable_manifest_fails(self):
        manifest = os.path.join(WORK_DIR, "manifest", "failed.json")
        os.makedirs(os.path.dirname(manifest), exist_ok=True)
        no_list = module_folder("no_last_saved", "def render_setup(*a): pass\n"
                                "def receive_bucket(*a): pass\n"
                                "def render_finished(): raise RuntimeError('lost')\n")
        proc, out = run("manifest_failed", "-r", "16x16", "--python-path", no_list,
                        "--manifest", manifest)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(self.read(manifest), [])
        self.assertIn("keeps no last_saved list: the manifest lists no file", proc.stderr)
        unwritable = os.path.join(WORK_DIR, "manifest", "no_such_folder", "list.json")
        proc, out = run("manifest_unwritable", "-r", "16x16", "--manifest", unwritable)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("cannot write the manifest %s" % unwritable, proc.stderr)
        self.assertEqual(len(files(out)), 3)  # the render itself was fine


# The reference module with its files' writes failing as on a read-only folder or a full disk:
# the folder of ORVEND_TEST_FAULT's value takes no file, or the beauty does not fit.
FAULTY_MODULE = """import errno, os, sys
sys.path.remove(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, %r)
sys.modules.pop("orvend_mtoa_callbacks")
import orvend_mtoa_callbacks as reference
from orvend_mtoa_callbacks import files
sys.modules[__name__] = reference
_open = os.open
_created = []
def faulty(path, flags, mode=0o777, **kwargs):
    if not flags & os.O_CREAT:
        return _open(path, flags, mode, **kwargs)
    if os.environ["ORVEND_TEST_FAULT"] == "read-only":
        raise OSError(errno.EROFS, os.strerror(errno.EROFS), path)
    fd = _open(path, flags, mode, **kwargs)
    _created.append(path)
    # The first file created is the set-up's try of the folder; the next, the beauty, finds
    # the disk full.
    if len(_created) == 2:
        os.close(fd)
        fd = _open("/dev/full", os.O_WRONLY)
    return fd
files.os = type(sys)("os_with_faults")
files.os.__dict__.update(os.__dict__)
files.os.open = faulty
"""


class LostFiles(unittest.TestCase):
    """Files that cannot be saved make standin-render fail, naming each, and leave nothing."""

    def check(self, proc, out, lost, kept):
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("SaveError: could not save %d of 3 files" % len(lost), proc.stderr)
        for name in lost:
            self.assertIn(os.path.join(out, name) + " (", proc.stderr)
        self.assertIn("1 Python exception(s) handed to sys.unraisablehook", proc.stdout)
        self.assertEqual(files(out), kept)

    def test_a_read_only_folder_or_a_full_disk_is_a_failure_naming_the_files(self):
        module = module_folder("faulty_module", FAULTY_MODULE % REFERENCE_MODULE)
        names = ["lost_beauty.png", "lost_depth.png", "lost_normals.png"]
        for fault, lost in (("read-only", names), ("full", names[:1])):
            with self.subTest(fault):
                os.environ["ORVEND_TEST_FAULT"] = fault
                try:
                    proc, out = run("lost", "-r", "32x32", "-n", "lost", "--python-path", module)
                finally:
                    del os.environ["ORVEND_TEST_FAULT"]
                self.check(proc, out, lost, [n for n in names if n not in lost])

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "mounting file systems needs root")
    def test_on_real_file_systems(self):
        names = ["lost_beauty.png", "lost_depth.png", "lost_normals.png"]
        out = os.path.join(WORK_DIR, "mounted")
        # Each pass of this scene takes more than 8 kB as PNG (with dithering): a full 8 kB
        # file system takes none of them, whichever is written first.
        for options, lost, kept in (("ro,size=64k", names, []), ("size=8k", names, [])):
            with self.subTest(options):
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", out],
                                  capture_output=True).returncode != 0:
                    self.skipTest("cannot mount a tmpfs here")
                try:
                    proc = subprocess.run(
                        [STANDIN_RENDER, "-o", out, "-r", "160x120", "-n", "lost"],
                        capture_output=True, text=True, timeout=120)
                    self.check(proc, out, lost, kept)
                finally:
                    subprocess.run(["umount", out], check=True)


class Terminal(unittest.TestCase):
    def test_on_a_terminal_nothing_is_glued_to_the_progress_line(self):
        import pty
        module = module_folder(
            "raising_module",
            "import sys\n"
            "def render_setup(*args): pass\n"
            "def receive_bucket(index, *args):\n"
            "    if index == 2: raise ValueError('bucket refused')\n"
            "def render_finished(): print('saved nothing', file=sys.stderr)\n")
        master, slave = pty.openpty()
        out = os.path.join(WORK_DIR, "terminal")
        proc = subprocess.Popen([STANDIN_RENDER, "-o", out, "-r", "64x64", "-b", "16",
                                 "-t", "1", "--python-path", module],
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        screen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program ended: the terminal is gone
                break
            if not chunk:
                break
            screen += chunk
        os.close(master)
        proc.stdout.read()
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=60), 1)
        text = screen.decode("utf-8", "replace")
        for word in ("Traceback", "saved nothing", "standin-render: saving"):
            at = text.index(word)
            self.assertTrue(text[:at].endswith(("\n", "\r\x1b[K")), repr(text[at - 60:at + 20]))
        self.assertIn("rendering: 16/16 buckets (100%)", text)

def main():
    global STANDIN_RENDER, WORK_DIR, KIT_VERSION
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--standin-render", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--kit-version", required=True, help="the version the build gives")
    args, rest = parser.parse_known_args()
    STANDIN_RENDER = os.path.abspath(args.standin_render)
    WORK_DIR = os.path.abspath(args.work_dir)
    KIT_VERSION = args.kit_version
    os.makedirs(WORK_DIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
