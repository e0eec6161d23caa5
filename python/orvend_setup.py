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
"""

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


def check_installation(node=None, file=None):
    """Checks, in the running interpreter, what a render through the "styleTransfer" driver
    needs, and prints one line per check ("ok" or "FAILED", and what to do when it failed) to
    `file` (default: sys.stdout):
      - the renderer knows the "styleTransfer" node type (its plug-in was found and loaded);
      - the callbacks module orvend_mtoa_callbacks imports, and from which file;
      - Pillow and NumPy, which the reference module needs;
      - the interpreter's version (3.9 or newer);
      - given `node` (a node handle or name), that it has the four user values the driver reads.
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

    module_ok = _check_module(report)
    _check_packages(report, module_ok)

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
    try:
        module = importlib.import_module(CALLBACKS_MODULE)
    except Exception as error:
        report(False, "the callbacks module %s cannot be imported (%s: %s)"
               % (CALLBACKS_MODULE, type(error).__name__, error),
               "put the folder holding %s.py on PYTHONPATH before the host starts (env/ of the "
               "install sets it); if it is found but fails, the error above says why"
               % CALLBACKS_MODULE)
        return False
    report(True, "the callbacks module %s imports, from %s"
           % (CALLBACKS_MODULE, getattr(module, "__file__", None) or "(no file)"))
    return True


def _check_packages(report, module_ok):
    """Pillow and NumPy. When the callbacks module imported, whatever it needs at import is
    there: a missing package is then only named (a module of one's own may not use it)."""
    for label, name in (("Pillow", "PIL"), ("NumPy", "numpy")):
        try:
            package = importlib.import_module(name)
        except Exception as error:
            if module_ok:
                report(None, "%s is not installed (%s); the callbacks module in use does not "
                       "need it to import" % (label, error))
                continue
            report(False, "%s, which the reference callbacks module needs, cannot be imported "
                   "(%s)" % (label, error),
                   "install it into the host's Python, e.g. <host python> -m pip install %s"
                   % ("pillow" if name == "PIL" else "numpy"))
            continue
        report(True, "%s %s" % (label, getattr(package, "__version__", "(version unknown)")))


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
