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
AiNodeSetInt, AiNodeSetFlt, AiNodeSetRGB), so it runs against the renderer's `arnold` package as
well as against the stand-in's.
"""

import math
import struct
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
