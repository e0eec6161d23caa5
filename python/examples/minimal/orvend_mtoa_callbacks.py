"""A minimal callbacks module: keeps the beauty of one "styleTransfer" node, saves it as PNG.
Python's standard library only."""
import ctypes, os, struct, zlib

_render = {}


def render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
                 min_x, min_y, max_x, max_y):
    width, height = max_x - min_x + 1, max_y - min_y + 1
    _render.update(node=node_name, origin=(min_x, min_y), size=(width, height),
                   channels=channels, pixels=bytearray(width * height * channels))


def receive_bucket(bucket_index, x, y, width, height, channels, kind, address):
    if kind != 1:  # 1 beauty, 2 normals, 3 depth
        return
    data = ctypes.string_at(address, width * height * channels)  # the buffer is valid now only
    row, image_row = width * channels, _render["size"][0] * channels
    at = (y - _render["origin"][1]) * image_row + (x - _render["origin"][0]) * channels
    for line in range(height):
        _render["pixels"][at + line * image_row:at + line * image_row + row] = \
            data[line * row:(line + 1) * row]


def render_finished():
    (width, height), channels = _render["size"], _render["channels"]
    row = width * channels
    rows = b"".join(b"\0" + _render["pixels"][i:i + row] for i in range(0, height * row, row))

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if channels == 4 else 2, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) \
        + chunk(b"IEND", b"")
    folder = os.environ.get("ORVEND_OUTPUT_DIR", ".")
    with open(os.path.join(folder, _render["node"] + "_beauty.png"), "wb") as f:
        f.write(png)
