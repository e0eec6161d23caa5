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
  - a render_setup joins an open render of the same shape (camera, resolution, channels, data
    window, bucket count) only while that render has received no bucket, with the nodes in the
    order they were set up; otherwise it opens a render of its own.
  - a bucket goes to the newest open render it fits (channels and data window).
  - render_finished counts towards the open render that received the latest bucket (the
    oldest, when none has had a bucket); the render is saved when each of its nodes has
    finished, so every pass is saved once. The nodes' parameters are read at its first close.
  - a render stopped without its close (interrupted) is abandoned: when its node is set up
    again, or when another render's buckets come after it and it receives none itself, it is
    dropped with one line naming it and how many buckets it had, and its images are freed.
  - a render stopped before its first bucket cannot be told, at set-up, from the first node of
    a render of several nodes: the next render of the same shape joins it, and then waits for
    its close too. The closes of one render come one after another, so a render that has had a
    close, and no bucket since, is complete once any other call comes (a render_setup, or a
    bucket of another render): it is then saved, under the nodes that closed (the latest set
    up), with one line naming the nodes whose close never came. If that save fails, the call
    still does its own work, then raises SaveError. At interpreter exit (atexit) such a render
    is saved the same way, and a render without any close is named with how far it got (a
    failure is reported there, not raised).

Overlapping renders in one process are not supported. receive_bucket does not say which node a
bucket comes from, so the buckets of two renders that run at the same time cannot be told apart
when both fit; when buckets arrive while two renders are open (a render goes on receiving after
a later one was set up, or the same pixels arrive twice), the module says once per render which
renders overlap and that their pictures may mix, and saves what it can.
  - the buckets do not say which node they came from, so each pass that arrived is saved under
    the first node of the render (in setup order) whose settings ask for it, in that node's
    format and named after it; "saveSettings" writes one settings file per node that asks.
    With a single node this is simply that node.

Saving never loses one file for another's fault, and never hides a loss:
  - each file is written under a temporary name in the output folder and renamed into place
    when complete; a file that fails is removed, reported on stderr, and the others go on.
    `last_saved` lists only completed files. After saving every file it can, render_finished
    (or the call that saved a render waiting for a close) raises SaveError naming each file it
    could not save (the host shows it through sys.unraisablehook; standin-render exits 1).
  - temporary files (".<file>.<host>.<pid>.<thread>.tmp") that a killed process of this machine
    left are removed at the next save into that folder.
  - a render's images are held once, as the 8-bit arrays the files are encoded from, and
    encoders write straight into the file; four-channel images are encoded without a copy.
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
<node>_settings.json. <node> is safe_file_stem(node name): letters and digits of any script,
'.', '_' and '-' kept, Windows device names (CON, NUL, COM1, ...) prefixed with '_', and names
over 120 characters cut with a short hash of the whole name. Two nodes of one render with the
same stem get distinct names (the later one's hash appended), with a warning.
The pattern's fields are {node}, {pass} (beauty, normals, depth, settings), {ext} (png, tga, jpg,
tif, sgi, json) and {frame}; formats work as in str.format, e.g.
"{node}_{pass}.{frame:04d}.{ext}" for a sequence. {frame} is the options' "frame" value when the
host declares one there (a constant FLOAT user value on the options node; a whole number is
given as an int), otherwise the count of renders of that node in this process, from 1. The
pattern must name {pass}, may name subfolders ('/'), and must stay inside the output folder: an
absolute pattern, a ".." or a ':' is refused, with a note, and the default pattern used instead.

This module does not upscale and does not transfer styles: when the node asks for either it says
so once on stderr and saves the image as rendered.
"""

import atexit
import concurrent.futures
import ctypes
import hashlib
import json
import math
import operator
import os
import re
import socket
import string
import sys
import threading
import unicodedata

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

# Paths written by the last save of a render: at the last of its render_finished calls, or when a
# render that still waits for a close is saved at a later call or at exit.
last_saved = []

_lock = threading.Lock()
_renders = []      # open renders, oldest first
_bucket_serial = 0  # counts buckets placed, to tell which render had the latest one


_print_lock = threading.Lock()


def _note(message):
    # One write per message, under a lock: lines of the parallel writers never tear.
    with _print_lock:
        sys.stderr.write("orvend_mtoa_callbacks: " + message + "\n")
        sys.stderr.flush()


class SaveError(OSError):
    """Raised by render_finished, after every file it could save was saved, naming each file it
    could not save. `failed` lists (path, error) pairs."""

    def __init__(self, failed, total):
        self.failed = list(failed)
        super().__init__("could not save %d of %d files: %s" % (
            len(self.failed), total, "; ".join(
                "%s (%s: %s)" % (path, type(error).__name__, error)
                for path, error in self.failed)))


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
        self.closed_at = 0  # the bucket serial at its latest close
        self.settings = {}  # node name -> its parameters, read at the render's first close
        self.camera_name = camera_name
        self.xres = xres
        self.yres = yres
        self.channels = channels
        self.region = region
        self.bucket_count = bucket_count
        self.min_x, self.min_y, self.max_x, self.max_y = window
        self.width = self.max_x - self.min_x + 1
        self.height = self.max_y - self.min_y + 1
        # The images are the arrays the files are encoded from, nothing else is kept per pixel
        # but one byte with a bit per kind that says what arrived.
        self.images = {
            kind: np.zeros((self.height, self.width, channels), dtype=np.uint8)
            for kind in PASS_NAMES
        }
        self.arrived = np.zeros((self.height, self.width), dtype=np.uint8)
        self.buckets_received = 0
        self._last_index = None
        # Renders that had buckets when this one was set up: if one of them goes on receiving,
        # the two overlap.
        self.before = []
        self.overlaps = set()  # labels of the renders this one was found to overlap
        self.warned_overlap = False
        self.extra_finishes = 0  # closes owed by an overlapping render that was dropped

    @property
    def node_name(self):
        return self.nodes[0]

    def label(self):
        return "%s (%dx%d)" % (", ".join(self.nodes), self.width, self.height)

    def shape(self):
        return (self.camera_name, self.xres, self.yres, self.channels, self.region,
                self.bucket_count, self.min_x, self.min_y, self.max_x, self.max_y)

    def progress(self):
        return "%d of %d buckets" % (self.buckets_received, self.bucket_count)

    def waiting(self):
        """Had a close and no bucket since: complete as far as anything can tell once a call
        comes that is not one of its closes."""
        return self.finished > 0 and self.last_bucket <= self.closed_at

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
        """Copies the bucket in; returns True when some of its pixels had arrived already."""
        if bucket_index != self._last_index:
            self._last_index = bucket_index
            self.buckets_received += 1
        if width == 0 or height == 0:
            return False
        if not address:
            raise ValueError("bucket %d has a null buffer address" % bucket_index)
        size = width * height * channels
        buffer = (ctypes.c_ubyte * size).from_address(address)
        pixels = np.frombuffer(buffer, dtype=np.uint8).reshape(height, width, channels)
        left = x - self.min_x
        top = y - self.min_y
        # Assignment copies: nothing keeps a view of the driver's buffer.
        self.images[kind][top:top + height, left:left + width] = pixels
        seen = self.arrived[top:top + height, left:left + width]
        bit = 1 << kind
        again = bool((seen & bit).any())
        seen |= bit
        return again

    def covered(self, kind):
        """How many pixels of the kind arrived, counted a band of rows at a time."""
        bit = 1 << kind
        rows = max(1, (1 << 22) // self.width)
        return sum(int(np.count_nonzero(self.arrived[top:top + rows] & bit))
                   for top in range(0, self.height, rows))


def _drop_abandoned(render, why):
    if render in _renders:
        _renders.remove(render)
    _note("the render of %s was abandoned after %s (%s); its images are dropped"
          % (render.label(), render.progress(), why))


def _say_overlap(render, other):
    """Marks two renders as overlapping and says so once for each."""
    render.overlaps.add(other.label())
    other.overlaps.add(render.label())
    for r, o in ((render, other), (other, render)):
        if not r.warned_overlap:
            r.warned_overlap = True
            _note("the render of %s overlaps the render of %s: both are open at once in this "
                  "process, and buckets do not say which node they come from, so their pictures "
                  "may mix (overlapping renders in one process are not supported)"
                  % (r.label(), o.label()))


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
    with _lock:
        waiting = _take_waiting()
    # Renders waiting for a close are saved before this set-up counts its node's frame, so
    # their files carry the frame they were rendered as. A failed save raises SaveError once
    # this render is set up all the same.
    try:
        _save_renders(waiting)
    finally:
        _open_render(node_name, camera_name, xres, yres, channels, region, bucket_count,
                     min_x, min_y, max_x, max_y)


def _open_render(node_name, camera_name, xres, yres, channels, region, bucket_count,
                 min_x, min_y, max_x, max_y):
    with _lock:
        for old in [r for r in _renders if node_name in r.nodes]:
            _drop_abandoned(old, "a new render of %s started" % node_name)
        shape = (camera_name, xres, yres, channels, bool(region), bucket_count,
                 min_x, min_y, max_x, max_y)
        # Nodes of one render are all set up before its first bucket: a render that has
        # received buckets takes no more nodes.
        joined = next((r for r in _renders if r.finished == 0 and r.buckets_received == 0
                       and r.shape() == shape), None)
        if joined is not None:
            joined.nodes.append(node_name)
    if joined is None:
        render = _Render(node_name, camera_name, xres, yres, channels, bool(region),
                         bucket_count, (min_x, min_y, max_x, max_y))
        with _lock:
            render.before = [r for r in _renders if r.buckets_received > 0]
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
                break
            problem = problem or why
        else:
            raise ValueError(problem)
        first = render.buckets_received == 0
        again = render.place(*values)
        _bucket_serial += 1
        render.last_bucket = _bucket_serial
        # A render waiting for a close while another one receives is as complete as it gets.
        waiting = _take_waiting(render)
        _track_overlap(render, first, again)
    _save_renders(waiting)


def _track_overlap(render, first, again):
    """After a bucket placed in `render`: tells abandoned renders from overlapping ones."""
    # A newer render was set up after this one had buckets, and this one goes on: both run.
    for newer in _renders[_renders.index(render) + 1:]:
        if render in newer.before:
            _say_overlap(render, newer)
    for older in render.before:
        if older in _renders:
            if again:
                _say_overlap(render, older)
            elif first and older.shape()[3:] == render.shape()[3:] and not older.overlaps:
                # Every further bucket of that shape lands here: the older render can receive
                # nothing more, so it was stopped without its close.
                _drop_abandoned(older, "another render's buckets came after it")
        elif again and older.label() not in render.overlaps:
            # Taken for abandoned, but its buckets still come, and so will its close.
            _say_overlap(render, older)
            render.extra_finishes += len(older.nodes)


def render_finished():
    with _lock:
        if not _renders:
            raise RuntimeError("render_finished called before render_setup")
        # max() keeps the first of equals: the oldest when no render has had a bucket.
        render = max(_renders, key=lambda r: r.last_bucket)
        render.finished += 1
        render.closed_at = _bucket_serial
        complete = render.finished >= len(render.nodes) + render.extra_finishes
        if complete:
            _renders.remove(render)
            # Renders that had buckets before this one started and received none since were
            # stopped without their close.
            for older in render.before:
                if older in _renders and not older.overlaps:
                    _drop_abandoned(older, "another render's buckets came after it")
    # The nodes' parameters are read at the first close, while the render's settings are
    # certainly in place: a render saved later (at the next set-up, at exit) is saved as set.
    for name in render.nodes:
        if name not in render.settings:
            render.settings[name] = read_node_settings(name)
    if complete:
        _save_renders([render])


def _take_waiting(receiving=None):
    """Takes the renders that wait for a close out of the open ones (all but `receiving`, the
    render that has just received a bucket). Called with _lock held."""
    waiting = [r for r in _renders if r is not receiving and r.waiting()]
    for render in waiting:
        _renders.remove(render)
    return waiting


def _save_renders(renders, concurrent=True):
    """Saves each render; raises SaveError naming every file of them that could not be saved.
    A render that still waits for closes is taken for one whose first nodes were set up by a
    render stopped before its first bucket (it joined theirs): it is saved under the nodes that
    closed, the latest set up, and the others are named."""
    failed, total = [], 0
    for render in renders:
        closes = max(1, min(len(render.nodes), render.finished - render.extra_finishes))
        if closes < len(render.nodes):
            unclosed, render.nodes = render.nodes[:-closes], render.nodes[-closes:]
            _note("the render of %s is saved without the close of %s, which never came (taken "
                  "for a render stopped before its first bucket: nothing is saved under its "
                  "name)" % (render.label(), ", ".join(unclosed)))
        settings = [render.settings.get(name) or read_node_settings(name)
                    for name in render.nodes]
        saved, render_failed = _save(render, settings, output_dir(), concurrent)
        del last_saved[:]
        last_saved.extend(saved)
        failed += render_failed
        total += len(saved) + len(render_failed)
    if failed:
        raise SaveError(failed, total)


def _at_exit():
    """Renders still open when the interpreter ends: one that had a close is saved as at a
    later call; one that had none is named, with how far it got."""
    with _lock:
        renders = list(_renders)
        del _renders[:]
    for render in renders:
        if not render.finished:
            _note("the render of %s never finished: %s arrived and no close came; nothing is "
                  "saved" % (render.label(), render.progress()))
    try:
        # Without encoding threads: concurrent.futures takes no new work once the interpreter
        # is shutting down.
        _save_renders([r for r in renders if r.finished], concurrent=False)
    except SaveError as error:
        _note(str(error))  # too late to raise: the exit status is decided


atexit.register(_at_exit)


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


# Names Windows gives to devices, in any case and with any extension ("nul.x" opens the NUL
# device on older Windows).
_DEVICE_NAME = re.compile(r"(?:con|prn|aux|nul|com[1-9\u00b9\u00b2\u00b3]|lpt[1-9\u00b9\u00b2\u00b3])",
                          re.IGNORECASE)
STEM_LIMIT = 120       # characters of a file stem
_STEM_BYTES = 240      # and its UTF-8 bytes, so that a name with its suffix stays within 255
_HASH_LENGTH = 8


def _name_hash(node_name):
    return hashlib.sha1(node_name.encode("utf-8", "surrogatepass")).hexdigest()[:_HASH_LENGTH]


def safe_file_stem(node_name):
    """The node name as a plain file name: letters and digits (of any script), '.', '_' and '-'
    kept, other runs of characters made one '_', leading and trailing dots and dashes dropped, so
    the name cannot leave the folder or hide. A Windows device name gets a '_' in front. A stem
    longer than STEM_LIMIT characters is cut and ends in a short hash of the whole name, so that
    long names stay distinct. Depends on the name alone."""
    kept = []
    replacing = False  # inside a run of characters that became one '_'
    for ch in unicodedata.normalize("NFC", node_name):
        # A combining mark belongs to the letter before it (scripts such as Devanagari).
        if ch.isalnum() or ch in "._-" or (
                kept and not replacing and unicodedata.category(ch).startswith("M")):
            kept.append(ch)
            replacing = False
        elif not replacing:
            kept.append("_")
            replacing = True
    stem = "".join(kept).strip("._-")
    if _DEVICE_NAME.fullmatch(stem.split(".", 1)[0].rstrip(" ")):
        stem = "_" + stem
    if len(stem) > STEM_LIMIT or len(stem.encode("utf-8", "surrogatepass")) > _STEM_BYTES:
        cut = stem[:STEM_LIMIT - _HASH_LENGTH - 1]
        while len(cut.encode("utf-8", "surrogatepass")) > _STEM_BYTES - _HASH_LENGTH - 1:
            cut = cut[:-1]
        stem = cut + "-" + _name_hash(node_name)
    return stem or "styleTransfer"


def file_stems(node_names):
    """The file stems of a render's nodes, in their order: safe_file_stem of each, except that a
    node whose stem an earlier node has already (ignoring case, as Windows and macOS folders do)
    gets its hash appended, with a warning, so that no node's files overwrite another's."""
    stems, taken = [], {}
    for name in node_names:
        stem = safe_file_stem(name)
        if stem.casefold() in taken and taken[stem.casefold()] != name:
            other = taken[stem.casefold()]
            distinct = stem + "-" + _name_hash(name)
            n = 2
            while distinct.casefold() in taken:
                distinct = "%s-%s-%d" % (stem, _name_hash(name), n)
                n += 1
            _note("nodes %r and %r both make the file name %r; the files of %r are named %r"
                  % (other, name, stem, name, distinct))
            stem = distinct
        taken.setdefault(stem.casefold(), name)
        stems.append(stem)
    return stems


def _asks_for(settings, kind):
    return settings["saveOutputImage"] if kind == KIND_BEAUTY else settings["savePasses"]


def _save(render, settings_per_node, folder, concurrent=True):
    """Saves the render's passes and settings files, encoding PNG files on threads when
    `concurrent`; returns (paths completed, [(path, error)] of the files that could not be
    saved)."""
    if any(s["upscaler"] != "none" for s in settings_per_node):
        _note("upscaler %r is not run by this reference module; saving the image at render "
              "resolution" % next(s["upscaler"] for s in settings_per_node
                                  if s["upscaler"] != "none"))
    if any(s["useStyleTransfer"] for s in settings_per_node):
        _note("style transfer is not run by this reference module; saving the image as rendered")
    if any(s["saveLatents"] for s in settings_per_node):
        _note("saveLatents: there are no latents without the diffusion upscaler; none saved")

    stems = file_stems(render.nodes)
    pattern = _output_pattern()
    jobs = []  # (path, concurrent, encode)
    for kind, pass_name in PASS_NAMES.items():
        owner = next((k for k, s in enumerate(settings_per_node) if _asks_for(s, kind)), None)
        if owner is None:
            continue
        covered = render.covered(kind)
        total = render.width * render.height
        if covered == 0:
            _note("no %s arrived (is the %s output routed to this driver?); %s not saved"
                  % (pass_name, OUTPUT_NAMES[kind], pass_name))
            continue
        if covered < total:
            _note("%d of %d pixels of the %s never arrived; they are left black"
                  % (total - covered, total, pass_name))
        settings = settings_per_node[owner]
        pil_format, suffix, keeps_alpha, options = FORMATS[settings["extension"]]
        path = _output_path(folder, pattern, render.nodes[owner], stems[owner], pass_name,
                            suffix[1:])
        # Four channels are encoded straight from the render's array; three need a copy in
        # Pillow's own layout, one at a time.
        shared = render.channels == 4
        jobs.append((path, concurrent and shared and pil_format in CONCURRENT_FORMATS,
                     _image_encoder(render.images[kind], keeps_alpha, pil_format, options)))
    render.arrived = None  # not needed any more: memory for the encoders

    for node_name, stem, settings in zip(render.nodes, stems, settings_per_node):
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
            path = _output_path(folder, pattern, node_name, stem, "settings", "json")
            jobs.append((path, False, _json_encoder(record)))

    if not jobs:
        return [], []
    try:
        for subfolder in sorted({os.path.dirname(path) for path, _, _ in jobs}):
            os.makedirs(subfolder, exist_ok=True)
    except OSError as error:
        _note("cannot make the output folder %s (%s); nothing saved" % (error.filename or folder,
                                                                         error))
        return [], [(path, error) for path, _, _ in jobs]
    for subfolder in sorted({os.path.dirname(path) for path, _, _ in jobs}):
        remove_stale_temporaries(subfolder)
    return _write_all(jobs)


def _pillow_image(pixels, keeps_alpha):
    """A Pillow image over the array's own memory where Pillow can (RGBA, and RGBX for a format
    without alpha); a copy for three channels."""
    height, width, channels = pixels.shape
    if channels == 4:
        mode = "RGBA" if keeps_alpha else "RGBX"
        image = Image.frombuffer(mode, (width, height), pixels, "raw", mode, 0, 1)
        # Pillow marks an image over a buffer read-only, and save() copies a read-only image
        # first. The array is writable and nothing reads it after the save.
        image.readonly = 0
        return image
    return Image.fromarray(pixels, "RGB")


def _image_encoder(pixels, keeps_alpha, pil_format, options):
    def encode(out):
        _pillow_image(pixels, keeps_alpha).save(out, format=pil_format, **options)
    return encode


def _json_encoder(record):
    data = json.dumps(record, indent=2, ensure_ascii=False).encode("utf-8") + b"\n"
    return lambda out: out.write(data)


class _Unmapped:
    """A file as Pillow sees it: no file descriptor, so that Pillow writes through write(),
    whose errors (a full disk) raise, where given a descriptor it would ignore a short write and
    leave a truncated file that looks complete. Encoding this way needs no copy of the file in
    memory."""

    def __init__(self, f):
        self._f = f

    def write(self, data):
        return self._f.write(data)

    def seek(self, *args):
        return self._f.seek(*args)

    def tell(self):
        return self._f.tell()

    def flush(self):
        self._f.flush()


def _write_all(jobs):
    """Writes every (path, concurrent, encode) job, the concurrent ones on threads at once;
    returns the paths completed, in the jobs' order, and [(path, error)] of the others."""
    results = {}
    threaded = [job for job in jobs if job[1]]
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
    failed = [(path, results[path]) for path, _, _ in jobs if results[path] is not None]
    if failed:
        _note("%d of %d files saved" % (len(saved), len(jobs)))
    return saved, failed


# Temporary files: ".<file>.<host>.<pid>.<thread>.tmp" in the file's folder. The host and the
# process tell whether one is stale.
_TEMPORARY = re.compile(r"\.(?P<file>.+)\.(?P<host>[A-Za-z0-9-]+)\.(?P<pid>[0-9]+)\.[0-9]+\.tmp")


def _host_tag():
    return re.sub(r"[^A-Za-z0-9-]+", "-", socket.gethostname()).strip("-") or "host"


def _temporary_name(path):
    folder, name = os.path.split(path)
    return os.path.join(folder, ".%s.%s.%d.%d.tmp" % (name, _host_tag(), os.getpid(),
                                                      threading.get_ident()))


def _process_alive(pid):
    if pid == os.getpid():
        return True
    if os.name == "nt":
        # os.kill would end the process on Windows: ask for its exit code instead.
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.OpenProcess.restype = ctypes.c_void_p
        kernel32.OpenProcess.argtypes = (ctypes.c_uint32, ctypes.c_int, ctypes.c_uint32)
        kernel32.GetExitCodeProcess.argtypes = (ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32))
        kernel32.CloseHandle.argtypes = (ctypes.c_void_p,)
        handle = kernel32.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
        if not handle:
            return ctypes.get_last_error() != 87  # ERROR_INVALID_PARAMETER: no such process
        try:
            code = ctypes.c_uint32()
            if not kernel32.GetExitCodeProcess(handle, ctypes.byref(code)):
                return True
            return code.value == 259  # STILL_ACTIVE
        finally:
            kernel32.CloseHandle(handle)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # PermissionError: it exists
        return True
    return True


def remove_stale_temporaries(folder):
    """Removes the temporary files of this module's naming in `folder` that a process of this
    machine left when it was killed while saving. Returns the names removed."""
    removed = []
    host = _host_tag()
    try:
        names = os.listdir(folder)
    except OSError:
        return removed
    for name in names:
        match = _TEMPORARY.fullmatch(name)
        if match is None or match.group("host") != host \
                or _process_alive(int(match.group("pid"))):
            continue
        try:
            os.unlink(os.path.join(folder, name))
            removed.append(name)
        except OSError:
            pass
    if removed:
        _note("removed %d temporary file%s left by a save that was killed: %s"
              % (len(removed), "" if len(removed) == 1 else "s", ", ".join(removed)))
    return removed


def _write_file(path, encode):
    """Encodes one file into a temporary name in its folder, renamed into place when complete.
    Returns None, or the error (reported, and nothing left behind)."""
    temporary = _temporary_name(path)
    created = False
    try:
        # O_EXCL: never write through a file or link someone else put there.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                     0o666)
        created = True
        with os.fdopen(fd, "wb") as out:
            encode(_Unmapped(out))
            out.flush()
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
    for _, field, form, conversion in parsed:
        if field is None:
            continue
        if field not in PATTERN_FIELDS:
            raise ValueError("{%s} is not a field; the fields are {node}, {pass}, {ext}, {frame}"
                             % field)
        if conversion is not None or "{" in form or "}" in form:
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


def output_name(pattern, node_name, pass_name, ext, frame, stem=None):
    """The file name (relative to the output folder, '/'-separated) the pattern gives; the node
    goes in as `stem`, by default safe_file_stem(node_name). Raises ValueError (or another
    formatting error) when the values do not fit the pattern's formats, or the result would leave
    the output folder."""
    if stem is None:
        stem = safe_file_stem(node_name)
    name = pattern.format_map({"node": stem, "pass": pass_name, "ext": ext, "frame": frame})
    return "/".join(_relative_name(name))


def _output_path(folder, pattern, node_name, stem, pass_name, ext):
    frame = _frames.get(node_name, 1)
    try:
        name = output_name(pattern, node_name, pass_name, ext, frame, stem)
    except (ValueError, TypeError, KeyError, IndexError) as error:
        name = output_name(DEFAULT_OUTPUT_PATTERN, node_name, pass_name, ext, frame, stem)
        _note("%s=%r does not fit frame %r of node %r (%s: %s); saving as %s"
              % (OUTPUT_PATTERN_VARIABLE, pattern, frame, node_name, type(error).__name__,
                 error, name))
    return os.path.join(folder, *name.split("/"))
