"""The reference callbacks module on its own, fed the way the driver feeds it: buffers that are
valid only during the call, at an address passed as int."""

import contextlib
import ctypes
import errno
import io
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import numpy as np
from PIL import Image

import fake_arnold
import orvend_mtoa_callbacks as cb

DEFAULTS = {
    "upscaler": "none", "upscaleInferenceSteps": 50, "upscaleSeed": 0,
    "latentUpscalerModelId": "stabilityai/sd-x2-latent-upscaler",
    "ESRGanModelId": "RealESRGAN_x2plus", "useStyleTransfer": False,
    "styleTransferModelId": "vgg_conv", "styleImage": "", "styleTransferIterations": 500,
    "styleTransferUpscaleIter": 200, "styleTransferMaxImageSize": 1024, "extension": "png",
    "saveOutputImage": False, "saveLatents": False, "savePasses": False, "saveSettings": False,
}
assert DEFAULTS == cb.DEFAULTS

# Data window x 10..17, y 20..25 (8 x 6), inside a 32 x 32 image.
WINDOW = (10, 20, 17, 25)


def setup(channels, window=WINDOW, name="node", buckets=4):
    cb.render_setup(name, "cam", 32, 32, channels, True, buckets, *window)


def send(index, x, y, pixels, kind):
    """Calls receive_bucket with a copy of `pixels` (h, w, c) in a C buffer, and scribbles over
    the buffer afterwards as the driver does with its next output."""
    h, w, c = pixels.shape
    buffer = (ctypes.c_ubyte * max(1, pixels.size))()
    ctypes.memmove(buffer, pixels.tobytes(), pixels.size)
    try:
        cb.receive_bucket(index, x, y, w, h, c, kind, ctypes.addressof(buffer))
    finally:
        ctypes.memset(buffer, 0xAB, max(1, pixels.size))


def pattern(h, w, c, seed):
    return np.random.default_rng(seed).integers(0, 256, size=(h, w, c), dtype=np.uint8)


def current():
    """The render the latest setup opened or joined."""
    return cb._renders[-1]


class BucketPlacement(unittest.TestCase):
    def tearDown(self):
        cb._renders.clear()

    def test_buckets_land_at_their_rectangle_for_3_and_4_channels(self):
        for channels in (3, 4):
            with self.subTest(channels=channels):
                cb._renders.clear()
                setup(channels)
                expected = pattern(6, 8, channels, channels)
                # Four buckets of a 4-pixel bucket size, the right and bottom ones clipped.
                for index, (x, y, w, h) in enumerate(
                        [(10, 20, 4, 4), (14, 20, 4, 4), (10, 24, 4, 2), (14, 24, 4, 2)]):
                    piece = expected[y - 20:y - 20 + h, x - 10:x - 10 + w]
                    send(index, x, y, np.ascontiguousarray(piece), cb.KIND_NORMALS)
                np.testing.assert_array_equal(current().images[cb.KIND_NORMALS], expected)
                self.assertFalse(current().images[cb.KIND_BEAUTY].any())

    def test_calls_out_of_order_or_shape_raise_and_change_nothing(self):
        setup(4)
        send(0, 10, 20, pattern(2, 2, 4, 1), cb.KIND_BEAUTY)
        before = {k: v.copy() for k, v in current().images.items()}
        bad = [
            ("left of the window", dict(x=9, y=20, w=2, h=2, c=4, kind=1), ValueError),
            ("past the right edge", dict(x=16, y=20, w=3, h=2, c=4, kind=1), ValueError),
            ("below the window", dict(x=10, y=25, w=2, h=2, c=4, kind=1), ValueError),
            ("above the window", dict(x=10, y=19, w=2, h=1, c=4, kind=1), ValueError),
            ("wrong channel count", dict(x=10, y=20, w=2, h=2, c=3, kind=1), ValueError),
            ("unknown kind", dict(x=10, y=20, w=2, h=2, c=4, kind=4), ValueError),
            ("float coordinate", dict(x=10.0, y=20, w=2, h=2, c=4, kind=1), TypeError),
        ]
        for label, a, error in bad:
            with self.subTest(label):
                pixels = (ctypes.c_ubyte * 64)(*([255] * 64))
                with self.assertRaises(error) as raised:
                    cb.receive_bucket(1, a["x"], a["y"], a["w"], a["h"], a["c"], a["kind"],
                                      ctypes.addressof(pixels))
                self.assertTrue(str(raised.exception))
                for kind, image in current().images.items():
                    np.testing.assert_array_equal(image, before[kind])

    def test_bucket_before_setup_or_after_finish_raises(self):
        buffer = (ctypes.c_ubyte * 12)()
        with self.assertRaisesRegex(RuntimeError, "before render_setup"):
            cb.receive_bucket(0, 10, 20, 2, 2, 3, 1, ctypes.addressof(buffer))
        with self.assertRaisesRegex(RuntimeError, "before render_setup"):
            cb.render_finished()
        setup(3, buckets=0)
        with tempfile.TemporaryDirectory() as out, \
                mock.patch.dict(os.environ, {cb.OUTPUT_DIR_VARIABLE: out}), \
                mock.patch.object(cb, "read_node_settings", return_value=dict(DEFAULTS)):
            cb.render_finished()
        with self.assertRaisesRegex(RuntimeError, "before render_setup"):
            cb.receive_bucket(0, 10, 20, 2, 2, 3, 1, ctypes.addressof(buffer))

    def test_empty_bucket_is_accepted_without_reading_the_buffer(self):
        setup(3)
        cb.receive_bucket(0, 10, 20, 0, 4, 3, 1, 0)
        self.assertFalse(current().images[cb.KIND_BEAUTY].any())


class Saving(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.TemporaryDirectory()
        self.env = mock.patch.dict(os.environ, {cb.OUTPUT_DIR_VARIABLE: self.out.name})
        self.env.start()

    def tearDown(self):
        self.env.stop()
        self.out.cleanup()
        cb._renders.clear()

    def finish(self, channels, name="node", **settings):
        """A full render of the window with one pattern per kind; returns (patterns, stderr)."""
        setup(channels, name=name, buckets=1)
        patterns = {kind: pattern(6, 8, channels, kind) for kind in cb.PASS_NAMES}
        for kind, pixels in patterns.items():
            send(0, 10, 20, pixels, kind)
        values = dict(DEFAULTS, **settings)
        err = io.StringIO()
        with mock.patch.object(cb, "read_node_settings", return_value=values), \
                contextlib.redirect_stderr(err):
            cb.render_finished()
        return patterns, err.getvalue()

    def files(self):
        return sorted(os.listdir(self.out.name))

    def test_what_is_saved_follows_the_switches(self):
        cases = [
            ({}, []),
            ({"saveOutputImage": True}, ["node_beauty.png"]),
            ({"savePasses": True}, ["node_depth.png", "node_normals.png"]),
            ({"saveOutputImage": True, "savePasses": True, "saveSettings": True},
             ["node_beauty.png", "node_depth.png", "node_normals.png", "node_settings.json"]),
        ]
        for settings, expected in cases:
            with self.subTest(settings=settings):
                for f in self.files():
                    os.remove(os.path.join(self.out.name, f))
                self.finish(4, **settings)
                self.assertEqual(self.files(), expected)
                self.assertEqual(sorted(os.path.basename(p) for p in cb.last_saved), expected)

    def test_formats_keep_the_pixels_and_jpeg_drops_alpha(self):
        for ext, fmt, suffix in [("png", "PNG", ".png"), ("tga", "TGA", ".tga"),
                                 ("tiff", "TIFF", ".tif"), ("sgi", "SGI", ".sgi"),
                                 ("jpeg", "JPEG", ".jpg")]:
            for channels in (3, 4):
                with self.subTest(ext=ext, channels=channels):
                    patterns, _ = self.finish(channels, saveOutputImage=True, extension=ext)
                    with Image.open(os.path.join(self.out.name, "node_beauty" + suffix)) as im:
                        self.assertEqual(im.format, fmt)
                        self.assertEqual(im.size, (8, 6))
                        keeps_alpha = channels == 4 and ext != "jpeg"
                        self.assertEqual(im.mode, "RGBA" if keeps_alpha else "RGB")
                        if ext != "jpeg":
                            np.testing.assert_array_equal(np.asarray(im),
                                                          patterns[cb.KIND_BEAUTY])

    def test_unavailable_processing_is_said_once_and_the_plain_image_saved(self):
        patterns, err = self.finish(4, saveOutputImage=True, upscaler="RealESRGAN",
                                    useStyleTransfer=True)
        self.assertEqual(err.count("upscaler 'RealESRGAN' is not run"), 1, err)
        self.assertEqual(err.count("style transfer is not run"), 1, err)
        with Image.open(os.path.join(self.out.name, "node_beauty.png")) as im:
            np.testing.assert_array_equal(np.asarray(im), patterns[cb.KIND_BEAUTY])

    def test_node_names_make_safe_file_stems(self):
        long_a, long_b = "shot_" + "x" * 130 + "_a", "shot_" + "x" * 130 + "_b"
        for name, stem in [("../../x", "x"), ("/etc/passwd", "etc_passwd"),
                           ("|persp|perspShape", "persp_perspShape"), ("..", "styleTransfer"),
                           (".hidden", "hidden"), ("a b\\c", "a_b_c"), ("a__|b", "a___b"),
                           # letters and digits of any script
                           ("шот_010", "шот_010"), ("ショット/10", "ショット_10"),
                           # Windows device names, in any case, with any extension
                           ("nul.x", "_nul.x"), ("CON", "_CON"), ("Lpt9.a.b", "_Lpt9.a.b"),
                           ("com1", "_com1"), ("com10", "com10"), ("console", "console")]:
            with self.subTest(name=name):
                self.assertEqual(cb.safe_file_stem(name), stem)
        # Cut at 120 characters, with a hash of the whole name: long names stay distinct.
        stems = [cb.safe_file_stem(n) for n in (long_a, long_b, "ж" * 200)]
        self.assertEqual(len(set(stems)), 3)
        for stem in stems:
            self.assertLessEqual(len(stem), 120)
            self.assertLessEqual(len(stem.encode()), 240)
        self.assertTrue(stems[0].startswith("shot_xxx"))
        self.finish(3, name="../escape", saveOutputImage=True)
        self.assertEqual(self.files(), ["escape_beauty.png"])


class SavingFixture(unittest.TestCase):
    """An output folder, and a way to run renders against nodes of a fake `arnold`."""

    def setUp(self):
        self.out = tempfile.TemporaryDirectory()
        self.folder = self.out.name
        self.env = mock.patch.dict(os.environ, {cb.OUTPUT_DIR_VARIABLE: self.folder})
        self.env.start()
        self.arnold = fake_arnold.make()
        self.modules = mock.patch.dict(sys.modules, {"arnold": self.arnold})
        self.modules.start()

    def tearDown(self):
        self.modules.stop()
        self.env.stop()
        self.out.cleanup()
        cb._renders.clear()

    def files(self):
        return sorted(os.listdir(self.folder))

    def read(self, name):
        with Image.open(os.path.join(self.folder, name)) as im:
            return np.asarray(im)

    @contextlib.contextmanager
    def stderr(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            yield err


class FailedWrites(SavingFixture):
    def render(self, size, extension):
        h, w = size
        self.arnold.add("node", {"saveOutputImage": True, "savePasses": True,
                                 "saveSettings": True, "extension": extension})
        cb.render_setup("node", "cam", w, h, 4, False, 1, 0, 0, w - 1, h - 1)
        send(0, 0, 0, pattern(h, w, 4, 1), cb.KIND_BEAUTY)  # noise: does not compress
        for kind in (cb.KIND_NORMALS, cb.KIND_DEPTH):
            send(0, 0, 0, np.full((h, w, 4), 128, np.uint8), kind)
        with self.stderr() as err, self.assertRaises(cb.SaveError) as raised:
            cb.render_finished()
        return err.getvalue(), raised.exception

    def check_lost(self, outcome, lost, suffix):
        """The files of `lost` are absent and named by the exception; the others are saved."""
        err, error = outcome
        names = ["node_beauty" + suffix, "node_depth" + suffix, "node_normals" + suffix,
                 "node_settings.json"]
        kept = [n for n in names if n not in lost]
        self.assertEqual(self.files(), kept)
        self.assertEqual(sorted(os.path.basename(p) for p in cb.last_saved), kept)
        self.assertEqual(sorted(os.path.basename(p) for p, _ in error.failed), sorted(lost))
        for name in lost:
            self.assertIn(os.path.join(self.folder, name), str(error))
            self.assertIn("could not save %s" % os.path.join(self.folder, name), err)
        self.assertIn("could not save %d of 4 files" % len(lost), str(error))

    def check_beauty_lost_alone(self, outcome, suffix):
        self.check_lost(outcome, ["node_beauty" + suffix], suffix)

    def test_a_folder_that_takes_no_files_fails_every_file(self):
        def read_only(path, flags, mode=0o777):
            raise OSError(errno.EROFS, os.strerror(errno.EROFS), path)

        with mock.patch.object(os, "open", read_only):
            outcome = self.render((6, 8), "png")
        self.check_lost(outcome, ["node_beauty.png", "node_depth.png", "node_normals.png",
                                  "node_settings.json"], ".png")

    def test_a_write_that_fails_midway_leaves_no_file_and_the_others_are_saved(self):
        real_fdopen = os.fdopen

        class FillsUp:
            """A file that takes a few bytes, then reports a full disk."""

            def __init__(self, f):
                self.f, self.room = f, 16

            def write(self, data):
                if len(data) > self.room:
                    self.f.write(bytes(data[:self.room]))
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                self.room -= len(data)
                return self.f.write(data)

            def __getattr__(self, name):
                return getattr(self.f, name)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self.f.close()

        def fdopen(fd, *args, **kwargs):
            f = real_fdopen(fd, *args, **kwargs)
            return FillsUp(f) if "beauty" in os.readlink("/proc/self/fd/%d" % fd) else f

        with mock.patch.object(os, "fdopen", fdopen):
            outcome = self.render((6, 8), "png")
        self.check_beauty_lost_alone(outcome, ".png")

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "mounting a small filesystem needs root")
    def test_a_full_filesystem_loses_only_the_file_that_does_not_fit(self):
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.folder],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            # A 256 x 200 beauty of noise takes 125 kB as JPEG, the other files about 2 kB each.
            # (JPEG files are written one after the other, so which one fills the disk is fixed.)
            outcome = self.render((200, 256), "jpeg")
            self.check_beauty_lost_alone(outcome, ".jpg")
        finally:
            subprocess.run(["umount", self.folder], check=True)


class NodeSettings(SavingFixture):
    def render_node(self, name):
        cb.render_setup(name, "cam", 32, 32, 3, True, 1, *WINDOW)
        patterns = {kind: pattern(6, 8, 3, kind) for kind in cb.PASS_NAMES}
        for kind, pixels in patterns.items():
            send(0, 10, 20, pixels, kind)
        with self.stderr() as err:
            cb.render_finished()
        return patterns, err.getvalue()

    def test_a_parameter_or_node_that_cannot_be_read_loses_no_pass(self):
        def undecodable():
            return b"caf\xe9.jpg".decode("utf-8")

        save_all = {"saveOutputImage": True, "savePasses": True}
        cases = [
            ("non-UTF-8 styleImage", dict(save_all, styleImage=undecodable, saveSettings=True,
                                          extension="tiff"),
             "parameter styleImage cannot be read", ".tif"),
            ("enumeration index out of range", dict(save_all, extension=9),
             "parameter extension cannot be read", ".png"),
            ("no such node", None, "no node named 'node'", ".png"),
            ("no bindings", "no bindings", "Python bindings cannot be loaded", ".png"),
        ]
        for label, params, message, suffix in cases:
            with self.subTest(label):
                for f in self.files():
                    os.remove(os.path.join(self.folder, f))
                self.arnold.nodes.clear()
                if isinstance(params, dict):
                    self.arnold.add("node", params)
                with mock.patch.dict(sys.modules, {"arnold": None}
                                     if params == "no bindings" else {}):
                    patterns, err = self.render_node("node")
                self.assertEqual(err.count(message), 1, err)
                self.assertEqual(err.count("orvend_mtoa_callbacks:"), 1, err)
                for kind, pass_name in cb.PASS_NAMES.items():
                    np.testing.assert_array_equal(
                        self.read("node_%s%s" % (pass_name, suffix)), patterns[kind])
                if isinstance(params, dict) and params.get("saveSettings"):
                    with open(os.path.join(self.folder, "node_settings.json")) as f:
                        saved = json.load(f)["parameters"]
                    self.assertEqual(saved["styleImage"], "")
                    self.assertEqual(saved["extension"], "tiff")

    def test_missing_user_values_are_named_once_at_setup(self):
        cases = [
            ((), ["alphaMode", "minDepth", "maxDepth", "bgColor"]),
            (("alphaMode", "bgColor"), ["minDepth", "maxDepth"]),
            (("alphaMode", "minDepth", "maxDepth", "bgColor"), []),
        ]
        for user, missing in cases:
            with self.subTest(user=user):
                cb._renders.clear()
                self.arnold.add("node", user=user)
                with self.stderr() as err:
                    setup(3)
                lines = err.getvalue().splitlines()
                if not missing:
                    self.assertEqual(lines, [])
                    continue
                self.assertEqual(len(lines), 1, lines)
                named = lines[0].split("lacks the user value")[1].split(":")[0]
                self.assertEqual([n.strip(" s") for n in named.split(",")], missing)
                if "maxDepth" in missing:
                    self.assertIn("all white", lines[0])


class PassesThatArrive(SavingFixture):
    def test_a_pass_is_saved_only_when_it_arrived_and_gaps_are_named(self):
        self.arnold.add("node", {"saveOutputImage": True, "savePasses": True})
        setup(4, buckets=2)
        beauty = pattern(6, 8, 4, 1)
        send(0, 10, 20, beauty, cb.KIND_BEAUTY)           # no "N" routed at all
        send(0, 10, 20, beauty[:, :4].copy(), cb.KIND_DEPTH)  # half of the depth
        with self.stderr() as err:
            cb.render_finished()
        self.assertEqual(self.files(), ["node_beauty.png", "node_depth.png"])
        self.assertIn("no normals arrived", err.getvalue())
        self.assertIn("24 of 48 pixels of the depth never arrived", err.getvalue())
        self.assertNotIn("beauty never arrived", err.getvalue())

    def test_jpeg_keeps_normals_close(self):
        # A sphere's normals over a flat background: smooth inside, a hard edge at the rim.
        yy, xx = np.mgrid[0:64, 0:64]
        nx, ny = (xx - 32) / 24, (yy - 32) / 24
        inside = nx ** 2 + ny ** 2 < 1
        nz = np.sqrt(np.clip(1 - nx ** 2 - ny ** 2, 0, 1))
        normals = np.empty((64, 64, 3), np.uint8)
        normals[...] = (51, 56, 66)
        normals[inside] = np.stack([(nx + 1) / 2, (1 - ny) / 2, 0.5 + nz / 2], -1)[inside] * 255
        self.arnold.add("node", {"savePasses": True, "extension": "jpeg"})
        cb.render_setup("node", "cam", 64, 64, 3, False, 1, 0, 0, 63, 63)
        send(0, 0, 0, normals, cb.KIND_NORMALS)
        with self.stderr():
            cb.render_finished()
        error = np.abs(self.read("node_normals.jpg").astype(int) - normals)
        self.assertLessEqual(error.max(), 24)
        self.assertLess(error.mean(), 2.0)


class SeveralNodes(SavingFixture):
    """One driver node per output: every setup comes first, then the buckets of all nodes with
    one shared index that each setup restarts, then every finish."""

    BUCKETS = [(10, 20, 4, 6), (14, 20, 4, 6)]  # two buckets cover the 8 x 6 window

    def three_nodes(self, channels=(4, 4, 4), **per_node):
        names = ["stRGBA", "stN", "stZ"]
        for name in names:
            self.arnold.add(name, per_node.get(name, {"saveOutputImage": True,
                                                        "savePasses": True}))
        patterns = {kind: pattern(6, 8, channels[kind - 1], kind) for kind in cb.PASS_NAMES}
        with self.stderr() as err:
            for name, c in zip(names, channels):
                cb.render_setup(name, "cam", 32, 32, c, True, 2, *WINDOW)
            for index, (x, y, w, h) in enumerate(self.BUCKETS):
                for kind in (cb.KIND_DEPTH, cb.KIND_BEAUTY, cb.KIND_NORMALS):
                    piece = patterns[kind][y - 20:y - 20 + h, x - 10:x - 10 + w]
                    send(index, x, y, np.ascontiguousarray(piece), kind)
            for _ in names:
                cb.render_finished()
        self.assertEqual(cb._renders, [])
        return patterns, err.getvalue()

    def check(self, patterns, names):
        for kind, name in names.items():
            np.testing.assert_array_equal(self.read(name), patterns[kind])

    def test_each_pass_is_saved_once_under_the_first_node_that_asks(self):
        patterns, _ = self.three_nodes()
        self.assertEqual(self.files(), ["stRGBA_beauty.png", "stRGBA_depth.png",
                                        "stRGBA_normals.png"])
        self.assertEqual(sorted(os.path.basename(p) for p in cb.last_saved), self.files())
        self.check(patterns, {1: "stRGBA_beauty.png", 2: "stRGBA_normals.png",
                              3: "stRGBA_depth.png"})

    def test_each_node_saves_what_its_settings_ask_for(self):
        patterns, _ = self.three_nodes(stRGBA={"saveOutputImage": True},
                                       stN={"savePasses": True, "extension": "tiff"},
                                       stZ={"saveSettings": True})
        self.assertEqual(self.files(), ["stN_depth.tif", "stN_normals.tif", "stRGBA_beauty.png",
                                        "stZ_settings.json"])
        self.check(patterns, {1: "stRGBA_beauty.png", 2: "stN_normals.tif", 3: "stN_depth.tif"})

    def test_nodes_with_different_channel_counts_keep_their_passes(self):
        # The RGB nodes' setups join one render, the RGBA node's is a render of its own.
        patterns, _ = self.three_nodes(channels=(4, 3, 3))
        self.assertEqual(self.files(), ["stN_depth.png", "stN_normals.png", "stRGBA_beauty.png"])
        self.check(patterns, {1: "stRGBA_beauty.png", 2: "stN_normals.png", 3: "stN_depth.png"})

    def test_a_node_set_up_again_before_its_finish_starts_afresh(self):
        self.arnold.add("node", {"saveOutputImage": True})
        first, second = pattern(6, 8, 3, 1), pattern(6, 8, 3, 2)
        with self.stderr() as err:
            setup(3, buckets=1)
            send(0, 10, 20, first, cb.KIND_BEAUTY)   # interrupted: no finish
            setup(3, buckets=1)
            send(0, 10, 20, second, cb.KIND_BEAUTY)
            cb.render_finished()
        self.assertIn("render of node (8x6) was abandoned after 1 of 1 buckets", err.getvalue())
        np.testing.assert_array_equal(self.read("node_beauty.png"), second)
        self.assertEqual(cb._renders, [])


class RenderTracking(SavingFixture):
    """Renders told apart by what happened: interrupted, followed by another, or overlapping."""

    def bucket(self, index, window, kind=cb.KIND_BEAUTY, seed=0):
        x0, y0, x1, y1 = window
        send(index, x0, y0, pattern(y1 - y0 + 1, x1 - x0 + 1, 3, seed), kind)

    def test_an_interrupted_render_is_dropped_and_the_next_one_saved(self):
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        left, right = (10, 20, 13, 25), (14, 20, 17, 25)
        with self.stderr() as err:
            cb.render_setup("A", "cam", 32, 32, 3, True, 2, *WINDOW)
            self.bucket(0, left)                   # A stops here, without its close
            cb.render_setup("B", "cam", 32, 32, 3, True, 2, *WINDOW)
            self.bucket(0, left, seed=1)
            self.bucket(1, right, seed=2)
            cb.render_finished()
        self.assertEqual(self.files(), ["B_beauty.png"])
        np.testing.assert_array_equal(self.read("B_beauty.png")[:, :4], pattern(6, 4, 3, 1))
        self.assertEqual(err.getvalue().count("abandoned"), 1, err.getvalue())
        self.assertIn("the render of A (8x6) was abandoned after 1 of 2 buckets", err.getvalue())
        self.assertEqual(cb._renders, [])  # nothing of A is kept
        # B's next render is a render of its own, with nothing said about the one before.
        with self.stderr() as err:
            cb.render_setup("B", "cam", 32, 32, 3, True, 2, *WINDOW)
            self.bucket(0, left)
            cb.render_finished()
        self.assertNotIn("abandoned", err.getvalue())

    def a_stopped_then_b(self, channels=3, kinds=(cb.KIND_BEAUTY,)):
        """A set up and stopped before its first bucket, then a whole render of B of the same
        shape: B's set-up cannot be told from a second node of A's render, and joins it."""
        cb.render_setup("A", "cam", 32, 32, channels, True, 2, *WINDOW)
        cb.render_setup("B", "cam", 32, 32, channels, True, 2, *WINDOW)
        for index, window in enumerate([(10, 20, 13, 25), (14, 20, 17, 25)]):
            for kind in kinds:
                x0, y0, x1, y1 = window
                send(index, x0, y0, pattern(6, 4, channels, 10 * index + kind), kind)
        cb.render_finished()

    def test_a_render_stopped_before_its_first_bucket_holds_no_later_one_back(self):
        self.arnold.add("A", {"saveOutputImage": True, "extension": "tga"})
        self.arnold.add("B", {"saveOutputImage": True})
        b_beauty = np.concatenate([pattern(6, 4, 3, 1), pattern(6, 4, 3, 11)], axis=1)
        with self.stderr() as err:
            self.a_stopped_then_b()
            self.assertEqual(self.files(), [])  # A's close could still come
            # The next render's settings are not the finished one's.
            self.arnold.nodes["B"].params["extension"] = cb.EXTENSIONS.index("tiff")
            cb.render_setup("B", "cam", 32, 32, 3, True, 2, *WINDOW)
        # B's pictures, under B's name and as B was set at its close.
        self.assertEqual(self.files(), ["B_beauty.png"])
        np.testing.assert_array_equal(self.read("B_beauty.png"), b_beauty)
        self.assertIn("the render of B (8x6) is saved without the close of A, which never "
                      "came", err.getvalue())
        self.assertNotIn("abandoned", err.getvalue())
        self.assertEqual([r.nodes for r in cb._renders], [["B"]])

        # Saved at another node's set-up, into a folder that takes no files: a failure, and the
        # render that starts is set up all the same.
        cb._renders.clear()
        os.remove(os.path.join(self.folder, "B_beauty.png"))

        def read_only(path, flags, mode=0o777):
            raise OSError(errno.EROFS, os.strerror(errno.EROFS), path)

        with self.stderr():
            self.a_stopped_then_b()
            with mock.patch.object(os, "open", read_only), \
                    self.assertRaises(cb.SaveError) as raised:
                cb.render_setup("C", "cam", 32, 32, 3, True, 2, *WINDOW)
        self.assertIn(os.path.join(self.folder, "B_beauty.tif"), str(raised.exception))
        self.assertEqual(self.files(), [])
        self.assertEqual([r.nodes for r in cb._renders], [["C"]])

    # Ends the interpreter with B's render waiting for A's close, and a render of C stopped
    # after 1 of its 2 buckets.
    AT_EXIT = """if True:
        import sys
        import numpy as np
        import fake_arnold, test_orvend_mtoa_callbacks as t
        cb = t.cb
        sys.modules["arnold"] = arnold = fake_arnold.make()
        for name in "ABC":
            arnold.add(name, {"saveOutputImage": True, "savePasses": True})
        cb.render_setup("C", "cam", 32, 32, 4, True, 2, 10, 20, 13, 23)
        t.send(0, 10, 20, t.pattern(4, 4, 4, 0), cb.KIND_BEAUTY)
        t.RenderTracking.a_stopped_then_b(None, 4, tuple(cb.PASS_NAMES))
    """

    def test_at_exit_a_render_that_had_a_close_is_saved_and_one_without_is_named(self):
        child = subprocess.run(
            [sys.executable, "-c", self.AT_EXIT], capture_output=True, text=True,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(self.files(), ["B_beauty.png", "B_depth.png", "B_normals.png"])
        for kind, name in [(1, "B_beauty.png"), (2, "B_normals.png"), (3, "B_depth.png")]:
            np.testing.assert_array_equal(
                self.read(name),
                np.concatenate([pattern(6, 4, 4, kind), pattern(6, 4, 4, 10 + kind)], axis=1))
        self.assertIn("the render of B (8x6) is saved without the close of A", child.stderr)
        self.assertIn("the render of C (4x4) never finished: 1 of 2 buckets arrived and no "
                      "close came; nothing is saved", child.stderr)
        self.assertNotIn("Traceback", child.stderr)

    def test_overlapping_renders_are_said_once_each_and_saved(self):
        small = (10, 20, 13, 23)
        cases = [
            # (label, B's window, A's and B's buckets in their order of arrival)
            ("different shapes", small,
             [("A", 0, (10, 20, 13, 23)), ("B", 0, small), ("A", 1, (14, 20, 17, 25)),
              ("B", 1, small), ("A", 2, (10, 24, 13, 25))]),
            ("same shape", WINDOW,
             [("A", 0, (10, 20, 13, 25)), ("B", 0, (10, 20, 13, 25)),
              ("A", 1, (14, 20, 17, 25)), ("B", 1, (14, 20, 17, 25))]),
        ]
        for label, b_window, buckets in cases:
            with self.subTest(label):
                cb._renders.clear()
                for f in self.files():
                    os.remove(os.path.join(self.folder, f))
                self.arnold.add("A", {"saveOutputImage": True})
                self.arnold.add("B", {"saveOutputImage": True})
                with self.stderr() as err:
                    cb.render_setup("A", "cam", 32, 32, 3, True, 3, *WINDOW)
                    for who, index, window in buckets:
                        if who == "B" and index == 0:
                            cb.render_setup("B", "cam", 32, 32, 3, True, 1, *b_window)
                        self.bucket(index, window)
                    cb.render_finished()
                    cb.render_finished()
                lines = [line for line in err.getvalue().splitlines() if "overlaps" in line]
                self.assertEqual(len(lines), 2, err.getvalue())
                self.assertTrue(lines[0].split(" overlaps ")[0].endswith(("A (8x6)", "B (4x4)",
                                                                          "B (8x6)")))
                for line in lines:
                    self.assertIn("may mix", line)
                    self.assertIn("not supported", line)
                self.assertTrue(self.files(), "something is saved")
                self.assertEqual(cb._renders, [])

    def test_nodes_of_one_render_with_the_same_stem_get_distinct_files(self):
        self.arnold.add("st/x", {"saveOutputImage": True, "saveSettings": True})
        self.arnold.add("st|x", {"savePasses": True, "saveSettings": True})
        with self.stderr() as err:
            for name in ("st/x", "st|x"):
                cb.render_setup(name, "cam", 32, 32, 3, True, 1, *WINDOW)
            for kind in cb.PASS_NAMES:
                self.bucket(0, WINDOW, kind)
            cb.render_finished()
            cb.render_finished()
        other = "st_x-" + cb._name_hash("st|x")
        self.assertEqual(self.files(), sorted(["st_x_beauty.png", "st_x_settings.json",
                                               other + "_normals.png", other + "_depth.png",
                                               other + "_settings.json"]))
        self.assertIn("'st/x' and 'st|x' both make the file name 'st_x'", err.getvalue())


class Messages(unittest.TestCase):
    def test_each_message_is_written_whole_from_parallel_writers(self):
        writes = []

        class Recorder:
            def write(self, text):
                writes.append(text)
                time.sleep(0)  # let another thread in between two writes, if there are two

            def flush(self):
                pass

        def note(n):
            for k in range(50):
                cb._note("writer %d message %d" % (n, k))

        with mock.patch.object(sys, "stderr", Recorder()):
            threads = [threading.Thread(target=note, args=(n,)) for n in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(len(writes), 400)
        for text in writes:
            self.assertRegex(text, r"\Aorvend_mtoa_callbacks: writer \d message \d+\n\Z")


class Temporaries(SavingFixture):
    # Saves into `folder` as the module does, stopping inside the write of the first file.
    CHILD = """if True:
        import os, sys, time
        import orvend_mtoa_callbacks as cb
        def stuck(self, data):
            self._f.write(data[:100])
            self._f.flush()
            print("writing", flush=True)
            time.sleep(60)
        cb._Unmapped.write = stuck
        cb._write_all([(os.path.join(sys.argv[1], "x_beauty.png"), False,
                        lambda out: out.write(b"y" * 1000))])
    """

    def test_a_save_after_a_killed_one_removes_its_temporary_file(self):
        child = subprocess.Popen(
            [sys.executable, "-c", self.CHILD, self.folder], stdout=subprocess.PIPE,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        try:
            self.assertEqual(child.stdout.readline(), b"writing\n")
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        [left] = self.files()
        self.assertTrue(left.startswith(".x_beauty.png.") and left.endswith(".tmp"), left)
        # Temporaries of a live process, or of another machine, are not touched.
        alive = ".y_beauty.png.%s.%d.1.tmp" % (cb._host_tag(), os.getpid())
        elsewhere = ".z_beauty.png.otherhost.%d.1.tmp" % child.pid
        for name in (alive, elsewhere):
            open(os.path.join(self.folder, name), "wb").close()

        self.arnold.add("node", {"saveOutputImage": True})
        setup(3, buckets=1)
        send(0, 10, 20, pattern(6, 8, 3, 1), cb.KIND_BEAUTY)
        with self.stderr() as err:
            cb.render_finished()
        self.assertEqual(self.files(), sorted([alive, elsewhere, "node_beauty.png"]))
        self.assertIn("removed 1 temporary file left by a save that was killed: " + left,
                      err.getvalue())



class Sequences(SavingFixture):
    """File names by ORVEND_OUTPUT_PATTERN, with the frame from the options or a render count."""

    def setUp(self):
        super().setUp()
        cb._render_counts.clear()
        cb._frames.clear()
        self.arnold.add("shot", {"saveOutputImage": True, "savePasses": True,
                                 "saveSettings": True})

    def render(self, pattern=None, frame=None):
        """One full render of node "shot"; `frame`, when given, is declared on the options."""
        if frame is not None:
            self.arnold.options.user["frame"] = float
            self.arnold.options.params["frame"] = frame
        env = {cb.OUTPUT_PATTERN_VARIABLE: pattern} if pattern is not None else {}
        with mock.patch.dict(os.environ, env), self.stderr() as err:
            setup(3, name="shot", buckets=1)
            for kind in cb.PASS_NAMES:
                send(0, 10, 20, pattern_pixels(kind), kind)
            cb.render_finished()
        return err.getvalue()

    def walk(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.folder)
                      for d, _, names in os.walk(self.folder) for f in names)

    def test_the_default_pattern_gives_the_plain_names(self):
        self.render()
        self.assertEqual(self.files(), ["shot_beauty.png", "shot_depth.png", "shot_normals.png",
                                        "shot_settings.json"])

    def test_frame_counts_renders_of_the_node_unless_the_options_declare_one(self):
        pattern = "{node}_{pass}.{frame:04d}.{ext}"
        for _ in range(3):
            self.assertEqual(self.render(pattern), "")
        self.render(pattern, frame=120.0)
        self.render(pattern, frame=-2.0)
        frames = sorted({name.split(".")[1] for name in self.files()})
        self.assertEqual(frames, ["-002", "0001", "0002", "0003", "0120"])
        self.assertEqual(len(self.files()), 5 * 4)
        with open(os.path.join(self.folder, "shot_settings.0120.json")) as f:
            self.assertEqual(json.load(f)["frame"], 120)

    def test_subfolders_fractional_frames_and_the_node_stem(self):
        self.arnold.add("../x/../shot", {"saveOutputImage": True})
        with mock.patch.dict(os.environ, {cb.OUTPUT_PATTERN_VARIABLE:
                                          "{pass}/{node}.{frame}.{ext}"}):
            self.render(frame=1.5)
            with self.stderr():
                setup(3, name="../x/../shot", buckets=1)
                send(0, 10, 20, pattern_pixels(1), cb.KIND_BEAUTY)
                cb.render_finished()
        self.assertEqual(self.walk(), ["beauty/shot.1.5.png", "beauty/x_.._shot.1.5.png",
                                       "depth/shot.1.5.png", "normals/shot.1.5.png",
                                       "settings/shot.1.5.json"])

    def test_patterns_that_could_leave_the_folder_or_lose_files_are_refused(self):
        cases = ["/tmp/{node}_{pass}.{ext}", "..\\{node}_{pass}.{ext}",
                 "{pass}/../../{node}.{ext}", "C:{node}_{pass}.{ext}", "{node}.{ext}",
                 "{node.__class__}_{pass}.{ext}", "{0}_{pass}.{ext}", "{pass!r}.{ext}",
                 "{node:{pass}}_{pass}", "{pass}_{", "{pass}/", "./{pass}.{ext}"]
        for pattern in cases:
            with self.subTest(pattern=pattern):
                with self.assertRaises(ValueError):
                    cb.check_output_pattern(pattern)
        for f in self.files():
            os.remove(os.path.join(self.folder, f))
        err = self.render("/tmp/{node}_{pass}.{ext}")
        self.assertIn("is refused", err)
        self.assertEqual(len(self.files()), 4)

    def test_values_that_do_not_fit_the_pattern_fall_back_to_the_default_name(self):
        # A float frame for an integer format; a fill character that makes the name absolute.
        for pattern, frame in [("{node}_{pass}.{frame:04d}.{ext}", 2.5),
                               ("{frame:/>8}{node}_{pass}.{ext}", 3.0)]:
            with self.subTest(pattern=pattern):
                for f in self.files():
                    os.remove(os.path.join(self.folder, f))
                err = self.render(pattern, frame=frame)
                self.assertIn("does not fit", err)
                self.assertEqual(self.files(), ["shot_beauty.png", "shot_depth.png",
                                                "shot_normals.png", "shot_settings.json"])


def pattern_pixels(kind):
    return pattern(6, 8, 3, kind)


if __name__ == "__main__":
    unittest.main()
