"""A minimal callbacks module: keeps the beauty of one "styleTransfer" node, saves it as PNG."""
import ctypes, os
import numpy as np
from PIL import Image

_render = {}


def render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
                 min_x, min_y, max_x, max_y):
    image = np.zeros((max_y - min_y + 1, max_x - min_x + 1, channels), np.uint8)
    _render.update(node=node_name, origin=(min_x, min_y), image=image)


def receive_bucket(bucket_index, x, y, width, height, channels, kind, address):
    if kind != 1:  # 1 beauty, 2 normals, 3 depth
        return
    data = (ctypes.c_ubyte * (width * height * channels)).from_address(address)  # valid now only
    left, top = x - _render["origin"][0], y - _render["origin"][1]
    _render["image"][top:top + height, left:left + width] = \
        np.frombuffer(data, np.uint8).reshape(height, width, channels)


def render_finished():
    folder = os.environ.get("ORVEND_OUTPUT_DIR", ".")
    Image.fromarray(_render["image"]).save(os.path.join(folder, _render["node"] + "_beauty.png"))
