"""Buckets placed by their rectangle, and calls that do not fit refused without a trace."""

import ctypes
import itertools
import mmap
import os
import sys
import unittest
from unittest import mock

import orvend_mtoa_callbacks as cb
from orvend_mtoa_callbacks import assembling
from orvend_mtoa_callbacks.kinds import BEAUTY, DEPTH, NORMALS
from callbacks_support import WINDOW, ModuleTest, crop, pixels, send, send_window, setup


class Placement(ModuleTest):
    def test_buckets_land_at_their_rectangle_for_3_and_4_channels(self):
        # Rows copied in one call into the interpreter, and one slice at a time where that
        # cannot be.
        for channels, one_call in itertools.product((3, 4), (True, False)):
            with self.subTest(channels=channels, one_call=one_call), mock.patch.object(
                    assembling._rows, "works", one_call and assembling._rows.works):
                cb.reset()
                self.clear()
                self.arnold.add("node", {"savePasses": True})
                setup(channels)
                expected = pixels(8, 6, channels, channels)
                # Four buckets of a 4-pixel bucket size, the right and bottom ones clipped.
                for index, (x, y, w, h) in enumerate(
                        [(10, 20, 4, 4), (14, 20, 4, 4), (10, 24, 4, 2), (14, 24, 4, 2)]):
                    piece = crop(expected, 8, channels, x - 10, y - 20, w, h)
                    send(index, x, y, w, h, channels, piece, NORMALS)
                with self.stderr() as err:
                    cb.render_finished()
                self.assertEqual(self.files(), ["node_normals.png"])
                self.assertEqual(self.image("node_normals.png"), expected)
                self.assertIn("no depth arrived", err.getvalue())

    def test_rows_are_copied_in_one_call_here(self):
        self.assertTrue(assembling._rows.works)  # CPython, with its C API at hand

    def test_an_image_is_made_at_the_first_bucket_of_its_kind(self):
        setup(4, window=(0, 0, 4095, 4095))
        images = cb._state.tracker.renders[0].canvases[0].images
        self.assertEqual(images.pixels, {})
        send_window(0, (0, 0, 3, 3), 4, DEPTH, 1)
        self.assertEqual(sorted(images.pixels), [DEPTH])
        send_window(0, (0, 0, 3, 3), 4, BEAUTY, 1)
        self.assertEqual(sorted(images.pixels), [BEAUTY, DEPTH])
        self.assertEqual(images.nbytes(), 2 * 4096 * 4096 * 4)

    def test_an_empty_bucket_is_taken_without_reading_the_buffer(self):
        setup(3)
        cb.receive_bucket(0, 10, 20, 0, 4, 3, 1, 0)
        cb.receive_bucket(1, 10, 20, 4, 0, 3, 1, -1)


class RefusedCalls(ModuleTest):
    def test_calls_out_of_order_or_shape_raise_saying_why_and_change_nothing(self):
        self.arnold.add("node", {"saveOutputImage": True})
        setup(4)
        first = send_window(0, (10, 20, 11, 21), 4, 1, 1)
        buffer = (ctypes.c_ubyte * 64)(*([255] * 64))
        address = ctypes.addressof(buffer)
        bad = [
            ((9, 20, 2, 2, 4, 1, address), ValueError,
             "bucket 1 (x 9..10, y 20..21) does not fit the data window (x 10..17, y 20..25)"),
            ((16, 20, 3, 2, 4, 1, address), ValueError, "(x 16..18, y 20..21) does not fit"),
            ((10, 25, 2, 2, 4, 1, address), ValueError, "(x 10..11, y 25..26) does not fit"),
            ((10, 19, 2, 1, 4, 1, address), ValueError, "(x 10..11, y 19..19) does not fit"),
            ((10, 20, 2, 2, 3, 1, address), ValueError,
             "bucket 1 has 3 channels but render_setup announced 4"),
            ((10, 20, 2, 2, 4, 4, address), ValueError, "unknown output kind 4"),
            ((10, 20, -2, 2, 4, 1, address), ValueError, "negative index or size"),
            ((10.0, 20, 2, 2, 4, 1, address), TypeError, "x must be an int, not float"),
            ((10, 20, 2, 2, True, 1, address), TypeError, "channels must be an int, not bool"),
            ((10, 20, 2, 2, 4, 1, 0), ValueError, "null buffer address"),
            ((10, 20, 2, 2, 4, 1, -4096), ValueError, "outside the address space"),
            ((10, 20, 2, 2, 4, 1, 1 << 64), ValueError, "outside the address space"),
            ((10, 20, 2, 2, 4, 1, (1 << 64) - 8), ValueError, "outside the address space"),
        ]
        if hasattr(os, "writev"):  # where the kernel can be asked
            bad += [((10, 20, 2, 2, 4, 1, 4096), ValueError, "not readable memory")]
        straddling = _before_a_locked_page(8)  # 16 bytes whose last 8 cannot be read
        if straddling is not None:
            bad += [((10, 20, 2, 2, 4, 1, straddling), ValueError, "not readable memory")]
        for args, error, message in bad:
            with self.subTest(args=args):
                with self.assertRaises(error) as raised:
                    cb.receive_bucket(1, *args)
                self.assertIn(message, str(raised.exception))
        with self.stderr():
            cb.render_finished()
        self.assertEqual(self.image("node_beauty.png"),
                         _with(bytes(8 * 6 * 4), 8, 4, (0, 0, 2, 2), first))

    def test_a_bucket_before_setup_or_after_the_finish_raises(self):
        buffer = (ctypes.c_ubyte * 12)()
        with self.assertRaisesRegex(RuntimeError, "before render_setup"):
            cb.receive_bucket(0, 10, 20, 2, 2, 3, 1, ctypes.addressof(buffer))
        with self.assertRaisesRegex(RuntimeError, "before render_setup"):
            cb.render_finished()
        setup(3, buckets=0)
        with self.stderr():
            cb.render_finished()
        with self.assertRaisesRegex(RuntimeError, "before render_setup"):
            cb.receive_bucket(0, 10, 20, 2, 2, 3, 1, ctypes.addressof(buffer))

    def test_setup_checks_its_arguments(self):
        cases = [
            ((b"node", "cam", 32, 32, 3, True, 1) + WINDOW, TypeError, "must be str"),
            (("node", "cam", 32, 32, 5, True, 1) + WINDOW, ValueError, "3 or 4, not 5"),
            (("node", "cam", 32, 32, 3, True, 1, 10, 20, 9, 25), ValueError, "empty data window"),
            (("node", "cam", 32.0, 32, 3, True, 1) + WINDOW, TypeError, "xres must be an int"),
        ]
        for args, error, message in cases:
            with self.subTest(args=args):
                with self.assertRaisesRegex(error, message):
                    cb.render_setup(*args)
        with self.assertRaisesRegex(RuntimeError, "before render_setup"):
            cb.render_finished()


def _before_a_locked_page(lead):
    """An address `lead` bytes before a page that cannot be read (Linux), or None."""
    if not (hasattr(os, "writev") and sys.platform.startswith("linux")):
        return None
    pages = mmap.mmap(-1, 2 * mmap.PAGESIZE)
    _held.append(pages)
    base = ctypes.addressof(ctypes.c_char.from_buffer(pages))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
    if libc.mprotect(base + mmap.PAGESIZE, mmap.PAGESIZE, 0) != 0:
        return None
    return base + mmap.PAGESIZE - lead


_held = []  # the mappings of _before_a_locked_page, kept for the process


def _with(image, width, channels, rect, data):
    left, top, w, h = rect
    out = bytearray(image)
    row = w * channels
    for y in range(h):
        at = ((top + y) * width + left) * channels
        out[at:at + row] = data[y * row:(y + 1) * row]
    return bytes(out)


if __name__ == "__main__":
    unittest.main()
