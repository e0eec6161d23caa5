"""Saving a render: which files its nodes' settings ask for, their names, and writing them, each
on its own, so that one file that fails costs only itself."""

from __future__ import annotations

import json
import math
import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import formats, naming, stages
from .files import (STALE_AGE, Folder, open_folder, remove_stale_temporaries, try_writing,
                    write_file)
from .kinds import BEAUTY, KINDS, SETTINGS_PASS
from .messages import note, shown
from .node_settings import USER_VALUE_NAMES
from .tracking import Canvas, Render

OUTPUT_DIR_VARIABLE = "ORVEND_OUTPUT_DIR"

Failure = Tuple[str, BaseException]


class SaveError(OSError):
    """Raised by the call that saved a render, after every file it could save was saved, naming
    each file it could not save (`failed`: (path, error) pairs) and, when the output pattern was
    refused, the pattern (`pattern`, `reason`; the files were then saved under the fallback
    names)."""

    def __init__(self, failed: Sequence[Failure], total: int,
                 pattern: Optional[str] = None, reason: Optional[str] = None) -> None:
        self.failed = list(failed)
        self.pattern, self.reason = pattern, reason
        parts = []
        if pattern is not None:
            parts.append("%s=%r is refused (%s); the files are saved as %s" % (
                naming.OUTPUT_PATTERN_VARIABLE, pattern, reason, naming.FALLBACK_PATTERN))
        if self.failed or pattern is None:
            parts.append("could not save %d of %d files: %s" % (len(self.failed), total, "; ".join(
                "%s (%s: %s)" % (path, type(error).__name__, error)
                for path, error in self.failed)))
        super().__init__("; ".join(parts))


def output_dir() -> str:
    return os.environ.get(OUTPUT_DIR_VARIABLE) or os.getcwd()


class _File:
    """One file to write: its entry for the pattern, and how to encode it."""

    def __init__(self, entry: naming.FileEntry, encode: Callable[[Any], None],
                 instead: Optional[str] = None) -> None:
        self.entry = entry
        self.encode: Optional[Callable[[Any], None]] = encode
        # Why the pass is not in the format it asked for, or None.
        self.instead = instead
        self.name = ""


def _asks_for(settings: Dict[str, Any], kind: int) -> bool:
    return settings["saveOutputImage"] if kind == BEAUTY else settings["savePasses"]


def _say_unavailable(settings: Sequence[Dict[str, Any]]) -> None:
    # A slot with a registered stage says what it does itself.
    upscalers = [s["upscaler"] for s in settings if s["upscaler"] != "none"
                 and not stages.registered("upscale", s["upscaler"])]
    if upscalers:
        note("upscaler %r is not run by this reference module; saving the image at render "
             "resolution" % upscalers[0])
    if any(s["useStyleTransfer"] and not stages.registered("style_transfer",
                                                           s["styleTransferModelId"])
           for s in settings):
        note("style transfer is not run by this reference module; saving the image as rendered")
    if any(s["saveLatents"] and (s["upscaler"] == "none" or s["upscaler"] in upscalers)
           for s in settings):
        note("saveLatents: there are no latents without the diffusion upscaler; none saved")


def _image_encoder(canvas: Canvas, kind: int, fmt: str) -> Callable[[Any], None]:
    def encode(out: Any) -> None:
        # The image is given away: once its file is written nothing holds it.
        pixels = canvas.images.take(kind)
        formats.encode(out, pixels, canvas.width, canvas.height, canvas.channels, fmt)
    return encode


def _passes(canvas: Canvas, settings: Dict[str, Dict[str, Any]], stems: Dict[str, str]
            ) -> List[_File]:
    """The canvas's passes that some node asks for and that arrived, under the first node of
    the canvas that asks."""
    files = []
    covered = {entry.kind: canvas.images.covered(entry.kind) for entry in KINDS}
    total = canvas.width * canvas.height
    for kind, output, pass_name in KINDS:
        owner = next((n for n in canvas.nodes if _asks_for(settings[n], kind)), None)
        if owner is None:
            continue
        if covered[kind] == 0:
            note("no %s arrived (is the %s output routed to this driver?); %s not saved"
                 % (pass_name, output, pass_name))
            continue
        if covered[kind] < total:
            note("%d of %d pixels of the %s never arrived; they are left black"
                 % (total - covered[kind], total, pass_name))
        extension = settings[owner]["extension"]
        fmt, why = formats.writable(extension, canvas.width, canvas.height, canvas.channels)
        entry = (stems[owner], pass_name, formats.SUFFIXES[fmt], canvas.frames[owner])
        if kind == BEAUTY and stages.asked(settings[owner]):
            made = stages.beauty_files(_File, canvas, owner, settings[owner], entry, extension,
                                       output_dir())
            if made is not None:
                files += made
                continue
        files.append(_File(entry, _image_encoder(canvas, kind, fmt), why))
    return files


def _json_value(value: Any) -> Any:
    """`value` as strict JSON keeps it: a float that is not finite as its name ("inf")."""
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if isinstance(value, (list, tuple)):
        return [_json_value(v) for v in value]
    return value


def _settings_file(render: Render, canvas: Canvas, node: str, stem: str) -> _File:
    settings = render.settings[node]
    user_values = getattr(settings, "user_values", None) or dict.fromkeys(USER_VALUE_NAMES)
    record = {
        "node": node,
        "camera": canvas.camera,
        "resolution": [canvas.xres, canvas.yres],
        "data_window": list(canvas.window),
        "region": canvas.region,
        "channels": canvas.channels,
        "frame": canvas.frames[node],
        "parameters": dict(settings),
        # As read from the node with the parameters; null for one it lacks.
        "user_values": {name: _json_value(value) for name, value in user_values.items()},
    }
    if stages.records(canvas, node) is not None:
        record["stages"] = stages.records(canvas, node)

    def encode(out: Any) -> None:
        # Names that are not UTF-8 keep their escapes (\\udcXX), which JSON reads back.
        text = json.dumps(record, indent=2, ensure_ascii=False)
        out.write(text.encode("utf-8", "backslashreplace") + b"\n")
    return _File((stem, SETTINGS_PASS, "json", canvas.frames[node]), encode)


def plan(render: Render) -> List[_File]:
    """Every file the render's nodes ask for, in order: passes, then settings files."""
    settings = render.settings
    _say_unavailable([settings[n] for n in render.nodes])
    stems = dict(zip(render.nodes, naming.file_stems(render.nodes)))
    files = []
    for canvas in render.canvases:
        files += _passes(canvas, settings, stems)
    for canvas in render.canvases:
        for node in canvas.nodes:
            if settings[node]["saveSettings"]:
                files.append(_settings_file(render, canvas, node, stems[node]))
    return files


def _name_files(files: List[_File]) -> Tuple[Optional[str], Optional[str]]:
    """Names each file; returns (the refused pattern, why) or (None, None)."""
    pattern, refused = naming.output_pattern(say_empty=True)
    if refused is None:
        names, refused = naming.render_names(pattern, [f.entry for f in files])
    if refused is not None:
        names = [naming.fallback_name(*f.entry) for f in files]
    for f, name in zip(files, names):
        f.name = name
        if f.instead is not None:
            note("%s; %s is saved as PNG" % (f.instead, name))
    return (pattern, refused) if refused is not None else (None, None)


def _open_folders(root: str, files: List[_File]) -> Tuple[Dict[str, Folder], List[Failure]]:
    """Each subfolder the files go to, made and entered; a folder that cannot be fails only
    the files that go into it."""
    folders: Dict[str, Folder] = {}
    failed: List[Failure] = []
    try:
        os.makedirs(root, exist_ok=True)
    except OSError as error:
        note("cannot make the output folder %s (%s)" % (root, error))
        return folders, [(os.path.join(root, *f.name.split("/")), error) for f in files]
    for sub in sorted({os.path.dirname(f.name) for f in files}):
        try:
            folders[sub] = open_folder(root, sub.split("/") if sub else [])
        except OSError as error:
            note("cannot make the output folder %s (%s)" % (os.path.join(root, *sub.split("/")),
                                                             error))
            failed += [(os.path.join(root, *f.name.split("/")), error) for f in files
                       if os.path.dirname(f.name) == sub]
    return folders, failed


def _remove_stale(folders: Dict[str, Folder]) -> None:
    for folder in folders.values():
        removed = remove_stale_temporaries(folder)
        if removed:
            note("removed %d temporary file%s left by a save that was killed: %s"
                 % (len(removed), "" if len(removed) == 1 else "s",
                    ", ".join(os.path.join(folder.path, name) for name in removed)))


def _say_no_locks(folders: Dict[str, Folder]) -> None:
    """One note for the folders whose file system gave no locks in this save."""
    unlocked = [f for f in folders.values() if f.no_locks is not None]
    if unlocked:
        note("the file system gives no file locks in %s (%s): files are written there "
             "unlocked, and a temporary file there is removed only when older than %d minutes"
             % (", ".join(shown(f.path) for f in unlocked), unlocked[0].no_locks,
                STALE_AGE // 60))


def write_files(root: str, files: List[_File]) -> Tuple[List[str], List[Failure]]:
    """Writes every file it can; returns (paths written, [(path, error)] of the others)."""
    folders, failed = _open_folders(root, files)
    _remove_stale(folders)
    saved = []
    try:
        for f in files:
            sub, base = os.path.split(f.name)
            path = os.path.join(root, *f.name.split("/"))
            if sub not in folders:
                continue
            try:
                write_file(folders[sub], base, f.encode)
                saved.append(path)
            except Exception as error:
                note("could not save %s (%s: %s)" % (path, type(error).__name__, error))
                failed.append((path, error))
            f.encode = None  # lets go of its image
    finally:
        _say_no_locks(folders)
        for folder in folders.values():
            folder.close()
    if failed:
        note("%d of %d files saved" % (len(saved), len(saved) + len(failed)))
    return saved, failed


def try_output_dir() -> None:
    """At set-up: makes, writes and removes a temporary in the output folder (made when
    missing, as a save makes it), and says so when that fails. The save then fails too."""
    root = output_dir()
    try:
        os.makedirs(root, exist_ok=True)
        folder = open_folder(root, [])
        try:
            try_writing(folder)
        finally:
            folder.close()
    except OSError as error:
        note("cannot write in the output folder %s (%s); this render's files cannot be saved "
             "there" % (shown(root), error))


def save(render: Render) -> Tuple[List[str], List[Failure], Optional[str], Optional[str]]:
    """Saves the render: (paths written, failures, refused pattern, why)."""
    files = plan(render)
    if not files:
        return [], [], None, None
    pattern, reason = _name_files(files)
    saved, failed = write_files(output_dir(), files)
    failed += stages.stage_failures(files, output_dir())
    return saved, failed, pattern, reason
