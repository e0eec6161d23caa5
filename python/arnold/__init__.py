"""Minimal Python bindings of the stand-in renderer, under the names of the renderer's own.

Only what the reference callbacks module needs: look a node up by name and read an int, a
float, a bool or a string parameter. The functions call the ``ai`` library through ctypes.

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
]


class AtString(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p)]


class _AtNode(ctypes.Structure):
    pass


_NodePtr = ctypes.POINTER(_AtNode)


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
_lookup = _declare("AiNodeLookUpByName", _NodePtr, [ctypes.c_void_p, AtString])
_get_name = _declare("AiNodeGetName", ctypes.c_char_p, [_NodePtr])
_get_int = _declare("AiNodeGetInt", ctypes.c_int, [_NodePtr, AtString])
_get_flt = _declare("AiNodeGetFlt", ctypes.c_float, [_NodePtr, AtString])
_get_bool = _declare("AiNodeGetBool", ctypes.c_bool, [_NodePtr, AtString])
_get_str = _declare("AiNodeGetStr", AtString, [_NodePtr, AtString])


def _at_string(text):
    if isinstance(text, AtString):
        return text
    if not isinstance(text, str):
        raise TypeError("expected str, got %s" % type(text).__name__)
    return AtString(_create_string(text.encode("utf-8")))


def _node(node):
    if not node:
        raise ValueError("null node")
    return node


def AiNodeLookUpByName(universe, name):
    """The node called ``name`` in ``universe`` (None: the default universe), or None."""
    node = _lookup(universe, _at_string(name))
    return node if node else None


def AiNodeGetName(node):
    name = _get_name(_node(node))
    return name.decode("utf-8") if name is not None else ""


def AiNodeGetInt(node, param):
    return _get_int(_node(node), _at_string(param))


def AiNodeGetFlt(node, param):
    return _get_flt(_node(node), _at_string(param))


def AiNodeGetBool(node, param):
    return bool(_get_bool(_node(node), _at_string(param)))


def AiNodeGetStr(node, param):
    value = _get_str(_node(node), _at_string(param))
    return ctypes.string_at(value.data).decode("utf-8") if value.data else ""
