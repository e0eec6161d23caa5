"""Two example post-processing stages for orvend_mtoa_callbacks, standard library only. They run
only when registered (docs/stages.md), for instance:

    PYTHONPATH=python/examples/stages \\
    ORVEND_UPSCALE_STAGE=orvend_example_stages:upscale_2x \\
    ORVEND_STYLE_TRANSFER_STAGE=orvend_example_stages:match_histogram ...

upscale_2x       doubles the image's width and height, each pixel repeated (nearest neighbour).
match_histogram  maps each colour channel through a 256-entry table so that its histogram
                 matches that of the node's styleImage (a PNG file); alpha is kept.
"""

import collections
import os
import struct
import threading
import zlib

__version__ = "1.0"


class Image:
    def __init__(self, width, height, channels, pixels, latents=None):
        self.width, self.height, self.channels = width, height, channels
        self.pixels = pixels
        self.latents = latents


def upscale_2x(image, settings):
    w, h, c = image.width, image.height, image.channels
    src = memoryview(image.pixels).cast("B")
    row_in, row_out = w * c, 2 * w * c
    out = bytearray(4 * w * h * c)
    wide = bytearray(row_out)
    for y in range(h):
        row = src[y * row_in:(y + 1) * row_in]
        for k in range(c):
            wide[k::2 * c] = row[k::c]
            wide[c + k::2 * c] = row[k::c]
        start = 2 * y * row_out
        out[start:start + row_out] = wide
        out[start + row_out:start + 2 * row_out] = wide
    return Image(2 * w, 2 * h, c, out)


# -- histogram matching ---------------------------------------------------------------------

def _histogram(channel):
    counts = collections.Counter(channel)  # counted in C
    return [counts.get(v, 0) for v in range(256)]


def _table(source_hist, target_hist):
    """The 256 entries mapping each source level to the target level of the same rank."""
    def cdf(hist):
        total, out = sum(hist) or 1, []
        running = 0
        for n in hist:
            running += n
            out.append(running / total)
        return out
    src, dst = cdf(source_hist), cdf(target_hist)
    table, j = bytearray(256), 0
    for level in range(256):
        while j < 255 and dst[j] < src[level]:
            j += 1
        table[level] = j
    return bytes(table)


_style_cache = {}
_style_lock = threading.Lock()


def style_histograms(path):
    """Per colour channel histograms of a PNG, cached by path, size and time of change."""
    st = os.stat(path)
    key = (os.path.abspath(path), st.st_size, st.st_mtime_ns)
    with _style_lock:
        if key in _style_cache:
            return _style_cache[key]
    width, height, channels, pixels = read_png(path)
    colours = 1 if channels in (1, 2) else 3
    hists = [_histogram(bytes(pixels[k::channels])) for k in range(colours)]
    if colours == 1:
        hists = hists * 3
    with _style_lock:
        _style_cache.clear()
        _style_cache[key] = hists
    return hists


def match_histogram(image, settings):
    path = settings.get("styleImage") or ""
    if not path:
        raise ValueError("styleImage is empty: there is no style to match")
    targets = style_histograms(path)
    c = image.channels
    src = memoryview(image.pixels).cast("B")
    out = bytearray(src)
    for k in range(3):
        channel = bytes(src[k::c])
        out[k::c] = channel.translate(_table(_histogram(channel), targets[k]))
    return Image(image.width, image.height, c, out)


# -- a small PNG reader ---------------------------------------------------------------------

def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """(width, height, channels, pixels) of an 8-bit, non-interlaced PNG: grey, grey+alpha, RGB
    or RGBA."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s is not a PNG file" % path)
    pos, idat, header = 8, [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("%s has no IHDR" % path)
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 4: 2, 2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("%s: only 8-bit, non-interlaced grey, RGB and RGBA PNGs are read"
                         % path)
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    out = bytearray(height * stride)
    prev = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                row[i] = (row[i] + row[i - channels]) & 255
        elif kind == 2:
            row = bytearray((a + b) & 255 for a, b in zip(row, prev))
        elif kind == 3:
            for i in range(stride):
                left = row[i - channels] if i >= channels else 0
                row[i] = (row[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                left = row[i - channels] if i >= channels else 0
                up_left = prev[i - channels] if i >= channels else 0
                row[i] = (row[i] + _paeth(left, prev[i], up_left)) & 255
        elif kind != 0:
            raise ValueError("%s: unknown PNG filter %d" % (path, kind))
        out[y * stride:(y + 1) * stride] = row
        prev = row
    return width, height, channels, out
