"""Small readers for the tests: 8-bit RGB/RGBA PNG (every filter type; chunk CRCs and the zlib
stream checked) and uncompressed true-colour TGA. Standard library only."""

from __future__ import annotations

import struct
import zlib
from typing import NamedTuple

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Image(NamedTuple):
    width: int
    height: int
    channels: int
    pixels: bytes  # rows top to bottom, R G B [A]


class FormatError(ValueError):
    pass


def _chunks(data: bytes):
    if not data.startswith(PNG_SIGNATURE):
        raise FormatError("not a PNG file")
    position = len(PNG_SIGNATURE)
    while True:
        if position + 12 > len(data):
            raise FormatError("the file ends inside a chunk (no IEND)")
        length, kind = struct.unpack_from(">I4s", data, position)
        body = data[position + 8:position + 8 + length]
        if len(body) != length or position + 12 + length > len(data):
            raise FormatError("chunk %r runs past the end of the file" % kind)
        (crc,) = struct.unpack_from(">I", data, position + 8 + length)
        if zlib.crc32(body, zlib.crc32(kind)) != crc:
            raise FormatError("bad CRC in chunk %r" % kind)
        position += 12 + length
        yield kind, body
        if kind == b"IEND":
            if position != len(data):
                raise FormatError("%d bytes after IEND" % (len(data) - position))
            return


def _paeth(a: int, b: int, c: int) -> int:
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _unfilter(raw: bytes, width: int, height: int, channels: int) -> bytearray:
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise FormatError("%d bytes of image data for %d rows of %d bytes"
                          % (len(raw), height, stride))
    pixels = bytearray(height * stride)
    previous = bytearray(stride)
    # Up adds the row above byte by byte, done on whole rows as integers: the low seven bits
    # of every byte added apart (no carry leaves a byte), the top bits by exclusive or.
    high = int.from_bytes(b"\x80" * stride, "little")
    low = int.from_bytes(b"\x7f" * stride, "little")
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 2:
            a, b = int.from_bytes(line, "little"), int.from_bytes(previous, "little")
            line = bytearray((((a & low) + (b & low)) ^ ((a ^ b) & high)).to_bytes(stride,
                                                                                 "little"))
        elif kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                corner = previous[i - channels] if i >= channels else 0
                line[i] = (line[i] + _paeth(left, previous[i], corner)) & 255
        elif kind != 0:
            raise FormatError("unknown filter type %d in row %d" % (kind, y))
        pixels[y * stride:(y + 1) * stride] = line
        previous = line
    return pixels


def read_png(data: bytes) -> Image:
    """Decodes an 8-bit RGB or RGBA PNG, non-interlaced; raises FormatError for anything else or
    for a damaged file (CRC, zlib stream incl. its Adler-32, data after its end)."""
    header, idat = None, []
    for kind, body in _chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
    if header is None or not idat:
        raise FormatError("no IHDR or no IDAT")
    width, height, depth, colour, compression, filtering, interlace = header
    if depth != 8 or colour not in (2, 6) or (compression, filtering, interlace) != (0, 0, 0):
        raise FormatError("unsupported PNG header %r" % (header,))
    stream = b"".join(idat)
    inflater = zlib.decompressobj()
    try:
        raw = inflater.decompress(stream) + inflater.flush()
    except zlib.error as error:
        raise FormatError("bad zlib stream: %s" % error) from None
    if not inflater.eof or inflater.unused_data:
        raise FormatError("the zlib stream is incomplete or has data after its end")
    channels = 3 if colour == 2 else 4
    return Image(width, height, channels, bytes(_unfilter(raw, width, height, channels)))


def read_tga(data: bytes) -> Image:
    """Decodes an uncompressed 24- or 32-bit true-colour TGA (either row order)."""
    if len(data) < 18:
        raise FormatError("too short for a TGA header")
    (id_length, colour_map, kind, _, _, _, _, _, width, height, bits,
     descriptor) = struct.unpack_from("<BBBHHBHHHHBB", data)
    if colour_map or kind != 2 or bits not in (24, 32) or descriptor & 0x10:
        raise FormatError("unsupported TGA header")
    channels = bits // 8
    stride = width * channels
    start = 18 + id_length
    body = data[start:start + stride * height]
    if len(body) != stride * height:
        raise FormatError("the TGA file ends inside its pixels")
    rows = [bytearray(body[y * stride:(y + 1) * stride]) for y in range(height)]
    if not descriptor & 0x20:
        rows.reverse()
    for row in rows:
        row[0::channels], row[2::channels] = row[2::channels], row[0::channels]
    return Image(width, height, channels, b"".join(rows))
