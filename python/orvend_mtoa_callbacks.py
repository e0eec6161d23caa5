"""Reference callbacks module of the orvend_disp driver ("styleTransfer").

The driver calls, with positional arguments only:

  render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
               min_x, min_y, max_x, max_y)
      once per render of a node: the image's shape. The data window (inclusive bounds) is what
      the buckets cover; an image of that size is prepared for each output kind. The node is
      checked for the user values the driver reads ("alphaMode", "minDepth", "maxDepth",
      "bgColor"); the ones it lacks are named once on stderr, with what that does to the
      pictures.
  receive_bucket(bucket_index, x, y, width, height, channels, kind, address)
      once per output (kind 1 beauty, 2 normals, 3 depth) of every bucket: `address` points at
      width * height pixels of `channels` unsigned bytes (R, G, B[, A]), rows in increasing y.
      The buffer is only valid during the call, so it is copied at once. Buckets are placed by
      their rectangle; the index is used in messages only.
  render_finished()
      once at the end: the images are saved as the node's parameters say (read through the
      renderer's Python bindings, package `arnold`, by the node name given at setup):
      the beauty when "saveOutputImage" is on, normals and depth when "savePasses" is on, in the
      format of "extension", the node's settings as JSON when "saveSettings" is on.

One node or several. The outputs RGBA, N and Z may all be routed to one driver node, or each to
a node of its own. With several nodes the renderer calls render_setup once per node, then sends
the buckets of all of them (the bucket index is shared and restarts at every setup, so it repeats
across nodes), then calls render_finished once per node. So:
  - render_setup calls with the same shape (camera, resolution, channels, data window, bucket
    count) that come before any render_finished of that render join one render, with the nodes
    in the order they were set up; a setup with another shape opens a render of its own.
    A setup for a node that is already part of an unfinished render means that render was
    abandoned (interrupted): it is dropped, and said so.
  - a bucket goes to the newest open render it fits (channels and data window).
  - render_finished counts towards the open render that received the latest bucket (the
    oldest, when none has had a bucket); the render is saved when each of its nodes has
    finished, so every pass is saved once.
  - the buckets do not say which node they came from, so each pass that arrived is saved under
    the first node of the render (in setup order) whose settings ask for it, in that node's
    format and named after it; "saveSettings" writes one settings file per node that asks.
    With a single node this is simply that node.

Saving never loses one file for another's fault:
  - each file is written under a temporary name in the output folder and renamed into place
    when complete; a file that fails is removed, reported on stderr, and the others go on.
    `last_saved` lists only completed files.
  - each node parameter is read on its own: one that cannot be read takes its declared default,
    with a warning naming it. A node that cannot be found at all is saved with the declared
    defaults, except that the save switches are taken as on (nothing rendered is dropped), and
    this is said.
  - a pass is saved only if some of its buckets arrived (a pass that never arrived is named);
    pixels of a pass that never arrived in part are left black, and said so.
  - PNG files are encoded concurrently (the encoder releases the interpreter lock);
    JPEG is written at quality 95 without chroma subsampling, which is still lossy.

Pictures go to the folder named by the environment variable ORVEND_OUTPUT_DIR (the current
folder when it is not set), named by the pattern in ORVEND_OUTPUT_PATTERN, by default
"{node}_{pass}.{ext}": <node>_beauty.<ext>, <node>_normals.<ext>, <node>_depth.<ext> and
<node>_settings.json, where <node> is the node name reduced to letters, digits, '.', '_' and '-'.
The pattern's fields are {node}, {pass} (beauty, normals, depth, settings), {ext} (png, tga, jpg,
tif, sgi, json) and {frame}; format specs work, e.g. "{node}_{pass}.{frame:04d}.{ext}" for a
sequence. {frame} is the options' "frame" value when the host declares one there (a constant
FLOAT user value on the options node; a whole number is given as an int), otherwise the count of
renders of that node in this process, from 1. The pattern must name {pass}, may name subfolders
('/'), and must stay inside the output folder: an absolute pattern, a ".." or a ':' is refused,
with a note, and the default pattern used instead.

This module does not upscale and does not transfer styles: when the node asks for either it says
so once on stderr and saves the image as rendered.
"""

import concurrent.futures
import ctypes
import io
import json
import math
import operator
import os
import re
import string
import sys
import threading

import numpy as np
from PIL import Image

OUTPUT_DIR_VARIABLE = "ORVEND_OUTPUT_DIR"
OUTPUT_PATTERN_VARIABLE = "ORVEND_OUTPUT_PATTERN"
DEFAULT_OUTPUT_PATTERN = "{node}_{pass}.{ext}"
PATTERN_FIELDS = ("node", "pass", "ext", "frame")

KIND_BEAUTY = 1
KIND_NORMALS = 2
KIND_DEPTH = 3
PASS_NAMES = {KIND_BEAUTY: "beauty", KIND_NORMALS: "normals", KIND_DEPTH: "depth"}
# The driver output each kind comes from.
OUTPUT_NAMES = {KIND_BEAUTY: "RGBA", KIND_NORMALS: "N", KIND_DEPTH: "Z"}

# The node's declared parameters: name, kind (or, for enumerations, their values by index), and
# the declared default.
UPSCALERS = ("none", "latent2x", "RealESRGAN")
EXTENSIONS = ("png", "tga", "jpeg", "tiff", "sgi")
PARAMETERS = (
    ("upscaler", UPSCALERS, "none"),
    ("upscaleInferenceSteps", int, 50),
    ("upscaleSeed", int, 0),
    ("latentUpscalerModelId", str, "stabilityai/sd-x2-latent-upscaler"),
    ("ESRGanModelId", str, "RealESRGAN_x2plus"),
    ("useStyleTransfer", bool, False),
    ("styleTransferModelId", str, "vgg_conv"),
    ("styleImage", str, ""),
    ("styleTransferIterations", int, 500),
    ("styleTransferUpscaleIter", int, 200),
    ("styleTransferMaxImageSize", int, 1024),
    ("extension", EXTENSIONS, "png"),
    ("saveOutputImage", bool, False),
    ("saveLatents", bool, False),
    ("savePasses", bool, False),
    ("saveSettings", bool, False),
)
DEFAULTS = {name: default for name, _, default in PARAMETERS}

# The user values the driver reads from the node, and what their absence does to the pictures
# (the driver reads a missing value as 0, or black).
USER_VALUES = (
    ("alphaMode", "reads as 0, so the buffers are RGB without alpha"),
    ("minDepth", "reads as 0, so depth 0 is black in the depth pass"),
    ("maxDepth", "reads as 0, so the depth pass has no range and comes out flat "
                 "(all white when minDepth is missing too)"),
    ("bgColor", "reads as black, so the beauty is composited over black and pixels "
                "without a normal are black"),
)

# extension parameter -> (Pillow format, file suffix, keeps alpha, save options)
FORMATS = {
    "png": ("PNG", ".png", True, {}),
    "tga": ("TGA", ".tga", True, {}),
    # Pillow's defaults (quality 75, 4:2:0 chroma) move normals by up to ~120 levels.
    "jpeg": ("JPEG", ".jpg", False, {"quality": 95, "subsampling": 0}),
    "tiff": ("TIFF", ".tif", True, {}),
    "sgi": ("SGI", ".sgi", True, {}),
}
# Formats whose files are encoded on threads at once: Pillow's PNG encoder gives up the
# interpreter lock while it compresses (bench/save_bench.py: three 1920x1080 passes in about the
# time of one). The other encoders hold the lock for most of their work, which takes a few
# milliseconds per pass; threads only add switching there.
CONCURRENT_FORMATS = {"PNG"}

# Paths written by the last render_finished that saved a render (with several nodes per render,
# the last of their render_finished calls).
last_saved = []

_lock = threading.Lock()
_renders = []      # open renders, oldest first
_bucket_serial = 0  # counts buckets placed, to tell which render had the latest one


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
    """One render's shape, the nodes that render it, and its images, one per output kind,
    covering the data window, with a record of which pixels of each arrived."""

    def __init__(self, node_name, camera_name, xres, yres, channels, region, bucket_count,
                 window):
        self.nodes = [node_name]
        self.finished = 0
        self.last_bucket = 0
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
        self.arrived = {kind: np.zeros((self.height, self.width), dtype=bool)
                        for kind in PASS_NAMES}

    @property
    def node_name(self):
        return self.nodes[0]

    def shape(self):
        return (self.camera_name, self.xres, self.yres, self.channels, self.region,
                self.bucket_count, self.min_x, self.min_y, self.max_x, self.max_y)

    def check(self, bucket_index, x, y, width, height, channels):
        """Why this bucket does not belong here, or None when it fits."""
        if channels != self.channels:
            return ("bucket %d has %d channels but render_setup announced %d"
                    % (bucket_index, channels, self.channels))
        if (x < self.min_x or y < self.min_y or x + width - 1 > self.max_x
                or y + height - 1 > self.max_y) and width > 0 and height > 0:
            return ("bucket %d (x %d..%d, y %d..%d) does not fit the data window "
                    "(x %d..%d, y %d..%d)"
                    % (bucket_index, x, x + width - 1, y, y + height - 1,
                       self.min_x, self.max_x, self.min_y, self.max_y))
        return None

    def place(self, bucket_index, x, y, width, height, channels, kind, address):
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
        self.arrived[kind][top:top + height, left:left + width] = True


def render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
                 min_x, min_y, max_x, max_y):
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
    render = _Render(node_name, camera_name, xres, yres, channels, bool(region), bucket_count,
                     (min_x, min_y, max_x, max_y))
    with _lock:
        for old in [r for r in _renders if node_name in r.nodes]:
            _renders.remove(old)
            _note("the render of %s that started before was never finished; its images are "
                  "dropped" % ", ".join(old.nodes))
        for open_render in _renders:
            if open_render.finished == 0 and open_render.shape() == render.shape():
                open_render.nodes.append(node_name)
                break
        else:
            _renders.append(render)
    _start_frame(node_name)
    _check_user_values(node_name)


def receive_bucket(bucket_index, x, y, width, height, channels, kind, address):
    global _bucket_serial
    values = _ints(("bucket_index", "x", "y", "width", "height", "channels", "kind", "address"),
                   (bucket_index, x, y, width, height, channels, kind, address))
    bucket_index, x, y, width, height, channels, kind, address = values
    with _lock:
        if not _renders:
            raise RuntimeError(
                "receive_bucket called before render_setup (or after render_finished)")
        if kind not in PASS_NAMES:
            raise ValueError("unknown output kind %d (expected 1 beauty, 2 normals or 3 depth)"
                             % kind)
        if width < 0 or height < 0 or bucket_index < 0:
            raise ValueError("bucket %d has a negative index or size (%d x %d)"
                             % (bucket_index, width, height))
        problem = None
        for render in reversed(_renders):
            why = render.check(bucket_index, x, y, width, height, channels)
            if why is None:
                render.place(*values)
                _bucket_serial += 1
                render.last_bucket = _bucket_serial
                return
            problem = problem or why
        raise ValueError(problem)


def render_finished():
    with _lock:
        if not _renders:
            raise RuntimeError("render_finished called before render_setup")
        # max() keeps the first of equals: the oldest when no render has had a bucket.
        render = max(_renders, key=lambda r: r.last_bucket)
        render.finished += 1
        if render.finished < len(render.nodes):
            return
        _renders.remove(render)
    settings = [read_node_settings(name) for name in render.nodes]
    saved = _save(render, settings, output_dir())
    del last_saved[:]
    last_saved.extend(saved)


def output_dir():
    return os.environ.get(OUTPUT_DIR_VARIABLE) or os.getcwd()


def _lookup_node(node_name):
    """(arnold, node); node is None, with the reason in the second item's place, when there is
    none."""
    try:
        import arnold
    except Exception as error:  # the bindings are missing or cannot find the renderer
        return None, "the renderer's Python bindings cannot be loaded (%s)" % error
    try:
        node = arnold.AiNodeLookUpByName(None, node_name)
    except Exception as error:
        return None, "looking node %r up failed (%s)" % (node_name, error)
    if not node:
        return None, "there is no node named %r in the renderer" % node_name
    return arnold, node


def _check_user_values(node_name):
    """Names the user values the driver reads that the node lacks. Silent when the node cannot be
    looked up: render_finished says so."""
    arnold, node = _lookup_node(node_name)
    if arnold is None:
        return
    missing = []
    for name, meaning in USER_VALUES:
        try:
            present = bool(arnold.AiNodeLookUpUserParameter(node, name))
        except Exception:
            return
        if not present:
            missing.append((name, meaning))
    if missing:
        _note("node %r lacks the user value%s %s: %s" % (
            node_name, "s" if len(missing) > 1 else "",
            ", ".join(name for name, _ in missing),
            "; ".join("%s %s" % (name, meaning) for name, meaning in missing)))


def read_node_settings(node_name):
    """The node's declared parameters, read through the renderer's Python bindings, each on its
    own: one that cannot be read takes its declared default, with a warning."""
    arnold, node = _lookup_node(node_name)
    if arnold is None:
        _note("%s: saving with the declared defaults, and everything that was rendered"
              % node)
        return dict(DEFAULTS, saveOutputImage=True, savePasses=True)
    settings = {}
    for name, kind, default in PARAMETERS:
        try:
            if kind is bool:
                value = bool(arnold.AiNodeGetBool(node, name))
            elif kind is int:
                value = int(arnold.AiNodeGetInt(node, name))
            elif kind is str:
                value = arnold.AiNodeGetStr(node, name)
                if not isinstance(value, str):
                    raise TypeError("not a string: %r" % (value,))
            else:
                index = arnold.AiNodeGetInt(node, name)
                if not 0 <= index < len(kind):
                    raise ValueError("index %d outside %s" % (index, "/".join(kind)))
                value = kind[index]
        except Exception as error:
            _note("node %r: parameter %s cannot be read (%s: %s); using its default %r"
                  % (node_name, name, type(error).__name__, error, default))
            value = default
        settings[name] = value
    return settings


def safe_file_stem(node_name):
    """The node name as a plain file name: no folders, no leading dot."""
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", node_name).strip("._-")[:120]
    return stem or "styleTransfer"


def _asks_for(settings, kind):
    return settings["saveOutputImage"] if kind == KIND_BEAUTY else settings["savePasses"]


def _save(render, settings_per_node, folder):
    """Saves the render's passes and settings files; returns the paths completed."""
    if any(s["upscaler"] != "none" for s in settings_per_node):
        _note("upscaler %r is not run by this reference module; saving the image at render "
              "resolution" % next(s["upscaler"] for s in settings_per_node
                                  if s["upscaler"] != "none"))
    if any(s["useStyleTransfer"] for s in settings_per_node):
        _note("style transfer is not run by this reference module; saving the image as rendered")
    if any(s["saveLatents"] for s in settings_per_node):
        _note("saveLatents: there are no latents without the diffusion upscaler; none saved")

    pattern = _output_pattern()
    jobs = []  # (path, writer)
    for kind, pass_name in PASS_NAMES.items():
        owner = next((k for k, s in enumerate(settings_per_node) if _asks_for(s, kind)), None)
        if owner is None:
            continue
        arrived = render.arrived[kind]
        covered = int(np.count_nonzero(arrived))
        if covered == 0:
            _note("no %s arrived (is the %s output routed to this driver?); %s not saved"
                  % (pass_name, OUTPUT_NAMES[kind], pass_name))
            continue
        if covered < arrived.size:
            _note("%d of %d pixels of the %s never arrived; they are left black"
                  % (arrived.size - covered, arrived.size, pass_name))
        settings = settings_per_node[owner]
        pil_format, suffix, keeps_alpha, options = FORMATS[settings["extension"]]
        pixels = render.images[kind]
        if pixels.shape[2] == 4 and not keeps_alpha:
            pixels = pixels[:, :, :3]
        image = Image.fromarray(np.ascontiguousarray(pixels),
                                "RGBA" if pixels.shape[2] == 4 else "RGB")
        path = _output_path(folder, pattern, render.nodes[owner], pass_name, suffix[1:])
        jobs.append((path, pil_format, _image_encoder(image, pil_format, options)))

    for node_name, settings in zip(render.nodes, settings_per_node):
        if settings["saveSettings"]:
            record = {
                "node": node_name,
                "camera": render.camera_name,
                "resolution": [render.xres, render.yres],
                "data_window": [render.min_x, render.min_y, render.max_x, render.max_y],
                "region": render.region,
                "channels": render.channels,
                "frame": _frames.get(node_name, 1),
                "parameters": settings,
            }
            path = _output_path(folder, pattern, node_name, "settings", "json")
            jobs.append((path, None, _json_encoder(record)))

    if not jobs:
        return []
    try:
        for subfolder in sorted({os.path.dirname(path) for path, _, _ in jobs}):
            os.makedirs(subfolder, exist_ok=True)
    except OSError as error:
        _note("cannot make the output folder %s (%s); nothing saved" % (error.filename or folder,
                                                                         error))
        return []
    return _write_all(jobs)


def _image_encoder(image, pil_format, options):
    # Encoded in memory, not into the file: given a file descriptor, Pillow ignores a short
    # write (the disk filled up) and leaves a truncated file that looks complete.
    def encode():
        data = io.BytesIO()
        image.save(data, format=pil_format, **options)
        return data.getvalue()
    return encode


def _json_encoder(record):
    return lambda: json.dumps(record, indent=2, ensure_ascii=False).encode("utf-8") + b"\n"


def _write_all(jobs):
    """Writes every (path, format, encode) job, those of CONCURRENT_FORMATS on threads at once;
    returns the paths completed, in the jobs' order, and reports the others."""
    results = {}
    threaded = [job for job in jobs if job[1] in CONCURRENT_FORMATS]
    if len(threaded) > 1:
        with concurrent.futures.ThreadPoolExecutor(len(threaded)) as pool:
            futures = {path: pool.submit(_write_file, path, encode)
                       for path, _, encode in threaded}
            for path, _, encode in jobs:
                if path not in futures:
                    results[path] = _write_file(path, encode)
            for path, future in futures.items():
                results[path] = future.result()
    else:
        for path, _, encode in jobs:
            results[path] = _write_file(path, encode)
    saved = [path for path, _, _ in jobs if results[path] is None]
    if len(saved) < len(jobs):
        _note("%d of %d files saved" % (len(saved), len(jobs)))
    return saved


def _write_file(path, encode):
    """Encodes one file and writes it through a temporary name in its folder, renamed into place
    when complete. Returns None, or the error (reported, and nothing left behind)."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, ".%s.%d.%d.tmp" % (name, os.getpid(), threading.get_ident()))
    created = False
    try:
        data = encode()
        # O_EXCL: never write through a file or link someone else put there.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        created = True
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            size = os.fstat(out.fileno()).st_size
        if size != len(data):
            raise OSError("wrote %d of %d bytes" % (size, len(data)))
        os.replace(temporary, path)
        return None
    except Exception as error:
        if created:
            try:
                os.unlink(temporary)
            except OSError:
                pass
        _note("could not save %s (%s: %s)" % (path, type(error).__name__, error))
        return error


# File names: the pattern, and the frame of each node's render.
_render_counts = {}  # node name -> renders of it set up in this process
_frames = {}         # node name -> the frame of its latest render


def _start_frame(node_name):
    """Gives the render of `node_name` that starts now its frame: the options' "frame" value,
    or else the count of this node's renders so far."""
    with _lock:
        count = _render_counts.get(node_name, 0) + 1
        _render_counts[node_name] = count
    frame = options_frame()
    with _lock:
        _frames[node_name] = count if frame is None else frame


def options_frame():
    """The options' "frame" user value (an int when it is a whole number), or None when the host
    declared none or it cannot be read."""
    try:
        import arnold
        options = arnold.AiUniverseGetOptions(None)
        if not options or not arnold.AiNodeLookUpUserParameter(options, "frame"):
            return None
        value = float(arnold.AiNodeGetFlt(options, "frame"))
    except Exception:
        return None
    if not math.isfinite(value):
        return None
    return int(value) if value.is_integer() else value


def check_output_pattern(pattern):
    """Raises ValueError when `pattern` is not a file-name pattern this module accepts: fields
    other than {node}, {pass}, {ext} and {frame} (no attributes, indexes, conversions or nested
    fields), no {pass}, or a name that can leave the output folder."""
    if not isinstance(pattern, str) or not pattern:
        raise ValueError("the pattern is empty")
    used = set()
    try:
        parsed = list(string.Formatter().parse(pattern))
    except ValueError as error:
        raise ValueError("%s (write a literal brace as {{ or }})" % error) from None
    for _, field, spec, conversion in parsed:
        if field is None:
            continue
        if field not in PATTERN_FIELDS:
            raise ValueError("{%s} is not a field; the fields are {node}, {pass}, {ext}, {frame}"
                             % field)
        if conversion is not None or "{" in spec or "}" in spec:
            raise ValueError("{%s}: conversions (!r, !s) and nested fields are not allowed"
                             % field)
        used.add(field)
    if "pass" not in used:
        raise ValueError("it has no {pass}, so the passes of a render would overwrite each other")
    # The literal text, each field standing for a plain name; the values are checked again
    # once formatted.
    _relative_name("".join(literal + ("x" if field is not None else "")
                           for literal, field, _, _ in parsed))


def _relative_name(name):
    """`name` split at '/' and '\\' into the parts of a path inside the output folder; raises
    ValueError when it could lead outside (absolute, a drive, '..') or is not a file name."""
    if ":" in name:
        raise ValueError("%r has a ':' (a drive or a stream on Windows)" % name)
    parts = re.split(r"[\\/]", name)
    if parts[0] == "":
        raise ValueError("%r is absolute; it must be relative to the output folder" % name)
    if any(part in ("", ".", "..") for part in parts):
        raise ValueError("%r has an empty, '.' or '..' part" % name)
    return parts


def _output_pattern():
    """ORVEND_OUTPUT_PATTERN when it is set and accepted, the default otherwise (said so)."""
    pattern = os.environ.get(OUTPUT_PATTERN_VARIABLE)
    if not pattern:
        return DEFAULT_OUTPUT_PATTERN
    try:
        check_output_pattern(pattern)
    except ValueError as error:
        _note("%s=%r is refused: %s; using %r" % (OUTPUT_PATTERN_VARIABLE, pattern, error,
                                                  DEFAULT_OUTPUT_PATTERN))
        return DEFAULT_OUTPUT_PATTERN
    return pattern


def output_name(pattern, node_name, pass_name, ext, frame):
    """The file name (relative to the output folder, '/'-separated) the pattern gives; the node
    name goes in through safe_file_stem. Raises ValueError (or another formatting error) when
    the values do not fit the pattern's specs, or the result would leave the output folder."""
    name = pattern.format_map({"node": safe_file_stem(node_name), "pass": pass_name,
                               "ext": ext, "frame": frame})
    return "/".join(_relative_name(name))


def _output_path(folder, pattern, node_name, pass_name, ext):
    frame = _frames.get(node_name, 1)
    try:
        name = output_name(pattern, node_name, pass_name, ext, frame)
    except (ValueError, TypeError, KeyError, IndexError) as error:
        name = output_name(DEFAULT_OUTPUT_PATTERN, node_name, pass_name, ext, frame)
        _note("%s=%r does not fit frame %r of node %r (%s: %s); saving as %s"
              % (OUTPUT_PATTERN_VARIABLE, pattern, frame, node_name, type(error).__name__,
                 error, name))
    return os.path.join(folder, *name.split("/"))
