"""The callbacks module's encoders (orvend_mtoa_callbacks.formats): PNG and TGA with the standard
library alone, decoded back by tests/png_reader.py (and by Pillow where it can be imported)."""

from __future__ import annotations

import errno
import io
import random
import struct
import subprocess
import sys
import textwrap
import tracemalloc
import types
import unittest
import zlib
from unittest import mock

from orvend_mtoa_callbacks import formats

import png_reader

try:
    from PIL import Image
except ImportError:
    Image = None

# (width, height, channels): one pixel, odd widths, one strip, several strips with a short last
# one, more strips than the encoder keeps in flight, one row wider than a strip.
SIZES = [(1, 1, 3), (1, 1, 4), (7, 5, 3), (33, 20, 4), (301, 97, 3), (200, 900, 4),
         (30000, 2, 3), (1, 300, 4)]


def pixels_for(width, height, channels, seed=0):
    """Noise over a gradient: every filter difference occurs, and rows differ."""
    rng = random.Random(seed * 7919 + width * 31 + height)
    noise = rng.getrandbits(8 * width * height * channels).to_bytes(width * height * channels,
                                                                     "little")
    return bytes((n & 7) + (i // 5 + i // (width * channels)) % 248
                 for i, n in enumerate(noise))


def same_pixels(test, actual, expected):
    """assertEqual for images: names the first byte that differs (a diff of megabytes would
    take minutes)."""
    if bytes(actual) != bytes(expected):
        first = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                     min(len(actual), len(expected)))
        test.fail("pixels differ from byte %d on (%d bytes decoded, %d expected)"
                  % (first, len(actual), len(expected)))


def same_image(test, image, width, height, channels, pixels):
    test.assertEqual(image[:3], (width, height, channels))
    same_pixels(test, image.pixels, pixels)


def encoded(fmt, pixels, width, height, channels, **options):
    out = io.BytesIO()
    formats.encode(out, pixels, width, height, channels, fmt, **options)
    return out.getvalue()


class FailingFile:
    """A file whose disk fills after `room` bytes."""

    def __init__(self, room):
        self.room = room

    def write(self, data):
        size = memoryview(data).nbytes
        if size > self.room:
            raise OSError(errno.ENOSPC, "No space left on device")
        self.room -= size
        return size


class CountingFile:
    def __init__(self):
        self.size = 0

    def write(self, data):
        self.size += memoryview(data).nbytes
        return memoryview(data).nbytes


class PngTest(unittest.TestCase):
    def test_decodes_back_identical(self):
        for width, height, channels in SIZES:
            pixels = pixels_for(width, height, channels)
            with self.subTest(size=(width, height, channels)):
                data = encoded("png", pixels, width, height, channels)
                same_image(self, png_reader.read_png(data), width, height, channels, pixels)
                if Image is not None:
                    with Image.open(io.BytesIO(data)) as image:
                        self.assertEqual(image.mode, "RGB" if channels == 3 else "RGBA")
                        same_pixels(self, image.tobytes(), pixels)

    def test_levels(self):
        width, height, channels = 301, 97, 3
        pixels = pixels_for(width, height, channels)
        sizes = []
        for level in (0, 1, 6, 9):
            with self.subTest(level=level):
                data = encoded("png", pixels, width, height, channels, level=level)
                same_pixels(self, png_reader.read_png(data).pixels, pixels)
                sizes.append(len(data))
        self.assertGreater(sizes[0], len(pixels))  # level 0 stores
        self.assertLess(sizes[2], sizes[1])
        for level in (-1, 10):
            with self.subTest(level=level), self.assertRaises(ValueError):
                encoded("png", pixels, width, height, channels, level=level)

    def test_memoryview_and_bytearray_are_taken(self):
        pixels = bytearray(pixels_for(40, 30, 4))
        for given in (pixels, memoryview(pixels), memoryview(pixels).cast("B", (30, 160))):
            same_pixels(self, png_reader.read_png(encoded("png", given, 40, 30, 4)).pixels,
                        pixels)

    def test_every_row_uses_filter_up(self):
        width, height = 301, 97
        data = encoded("png", pixels_for(width, height, 3), width, height, 3)
        raw = zlib.decompress(b"".join(body for kind, body in png_reader._chunks(data)
                                       if kind == b"IDAT"))
        self.assertEqual({raw[y * (3 * width + 1)] for y in range(height)}, {2})

    def test_size_stays_close_to_one_stream(self):
        # Strips are primed with the end of the strip before, so cutting costs little.
        width, height, channels = 200, 900, 4
        pixels = pixels_for(width, height, channels)
        rows = b"".join(b"\x02" + bytes((a - b) & 255 for a, b in zip(
            pixels[y * 800:(y + 1) * 800], pixels[(y - 1) * 800:y * 800] if y else bytes(800)))
            for y in range(height))
        whole = len(zlib.compress(rows, 6))
        self.assertLess(len(encoded("png", pixels, width, height, channels)), whole * 1.02)


class TgaTest(unittest.TestCase):
    def test_decodes_back_identical(self):
        for width, height, channels in SIZES[:6]:
            pixels = pixels_for(width, height, channels)
            with self.subTest(size=(width, height, channels)):
                data = encoded("tga", pixels, width, height, channels)
                self.assertEqual(data[17], 0x20 | (8 if channels == 4 else 0))  # top-left
                same_image(self, png_reader.read_tga(data), width, height, channels, pixels)
                if Image is not None:
                    with Image.open(io.BytesIO(data)) as image:
                        self.assertEqual(image.mode, "RGB" if channels == 3 else "RGBA")
                        same_pixels(self, image.tobytes(), pixels)

    def test_too_large(self):
        with self.assertRaises(ValueError):
            encoded("tga", bytes(65536 * 3), 65536, 1, 3)

    def test_the_largest_is_written(self):
        for width, height, channels in ((65535, 1, 3), (1, 65535, 4)):
            pixels = pixels_for(width, height, channels)
            with self.subTest(size=(width, height)):
                data = encoded("tga", pixels, width, height, channels)
                same_image(self, png_reader.read_tga(data), width, height, channels, pixels)


class RegistryTest(unittest.TestCase):
    # A Pillow that has every encoder, so that the limits are tested in every lane.
    PILLOW = types.SimpleNamespace(core=types.SimpleNamespace(jpeg_encoder=object()))

    def test_each_format_holds_images_up_to_its_limit_and_png_the_rest(self):
        cases = [  # extension, width, height, channels, the format written
            ("png", 65536, 65536, 4, "png"),
            ("tga", 65535, 65535, 4, "tga"), ("tga", 65536, 1, 3, "png"),
            ("tga", 1, 65536, 4, "png"),
            ("sgi", 65535, 65535, 3, "sgi"), ("sgi", 65536, 1, 4, "png"),
            ("sgi", 1, 65536, 3, "png"),
            ("jpeg", 65500, 65500, 3, "jpeg"), ("jpeg", 65501, 1, 3, "png"),
            ("jpeg", 1, 65501, 4, "png"),
            # TIFF: one strip of at most 4 GiB less its directory's kilobyte
            ("tiff", 65536, 16383, 4, "tiff"), ("tiff", 65536, 16384, 4, "png"),
            ("tiff", 70000, 21000, 3, "png"),
        ]
        with mock.patch.object(formats, "_pillow", lambda: self.PILLOW):
            for extension, width, height, channels, written in cases:
                with self.subTest(extension=extension, size=(width, height, channels)):
                    fmt, why = formats.writable(extension, width, height, channels)
                    self.assertEqual(fmt, written)
                    name = formats.FORMATS[extension].name
                    if written == extension:
                        self.assertIsNone(why)
                        continue
                    self.assertRegex(why, r"too large for %s, which holds at most " % name)
                    # The encoder refuses it too, before it looks at the pixels.
                    with self.assertRaisesRegex(ValueError, "too large for %s" % name):
                        encoded(extension, b"", width, height, channels)

    def test_a_format_pillow_cannot_write_here_is_png(self):
        without_jpeg = types.SimpleNamespace(core=types.SimpleNamespace())
        for pillow, expected in ((without_jpeg, ["png", "tga", "png", "tiff", "sgi"]),
                                 (None, ["png", "tga", "png", "png", "png"])):
            with self.subTest(pillow=pillow), \
                    mock.patch.object(formats, "_pillow", lambda: pillow):
                self.assertEqual([formats.writable(f, 8, 8, 3)[0] for f in formats.EXTENSIONS],
                                 expected)
                why = formats.writable("jpeg", 8, 8, 3)[1]
                self.assertIn("jpeg needs Pillow", why)
                with self.assertRaisesRegex(RuntimeError, "jpeg needs Pillow"):
                    encoded("jpeg", bytes(12), 2, 2, 3)

    def test_a_format_is_its_record_alone(self):
        # A format registered here is written, limited and named with nothing else to change.
        written = []

        def write(out, data, width, height, channels, level):
            written.append((bytes(data), width, height, channels))
            out.write(b"raw!")

        record = formats.Format("raw", "bin", "RAW", write, needs_pillow=False,
                                max_width=4, max_height=2)
        with mock.patch.dict(formats.FORMATS):
            formats.register(record)
            self.assertEqual(encoded("raw", bytes(range(24)), 4, 2, 3), b"raw!")
            self.assertEqual(written, [(bytes(range(24)), 4, 2, 3)])
            self.assertEqual(formats.writable("raw", 4, 2, 3), ("raw", None))
            self.assertEqual(formats.writable("raw", 5, 1, 3),
                             ("png", "an image of 5 x 1 pixels is too large for RAW, which "
                                     "holds at most 4 x 2 pixels"))
            with self.assertRaisesRegex(ValueError, "too large for RAW"):
                encoded("raw", bytes(15), 5, 1, 3)
            with self.assertRaises(ValueError):  # once only
                formats.register(record._replace(suffix="raw"))
        self.assertNotIn("raw", formats.FORMATS)


class ErrorsTest(unittest.TestCase):
    def test_a_failing_write_propagates_and_leaves_the_buffer_free(self):
        width, height, channels = 200, 900, 4
        pixels = bytearray(pixels_for(width, height, channels))
        for fmt in formats.BUILTIN:
            for room in (0, 100, 200000):
                with self.subTest(fmt=fmt, room=room):
                    with self.assertRaises(OSError) as raised:
                        formats.encode(FailingFile(room), pixels, width, height, channels, fmt)
                    self.assertEqual(raised.exception.errno, errno.ENOSPC)
                    # No encoding thread still holds the buffer: it can be resized.
                    pixels.append(0)
                    del pixels[-1]

    def test_bad_arguments(self):
        cases = [
            (bytes(11), 2, 2, 3, "png"),   # too short
            (bytes(13), 2, 2, 3, "tga"),   # too long
            (bytes(8), 2, 2, 2, "png"),    # two channels
            (b"", 0, 0, 3, "png"),         # no pixels
            (bytes(12), 2, 2, 3, "bmp"),   # no such format
        ]
        for pixels, width, height, channels, fmt in cases:
            with self.subTest(width=width, channels=channels, fmt=fmt, size=len(pixels)):
                with self.assertRaises(ValueError):
                    encoded(fmt, pixels, width, height, channels)


class AtExitTest(unittest.TestCase):
    def test_a_png_saved_at_exit_is_written(self):
        # The module saves renders still open at exit, when no thread can be started.
        script = textwrap.dedent("""
            import atexit, io, sys
            sys.path[:0] = %r
            from orvend_mtoa_callbacks import formats
            import png_reader

            def save():
                pixels = bytes(range(250)) * 960
                out = io.BytesIO()
                formats.encode(out, pixels, 200, 300, 4, "png")
                assert png_reader.read_png(out.getvalue()).pixels == pixels
                print("saved")

            atexit.register(save)
            """ % (sys.path,))
        result = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        self.assertEqual(result.stdout, "saved\n")


def encode_peak(pixels, width, height, channels, fmt):
    """The most Python memory that encoding the image held at once, in bytes."""
    tracemalloc.start()
    try:
        formats.encode(CountingFile(), pixels, width, height, channels, fmt)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


class MemoryTest(unittest.TestCase):
    def test_encoders_keep_strips_not_a_copy(self):
        # What the encoders hold beside the image (strips, zlib's state on each thread) does
        # not grow with it: at 16 MiB it stays far under a copy.
        width, height, channels = 2048, 2048, 4
        pixels = bytearray(pixels_for(512, 64, 4) * 128)
        for fmt in formats.BUILTIN:
            with self.subTest(fmt=fmt):
                encoded(fmt, pixels[:width * 64 * channels], width, 64, channels)  # warm up
                peak = encode_peak(pixels, width, height, channels, fmt)
                self.assertLess(peak, len(pixels) / 2)


class PillowAbsentTest(unittest.TestCase):
    def test_pillow_formats_fall_back_to_png(self):
        with mock.patch.dict(sys.modules, {"PIL": None, "PIL.Image": None}):
            self.assertEqual(formats.pillow_formats(), ())
            self.assertEqual([formats.format_for(f) for f in formats.EXTENSIONS],
                             ["png", "tga", "png", "png", "png"])
            for fmt in formats.PILLOW_ONLY:
                with self.subTest(fmt=fmt), self.assertRaises(RuntimeError):
                    encoded(fmt, bytes(12), 2, 2, 3)
            # The built-in formats do not need it.
            self.assertEqual(png_reader.read_png(encoded("png", bytes(12), 2, 2, 3)).pixels,
                             bytes(12))

    @unittest.skipUnless(Image, "needs Pillow")
    def test_with_pillow_every_format_is_itself(self):
        self.assertEqual([formats.format_for(f) for f in formats.EXTENSIONS],
                         list(formats.EXTENSIONS))

    def test_unknown_extension(self):
        with self.assertRaises(ValueError):
            formats.format_for("bmp")


class ReaderTest(unittest.TestCase):
    """The reader must catch what a faulty encoder would write."""

    @staticmethod
    def png_with_filters(pixels, width, height, channels):
        """A PNG whose rows use filter types 0 to 4 in turn."""
        stride, bpp = width * channels, channels
        rows, previous = [], bytes(stride)
        for y in range(height):
            line, kind = pixels[y * stride:(y + 1) * stride], y % 5
            out = bytearray()
            for i, value in enumerate(line):
                left = line[i - bpp] if i >= bpp else 0
                corner = previous[i - bpp] if i >= bpp else 0
                above = previous[i]
                predictor = (0, left, above, (left + above) >> 1,
                             png_reader._paeth(left, above, corner))[kind]
                out.append((value - predictor) & 255)
            rows.append(bytes([kind]) + bytes(out))
            previous = line

        def chunk(kind, body):
            return struct.pack(">I4s", len(body), kind) + body + struct.pack(
                ">I", zlib.crc32(body, zlib.crc32(kind)))
        return (png_reader.PNG_SIGNATURE
                + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8,
                                             2 if channels == 3 else 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))

    def test_every_filter_type(self):
        for channels in (3, 4):
            pixels = pixels_for(13, 11, channels)
            data = self.png_with_filters(pixels, 13, 11, channels)
            same_pixels(self, png_reader.read_png(data).pixels, pixels)

    def test_damage_is_found(self):
        good = encoded("png", pixels_for(301, 97, 3), 301, 97, 3)
        end = good.rindex(b"IEND") - 4  # the last IDAT ends with Adler-32 and CRC
        adler = end - 8
        recrc = bytearray(good)
        recrc[adler] ^= 1
        body_start = good.rindex(b"IDAT") + 4
        recrc[end - 4:end] = struct.pack(">I", zlib.crc32(bytes(recrc[body_start:end - 4]),
                                                          zlib.crc32(b"IDAT")))
        cases = {
            "a bit of a chunk": good[:100] + bytes([good[100] ^ 1]) + good[101:],
            "the Adler-32 (CRC made right)": bytes(recrc),
            "cut short": good[:-20],
            "data after IEND": good + b"\0",
        }
        for name, data in cases.items():
            with self.subTest(name), self.assertRaises(png_reader.FormatError):
                png_reader.read_png(data)


if __name__ == "__main__":
    unittest.main()
