"""Reference callbacks module of the orvend_disp driver ("styleTransfer"): keeps the buckets of
each render and, at its end, saves the passes and settings its nodes ask for. Standard library
only; Pillow, when it can be imported, adds JPEG, TIFF and SGI.

The driver calls, with positional arguments only, from the renderer's threads:

  render_setup(node_name, camera_name, xres, yres, channels, region, bucket_count,
               min_x, min_y, max_x, max_y)
      once per driver node at the start of a render: the image's shape. The data window
      (inclusive bounds) is what the buckets cover.
  receive_bucket(bucket_index, x, y, width, height, channels, kind, address)
      once per output (kind 1 beauty, 2 normals, 3 depth) of every bucket: `address` points at
      width * height pixels of `channels` bytes (R, G, B[, A]), rows in increasing y, valid only
      during the call; they are copied at once. Buckets are placed by their rectangle.
  render_finished()
      once per driver node at the end: when the render's every node has closed, its images are
      saved as the nodes' parameters say (read through the renderer's Python bindings,
      package `arnold`): the beauty for "saveOutputImage", normals and depth for "savePasses",
      in the format of "extension", the settings as JSON for "saveSettings".

Wrong calls (a bucket before any set-up, one that fits no render, an argument that is not an
int, an address that cannot be a buffer) raise with a clear message and change nothing. A save
that loses a file, or whose file-name pattern is refused, raises SaveError after saving every
file it can (the host sees it through sys.unraisablehook). `last_saved` lists the files the
latest save wrote. Renders still open at interpreter exit are saved if they had a close.
A render whose files may hold another open render's pixels raises MixedRendersError once saved.

Files go to the folder ORVEND_OUTPUT_DIR (the current folder when unset), named by the pattern
ORVEND_OUTPUT_PATTERN (default "{node}_{pass}.{ext}"; fields {node}, {pass}, {ext}, {frame}).
Notes go to sys.stderr, one line each, and nowhere when the host has no stderr.

A node that asks for an upscale or a style transfer gets the stages registered for them
(docs/stages.md); such a render is saved in the background, and what it fails is raised by a
later call or by wait_for_stages().

Renders must end before the host finalises its interpreter. The rules in full (one node or
three, interrupted and overlapping renders, names, failures) are in docs/callbacks-module.md.
"""

from __future__ import annotations

import atexit
import operator
import threading
from typing import Any, List, Optional, Sequence

from . import kinds, naming, saving, stages
from .assembling import driver_buffer
from .messages import note
from .naming import (DEFAULT_OUTPUT_PATTERN, OUTPUT_PATTERN_VARIABLE, check_output_pattern,
                     file_stems, safe_file_stem)
from .node_settings import (DEFAULTS, EXTENSIONS, PARAMETERS, USER_VALUES, check_user_values,
                            options_frame, read_node_settings)
from .saving import OUTPUT_DIR_VARIABLE, SaveError, output_dir
from .tracking import MixedRendersError, Render, Tracker

__all__ = ["render_setup", "receive_bucket", "render_finished", "SaveError",
           "MixedRendersError", "last_saved",
           "reset", "PARAMETERS", "DEFAULTS", "USER_VALUES", "EXTENSIONS",
           "OUTPUT_DIR_VARIABLE", "OUTPUT_PATTERN_VARIABLE", "DEFAULT_OUTPUT_PATTERN",
           "output_dir", "check_output_pattern", "safe_file_stem", "file_stems",
           "read_node_settings", "options_frame", "wait_for_stages"]

# The output kinds by name, from the package's one table of them.
KIND_BEAUTY, KIND_NORMALS, KIND_DEPTH = kinds.BEAUTY, kinds.NORMALS, kinds.DEPTH

# Paths written by the latest save: at the last close of a render, or when a render that still
# waited for a close is saved at a later call or at exit.
last_saved: List[str] = []


class _Module:
    """Everything the module keeps between calls."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.tracker = Tracker()


_state = _Module()


def reset() -> None:
    """Forgets every open render and every node's count of renders, as a fresh import would."""
    with _state.lock:
        _state.tracker = Tracker()
    stages.reset()
    _set_last_saved([])


def _ints(names: Sequence[str], values: Sequence[Any]) -> List[int]:
    if all(type(value) is int for value in values):
        return list(values)
    out = []
    for name, value in zip(names, values):
        if isinstance(value, bool):
            raise TypeError("%s must be an int, not bool" % name)
        try:
            out.append(operator.index(value))
        except TypeError:
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__)) from None
    return out


def _set_last_saved(paths: List[str]) -> None:
    """Replaces last_saved, under the module's lock: the stage runner's thread writes it too."""
    with _state.lock:
        last_saved[:] = paths


def _save_in_background(render: Render) -> Optional[Exception]:
    """A render with stages, saved by the stage runner; what it failed is raised by a later
    call."""
    saved, lost, pattern, reason = saving.save(render)
    _set_last_saved(saved)
    if lost or pattern is not None:
        return SaveError(lost, len(saved) + len(lost), pattern, reason)
    if render.mixed is not None:
        return MixedRendersError(render.mixed)
    return None


def _raise_stage_failures() -> None:
    """Raises what the saves in the background failed since the last call that raised."""
    errors = stages.runner.take_failures()
    if not errors:
        return
    failed = [f for e in errors for f in getattr(e, "failed", [])]
    others = [e for e in errors if not isinstance(e, SaveError)]
    for error in others:
        note("a save in the background failed (%s: %s)" % (type(error).__name__, error))
    refused = next(((e.pattern, e.reason) for e in errors
                    if isinstance(e, SaveError) and e.pattern is not None), (None, None))
    if len(errors) == 1 and not others:
        raise errors[0]
    if others and not failed and refused[0] is None:
        raise others[0]
    raise SaveError(failed, len(failed), *refused)


def wait_for_stages() -> None:
    """Waits until the renders whose stages run in the background are saved; raises SaveError
    for what they could not save (a stage that failed among it)."""
    stages.runner.drain()
    _raise_stage_failures()


def _save(renders: List[Render]) -> None:
    """Saves each render; raises SaveError naming every file that could not be saved, and the
    pattern when it was refused. Renders with stages, and every render while such saves wait,
    are saved in the background, in order."""
    if not renders:
        return
    written: List[str] = []
    failed: List[saving.Failure] = []
    refused = (None, None)
    synchronous: List[Render] = []
    background: List[stages.Job] = []
    for render in renders:
        for name in render.nodes:
            if name not in render.settings:
                render.settings[name] = read_node_settings(name)
        if background or stages.runner.busy() or stages.wanted(render):
            background.append(stages.Job(render, _save_in_background))
            continue
        synchronous.append(render)
        saved, lost, pattern, reason = saving.save(render)
        written += saved
        failed += lost
        if pattern is not None:
            refused = (pattern, reason)
    # The saves made here are listed before the background ones start, which come later and
    # so replace the list when they end.
    if synchronous:
        _set_last_saved(written)
    for job in background:
        stages.runner.submit(job)
    if not synchronous:
        return
    if failed or refused[0] is not None:
        raise SaveError(failed, len(written) + len(failed), *refused)
    mixed = [r.mixed for r in synchronous if r.mixed is not None]
    if mixed:
        raise MixedRendersError("; ".join(mixed))


def _check_pattern(render: Render) -> None:
    """Says once per render, at its set-up, that the output pattern is refused."""
    pattern, refused = naming.output_pattern()
    if refused is None:
        frames = [c.frames[n] for c in render.canvases for n in c.nodes]
        nodes = [n for c in render.canvases for n in c.nodes]
        refused = naming.setup_problem(pattern, file_stems(nodes, say=False), frames)
    if refused is not None and not render.said_pattern:
        render.said_pattern = True
        note("%s=%r is refused: %s; this render's files are saved as %s, and render_finished "
             "raises SaveError" % (OUTPUT_PATTERN_VARIABLE, pattern, refused,
                                   naming.FALLBACK_PATTERN))


def render_setup(node_name: str, camera_name: str, xres: int, yres: int, channels: int,
                 region: bool, bucket_count: int, min_x: int, min_y: int, max_x: int,
                 max_y: int) -> None:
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
    shape = (camera_name, xres, yres, channels, bool(region), bucket_count,
             min_x, min_y, max_x, max_y)
    frame = options_frame()
    with _state.lock:
        render, waiting = _state.tracker.setup(node_name, shape, frame)
        _check_pattern(render)
        first = len(render.nodes) == 1
    if first:
        saving.try_output_dir()  # a folder that takes no files is said now, not at the end
    # Renders that waited for a close are saved; if that fails, this render is set up all
    # the same. Its node's earlier passes still waiting for stages are replaced.
    try:
        _save(waiting)
    finally:
        check_user_values(node_name)
        stages.set_up(node_name, frame)
        _raise_stage_failures()


def receive_bucket(bucket_index: int, x: int, y: int, width: int, height: int, channels: int,
                   kind: int, address: int) -> None:
    bucket_index, x, y, width, height, channels, kind, address = _ints(
        ("bucket_index", "x", "y", "width", "height", "channels", "kind", "address"),
        (bucket_index, x, y, width, height, channels, kind, address))
    with _state.lock:
        tracker = _state.tracker
        if not tracker.renders:
            tracker.route(bucket_index, x, y, width, height, channels)  # raises, saying why
        if kind not in kinds.BY_NUMBER:
            raise ValueError("unknown output kind %d (expected %s)" % (kind, kinds.described()))
        if width < 0 or height < 0 or bucket_index < 0:
            raise ValueError("bucket %d has a negative index or size (%d x %d)"
                             % (bucket_index, width, height))
        render, canvas = tracker.route(bucket_index, x, y, width, height, channels)
        source = None
        if width and height:
            try:
                source = driver_buffer(address, width * height * channels)
            except ValueError as error:
                raise ValueError("bucket %d: %s" % (bucket_index, error)) from None
        waiting = tracker.bucket(render, canvas, (x, y, width, height), kind, source)
    _save(waiting)


def render_finished() -> None:
    with _state.lock:
        render, complete = _state.tracker.close()
    # The nodes' parameters are read at the render's first close, while its settings are
    # certainly in place: a render saved later (at the next set-up, at exit) is saved as set.
    for name in render.nodes:
        if name not in render.settings:
            render.settings[name] = read_node_settings(name)
    try:
        _save(complete)
    finally:
        if not stages.in_background():
            stages.runner.drain()
        _raise_stage_failures()


def _at_exit() -> None:
    """Renders still open when the interpreter ends: one that had a close is saved as at a
    later call; one that had none is named, with how far it got."""
    with _state.lock:
        waiting = _state.tracker.at_exit()
    try:
        try:
            _save(waiting)
        finally:
            wait_for_stages()
    except (SaveError, MixedRendersError) as error:
        note(str(error))  # too late to raise: the exit status is decided
    finally:
        stages.stop_worker()


atexit.register(_at_exit)
