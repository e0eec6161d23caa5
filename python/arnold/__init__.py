"""Minimal Python bindings of the stand-in renderer, under the names of the renderer's own.

Only what the reference callbacks module and the set-up helper need: look a node up by name, read
an int, a float, a bool, a string or an rgb parameter, declare user values, look them up and set them.
The functions call the ``ai`` library through ctypes.

The library is found, in this order:
  1. in the running process (``ctypes.CDLL(None)``), which is the case inside standin-render and
     any other program that links the ai library;
  2. at the path in the environment variable STANDIN_AI_LIBRARY.

Strings are passed as the renderer's interned strings (AtString: a struct holding one char
pointer, made by AiCreateAtStringData_private), because the renderer compares their pointers.
"""

import ctypes
import os

__all__ = [
    "AtString",
    "AiNodeLookUpByName",
    "AiNodeGetName",
    "AiNodeGetInt",
    "AiNodeGetFlt",
    "AiNodeGetBool",
    "AiNodeGetStr",
    "AiNodeGetRGB",
    "AiNodeDeclare",
    "AiNodeLookUpUserParameter",
    "AiNodeSetInt",
    "AiNodeSetFlt",
    "AiNodeSetRGB",
    "AiNodeSetBool",
    "AiNodeSetStr",
    "AiNodeEntryLookUp",
    "AiNodeEntryGetName",
    "AiNodeEntryGetFilename",
    "AiUniverseGetOptions",
]


class AtString(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p)]


class AtRGB(ctypes.Structure):
    _fields_ = [("r", ctypes.c_float), ("g", ctypes.c_float), ("b", ctypes.c_float)]


class _AtNode(ctypes.Structure):
    pass


class AtUserParamEntry(ctypes.Structure):
    """Opaque: what AiNodeLookUpUserParameter points at."""


class AtNodeEntry(ctypes.Structure):
    """Opaque: a node type, as AiNodeEntryLookUp finds it."""


_NodePtr = ctypes.POINTER(_AtNode)
_UserParamPtr = ctypes.POINTER(AtUserParamEntry)
_NodeEntryPtr = ctypes.POINTER(AtNodeEntry)


def _load_library():
    tried = []
    try:
        lib = ctypes.CDLL(None)
        if hasattr(lib, "AiNodeLookUpByName"):
            return lib
        tried.append("this process (the ai library is not linked)")
    except OSError as error:
        tried.append("this process (%s)" % error)
    path = os.environ.get("STANDIN_AI_LIBRARY")
    if path:
        try:
            return ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        except OSError as error:
            tried.append("%s (%s)" % (path, error))
    else:
        tried.append("STANDIN_AI_LIBRARY (not set)")
    raise ImportError("arnold: cannot find the ai library; tried " + "; ".join(tried))


_ai = _load_library()


def _declare(name, restype, argtypes):
    function = getattr(_ai, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


_create_string = _declare("AiCreateAtStringData_private", ctypes.c_void_p, [ctypes.c_char_p])
_lookup = _declare("AiNodeLookUpByName", _NodePtr, [ctypes.c_void_p, AtString, ctypes.c_void_p])
_get_name = _declare("AiNodeGetName", ctypes.c_char_p, [_NodePtr])
_get_int = _declare("AiNodeGetInt", ctypes.c_int, [_NodePtr, AtString])
_get_flt = _declare("AiNodeGetFlt", ctypes.c_float, [_NodePtr, AtString])
_get_bool = _declare("AiNodeGetBool", ctypes.c_bool, [_NodePtr, AtString])
_get_str = _declare("AiNodeGetStr", AtString, [_NodePtr, AtString])
_get_rgb = _declare("AiNodeGetRGB", AtRGB, [_NodePtr, AtString])
_node_declare = _declare("AiNodeDeclare", ctypes.c_bool, [_NodePtr, AtString, ctypes.c_char_p])
_lookup_user = _declare("AiNodeLookUpUserParameter", _UserParamPtr, [_NodePtr, AtString])
_set_int = _declare("AiNodeSetInt", None, [_NodePtr, AtString, ctypes.c_int])
_set_flt = _declare("AiNodeSetFlt", None, [_NodePtr, AtString, ctypes.c_float])
_set_rgb = _declare("AiNodeSetRGB", None,
                    [_NodePtr, AtString, ctypes.c_float, ctypes.c_float, ctypes.c_float])
_set_bool = _declare("AiNodeSetBool", None, [_NodePtr, AtString, ctypes.c_bool])
_set_str = _declare("AiNodeSetStr", None, [_NodePtr, AtString, AtString])
_entry_lookup = _declare("AiNodeEntryLookUp", _NodeEntryPtr, [AtString])
_entry_name = _declare("AiNodeEntryGetName", ctypes.c_char_p, [_NodeEntryPtr])
_entry_file = _declare("AiNodeEntryGetFilename", ctypes.c_char_p, [_NodeEntryPtr])
_options = _declare("AiUniverseGetOptions", _NodePtr, [ctypes.c_void_p])


def _at_string(text):
    if isinstance(text, AtString):
        return text
    if not isinstance(text, str):
        raise TypeError("expected str, got %s" % type(text).__name__)
    # A name that is not UTF-8 reaches Python with its bad bytes as surrogate escapes (as the
    # driver passes it); they go back to the renderer as those bytes.
    return AtString(_create_string(text.encode("utf-8", "surrogateescape")))


def _node(node):
    if not node:
        raise ValueError("null node")
    return node


def AiNodeLookUpByName(universe, name, parent=None):
    """The node called ``name`` in ``universe`` (None: the default universe), or None."""
    node = _lookup(universe, _at_string(name), parent)
    return node if node else None


def AiNodeGetName(node):
    name = _get_name(_node(node))
    return name.decode("utf-8", "surrogateescape") if name is not None else ""


def AiNodeGetInt(node, param):
    return _get_int(_node(node), _at_string(param))


def AiNodeGetFlt(node, param):
    return _get_flt(_node(node), _at_string(param))


def AiNodeGetBool(node, param):
    return bool(_get_bool(_node(node), _at_string(param)))


def AiNodeGetStr(node, param):
    value = _get_str(_node(node), _at_string(param))
    return ctypes.string_at(value.data).decode("utf-8") if value.data else ""


def AiNodeGetRGB(node, param):
    """An AtRGB, with members r, g and b."""
    return _get_rgb(_node(node), _at_string(param))


def AiNodeDeclare(node, param, declaration):
    """Declares the user value ``param`` ("constant INT", "constant FLOAT", "constant RGB",
    "constant BOOL", "constant STRING"); False when the name is taken."""
    if not isinstance(declaration, str):
        raise TypeError("declaration: expected str, got %s" % type(declaration).__name__)
    return bool(_node_declare(_node(node), _at_string(param), declaration.encode("utf-8")))


def AiNodeLookUpUserParameter(node, param):
    """The user value's entry (opaque), or None when the node has no user value of that name."""
    entry = _lookup_user(_node(node), _at_string(param))
    return entry if entry else None


def AiNodeSetInt(node, param, value):
    _set_int(_node(node), _at_string(param), value)


def AiNodeSetFlt(node, param, value):
    _set_flt(_node(node), _at_string(param), value)


def AiNodeSetRGB(node, param, r, g, b):
    _set_rgb(_node(node), _at_string(param), r, g, b)


def AiNodeSetBool(node, param, value):
    _set_bool(_node(node), _at_string(param), value)


def AiNodeSetStr(node, param, value):
    _set_str(_node(node), _at_string(param), _at_string(value))


def AiNodeEntryLookUp(name):
    """The node type called ``name``, or None when the renderer knows no such type."""
    entry = _entry_lookup(_at_string(name))
    return entry if entry else None


def _entry(entry):
    if not entry:
        raise ValueError("null node entry")
    return entry


def AiNodeEntryGetName(entry):
    name = _entry_name(_entry(entry))
    return name.decode("utf-8") if name is not None else ""


def AiNodeEntryGetFilename(entry):
    """The file of the plug-in that provides the type, or None for a built-in type."""
    name = _entry_file(_entry(entry))
    return os.fsdecode(name) if name else None


def AiUniverseGetOptions(universe=None):
    """The options node of ``universe`` (None: the default universe)."""
    node = _options(universe)
    return node if node else None
