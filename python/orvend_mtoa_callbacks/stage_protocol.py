"""What the host and a stage worker share: finding a stage by its registration, the image a stage
is given, and the worker protocol's messages. Standard library only and without imports from the
package, so that a worker interpreter of another version loads this file on its own.

Protocol (docs/stages.md has it in full): each message is one line of JSON, host to worker on
the worker's stdin, worker to host on its stdout. Pixels never go through a pipe: the host writes
the image into a temporary file and names it; the worker maps that file, and writes the stage's
result into a file of its own that the host reads back.
"""

from __future__ import annotations

import importlib
import json
import mmap
import os
import sys
from typing import Any, Dict, List, Optional, Tuple

PROTOCOL = 1
ENTRY_POINT_GROUP = "orvend_mtoa_callbacks.stages"
SLOT_VARIABLES = {"upscale": "ORVEND_UPSCALE_STAGE",
                  "style_transfer": "ORVEND_STYLE_TRANSFER_STAGE"}


class StageImage:
    """An image as a stage is given and returns one: `pixels` is bytes-like, rows top to bottom,
    channels interleaved (R, G, B[, A]), 8 bits each."""

    __slots__ = ("width", "height", "channels", "pixels", "latents")

    def __init__(self, width: int, height: int, channels: int, pixels: Any,
                 latents: Optional[Tuple[Any, str]] = None) -> None:
        self.width, self.height, self.channels = width, height, channels
        self.pixels = pixels
        self.latents = latents

    def __repr__(self) -> str:
        return "StageImage(%d x %d, %d channels)" % (self.width, self.height, self.channels)


class RegistrationError(Exception):
    """A name registered twice, or a stage that cannot be imported."""


# -- registration ---------------------------------------------------------------------------

_scanned: Dict[Any, List[Tuple[str, str, Optional[str], Optional[str]]]] = {}


def _path_key() -> Tuple[Tuple[str, int], ...]:
    """sys.path with each folder's time of change: a distribution installed or removed changes
    its folder's."""
    key = []
    for entry in sys.path:
        try:
            key.append((entry, os.stat(entry or os.curdir).st_mtime_ns))
        except (OSError, TypeError, ValueError):
            key.append((str(entry), -1))
    return tuple(key)


def _entry_points() -> List[Tuple[str, str, Optional[str], Optional[str]]]:
    """(name, "module:attr", distribution, version) of every entry point of the group. Reading
    every distribution's metadata takes tens of milliseconds where many are installed: the
    result is kept until sys.path or one of its folders changes."""
    key = _path_key()
    if key not in _scanned:
        found = _scan_entry_points()
        _scanned.clear()
        _scanned[key] = found
    return list(_scanned[key])


def _scan_entry_points() -> List[Tuple[str, str, Optional[str], Optional[str]]]:
    from importlib import metadata
    found = []
    seen = set()
    # Distributions one by one: entry_points() is a dict on 3.9 and has select() from 3.10,
    # and neither form says which distribution an entry point comes from on 3.9.
    for dist in metadata.distributions():
        try:
            points = dist.entry_points
            dist_name = dist.metadata["Name"]
            version = dist.version
        except Exception:  # a broken dist-info folder is not ours to judge
            continue
        for point in points:
            if point.group != ENTRY_POINT_GROUP:
                continue
            key = (point.name, point.value, dist_name)
            if key in seen:  # the same distribution reached twice through sys.path
                continue
            seen.add(key)
            found.append((point.name, point.value, dist_name, version))
    return found


def registrations(slot: str, name: str, variable: Optional[str] = None) -> List[Dict[str, Any]]:
    """Every registration of the stage `name` for `slot`: the slot's variable (its value in
    this process's environment unless given), then the entry points named `name`."""
    out = []
    if variable is None:
        variable = os.environ.get(SLOT_VARIABLES[slot], "")
    target = variable.strip()
    if target:
        out.append({"target": target, "by": SLOT_VARIABLES[slot], "version": None})
    for point_name, value, dist, version in _entry_points():
        if point_name == name:
            out.append({"target": value, "by": "entry point %r of %s %s" % (
                point_name, dist, version), "version": version, "distribution": dist})
    return out


def load_target(target: str) -> Any:
    module_name, sep, attr = target.partition(":")
    if not sep or not module_name.strip() or not attr.strip():
        raise ValueError("%r is not of the form module:callable" % target)
    obj: Any = importlib.import_module(module_name.strip())
    for part in attr.strip().split("."):
        obj = getattr(obj, part)
    if not callable(obj):
        raise TypeError("%s is not callable" % target)
    return obj


def find_stage(slot: str, name: str, variable: Optional[str] = None
               ) -> Optional[Tuple[Any, Dict[str, Any]]]:
    """(callable, registration) of the stage `name` for `slot`, or None when none is registered.
    Raises RegistrationError naming both registrations of a name registered twice, or the
    registration and the error of a stage that cannot be imported."""
    found = registrations(slot, name, variable)
    if not found:
        return None
    if len(found) > 1:
        raise RegistrationError("%s stage %r is registered %d times: %s" % (
            slot, name, len(found), "; ".join("%s by %s" % (r["target"], r["by"]) for r in found)))
    registration = found[0]
    try:
        stage = load_target(registration["target"])
    except Exception as error:
        raise RegistrationError("%s stage %r (%s by %s) cannot be imported: %s: %s" % (
            slot, name, registration["target"], registration["by"], type(error).__name__,
            error)) from None
    if registration["version"] is None:
        module = sys.modules.get(registration["target"].partition(":")[0].strip())
        version = getattr(module, "__version__", None)
        registration["version"] = version if isinstance(version, str) else None
    return stage, registration


def check_result(result: Any, channels: int) -> StageImage:
    """The stage's result as a StageImage; raises TypeError or ValueError saying what is wrong."""
    try:
        width, height = result.width, result.height
        out_channels, pixels = result.channels, result.pixels
    except AttributeError as error:
        raise TypeError("the stage returned %s, which lacks %s" % (
            type(result).__name__, str(error).rsplit(" ", 1)[-1])) from None
    if not all(isinstance(v, int) and not isinstance(v, bool)
               for v in (width, height, out_channels)):
        raise TypeError("width, height and channels of the result must be ints")
    if width < 1 or height < 1:
        raise ValueError("the result has %d x %d pixels" % (width, height))
    if out_channels != channels:
        raise ValueError("the result has %d channels, the image %d" % (out_channels, channels))
    view = memoryview(pixels).cast("B")
    if view.nbytes != width * height * channels:
        raise ValueError("the result's pixels are %d bytes, not %d x %d x %d" % (
            view.nbytes, width, height, channels))
    latents = getattr(result, "latents", None)
    if latents is not None:
        try:
            data, description = latents
            memoryview(data)
        except (TypeError, ValueError):
            raise TypeError("latents must be (bytes-like, description)") from None
        latents = (data, str(description))
    return StageImage(width, height, channels, view, latents)


# -- messages and files ---------------------------------------------------------------------

def encode_message(message: Dict[str, Any]) -> bytes:
    return json.dumps(message, ensure_ascii=True).encode("ascii") + b"\n"


def decode_message(line: bytes) -> Dict[str, Any]:
    message = json.loads(line.decode("ascii"))
    if not isinstance(message, dict):
        raise ValueError("a message is a JSON object")
    return message


def write_pixels(path: str, pixels: Any) -> None:
    """Writes the bytes to a new file only its owner can read."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o600)
    with open(fd, "wb") as f:
        f.write(memoryview(pixels).cast("B"))


def map_pixels(path: str, size: int) -> Tuple[Any, memoryview]:
    """(mapping, view) of a pixel file, read-only; an empty file maps to an empty view."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size != size:
            raise ValueError("%s holds %d bytes, not %d" % (
                path, os.fstat(f.fileno()).st_size, size))
        if size == 0:
            return None, memoryview(b"")
        mapping = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ)
    return mapping, memoryview(mapping)


def read_pixels(path: str, size: int) -> bytearray:
    out = bytearray(size)
    with open(path, "rb") as f:
        got = f.readinto(out)
        if got != size or f.read(1):
            raise ValueError("%s does not hold %d bytes" % (path, size))
    return out
