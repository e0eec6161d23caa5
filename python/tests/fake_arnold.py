"""An in-memory stand-in for the `arnold` package, for tests that need nodes with given values:
the functions the callbacks module and the set-up helper call, with the renderer's behaviour
where it matters (missing parameters read as zero, user values declared once)."""

import types

from orvend_mtoa_callbacks import node_settings as cb
from orvend_mtoa_callbacks.node_settings import USER_VALUE_NAMES as USER_VALUES

DECLARATIONS = {"constant INT": int, "constant FLOAT": float, "constant RGB": tuple,
                "constant BOOL": bool, "constant STRING": str}


class Node:
    def __init__(self, name, params, user):
        self.name = name
        self.params = dict(params)
        self.user = dict(user)  # name -> declared type

    def get(self, name, zero):
        return self.params.get(name, zero)


def make(nodes=()):
    """A module with the given nodes; each is (name, parameter values, user value names). A
    parameter value may be a callable, which is called on read (to raise, for instance)."""
    arnold = types.ModuleType("arnold")
    arnold.nodes = {}

    def add(name, params=None, user=USER_VALUES):
        """A "styleTransfer" node with the declared defaults, `params` over them (enumerations
        by value name), and the user values named in `user` (all four by default)."""
        values = dict(cb.DEFAULTS, **(params or {}))
        for pname, kind, *_ in cb.PARAMETERS:
            if isinstance(kind, tuple) and isinstance(values[pname], str):
                values[pname] = kind.index(values[pname])
        for u in user:
            values.setdefault(u, 0)
        arnold.nodes[name] = Node(name, values, {u: None for u in user})
        return arnold.nodes[name]

    def read(zero):
        def get(node, param):
            value = node.get(param, zero)
            return value() if callable(value) else value
        return get

    def declare(node, param, declaration):
        if param in node.params or param in node.user or declaration not in DECLARATIONS:
            return False
        node.user[param] = DECLARATIONS[declaration]
        node.params[param] = DECLARATIONS[declaration]()
        return True

    def setter(kind):
        def set_value(node, param, *value):
            assert param in node.params, param
            node.params[param] = value if kind is tuple else kind(value[0])
        return set_value

    # The options node (user values as on any node), and the node types the renderer knows:
    # type name -> the plug-in file it came from.
    arnold.options = Node("options", {}, {})
    arnold.node_types = {"styleTransfer": "/plugins/orvend_disp.so"}
    arnold.AiUniverseGetOptions = lambda universe=None: arnold.options
    arnold.AiNodeEntryLookUp = lambda name: (
        ("entry", name) if name in arnold.node_types else None)
    arnold.AiNodeEntryGetFilename = lambda entry: arnold.node_types[entry[1]]
    arnold.add = add

    def look_up(universe, name, parent=None):
        name.encode("utf-8")  # as the renderer's bindings: a name must be text they can pass
        return arnold.nodes.get(name)
    arnold.AiNodeLookUpByName = look_up
    arnold.AiNodeGetName = lambda node: node.name
    arnold.AiNodeGetInt = read(0)
    arnold.AiNodeGetFlt = read(0.0)
    arnold.AiNodeGetBool = read(False)
    arnold.AiNodeGetStr = read("")

    def get_rgb(node, param):
        r, g, b = node.get(param, ()) or (0.0, 0.0, 0.0)
        return types.SimpleNamespace(r=r, g=g, b=b)
    arnold.AiNodeGetRGB = get_rgb
    arnold.AiNodeLookUpUserParameter = lambda node, param: (
        object() if param in node.user else None)
    arnold.AiNodeDeclare = declare
    arnold.AiNodeSetInt = setter(int)
    arnold.AiNodeSetFlt = setter(float)
    arnold.AiNodeSetRGB = setter(tuple)
    arnold.AiNodeSetBool = setter(bool)
    arnold.AiNodeSetStr = setter(str)
    for node in nodes:
        add(*node)
    return arnold

