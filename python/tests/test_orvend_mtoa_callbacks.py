"""The reference callbacks module on its own, fed the way the driver feeds it: buffers that are
valid only during the call, at an address passed as int."""

import contextlib
import ctypes
import io
import os
import tempfile
import unittest
from unittest import mock

import numpy as np
from PIL import Image

import orvend_mtoa_callbacks as cb

DEFAULTS = {
    "upscaler": "none", "upscaleInferenceSteps": 50, "upscaleSeed": 0,
    "latentUpscalerModelId": "stabilityai/sd-x2-latent-upscaler",
    "ESRGanModelId": "RealESRGAN_x2plus", "useStyleTransfer": False,
    "styleTransferModelId": "vgg_conv", "styleImage": "", "styleTransferIterations": 500,
    "styleTransferUpscaleIter": 200, "styleTransferMaxImageSize": 1024, "extension": "png",
    "saveOutputImage": False, "saveLatents": False, "savePasses": False, "saveSettings": False,
}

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


class BucketPlacement(unittest.TestCase):
    def tearDown(self):
        cb._render = None

    def test_buckets_land_at_their_rectangle_for_3_and_4_channels(self):
        for channels in (3, 4):
            with self.subTest(channels=channels):
                setup(channels)
                expected = pattern(6, 8, channels, channels)
                # Four buckets of a 4-pixel bucket size, the right and bottom ones clipped.
                for index, (x, y, w, h) in enumerate(
                        [(10, 20, 4, 4), (14, 20, 4, 4), (10, 24, 4, 2), (14, 24, 4, 2)]):
                    piece = expected[y - 20:y - 20 + h, x - 10:x - 10 + w]
                    send(index, x, y, np.ascontiguousarray(piece), cb.KIND_NORMALS)
                np.testing.assert_array_equal(cb._render.images[cb.KIND_NORMALS], expected)
                self.assertFalse(cb._render.images[cb.KIND_BEAUTY].any())

    def test_calls_out_of_order_or_shape_raise_and_change_nothing(self):
        setup(4)
        send(0, 10, 20, pattern(2, 2, 4, 1), cb.KIND_BEAUTY)
        before = {k: v.copy() for k, v in cb._render.images.items()}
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
                for kind, image in cb._render.images.items():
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
        self.assertFalse(cb._render.images[cb.KIND_BEAUTY].any())


class Saving(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.TemporaryDirectory()
        self.env = mock.patch.dict(os.environ, {cb.OUTPUT_DIR_VARIABLE: self.out.name})
        self.env.start()

    def tearDown(self):
        self.env.stop()
        self.out.cleanup()
        cb._render = None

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

    def test_node_names_cannot_leave_the_output_folder(self):
        for name, stem in [("../../x", "x"), ("/etc/passwd", "etc_passwd"),
                           ("|persp|perspShape", "persp_perspShape"), ("..", "styleTransfer"),
                           (".hidden", "hidden"), ("a b\\c", "a_b_c")]:
            with self.subTest(name=name):
                self.assertEqual(cb.safe_file_stem(name), stem)
        self.finish(3, name="../escape", saveOutputImage=True)
        self.assertEqual(self.files(), ["escape_beauty.png"])


if __name__ == "__main__":
    unittest.main()
