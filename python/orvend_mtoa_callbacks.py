"""Reference callbacks module of the orvend_disp driver ("styleTransfer").

The driver calls, with positional arguments only:

  render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
               min_x, min_y, max_x, max_y)
      once per render: the image's shape. The data window (inclusive bounds) is what the
      buckets cover; an image of that size is prepared for each output kind.
  receive_bucket(bucket_index, x, y, width, height, channels, kind, address)
      once per output (kind 1 beauty, 2 normals, 3 depth) of every bucket: `address` points at
      width * height pixels of `channels` unsigned bytes (R, G, B[, A]), rows in increasing y.
      The buffer is only valid during the call, so it is copied at once.
  render_finished()
      once at the end: the images are saved as the node's parameters say (read through the
      renderer's Python bindings, package `arnold`, by the node name given at setup):
      the beauty when "saveOutputImage" is on, normals and depth when "savePasses" is on, in the
      format of "extension", the node's settings as JSON when "saveSettings" is on.

Pictures go to the folder named by the environment variable ORVEND_OUTPUT_DIR (the current
folder when it is not set), as <node>_beauty.<ext>, <node>_normals.<ext>, <node>_depth.<ext>,
where <node> is the node name reduced to letters, digits, '.', '_' and '-'.

This module does not upscale and does not transfer styles: when the node asks for either it says
so once on stderr and saves the image as rendered.
"""

import ctypes
import json
import operator
import os
import re
import sys

import numpy as np
from PIL import Image

OUTPUT_DIR_VARIABLE = "ORVEND_OUTPUT_DIR"

KIND_BEAUTY = 1
KIND_NORMALS = 2
KIND_DEPTH = 3
PASS_NAMES = {KIND_BEAUTY: "beauty", KIND_NORMALS: "normals", KIND_DEPTH: "depth"}

# The node's declared parameters: name, kind, and for enumerations their values by index.
UPSCALERS = ("none", "latent2x", "RealESRGAN")
EXTENSIONS = ("png", "tga", "jpeg", "tiff", "sgi")
PARAMETERS = (
    ("upscaler", UPSCALERS),
    ("upscaleInferenceSteps", int),
    ("upscaleSeed", int),
    ("latentUpscalerModelId", str),
    ("ESRGanModelId", str),
    ("useStyleTransfer", bool),
    ("styleTransferModelId", str),
    ("styleImage", str),
    ("styleTransferIterations", int),
    ("styleTransferUpscaleIter", int),
    ("styleTransferMaxImageSize", int),
    ("extension", EXTENSIONS),
    ("saveOutputImage", bool),
    ("saveLatents", bool),
    ("savePasses", bool),
    ("saveSettings", bool),
)

# extension parameter -> (Pillow format, file suffix, keeps alpha)
FORMATS = {
    "png": ("PNG", ".png", True),
    "tga": ("TGA", ".tga", True),
    "jpeg": ("JPEG", ".jpg", False),
    "tiff": ("TIFF", ".tif", True),
    "sgi": ("SGI", ".sgi", True),
}

# Paths written by the last render_finished.
last_saved = []

_render = None


def _note(message):
    print("orvend_mtoa_callbacks: " + message, file=sys.stderr, flush=True)


def _ints(names, values):
    out = []
    for name, value in zip(names, values):
        if isinstance(value, bool):
            raise TypeError("%s must be an int, not bool" % name)
        try:
            out.append(operator.index(value))
        except TypeError:
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__)) from None
    return out


class _Render:
    """One render's shape and its images, one per output kind, covering the data window."""

    def __init__(self, node_name, camera_name, xres, yres, channels, region, bucket_count,
                 window):
        self.node_name = node_name
        self.camera_name = camera_name
        self.xres = xres
        self.yres = yres
        self.channels = channels
        self.region = region
        self.bucket_count = bucket_count
        self.min_x, self.min_y, self.max_x, self.max_y = window
        self.width = self.max_x - self.min_x + 1
        self.height = self.max_y - self.min_y + 1
        self.images = {
            kind: np.zeros((self.height, self.width, channels), dtype=np.uint8)
            for kind in PASS_NAMES
        }
        self.buckets_seen = set()

    def place(self, bucket_index, x, y, width, height, channels, kind, address):
        if kind not in self.images:
            raise ValueError("unknown output kind %d (expected 1 beauty, 2 normals or 3 depth)"
                             % kind)
        if channels != self.channels:
            raise ValueError("bucket %d has %d channels but render_setup announced %d"
                             % (bucket_index, channels, self.channels))
        if width < 0 or height < 0 or bucket_index < 0:
            raise ValueError("bucket %d has a negative index or size (%d x %d)"
                             % (bucket_index, width, height))
        if (x < self.min_x or y < self.min_y or x + width - 1 > self.max_x
                or y + height - 1 > self.max_y) and width > 0 and height > 0:
            raise ValueError(
                "bucket %d (x %d..%d, y %d..%d) does not fit the data window (x %d..%d, y %d..%d)"
                % (bucket_index, x, x + width - 1, y, y + height - 1,
                   self.min_x, self.max_x, self.min_y, self.max_y))
        self.buckets_seen.add(bucket_index)
        if width == 0 or height == 0:
            return
        if not address:
            raise ValueError("bucket %d has a null buffer address" % bucket_index)
        size = width * height * channels
        buffer = (ctypes.c_ubyte * size).from_address(address)
        pixels = np.frombuffer(buffer, dtype=np.uint8).reshape(height, width, channels)
        left = x - self.min_x
        top = y - self.min_y
        # Assignment copies: nothing keeps a view of the driver's buffer.
        self.images[kind][top:top + height, left:left + width] = pixels


def render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
                 min_x, min_y, max_x, max_y):
    global _render
    _render = None
    if not isinstance(node_name, str) or not isinstance(camera_name, str):
        raise TypeError("render_setup: node and camera names must be str")
    xres, yres, channels, bucket_count, min_x, min_y, max_x, max_y = _ints(
        ("xres", "yres", "channels", "bucket_count", "min_x", "min_y", "max_x", "max_y"),
        (xres, yres, channels, bucket_count, min_x, min_y, max_x, max_y))
    if channels not in (3, 4):
        raise ValueError("render_setup: channels must be 3 or 4, not %d" % channels)
    if max_x < min_x or max_y < min_y:
        raise ValueError("render_setup: empty data window (x %d..%d, y %d..%d)"
                         % (min_x, max_x, min_y, max_y))
    _render = _Render(node_name, camera_name, xres, yres, channels, bool(region), bucket_count,
                      (min_x, min_y, max_x, max_y))


def receive_bucket(bucket_index, x, y, width, height, channels, kind, address):
    if _render is None:
        raise RuntimeError("receive_bucket called before render_setup (or after render_finished)")
    values = _ints(("bucket_index", "x", "y", "width", "height", "channels", "kind", "address"),
                   (bucket_index, x, y, width, height, channels, kind, address))
    _render.place(*values)


def render_finished():
    global _render
    render = _render
    if render is None:
        raise RuntimeError("render_finished called before render_setup")
    _render = None
    settings = read_node_settings(render.node_name)
    del last_saved[:]
    last_saved.extend(_save(render, settings, output_dir()))


def output_dir():
    return os.environ.get(OUTPUT_DIR_VARIABLE) or os.getcwd()


def read_node_settings(node_name):
    """The node's declared parameters, read through the renderer's Python bindings."""
    import arnold

    node = arnold.AiNodeLookUpByName(None, node_name)
    if not node:
        raise LookupError("render_finished: no node named %r in the renderer" % node_name)
    settings = {}
    for name, kind in PARAMETERS:
        if kind is bool:
            settings[name] = arnold.AiNodeGetBool(node, name)
        elif kind is int:
            settings[name] = arnold.AiNodeGetInt(node, name)
        elif kind is str:
            settings[name] = arnold.AiNodeGetStr(node, name)
        else:
            index = arnold.AiNodeGetInt(node, name)
            if not 0 <= index < len(kind):
                raise ValueError("parameter %s has index %d outside %s" % (name, index, kind))
            settings[name] = kind[index]
    return settings


def safe_file_stem(node_name):
    """The node name as a plain file name: no folders, no leading dot."""
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", node_name).strip("._-")[:120]
    return stem or "styleTransfer"


def _save(render, settings, folder):
    if settings["upscaler"] != "none":
        _note("upscaler %r is not run by this reference module; saving the image at render "
              "resolution" % settings["upscaler"])
    if settings["useStyleTransfer"]:
        _note("style transfer is not run by this reference module; saving the image as rendered")
    if settings["saveLatents"]:
        _note("saveLatents: there are no latents without the diffusion upscaler; none saved")
    missing = render.bucket_count - len(render.buckets_seen)
    if missing > 0:
        _note("%d of %d buckets never arrived; their pixels are left black"
              % (missing, render.bucket_count))

    kinds = []
    if settings["saveOutputImage"]:
        kinds.append(KIND_BEAUTY)
    if settings["savePasses"]:
        kinds += [KIND_NORMALS, KIND_DEPTH]
    pil_format, suffix, keeps_alpha = FORMATS[settings["extension"]]
    stem = safe_file_stem(render.node_name)
    os.makedirs(folder, exist_ok=True)

    saved = []
    for kind in kinds:
        pixels = render.images[kind]
        if pixels.shape[2] == 4 and not keeps_alpha:
            pixels = pixels[:, :, :3]
        mode = "RGBA" if pixels.shape[2] == 4 else "RGB"
        path = os.path.join(folder, "%s_%s%s" % (stem, PASS_NAMES[kind], suffix))
        Image.fromarray(np.ascontiguousarray(pixels), mode).save(path, format=pil_format)
        saved.append(path)
    if settings["saveSettings"]:
        path = os.path.join(folder, "%s_settings.json" % stem)
        record = {
            "node": render.node_name,
            "camera": render.camera_name,
            "resolution": [render.xres, render.yres],
            "data_window": [render.min_x, render.min_y, render.max_x, render.max_y],
            "region": render.region,
            "channels": render.channels,
            "parameters": settings,
        }
        with open(path, "w", encoding="utf-8") as out:
            json.dump(record, out, indent=2)
            out.write("\n")
        saved.append(path)
    return saved
