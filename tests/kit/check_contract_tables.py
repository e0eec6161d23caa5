"""The contract's tables, against the built plug-in: what the plug-in declares on a
"styleTransfer" node (names, types, defaults, enumeration values, in order) is what the reference
callbacks package's PARAMETERS and DEFAULTS say, and the user values of the package, of the
set-up helper and of the tests' host are the same four, of the same types.

    check_contract_tables.py --dump PROGRAM --plugin-dir DIR    (PYTHONPATH: the repo's python/)
"""

import argparse
import json
import struct
import subprocess
import sys
import types
import unittest
from unittest import mock

ARGS = None

# A Python kind of the package's table -> the renderer's parameter type.
KINDS = {int: "INT", bool: "BOOLEAN", float: "FLOAT", str: "STRING"}
# orvend_setup's declarations -> the renderer's parameter type.
DECLARATIONS = {"constant INT": "INT", "constant FLOAT": "FLOAT", "constant RGB": "RGB"}


def float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def package_tables():
    """The node tables of the reference package: its node_settings module, or the package."""
    import orvend_mtoa_callbacks as package
    try:
        from orvend_mtoa_callbacks import node_settings as tables
    except ImportError:
        tables = package
    return package, tables


def declared_by_the_plugin():
    proc = subprocess.run([ARGS.dump, ARGS.plugin_dir], capture_output=True, text=True,
                          timeout=60)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (ARGS.dump, proc.returncode, proc.stderr))
    return json.loads(proc.stdout)


def as_declared(name, kind, default):
    """A row of the package's PARAMETERS as the plug-in would declare it."""
    if isinstance(kind, tuple):
        index = kind.index(default) if default in kind else None
        return {"name": name, "type": "ENUM", "default": index, "enum": list(kind)}
    value = float32(default) if kind is float else default
    return {"name": name, "type": KINDS.get(kind, repr(kind)), "default": value, "enum": []}


def declarations_of_the_setup_helper():
    """(name, type) of each user value orvend_setup.declare_user_values declares, in order,
    through a renderer that records the declarations."""
    import orvend_setup
    declared = []
    arnold = types.ModuleType("arnold")
    arnold.AiNodeLookUpByName = lambda universe, name: object()
    arnold.AiNodeLookUpUserParameter = lambda node, name: None
    arnold.AiNodeDeclare = lambda node, name, declaration: declared.append(
        (name, DECLARATIONS.get(declaration, declaration))) or True
    for setter in ("AiNodeSetInt", "AiNodeSetFlt", "AiNodeSetRGB"):
        setattr(arnold, setter, lambda *args: None)
    with mock.patch.dict(sys.modules, {"arnold": arnold}):
        orvend_setup.declare_user_values("node")
    return declared


class ContractTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dump = declared_by_the_plugin()
        cls.package, cls.tables = package_tables()

    def test_the_plugin_declares_the_parameters_of_the_package_table(self):
        expected = [as_declared(*row) for row in self.tables.PARAMETERS]
        declared = self.dump["parameters"]
        for got in declared:
            if got["type"] == "FLOAT":
                got["default"] = float32(got["default"])
        self.assertEqual([p["name"] for p in declared], [p["name"] for p in expected])
        for got, want in zip(declared, expected):
            with self.subTest(got["name"]):
                self.assertEqual(got, want)
        self.assertEqual(len(declared), 16)

    def test_the_package_defaults_are_the_declared_defaults(self):
        defaults = {p["name"]: (p["enum"][p["default"]] if p["type"] == "ENUM" else p["default"])
                    for p in self.dump["parameters"]}
        self.assertEqual(self.tables.DEFAULTS, defaults)
        # What the package exports is its node tables'.
        for name in ("PARAMETERS", "DEFAULTS", "USER_VALUES"):
            self.assertEqual(getattr(self.package, name), getattr(self.tables, name), name)

    def test_the_user_values_are_the_same_four_everywhere(self):
        import orvend_setup
        package = [name for name, _ in self.tables.USER_VALUES]
        host = [(p["name"], p["type"]) for p in self.dump["host_user_values"]]
        self.assertEqual(len(host), 4)
        self.assertEqual(package, [name for name, _ in host])
        self.assertEqual(list(orvend_setup.USER_VALUES), package)
        self.assertEqual(declarations_of_the_setup_helper(), host)
        # None of them is a declared parameter: the driver reads them as user values.
        self.assertFalse(set(package) & {p["name"] for p in self.dump["parameters"]})


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dump", required=True)
    parser.add_argument("--plugin-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
