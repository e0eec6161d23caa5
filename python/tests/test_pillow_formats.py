"""The formats written only when Pillow can be imported: JPEG, TIFF and SGI
(orvend_mtoa_callbacks.formats), decoded back with Pillow."""

from __future__ import annotations

import errno
import io
import unittest

from orvend_mtoa_callbacks import formats

from test_callbacks_formats import FailingFile, encode_peak, encoded, pixels_for, same_pixels

try:
    from PIL import Image
except ImportError:
    Image = None

# One pixel, odd sizes, and three-channel JPEGs of several bands (more than the eight restart
# markers, a last band short of a block row, a width not a multiple of 8).
SIZES = [(1, 1, 3), (1, 1, 4), (7, 5, 3), (33, 20, 4), (1000, 650, 3), (701, 453, 3),
         (301, 97, 4)]


def smooth(width, height, channels):
    """A gradient with a little noise, as renders are: JPEG keeps it close."""
    noise = pixels_for(width, height, channels)
    return bytes(((x * 255 // max(1, width - 1) + y * 3 + c * 70) % 256 + (n & 3)) % 256
                 for i, n in enumerate(noise)
                 for y, x, c in [(i // (width * channels), i // channels % width, i % channels)])


def decoded(data):
    with Image.open(io.BytesIO(data)) as image:
        image.load()
        return image.mode, image.size, image.tobytes()


@unittest.skipUnless(Image, "needs Pillow")
class PillowFormatsTest(unittest.TestCase):
    def test_tiff_and_sgi_decode_back_identical(self):
        for fmt in ("tiff", "sgi"):
            for width, height, channels in SIZES:
                pixels = pixels_for(width, height, channels)
                with self.subTest(fmt=fmt, size=(width, height, channels)):
                    mode, size, ours = decoded(encoded(fmt, pixels, width, height, channels))
                    self.assertEqual((mode, size),
                                     ("RGB" if channels == 3 else "RGBA", (width, height)))
                    same_pixels(self, ours, pixels)

    def test_the_largest_jpeg_and_sgi_are_written(self):
        for fmt, width, height, channels in (("jpeg", 65500, 1, 3), ("jpeg", 1, 65500, 4),
                                             ("sgi", 65535, 1, 4), ("sgi", 1, 65535, 3)):
            pixels = pixels_for(width, height, channels)
            with self.subTest(fmt=fmt, size=(width, height, channels)):
                mode, size, ours = decoded(encoded(fmt, pixels, width, height, channels))
                self.assertEqual(size, (width, height))
                if fmt == "sgi":
                    same_pixels(self, ours, pixels)

    def test_jpeg_decodes_as_pillows_own(self):
        # Quality 95 without chroma subsampling; three channels are encoded in bands, which must
        # decode exactly as Pillow's encoding of the whole image.
        for width, height, channels in SIZES:
            pixels = smooth(width, height, channels)
            with self.subTest(size=(width, height, channels)):
                mode, size, ours = decoded(encoded("jpeg", pixels, width, height, channels))
                self.assertEqual((mode, size), ("RGB", (width, height)))
                reference = io.BytesIO()
                image = Image.frombytes("RGB" if channels == 3 else "RGBA", size, pixels)
                image.convert("RGB").save(reference, "JPEG", quality=95, subsampling=0)
                same_pixels(self, ours, decoded(reference.getvalue())[2])
                rgb = pixels if channels == 3 else bytes(
                    b for i, b in enumerate(pixels) if i % 4 != 3)
                error = sum(abs(a - b) for a, b in zip(ours, rgb)) / len(rgb)
                self.assertLess(error, 2.5)

    def test_a_failing_write_propagates(self):
        width, height = 301, 97
        for fmt in formats.PILLOW_ONLY:
            for channels in (3, 4):
                pixels = bytearray(pixels_for(width, height, channels))
                size = len(encoded(fmt, pixels, width, height, channels))
                for room in (0, 600, size // 2, size - 1):
                    with self.subTest(fmt=fmt, channels=channels, room=room):
                        with self.assertRaises(OSError) as raised:
                            formats.encode(FailingFile(room), pixels, width, height, channels,
                                           fmt)
                        self.assertEqual(raised.exception.errno, errno.ENOSPC)

    def test_no_copy_of_the_image(self):
        # tracemalloc sees the encoders' own copies (Pillow's image memory it does not see).
        width, height = 1024, 1024
        for fmt in formats.PILLOW_ONLY:
            for channels in (3, 4):
                pixels = bytearray(pixels_for(256, 64, channels) * 64)
                with self.subTest(fmt=fmt, channels=channels):
                    encoded(fmt, pixels[:width * 64 * channels], width, 64, channels)
                    peak = encode_peak(pixels, width, height, channels, fmt)
                    self.assertLess(peak, len(pixels) / 4)


if __name__ == "__main__":
    unittest.main()
