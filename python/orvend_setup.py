"""Set-up helper for "styleTransfer" driver nodes: adds the user values the driver reads.

The driver reads four values from its node that the node does not declare; whoever creates the
node adds them as constant user values:

  alphaMode  constant INT    0: RGB buffers; anything else: RGBA
  minDepth   constant FLOAT  depth shown black in the depth pass
  maxDepth   constant FLOAT  depth shown white in the depth pass
  bgColor    constant RGB    background the beauty is composited over, and the colour of pixels
                             without a normal

    import arnold, orvend_setup
    node = arnold.AiNodeLookUpByName(None, "styleTransfer1")
    orvend_setup.declare_user_values(node, min_depth=1.0, max_depth=250.0)

It uses only the renderer's own Python API (AiNodeLookUpUserParameter, AiNodeDeclare,
AiNodeSetInt, AiNodeSetFlt, AiNodeSetRGB; AiNodeEntryLookUp and AiNodeEntryGetFilename for the
check), so it runs against the renderer's `arnold` package as well as against the stand-in's.

After installing, check the install from the host's Python (its script editor, or its batch
mode), with the node when one exists:

    import orvend_setup
    orvend_setup.check_installation("styleTransfer1")

or from a shell, with the interpreter the host runs (exit status 0 when every check holds, 1
when one fails, 2 for a wrong command line):

    python -m orvend_setup --check [NODE]
"""

from __future__ import annotations

import importlib
import math
import struct
import sys
import warnings

ALPHA_MODE = 1
MIN_DEPTH = 4.0
MAX_DEPTH = 18.0
BG_COLOR = (0.2, 0.22, 0.26)


class UserValueWarning(UserWarning):
    """A value on the node that is not what was asked for, or a depth range that is empty."""


def _as_float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def _present_value(arnold, node, name):
    """The value of a user value the node has, as the setters take it."""
    if name == "alphaMode":
        return (arnold.AiNodeGetInt(node, name),)
    if name == "bgColor":
        rgb = arnold.AiNodeGetRGB(node, name)
        return (float(rgb.r), float(rgb.g), float(rgb.b))
    return (float(arnold.AiNodeGetFlt(node, name)),)


def _same(present, asked):
    # The renderer keeps floats in single precision.
    return all((_as_float32(p) == _as_float32(a)) if isinstance(a, float) else p == a
               for p, a in zip(present, asked))


def declare_user_values(node, alpha_mode=ALPHA_MODE, min_depth=MIN_DEPTH, max_depth=MAX_DEPTH,
                        bg_color=BG_COLOR):
    """Declares "alphaMode", "minDepth", "maxDepth" and "bgColor" on `node` (a node handle from
    arnold.AiNodeLookUpByName, or a node name) and sets them to the given values. A value the
    node has already is left as it is, with a UserValueWarning when it differs from the one
    asked for; a min_depth not below max_depth (a depth pass with no range) is warned about the
    same way. Returns the names declared, in that order.

    Raises LookupError when a name finds no node, ValueError for values that are not finite or
    a bg_color that is not three numbers, and RuntimeError when the renderer refuses a
    declaration."""
    import arnold

    if isinstance(node, str):
        name = node
        node = arnold.AiNodeLookUpByName(None, name)
        if not node:
            raise LookupError("declare_user_values: no node named %r" % name)
    elif not node:
        raise ValueError("declare_user_values: null node")

    if isinstance(alpha_mode, bool) or not isinstance(alpha_mode, int):
        raise TypeError("alpha_mode must be an int, not %s" % type(alpha_mode).__name__)
    rgb = tuple(bg_color)
    if len(rgb) != 3:
        raise ValueError("bg_color must be three numbers (r, g, b), not %r" % (bg_color,))
    for label, value in [("min_depth", min_depth), ("max_depth", max_depth)] + [
            ("bg_color", c) for c in rgb]:
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not math.isfinite(value):
            raise ValueError("%s must be a finite number, not %r" % (label, value))

    values = (
        ("alphaMode", "constant INT", arnold.AiNodeSetInt, (alpha_mode,)),
        ("minDepth", "constant FLOAT", arnold.AiNodeSetFlt, (float(min_depth),)),
        ("maxDepth", "constant FLOAT", arnold.AiNodeSetFlt, (float(max_depth),)),
        ("bgColor", "constant RGB", arnold.AiNodeSetRGB, tuple(float(c) for c in rgb)),
    )
    if float(min_depth) >= float(max_depth):
        warnings.warn("min_depth %r is not below max_depth %r: the depth pass has no range and "
                      "comes out flat" % (min_depth, max_depth), UserValueWarning, stacklevel=2)
    declared = []
    for name, declaration, setter, args in values:
        if arnold.AiNodeLookUpUserParameter(node, name):
            present = _present_value(arnold, node, name)
            if not _same(present, args):
                shown = lambda v: repr(v[0]) if len(v) == 1 else repr(v)  # noqa: E731
                warnings.warn("%s is already on the node as %s and is left as it is, not set to "
                              "%s" % (name, shown(present), shown(args)), UserValueWarning,
                              stacklevel=2)
            continue
        if not arnold.AiNodeDeclare(node, name, declaration):
            raise RuntimeError("declare_user_values: the renderer refused to declare %s as %s "
                               "(a declared parameter of that name?)" % (name, declaration))
        setter(node, name, *args)
        declared.append(name)
    return declared


NODE_TYPE = "styleTransfer"
CALLBACKS_MODULE = "orvend_mtoa_callbacks"
USER_VALUES = ("alphaMode", "minDepth", "maxDepth", "bgColor")
OLDEST_PYTHON = (3, 9)
# The reference module's formats that need Pillow, when its own table cannot be read (a module
# of one's own in use, or the reference module failing to import).
PILLOW_ONLY_FORMATS = ("jpeg", "tiff", "sgi")


def check_installation(node=None, file=None):
    """Checks, in the running interpreter, what a render through the "styleTransfer" driver
    needs, and prints one line per check ("ok" or "FAILED", and what to do when it failed) to
    `file` (default: sys.stdout):
      - the renderer knows the "styleTransfer" node type (its plug-in was found and loaded);
      - the callbacks module orvend_mtoa_callbacks imports, and from which file;
      - the interpreter's version (3.9 or newer);
      - given `node` (a node handle or name), that it has the four user values the driver reads;
    and notes which formats Pillow adds to the reference module's PNG and TGA (JPEG, TIFF, SGI),
    whether or not it is installed: the module needs nothing beyond the standard library.
    Returns True when every check holds."""
    out = sys.stdout if file is None else file
    results = []

    def report(ok, text, remedy=None):
        """One line: ok True, False (a failure, with its remedy) or None (a note only)."""
        if ok is not None:
            results.append(ok)
        line = "%s %s" % ({True: "ok     ", False: "FAILED ", None: "note   "}[ok], text)
        if not ok and remedy:
            line += "\n         -> " + remedy
        print(line, file=out)

    try:
        import arnold
    except Exception as error:
        arnold = None
        report(False, "the renderer's Python package arnold cannot be imported (%s: %s)"
               % (type(error).__name__, error),
               "run this inside the host application, whose renderer provides it")

    if arnold is not None:
        try:
            entry = arnold.AiNodeEntryLookUp(NODE_TYPE)
            where = arnold.AiNodeEntryGetFilename(entry) if entry else None
        except Exception as error:
            entry, where = None, "(%s: %s)" % (type(error).__name__, error)
        if entry:
            report(True, "the renderer knows the node type %s, from %s" % (NODE_TYPE, where))
        else:
            report(False, "the renderer does not know the node type %s" % NODE_TYPE,
                   "put the folder holding orvend_disp.dll (Windows) or orvend_disp.so (Linux) "
                   "on ARNOLD_PLUGIN_PATH before the host starts (env/ of the install sets it), "
                   "and check the renderer's log for the plug-in's load")

    module = _check_module(report)
    _note_pillow(report, module)

    version = "%d.%d.%d" % sys.version_info[:3]
    if sys.version_info[:2] >= OLDEST_PYTHON:
        report(True, "Python %s (%s)" % (version, sys.executable or "embedded"))
    else:
        report(False, "Python %s is older than %d.%d" % ((version,) + OLDEST_PYTHON),
               "the plug-in needs a host whose Python is 3.9 or newer")

    if node is not None:
        _check_node(report, arnold, node)
    return all(results)


def _check_module(report):
    """Imports the callbacks module; returns it, or None when it cannot be imported."""
    try:
        module = importlib.import_module(CALLBACKS_MODULE)
    except Exception as error:
        report(False, "the callbacks module %s cannot be imported (%s: %s)"
               % (CALLBACKS_MODULE, type(error).__name__, error),
               "put the folder holding the %s package on PYTHONPATH before the host starts "
               "(env/ of the install sets it); if it is found but fails, the error above says "
               "why" % CALLBACKS_MODULE)
        return None
    report(True, "the callbacks module %s imports, from %s"
           % (CALLBACKS_MODULE, getattr(module, "__file__", None) or "(no file)"))
    return module


def _pillow_formats(module):
    """(the formats that need Pillow, those of them this process can write), from the
    reference module's formats table when the module in use has one."""
    try:
        formats = importlib.import_module(module.__name__ + ".formats") if module else None
        return tuple(formats.PILLOW_ONLY), tuple(formats.pillow_formats())
    except Exception:
        pass
    try:
        importlib.import_module("PIL.Image")
    except Exception:
        return PILLOW_ONLY_FORMATS, ()
    return PILLOW_ONLY_FORMATS, PILLOW_ONLY_FORMATS


def _note_pillow(report, module):
    """A note only: the reference module writes PNG and TGA itself, and Pillow, when the host's
    Python has it, adds the rest."""
    needed, present = _pillow_formats(module)
    missing = [name for name in needed if name not in present]
    if not missing:
        try:
            version = importlib.import_module("PIL").__version__
        except Exception:
            version = "(version unknown)"
        report(None, "Pillow %s: the reference module writes %s as well as png and tga"
               % (version, ", ".join(present)))
    elif present:
        report(None, "Pillow writes %s here but not %s: the reference module saves those as png"
               % (", ".join(present), ", ".join(missing)))
    else:
        report(None, "Pillow is not installed: the reference module writes png and tga, and saves "
               "passes asked for as %s as png; Pillow in the host's Python would add them"
               % ", ".join(missing))


def _check_node(report, arnold, node):
    if arnold is None:
        report(False, "node %r cannot be checked without the renderer's arnold package"
               % (node,))
        return
    name = node if isinstance(node, str) else None
    try:
        if name is not None:
            node = arnold.AiNodeLookUpByName(None, name)
        else:
            name = arnold.AiNodeGetName(node) if node else ""
        missing = [value for value in USER_VALUES
                   if node and not arnold.AiNodeLookUpUserParameter(node, value)]
    except Exception as error:
        report(False, "node %r cannot be checked (%s: %s)" % (name, type(error).__name__, error))
        return
    if not node:
        report(False, "there is no node named %r" % name,
               "create the styleTransfer node first, or give the name it has")
    elif missing:
        report(False, "node %r lacks the user value%s %s" % (
            name, "s" if len(missing) > 1 else "", ", ".join(missing)),
            "orvend_setup.declare_user_values(%r) adds them" % name)
    else:
        report(True, "node %r has the user values %s" % (name, ", ".join(USER_VALUES)))


def main(argv=None):
    """python -m orvend_setup --check [NODE]: the post-install check; exit status 0 when every
    check holds, 1 when one fails, 2 for a wrong command line."""
    import argparse

    parser = argparse.ArgumentParser(
        prog="python -m orvend_setup",
        description="Checks, in this interpreter, what a render through the styleTransfer driver "
                    "needs. Run it with the host's Python.")
    parser.add_argument("--check", action="store_true", required=True,
                        help="run the post-install check")
    parser.add_argument("node", nargs="?", help="a styleTransfer node whose user values to check")
    args = parser.parse_args(argv)
    return 0 if check_installation(args.node) else 1


if __name__ == "__main__":
    sys.exit(main())
