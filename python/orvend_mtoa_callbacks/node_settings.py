"""The node's declared parameters and the user values the driver reads (the one table of each in
the package), and reading them from a node through the renderer's Python bindings (package
`arnold`)."""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, NamedTuple, Optional, Tuple, Union

from .formats import EXTENSIONS
from .messages import note

# The node's declared parameters: name, kind (or, for enumerations, their values by index), and
# the declared default. The "extension" values are the formats' registry, in its order.
UPSCALERS = ("none", "latent2x", "RealESRGAN")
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



class UserValue(NamedTuple):
    name: str
    declaration: str  # how the host declares it on the node
    # The value the set-up helper gives it. orvend_setup keeps its own copy (it must not import
    # this package, which would become the host's callbacks module); a test compares them.
    default: Any
    when_missing: str  # what its absence does to the pictures (the driver reads 0, or black)


# The user values the driver reads from the node.
USER_VALUE_TABLE = (
    UserValue("alphaMode", "constant INT", 1,
              "reads as 0, so the buffers are RGB without alpha"),
    UserValue("minDepth", "constant FLOAT", 4.0,
              "reads as 0, so depth 0 is black in the depth pass"),
    UserValue("maxDepth", "constant FLOAT", 18.0,
              "reads as 0, so the depth pass has no range and comes out flat "
              "(all white when minDepth is missing too)"),
    UserValue("bgColor", "constant RGB", (0.2, 0.22, 0.26),
              "reads as black, so the beauty is composited over black and pixels without a "
              "normal are black"),
)
USER_VALUE_NAMES = tuple(value.name for value in USER_VALUE_TABLE)
USER_VALUES = tuple((value.name, value.when_missing) for value in USER_VALUE_TABLE)
USER_VALUE_DEFAULTS = {value.name: value.default for value in USER_VALUE_TABLE}


class Settings(dict):
    """A node's parameters by name, and in `user_values` its user values as read at the same
    time (None for one the node lacks or that cannot be read)."""

    def __init__(self, parameters: Dict[str, Any], user_values: Optional[Dict[str, Any]] = None
                 ) -> None:
        super().__init__(parameters)
        self.user_values = dict(user_values or dict.fromkeys(USER_VALUE_NAMES))


def lookup_node(node_name: str) -> Tuple[Any, Any]:
    """(arnold, node), or (None, why) when there is no such node or it cannot be looked up."""
    try:
        import arnold
    except Exception as error:  # the bindings are missing or cannot find the renderer
        return None, "the renderer's Python bindings cannot be loaded (%s)" % error
    try:
        node = arnold.AiNodeLookUpByName(None, node_name)
    except Exception as error:  # a name the bindings cannot pass (not UTF-8, say)
        return None, "looking node %r up failed (%s: %s)" % (node_name, type(error).__name__,
                                                              error)
    if not node:
        return None, "there is no node named %r in the renderer" % node_name
    return arnold, node


def _read(arnold: Any, node: Any, kind: Union[type, tuple]) -> Callable[[str], Any]:
    def read(name: str) -> Any:
        if kind is bool:
            return bool(arnold.AiNodeGetBool(node, name))
        if kind is int:
            return int(arnold.AiNodeGetInt(node, name))
        if kind is str:
            value = arnold.AiNodeGetStr(node, name)
            if not isinstance(value, str):
                raise TypeError("not a string: %r" % (value,))
            return value
        index = arnold.AiNodeGetInt(node, name)
        if not 0 <= index < len(kind):
            raise ValueError("index %d outside %s" % (index, "/".join(kind)))
        return kind[index]
    return read


def _read_user_value(arnold: Any, node: Any, value: UserValue) -> Any:
    """The user value as the driver reads it (an RGB as [r, g, b]), or None when the node
    lacks it."""
    if not arnold.AiNodeLookUpUserParameter(node, value.name):
        return None
    if value.declaration == "constant INT":
        return int(arnold.AiNodeGetInt(node, value.name))
    if value.declaration == "constant FLOAT":
        return float(arnold.AiNodeGetFlt(node, value.name))
    rgb = arnold.AiNodeGetRGB(node, value.name)
    return [float(v) for v in ((rgb.r, rgb.g, rgb.b) if hasattr(rgb, "r") else rgb)]


def _read_user_values(arnold: Any, node: Any) -> Dict[str, Any]:
    user_values = {}
    for value in USER_VALUE_TABLE:
        try:
            user_values[value.name] = _read_user_value(arnold, node, value)
        except Exception:
            user_values[value.name] = None
    return user_values


def read_user_values(node_name: str) -> Dict[str, Any]:
    """The user values the driver reads, by name, None for one the node lacks or that cannot be
    read (all None when the node cannot be looked up)."""
    arnold, node = lookup_node(node_name)
    if arnold is None:
        return dict.fromkeys(USER_VALUE_NAMES)
    return _read_user_values(arnold, node)


def read_node_settings(node_name: str) -> Settings:
    """The node's declared parameters, each read on its own: one that cannot be read takes its
    declared default, with a note. A node that cannot be looked up gives the defaults with the
    save switches on, so that nothing rendered is dropped; this is said. The user values are
    read beside them (Settings.user_values), None for one that the node lacks or that cannot
    be read (the set-up names the missing ones)."""
    arnold, node = lookup_node(node_name)
    if arnold is None:
        note("%s: saving with the declared defaults, and everything that was rendered" % node)
        return Settings(dict(DEFAULTS, saveOutputImage=True, savePasses=True))
    settings = {}
    for name, kind, default in PARAMETERS:
        try:
            settings[name] = _read(arnold, node, kind)(name)
        except Exception as error:
            note("node %r: parameter %s cannot be read (%s: %s); using its default %r"
                 % (node_name, name, type(error).__name__, error, default))
            settings[name] = default
    return Settings(settings, _read_user_values(arnold, node))


def check_user_values(node_name: str) -> None:
    """Names the user values the driver reads that the node lacks. Silent when the node cannot be
    looked up: the save says so."""
    arnold, node = lookup_node(node_name)
    if arnold is None:
        return
    missing = []
    for value in USER_VALUE_TABLE:
        try:
            present = bool(arnold.AiNodeLookUpUserParameter(node, value.name))
        except Exception:
            return
        if not present:
            missing.append((value.name, value.when_missing))
    if missing:
        note("node %r lacks the user value%s %s: %s" % (
            node_name, "s" if len(missing) > 1 else "",
            ", ".join(name for name, _ in missing),
            "; ".join("%s %s" % (name, meaning) for name, meaning in missing)))


def options_frame() -> Optional[Union[int, float]]:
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
