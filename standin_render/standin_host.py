"""What standin-render runs in its embedded interpreter, beside the driver's own calls.

standin-render loads this file from its own folder (it is copied beside the program at build
time) as the module ``standin_host``. Each function prints any traceback itself and returns None
when it fails, so that the program can say why in its own words.

The kit's folder (``fallback``) goes last on sys.path only while the set-up helper is imported
and runs: the helper imports the renderer's ``arnold`` package, which stays imported, but a
callbacks module missing from the module folders must not be found there.
"""

from __future__ import annotations

import hashlib
import importlib
import importlib.util
import json
import os
import re
import sys
import traceback
import warnings
from typing import Any, Dict, List, Optional, Sequence

PROGRAM = "standin-render"
# The reference module's file names: ORVEND_OUTPUT_PATTERN, and the names it falls back to.
# Copies of its own (the callbacks module in use may be another, so this file does not import
# it); test_standin_host.py compares them.
DEFAULT_PATTERN = "{node}_{pass}.{ext}"
PASSES = ("beauty", "normals", "depth", "settings", "beauty_unprocessed", "latents")


class FallbackLast:
    """Puts `folder` at the end of sys.path for the life of the block, unless it is there."""

    def __init__(self, folder: str) -> None:
        self.folder = folder
        self.added = False

    def __enter__(self) -> "FallbackLast":
        self.added = self.folder not in sys.path
        if self.added:
            sys.path.append(self.folder)
        return self

    def __exit__(self, *exc: object) -> None:
        if self.added and self.folder in sys.path:
            sys.path.remove(self.folder)


def preimport(module: str) -> Optional[str]:
    """Imports `module`; its file ("" when it has none), or None after printing why not."""
    try:
        return getattr(importlib.import_module(module), "__file__", "") or ""
    except BaseException:
        traceback.print_exc()
        return None


def module_file(module: str) -> str:
    """The file `import module` would load, without running it; "" when none would."""
    try:
        found = importlib.util.find_spec(module)
    except (ImportError, ValueError):
        return ""
    if found is None or not found.has_location or not found.origin:
        return ""
    return found.origin


def declare_user_values(nodes: Sequence[str], alpha_mode: int, min_depth: float,
                        max_depth: float, bg_color: Sequence[float],
                        fallback: str) -> Optional[str]:
    """orvend_setup.declare_user_values on each node; the helper's file, or None after printing
    why it failed."""
    try:
        with FallbackLast(fallback), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import orvend_setup
            for node in nodes:
                orvend_setup.declare_user_values(node, alpha_mode=alpha_mode, min_depth=min_depth,
                                                 max_depth=max_depth, bg_color=tuple(bg_color))
            origin = getattr(orvend_setup, "__file__", "") or ""
    except BaseException:
        traceback.print_exc()
        return None
    # The helper's warnings, in this program's words: the line of this file that called the
    # helper says nothing to the user of the command line.
    for warning in caught:
        print("%s: warning: %s" % (PROGRAM, warning.message), file=sys.stderr)
    sys.stderr.flush()
    return origin


def check_installation(fallback: str) -> Optional[bool]:
    """orvend_setup.check_installation(), with the helper and the renderer's `arnold` package
    imported as declare_user_values imports them and the fallback off the path again while the
    check runs; whether it passed, or None after printing why it could not run."""
    try:
        with FallbackLast(fallback):
            import orvend_setup
            try:
                import arnold  # noqa: F401  (the check reports it when missing)
            except Exception:
                pass
    except BaseException:
        traceback.print_exc()
        return None
    try:
        passed = bool(orvend_setup.check_installation())
    except BaseException:
        traceback.print_exc()
        return None
    sys.stdout.flush()
    return passed


def saved_files(module: str) -> Optional[List[str]]:
    """The paths the imported callbacks module's last save wrote (its `last_saved`), or None when
    the module is not imported or keeps no such list."""
    saved = getattr(sys.modules.get(module), "last_saved", None)
    if not isinstance(saved, (list, tuple)):
        return None
    # Copied in one step first: a save in the module's background thread may replace the list
    # while it is read.
    return [path for path in list(saved) if isinstance(path, str)]


def stage_waiter(module: str) -> Any:
    """The imported callbacks module's `wait_for_stages`, which waits for the saves it runs in
    the background and raises what they failed; None when it is not imported or has none."""
    wait = getattr(sys.modules.get(module), "wait_for_stages", None)
    return wait if callable(wait) else None


def _frame_value(frame: float) -> Any:
    """The frame as the reference module gives it to the pattern: whole numbers as ints."""
    return int(frame) if float(frame).is_integer() else frame


def frame_note(node: str, frame: float) -> str:
    """What a negative frame makes of the file names when ORVEND_OUTPUT_PATTERN holds {frame}:
    a note naming the beauty's file, or "" (no note needed, or a pattern the module refuses
    and reports itself)."""
    pattern = os.environ.get("ORVEND_OUTPUT_PATTERN") or DEFAULT_PATTERN
    if frame >= 0 or not re.search(r"\{frame[:!}]", pattern):
        return ""
    try:
        name = pattern.format_map({"node": node, "pass": "beauty", "ext": "png",
                                   "frame": _frame_value(frame)})
    except Exception:
        return ""
    return ("--frame %s is negative: with ORVEND_OUTPUT_PATTERN %r the files are named with the "
            "minus sign, e.g. %s" % (_frame_value(frame), pattern, name))


def _pass_of(path: str, output_dir: str) -> Optional[str]:
    """The pass a saved file holds, read back from its name by the pattern's fields; None when
    the name does not say."""
    relative = os.path.relpath(path, output_dir) if os.path.isabs(path) else path
    relative = relative.replace(os.sep, "/")
    patterns = [os.environ.get("ORVEND_OUTPUT_PATTERN") or DEFAULT_PATTERN, DEFAULT_PATTERN,
                "{node}_{pass}.{frame}.{ext}"]
    for pattern in patterns:
        regex, at = "", 0
        for found in re.finditer(r"\{(\w+)(?:[!:][^{}]*)?\}", pattern):
            regex += re.escape(pattern[at:found.start()])
            field = found.group(1)
            regex += ("(?P<pass>%s)" % "|".join(PASSES) if field == "pass" and "(?P<pass>" not in regex
                      else ".+?")
            at = found.end()
        regex += re.escape(pattern[at:])
        matched = re.fullmatch(regex, relative)
        if matched and "pass" in matched.groupdict():
            return matched.group("pass")
    return None


def write_manifest(manifest: str, files: Sequence[str], output_dir: str) -> Optional[bool]:
    """Writes the JSON list of the saved files (path, pass, size, SHA-256) to `manifest`, by a
    file beside it renamed into place, so that a reader never sees half of it. True, or None
    after saying why not."""
    entries: List[Dict[str, Any]] = []
    try:
        for path in files:
            full = os.path.abspath(os.path.join(output_dir, path))
            digest = hashlib.sha256()
            with open(full, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            entries.append({"path": full, "pass": _pass_of(full, output_dir),
                            "size": os.path.getsize(full), "sha256": digest.hexdigest()})
        temporary = "%s.%d.tmp" % (manifest, os.getpid())
        try:
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(entries, f, indent=2)
                f.write("\n")
            os.replace(temporary, manifest)
        finally:
            if os.path.exists(temporary):
                os.remove(temporary)
    except OSError as error:
        print("%s: cannot write the manifest %s: %s" % (PROGRAM, manifest, error),
              file=sys.stderr)
        return None
    return True
