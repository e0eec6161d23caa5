"""File names: node names made safe as file stems, and the pattern that names each file."""

from __future__ import annotations

import hashlib
import os
import re
import string
import unicodedata
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

from .kinds import PASS_NAMES, SETTINGS_PASS
from .messages import note

OUTPUT_PATTERN_VARIABLE = "ORVEND_OUTPUT_PATTERN"
DEFAULT_OUTPUT_PATTERN = "{node}_{pass}.{ext}"
# The names a refused pattern's render is saved under: a frame sequence does not overwrite itself.
FALLBACK_PATTERN = "{node}_{pass}.{frame:04d}.{ext}"
PATTERN_FIELDS = ("node", "pass", "ext", "frame")
PASSES = PASS_NAMES + (SETTINGS_PASS,)

Frame = Union[int, float]

# Names Windows gives to devices, in any case and with any extension ("nul.x" opens the NUL
# device on older Windows).
_DEVICE_NAME = re.compile(r"(?:con|prn|aux|nul|com[1-9\u00b9\u00b2\u00b3]|lpt[1-9\u00b9\u00b2\u00b3])",
                          re.IGNORECASE)
# A stem's length in the units the file system counts (UTF-8 bytes on POSIX, UTF-16 units on
# Windows): short enough that the stem with the pattern's other parts stays within 255.
STEM_UNITS = 200
NAME_UNITS = 255
_HASH_LENGTH = 8
# The only format a field may carry: an integer one for {frame}, of width at most 9.
_FRAME_FORMAT = re.compile(r"(?:[0-9A-Za-z_-]?[<>=^])?[-+]?0?[1-9]?d")
# Characters Windows cannot keep in a name (beside the separators and ':', said apart). A share
# written from Linux is read from Windows too, so they are refused on every system.
_WINDOWS_FORBIDDEN = '<>"|?*'


def encoded_length(text: str) -> int:
    """The length of `text` as the file system counts it."""
    if os.name == "nt":
        return len(text.encode("utf-16-le", "surrogatepass")) // 2
    return len(text.encode("utf-8", "surrogatepass"))


def name_hash(node_name: str) -> str:
    return hashlib.sha1(node_name.encode("utf-8", "surrogatepass")).hexdigest()[:_HASH_LENGTH]


def _kept_characters(node_name: str) -> str:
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
    return "".join(kept).strip("._-")


def safe_file_stem(node_name: str) -> str:
    """The node name as a plain file name: letters and digits (of any script), '.', '_' and '-'
    kept, other runs of characters made one '_', leading and trailing dots and dashes dropped, so
    the name cannot leave the folder or hide. A Windows device name gets a '_' in front. A stem
    longer than STEM_UNITS (encoded) is cut and ends in a short hash of the whole name, so that
    long names stay distinct. Depends on the name alone."""
    stem = _kept_characters(node_name)
    if _DEVICE_NAME.fullmatch(stem.split(".", 1)[0].rstrip(" ")):
        stem = "_" + stem
    if encoded_length(stem) > STEM_UNITS:
        cut = stem
        while encoded_length(cut) > STEM_UNITS - _HASH_LENGTH - 1:
            cut = cut[:-1]
        stem = cut + "-" + name_hash(node_name)
    return stem or "styleTransfer"


def file_stems(node_names: Sequence[str], say: bool = True) -> List[str]:
    """The file stems of a render's nodes, in their order: safe_file_stem of each, except that a
    node whose stem an earlier node has already (ignoring case, as Windows and macOS folders do)
    gets its hash appended, with a note (unless not `say`), so that no node's files overwrite
    another's."""
    stems: List[str] = []
    taken: Dict[str, str] = {}
    for name in node_names:
        stem = safe_file_stem(name)
        if stem.casefold() in taken and taken[stem.casefold()] != name:
            other = taken[stem.casefold()]
            distinct = stem + "-" + name_hash(name)
            n = 2
            while distinct.casefold() in taken:
                distinct = "%s-%s-%d" % (stem, name_hash(name), n)
                n += 1
            if say:
                note("nodes %r and %r both make the file name %r; the files of %r are named %r"
                     % (other, name, stem, name, distinct))
            stem = distinct
        taken.setdefault(stem.casefold(), name)
        stems.append(stem)
    return stems


def _check_field(field: str, form: str, conversion: Optional[str]) -> None:
    if field not in PATTERN_FIELDS:
        raise ValueError("{%s} is not a field; the fields are {node}, {pass}, {ext}, {frame}"
                         % field)
    if conversion is not None:
        raise ValueError("{%s}: conversions (!r, !s) are not allowed" % field)
    if form and field != "frame":
        raise ValueError("{%s:%s}: only {frame} may carry a format" % (field, form))
    if form and not _FRAME_FORMAT.fullmatch(form):
        raise ValueError("{frame:%s}: the frame's format must be an integer one of width at "
                         "most 9, such as {frame:04d}" % form)


def check_output_pattern(pattern: str) -> None:
    """Raises ValueError when `pattern` is not a file-name pattern this module accepts: fields
    other than {node}, {pass}, {ext} and {frame}, a format other than an integer one of {frame}
    (of width at most 9), no {pass}, a name that does not end in ".{ext}", control characters
    or others that Windows cannot keep, or a name that could leave the output folder, begin
    with a dot, or have a part that ends in a dot or a space."""
    if not isinstance(pattern, str) or not pattern:
        raise ValueError("the pattern is empty")
    try:
        parsed = list(string.Formatter().parse(pattern))
    except ValueError as error:
        raise ValueError("%s (write a literal brace as {{ or }})" % error) from None
    for literal, field, form, conversion in parsed:
        if any(unicodedata.category(ch) == "Cc" for ch in literal):
            raise ValueError("it holds a control character")
        if field is not None:
            _check_field(field, form, conversion)
    if "pass" not in {field for _, field, _, _ in parsed}:
        raise ValueError("it has no {pass}, so the passes of a render would overwrite each other")
    if parsed[-1][1] != "ext" or not parsed[-1][0].endswith("."):
        raise ValueError("its names do not end in .{ext}, so a file's suffix would not say its "
                         "format")
    # The literal text, each field standing for a plain name; the values are checked again
    # once formatted.
    relative_parts("".join(literal + ("x" if field is not None else "")
                           for literal, field, _, _ in parsed))


def relative_parts(name: str) -> List[str]:
    """`name` split at '/' and '\\' into the parts of a path inside the output folder; raises
    ValueError when it could lead outside (absolute, a drive, '..'), a part is empty or begins
    with a dot, or Windows could not keep it: a character it forbids, a part that ends in a dot
    or a space, or a device name."""
    if ":" in name:
        raise ValueError("%r has a ':' (a drive or a stream on Windows)" % name)
    bad = sorted({ch for ch in name if ch in _WINDOWS_FORBIDDEN
                  or unicodedata.category(ch) == "Cc"})
    if bad:
        raise ValueError("%r has %s, which Windows cannot keep in a name"
                         % (name, " ".join(repr(ch) for ch in bad)))
    parts = re.split(r"[\\/]", name)
    if parts[0] == "":
        raise ValueError("%r is absolute; it must be relative to the output folder" % name)
    if any(part == "" for part in parts):
        raise ValueError("%r has an empty part" % name)
    if any(part.startswith(".") for part in parts):
        raise ValueError("%r has a part that begins with a dot ('.', '..' or a hidden name)"
                         % name)
    if any(part.endswith((".", " ")) for part in parts):
        raise ValueError("%r has a part that ends in a dot or a space, which Windows drops"
                         % name)
    if any(_DEVICE_NAME.fullmatch(part.split(".", 1)[0].rstrip(" ")) for part in parts):
        raise ValueError("%r has a part that Windows takes for a device (CON, NUL, COM1, ...)"
                         % name)
    return parts


def output_name(pattern: str, stem: str, pass_name: str, ext: str, frame: Frame) -> str:
    """The file name (relative to the output folder, '/'-separated) the pattern gives. Raises
    ValueError when the values do not fit the pattern's formats (a fractional frame for an
    integer format)."""
    name = pattern.format_map({"node": stem, "pass": pass_name, "ext": ext, "frame": frame})
    return "/".join(relative_parts(name))


def fallback_name(stem: str, pass_name: str, ext: str, frame: Frame) -> str:
    """The name under FALLBACK_PATTERN; a fractional frame is written as it is."""
    if isinstance(frame, int):
        return output_name(FALLBACK_PATTERN, stem, pass_name, ext, frame)
    return "%s_%s.%s.%s" % (stem, pass_name, frame, ext)


def output_pattern(say_empty: bool = False) -> Tuple[str, Optional[str]]:
    """(ORVEND_OUTPUT_PATTERN or the default, why it is refused or None). An empty pattern is
    the default; with `say_empty`, that is said."""
    pattern = os.environ.get(OUTPUT_PATTERN_VARIABLE)
    if pattern == "" and say_empty:
        note("%s is empty: the files are named by the default %s"
             % (OUTPUT_PATTERN_VARIABLE, DEFAULT_OUTPUT_PATTERN))
    pattern = pattern or DEFAULT_OUTPUT_PATTERN
    try:
        check_output_pattern(pattern)
    except ValueError as error:
        return pattern, str(error)
    return pattern, None


def collision(names: Iterable[str]) -> Optional[str]:
    """Why two of `names` are one file (the same, or the same ignoring case, as Windows and
    macOS folders compare them), or None."""
    seen: Dict[str, str] = {}
    for name in names:
        key = unicodedata.normalize("NFC", name).casefold()
        if key in seen:
            return "%r and %r would be one file" % (seen[key], name)
        seen[key] = name
    return None


FileEntry = Tuple[str, str, str, Frame]  # stem, pass, ext, frame


def render_names(pattern: str, files: Sequence[FileEntry]) -> Tuple[List[str], Optional[str]]:
    """The names of a render's files under `pattern`, and why the pattern is refused for them
    (two files would share a name), or None. A value that does not fit the pattern's formats
    gives that file its fallback name, with a note."""
    names = []
    for stem, pass_name, ext, frame in files:
        try:
            names.append(output_name(pattern, stem, pass_name, ext, frame))
        except (ValueError, TypeError, KeyError, IndexError) as error:
            names.append(fallback_name(stem, pass_name, ext, frame))
            note("%s=%r does not fit frame %r (%s: %s); saving as %s"
                 % (OUTPUT_PATTERN_VARIABLE, pattern, frame, type(error).__name__, error,
                    names[-1]))
    return names, collision(names)


def setup_problem(pattern: str, stems: Sequence[str], frames: Sequence[Frame]) -> Optional[str]:
    """Why `pattern` cannot give every file of a render of these nodes a name of its own, or
    None; checked again with the real extensions when the render is saved."""
    names = []
    for stem, frame in zip(stems, frames):
        for pass_name in PASSES:
            try:
                names.append(output_name(pattern, stem, pass_name,
                                         "json" if pass_name == SETTINGS_PASS else "png", frame))
            except (ValueError, TypeError, KeyError, IndexError):
                pass  # said when the file is named
    return collision(names)
