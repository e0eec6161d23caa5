"""Image encoders of the callbacks module.

PNG and TGA are written with zlib and struct alone. JPEG, TIFF and SGI are written only where
Pillow can be imported (it is imported when one of them is asked for): JPEG by Pillow's encoder,
TIFF with Pillow's TIFF directory; SGI, byte for byte as Pillow writes it, needs no Pillow here
but is offered with the other two. Images are bytes-like buffers of width * height * channels
bytes, rows top to bottom, R G B [A]; every encoder writes through out.write() alone, so that an
error of the file (a full disk) propagates, and keeps only a strip of the image in memory beside
the buffer.

Each format is one record, a Format registered right after its writer: its extension (the
node's value), suffix, name, writer, whether it needs Pillow and the largest image it holds.
Adding a format is adding its writer and its record; the order of the records is the node's
"extension" enumeration, and the tables at the end (EXTENSIONS, BUILTIN, PILLOW_ONLY, SUFFIXES)
are made from them. A pass that its format cannot hold, or that needs Pillow where it cannot
be imported, is written as PNG (writable()).

PNG is compressed as pigz does: the image is cut into strips of rows; the calling thread filters
each strip (filter Up on every row, computed for the whole strip at once with integer
arithmetic on its bytes) and the module's threads compress them at once (zlib gives up the
interpreter lock while it compresses), each strip primed with the end of the one before as its
dictionary. The strips' deflate blocks, each ended on a byte boundary by a sync flush, make one
zlib stream, written strip by strip in order.
"""

from __future__ import annotations

import concurrent.futures
import concurrent.futures.thread  # imported now: at interpreter shutdown it no longer can be
import io
import os
import struct
import threading
import zlib
from typing import Any, Callable, Dict, NamedTuple, Optional, Tuple

# Pillow's defaults (quality 75, 4:2:0 chroma) move normals by up to ~120 levels.
JPEG_OPTIONS = {"quality": 95, "subsampling": 0}


class Format(NamedTuple):
    """One image format: everything the module knows of it. Each is registered (register())
    after its writer; the order of registration is the node's "extension" enumeration."""

    extension: str  # the node's "extension" value that asks for it
    suffix: str  # the file's suffix, the {ext} of the output pattern
    name: str  # its name in notes and errors
    write: Callable[..., None]  # write(out, data, width, height, channels, level)
    needs_pillow: bool  # offered only where Pillow can be imported
    max_width: int  # the largest image it holds, in pixels
    max_height: int
    max_bytes: Optional[int] = None  # the most pixel bytes it holds, where that limits too
    pillow_codec: str = ""  # the encoder Pillow must have been built with, if any

    def too_large(self, width: int, height: int, channels: int) -> Optional[str]:
        """Why an image of this size does not fit the format, or None."""
        if width > self.max_width or height > self.max_height:
            limit = "%d x %d pixels" % (self.max_width, self.max_height)
        elif self.max_bytes is not None and width * height * channels > self.max_bytes:
            limit = "%d bytes of pixels" % self.max_bytes
        else:
            return None
        return "an image of %d x %d pixels is too large for %s, which holds at most %s" % (
            width, height, self.name, limit)


FORMATS: Dict[str, Format] = {}  # by extension, in the order of registration


def register(record: Format) -> Format:
    if record.extension in FORMATS:
        raise ValueError("the format %r is registered already" % (record.extension,))
    FORMATS[record.extension] = record
    return record


def _pillow():
    """PIL.Image, or None when Pillow cannot be imported."""
    try:
        from PIL import Image
    except ImportError:
        return None
    return Image


def _unavailable(record: Format, image_module: Any = None) -> Optional[str]:
    """Why this process cannot write the format, or None."""
    if not record.needs_pillow:
        return None
    image_module = image_module or _pillow()
    if image_module is None:
        return "%s needs Pillow, which this Python cannot import" % record.extension
    if record.pillow_codec and not hasattr(image_module.core, record.pillow_codec):
        return "%s needs Pillow's %s, which this Python's Pillow lacks" % (
            record.extension, record.pillow_codec)
    return None


def pillow_formats() -> tuple:
    """The PILLOW_ONLY formats this process can write: () without Pillow; JPEG only when
    Pillow was built with its JPEG encoder."""
    image_module = _pillow()
    if image_module is None:
        return ()
    return tuple(f.extension for f in FORMATS.values()
                 if f.needs_pillow and _unavailable(f, image_module) is None)


def _record(extension: str) -> Format:
    record = FORMATS.get(extension) if isinstance(extension, str) else None
    if record is None:
        raise ValueError("unknown image format %r" % (extension,))
    return record


def writable(extension: str, width: int, height: int, channels: int
             ) -> Tuple[str, Optional[str]]:
    """(the format an image of this size asked for in `extension` is written in, why that is
    not the one asked for or None): PNG in place of a format this process cannot write (one
    that needs Pillow, without it) or that cannot hold the image (a TGA over 65,535 wide)."""
    record = _record(extension)
    why = _unavailable(record) or record.too_large(width, height, channels)
    if why is not None and extension != "png":
        return "png", why
    return extension, None


def format_for(extension: str) -> str:
    """The format a pass asked for in `extension` is written in: itself, or "png" when it
    needs Pillow and this process cannot write it."""
    return writable(extension, 1, 1, 3)[0]


def encode(out, pixels, width: int, height: int, channels: int, fmt: str,
           level: int = 6) -> None:
    """Writes one image in format `fmt` to the binary file `out` (only out.write() is used).
    JPEG drops alpha; `level` (0-9) is PNG's compression level."""
    record = _record(fmt)
    if channels not in (3, 4):
        raise ValueError("channels must be 3 or 4, not %r" % (channels,))
    if width < 1 or height < 1:
        raise ValueError("an image of %d x %d pixels cannot be written" % (width, height))
    too_large = record.too_large(width, height, channels)
    if too_large is not None:
        raise ValueError(too_large)
    why = _unavailable(record)
    if why is not None:
        raise RuntimeError(why)
    # No "with": after an error, Pillow's image over the view lives on in the traceback, and
    # releasing the view would raise BufferError in place of the error.
    data = memoryview(pixels).cast("B")
    if data.nbytes != width * height * channels:
        raise ValueError("%d bytes given for %d x %d pixels of %d channels"
                         % (data.nbytes, width, height, channels))
    record.write(out, data, width, height, channels, level)


# ---- PNG ---------------------------------------------------------------------------------------

_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_IDAT_CRC = zlib.crc32(b"IDAT")
_WINDOW = 32768          # deflate's window: the dictionary each strip gets from the one before
_STRIP_BYTES = 1 << 16   # pixel bytes per strip, about
_MAX_THREADS = 8
_JPEG_BAND_BYTES = 1 << 18  # pixel bytes per band of a three-channel JPEG, about
_MEM_LEVEL = 8

_pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
_pool_pid = 0
_pool_lock = threading.Lock()
_masks = {}  # strip length -> (0x80 in every byte, 0x7f in every byte), as ints


def _threads() -> int:
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(_MAX_THREADS, cores))


def _executor() -> concurrent.futures.ThreadPoolExecutor:
    """The module's compression threads, made at first use (and again in a forked child, whose
    copy of the pool has no threads)."""
    global _pool, _pool_pid
    with _pool_lock:
        if _pool is None or _pool_pid != os.getpid():
            _pool = concurrent.futures.ThreadPoolExecutor(_threads(),
                                                          thread_name_prefix="orvend-png")
            _pool_pid = os.getpid()
        return _pool


def _chunk(out, kind: bytes, data: bytes) -> None:
    out.write(struct.pack(">I4s", len(data), kind))
    out.write(data)
    out.write(struct.pack(">I", zlib.crc32(data, zlib.crc32(kind))))


def _zlib_header(level: int) -> bytes:
    flevel = 0 if level < 2 else 1 if level < 6 else 2 if level == 6 else 3
    cmf, flg = 0x78, flevel << 6
    return bytes((cmf, flg + (31 - (cmf * 256 + flg) % 31) % 31))


def _adler32_combine(adler1: int, adler2: int, length2: int) -> int:
    """The Adler-32 of two pieces of data from the Adler-32 of each and the second's length
    (zlib's adler32_combine)."""
    base = 65521
    rem = length2 % base
    sum1 = adler1 & 0xFFFF
    sum2 = rem * sum1 % base
    sum1 = (sum1 + (adler2 & 0xFFFF) + base - 1) % base
    sum2 = (sum2 + (adler1 >> 16) + (adler2 >> 16) + base - rem) % base
    return sum2 << 16 | sum1


def _up_filtered(data: memoryview, stride: int, first: int, end: int) -> bytes:
    """Rows first..end-1 filtered with Up (each row minus the row above, byte by byte; the
    first row of the image against zeros), each after its filter-type byte 2.

    The subtraction is done on the whole strip as one integer: with the top bit of every byte
    of the minuend set and cleared in the subtrahend, no byte borrows from the next, and the
    top bits are then put right with an exclusive or."""
    size = (end - first) * stride
    masks = _masks.get(size)
    if masks is None:
        high = int.from_bytes(b"\x80" * size, "little")
        masks = (high, int.from_bytes(b"\x7f" * size, "little"))
        if len(_masks) > 8:
            _masks.clear()
        _masks[size] = masks
    high, low = masks
    below = int.from_bytes(data[first * stride:end * stride], "little")
    above = below << 8 * stride
    if first:
        above |= int.from_bytes(data[(first - 1) * stride:first * stride], "little")
    diff = (below | high) - (above & low)
    below ^= above
    del above
    below ^= high
    below &= high
    diff ^= below
    del below
    rows = memoryview(diff.to_bytes(size, "little"))
    del diff
    return b"\x02" + b"\x02".join([rows[i:i + stride] for i in range(0, size, stride)])


def _compressed(filtered, dictionary, level, header, last):
    """One strip's IDAT data: its deflate blocks (after the zlib header for the first strip),
    primed with the end of the strip before; with the CRC of the chunk so far and the Adler-32
    of the filtered bytes. Runs on a compression thread."""
    if dictionary:
        compressor = zlib.compressobj(level, zlib.DEFLATED, -15, _MEM_LEVEL, zdict=dictionary)
    else:
        compressor = zlib.compressobj(level, zlib.DEFLATED, -15, _MEM_LEVEL)
    packed = b"".join((header, compressor.compress(filtered),
                       compressor.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)))
    return packed, zlib.crc32(packed, _IDAT_CRC), zlib.adler32(filtered), len(filtered)


def _strips(data, stride, height, level):
    """(filtered rows, dictionary, level, zlib header or b"", last) for each strip in order."""
    rows = max(1, _STRIP_BYTES // stride)
    dictionary = b""
    for first in range(0, height, rows):
        end = min(first + rows, height)
        filtered = memoryview(_up_filtered(data, stride, first, end))
        yield filtered, dictionary, level, _zlib_header(level) if first == 0 else b"", \
            end == height
        dictionary = filtered[-_WINDOW:]


def _write_png(out, data, width, height, channels, level):
    if not 0 <= level <= 9:
        raise ValueError("PNG compression level must be 0 to 9, not %r" % (level,))
    stride = width * channels
    out.write(_PNG_SIGNATURE)
    _chunk(out, b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2 if channels == 3 else 6,
                                     0, 0, 0))
    strips = _strips(data, stride, height, level)
    if height * stride <= _STRIP_BYTES:
        _write_idat(out, (_compressed(*strip) for strip in strips))
        return
    try:
        pool = _executor()
    except RuntimeError:  # at interpreter shutdown
        pool = None
    pending = []  # strips handed to the pool, not yet written
    try:
        _write_idat(out, _compressed_in_order(strips, pool, pending))
    finally:
        # After an error, the strips not yet begun are dropped, and encode() returns once the
        # threads are done with the others (they hold copies, not the image).
        for future in pending:
            future.cancel()
        concurrent.futures.wait(pending)


def _compressed_in_order(strips, pool, pending):
    """The strips compressed on the pool, yielded in order, with at most a few in flight."""
    window = _threads() + 2  # strips filtered or compressed, not yet written
    for strip in strips:
        future = None
        if pool is not None:
            try:
                future = pool.submit(_compressed, *strip)
            except RuntimeError:
                # The interpreter is shutting down (a save at exit): no new work on threads.
                pool = None
        if future is None:
            future = concurrent.futures.Future()
            future.set_result(_compressed(*strip))
        pending.append(future)
        if len(pending) >= window:
            yield pending.pop(0).result()
    while pending:
        yield pending.pop(0).result()


def _write_idat(out, results):
    adler, last = 1, None
    for result in results:
        if last is not None:
            packed, crc, _, _ = last
            out.write(struct.pack(">I4s", len(packed), b"IDAT"))
            out.write(packed)
            out.write(struct.pack(">I", crc))
        last = result
        adler = _adler32_combine(adler, result[2], result[3])
    packed, crc, _, _ = last
    trailer = struct.pack(">I", adler)
    out.write(struct.pack(">I4s", len(packed) + 4, b"IDAT"))
    out.write(packed)
    out.write(trailer)
    out.write(struct.pack(">I", zlib.crc32(trailer, crc)))
    _chunk(out, b"IEND", b"")


register(Format("png", "png", "PNG", _write_png, needs_pillow=False,
                max_width=0x7FFFFFFF, max_height=0x7FFFFFFF))


# ---- TGA ---------------------------------------------------------------------------------------

def _write_tga(out, data, width, height, channels, level):
    """Uncompressed true-colour TGA, 24 or 32 bits, rows from the top (as TGA 2.0 allows),
    with the TGA 2.0 footer. TGA keeps B G R [A], so each band of rows is swapped on a copy."""
    descriptor = 0x20 | (8 if channels == 4 else 0)
    out.write(struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height,
                          8 * channels, descriptor))
    stride = width * channels
    rows = max(1, _STRIP_BYTES // stride)
    for start in range(0, height * stride, rows * stride):
        band = bytearray(data[start:start + rows * stride])
        band[0::channels], band[2::channels] = band[2::channels], band[0::channels]
        out.write(band)
    out.write(b"\0" * 8 + b"TRUEVISION-XFILE.\0")


# Its header keeps the size in 16 bits.
register(Format("tga", "tga", "TGA", _write_tga, needs_pillow=False,
                max_width=0xFFFF, max_height=0xFFFF))


# ---- JPEG (Pillow's encoder) ----------------------------------------------------------------

def _write_jpeg(out, data, width, height, channels, level):
    image_module = _pillow()
    if channels == 4:
        # JPEG straight from the buffer, RGBX: alpha dropped without a copy.
        image = image_module.frombuffer("RGBX", (width, height), data, "raw", "RGBX", 0, 1)
        # Pillow marks an image over a buffer read-only, and save() copies a read-only image
        # first. Saving only reads it.
        image.readonly = 0
        image.save(_PillowFile(out), format="JPEG", **JPEG_OPTIONS)
    else:
        _write_jpeg_bands(out, image_module, data, width, height)


def _jpeg_segments(data):
    """The JPEG file's marker segments up to its scan, and the scan's entropy-coded data."""
    segments, position = [], 2
    while True:
        marker = data[position + 1]
        (length,) = struct.unpack_from(">H", data, position + 2)
        segments.append((marker, data[position:position + 2 + length]))
        position += 2 + length
        if marker == 0xDA:
            break
    if not data.endswith(b"\xff\xd9"):
        raise RuntimeError("Pillow's JPEG does not end in one scan")
    return segments, data[position:-2]


def _write_jpeg_bands(out, image_module, data, width, height):
    """A three-channel JPEG encoded in bands of rows, so that Pillow never holds the whole image
    in its four-byte layout. Every band is a whole number of block rows (chroma is not
    subsampled, so a block is 8 x 8 pixels and is coded on its own), and a restart marker ends
    each band: the bands' scans then join into one image whose pixels decode as Pillow's
    would from the whole image."""
    stride = 3 * width
    blocks = -(-width // 8)
    block_rows = max(1, min(_JPEG_BAND_BYTES // (32 * width), 0xFFFF // blocks))
    rows = 8 * block_rows
    if height <= rows:
        image = _band_image(image_module, data, width, height)
        image.save(_PillowFile(out), format="JPEG", **JPEG_OPTIONS)
        return
    for index, first in enumerate(range(0, height, rows)):
        end = min(first + rows, height)
        encoded = io.BytesIO()
        _band_image(image_module, data[first * stride:end * stride], width, end - first).save(
            encoded, format="JPEG", **JPEG_OPTIONS)
        segments, scan = _jpeg_segments(encoded.getvalue())
        if index == 0:
            out.write(b"\xff\xd8")
            for marker, segment in segments:
                if marker == 0xDA:
                    out.write(struct.pack(">HHH", 0xFFDD, 4, blocks * block_rows))
                elif marker == 0xC0:
                    segment = segment[:5] + struct.pack(">H", height) + segment[7:]
                out.write(segment)
        else:
            out.write(bytes((0xFF, 0xD0 + (index - 1) % 8)))
        out.write(scan)
        del segments, scan
    out.write(b"\xff\xd9")


def _band_image(image_module, data, width, height):
    """A Pillow RGB image of three-channel rows."""
    return image_module.frombytes("RGB", (width, height), data.tobytes())


# libjpeg's largest image side.
register(Format("jpeg", "jpg", "JPEG", _write_jpeg, needs_pillow=True,
                max_width=65500, max_height=65500, pillow_codec="jpeg_encoder"))


# ---- TIFF (Pillow's directory) -----------------------------------------------------------------

def _write_tiff(out, data, width, height, channels, level):
    """Uncompressed TIFF, as Pillow's own writer makes it (one strip; its directory written by
    Pillow's TIFF module), its pixels written straight from the buffer: Pillow would first copy
    three channels into its four-byte layout."""
    from PIL import TiffImagePlugin, TiffTags

    size = width * height * channels
    ifd = TiffImagePlugin.ImageFileDirectory_v2(prefix=b"II")
    ifd[284] = 1                      # planar configuration: contiguous
    ifd[256], ifd[257] = width, height
    ifd[258] = (8,) * channels        # bits per sample
    ifd[277] = channels               # samples per pixel
    if channels == 4:
        ifd[338] = 2                  # extra sample: unassociated alpha
    ifd[262] = 2                      # photometric: RGB
    ifd[278] = height                 # rows per strip
    if size >= 1 << 16:
        ifd.tagtype[279] = TiffTags.LONG
    ifd[279] = (size,)                # strip byte counts
    ifd[273] = (0,)                   # strip offsets: Pillow adds where the pixels start
    ifd[259] = 1                      # no compression
    out.write(b"II*\0" + struct.pack("<L", 8))
    out.write(ifd.tobytes(8))
    step = max(1, _STRIP_BYTES // (width * channels)) * width * channels
    for start in range(0, size, step):
        out.write(data[start:start + step])


# One strip, whose offset and byte count are 32 bits; the directory takes the first kilobyte.
register(Format("tiff", "tif", "TIFF", _write_tiff, needs_pillow=True,
                max_width=0xFFFFFFFF, max_height=0xFFFFFFFF, max_bytes=0xFFFFFFFF - 1024))


# ---- SGI (as Pillow writes it) -----------------------------------------------------------------

def _write_sgi(out, data, width, height, channels, level):
    """Uncompressed SGI, byte for byte as Pillow writes it (one plane per channel, rows from the
    bottom), each plane written in bands of rows: Pillow would first split the image into
    planes, a copy of all of it."""
    out.write(struct.pack(">hBBHHHHll4s80sl404s", 474, 0, 1, 3, width, height, channels, 0, 255,
                          b"", b"", 0, b""))
    stride = width * channels
    rows = max(1, _STRIP_BYTES // stride)
    for channel in range(channels):
        for end in range(height, 0, -rows):
            first = max(0, end - rows)
            plane = memoryview(data[first * stride + channel:end * stride:channels].tobytes())
            out.write(b"".join([plane[i * width:(i + 1) * width]
                                for i in range(end - first - 1, -1, -1)]))


# Its header keeps the size in 16 bits.
register(Format("sgi", "sgi", "SGI", _write_sgi, needs_pillow=True,
                max_width=0xFFFF, max_height=0xFFFF))


class _PillowFile:
    """The file as Pillow sees it: no file descriptor and no name, so Pillow writes everything
    through write(), whose errors (a full disk) propagate. Given a descriptor, Pillow would
    ignore a short write. Nothing Pillow writes here seeks back."""

    def __init__(self, out):
        self._out = out
        self._position = 0

    def write(self, data):
        self._out.write(data)
        size = memoryview(data).nbytes
        self._position += size
        return size

    def tell(self):
        return self._position

    def seek(self, position, whence=0):
        # Pillow's TIFF writer seeks to where its pixels go, which is where it already is.
        if (position, whence) not in ((self._position, 0), (0, 1)):
            raise io.UnsupportedOperation("the image is written in one pass")
        return self._position

    def flush(self):
        pass


# ---- The tables the rest of the package reads, made from the registry --------------------------

EXTENSIONS = tuple(FORMATS)  # the node's "extension" enumeration, by index
BUILTIN = tuple(f.extension for f in FORMATS.values() if not f.needs_pillow)
PILLOW_ONLY = tuple(f.extension for f in FORMATS.values() if f.needs_pillow)
SUFFIXES = {f.extension: f.suffix for f in FORMATS.values()}
