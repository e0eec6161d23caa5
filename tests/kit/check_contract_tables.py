"""The contract's tables, against the built plug-in, each compared with every copy of it:
- the parameters: what the plug-in declares on a "styleTransfer" node (names, types, defaults,
  enumeration values, in order) is the reference package's node_settings.PARAMETERS, and its
  DEFAULTS are the declared defaults;
- the extensions: the "extension" enumeration is node_settings.EXTENSIONS, and the formats
  module's when it has a list of its own;
- the user values: the four the driver reads (its own table), the package's USER_VALUES, the
  set-up helper's and the tests' host's are the same names in the same order, of the same
  types; the set-up helper and the tests' host set the same defaults (and so does
  node_settings.USER_VALUE_DEFAULTS, when the package has that table);
- the kinds: the driver's kinds, output and pass names are kinds.KINDS' numbers, outputs and
  pass names;
- the oldest Python: the limited API the bridge is built for (--limited-api, the build's
  ORVEND_PY_LIMITED_API) is that of the set-up helper's OLDEST_PYTHON.

    check_contract_tables.py --dump PROGRAM --plugin-dir DIR --limited-api HEX
        (PYTHONPATH: the repo's python/)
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


def what_the_setup_helper_declares():
    """[(name, type)] of each user value orvend_setup.declare_user_values declares, in order,
    and {name: value set} with its defaults, through a renderer that records the calls."""
    import orvend_setup
    declared = []
    values = {}
    arnold = types.ModuleType("arnold")
    arnold.AiNodeLookUpByName = lambda universe, name: object()
    arnold.AiNodeLookUpUserParameter = lambda node, name: None
    arnold.AiNodeDeclare = lambda node, name, declaration: declared.append(
        (name, DECLARATIONS.get(declaration, declaration))) or True

    def setter(node, name, *value):
        values[name] = [float32(v) if isinstance(v, float) else v for v in value]
    for name in ("AiNodeSetInt", "AiNodeSetFlt", "AiNodeSetRGB"):
        setattr(arnold, name, setter)
    with mock.patch.dict(sys.modules, {"arnold": arnold}):
        orvend_setup.declare_user_values("node")
    return declared, values


def user_value_names(table):
    """The names of a table of user values: bare names, or records whose first field is it."""
    return [row if isinstance(row, str) else row[0] for row in table]


def as_set(value):
    """A default as the renderer keeps it: a list of single-precision floats or ints."""
    items = value if isinstance(value, (list, tuple)) else [value]
    return [float32(v) if isinstance(v, float) else v for v in items]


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

    def test_the_extensions_are_the_declared_enumeration(self):
        declared = {p["name"]: p["enum"] for p in self.dump["parameters"]}["extension"]
        self.assertEqual(list(self.tables.EXTENSIONS), declared)
        from orvend_mtoa_callbacks import formats
        if hasattr(formats, "EXTENSIONS"):
            self.assertEqual(list(formats.EXTENSIONS), declared)
        if hasattr(formats, "format_for"):
            for extension in declared:
                with self.subTest(extension):
                    formats.format_for(extension)  # raises for an extension it cannot write

    def test_the_user_values_are_the_same_four_everywhere(self):
        import orvend_setup
        driver = [(p["name"], p["type"]) for p in self.dump["driver_user_values"]]
        host = [(p["name"], p["type"]) for p in self.dump["host_user_values"]]
        names = [name for name, _ in driver]
        self.assertEqual(len(driver), 4)
        self.assertEqual(host, driver)
        self.assertEqual(user_value_names(self.tables.USER_VALUES), names)
        self.assertEqual(list(orvend_setup.USER_VALUES), names)
        declared, _ = what_the_setup_helper_declares()
        self.assertEqual(declared, driver)
        # None of them is a declared parameter: the driver reads them as user values.
        self.assertFalse(set(names) & {p["name"] for p in self.dump["parameters"]})

    def test_the_set_up_defaults_are_the_same_everywhere(self):
        host = {name: as_set(value) for name, value in self.dump["host_user_defaults"].items()}
        _, setup = what_the_setup_helper_declares()
        self.assertEqual(setup, host)
        table = getattr(self.tables, "USER_VALUE_DEFAULTS", None)
        if table is not None:
            rows = table.items() if isinstance(table, dict) else table
            self.assertEqual({name: as_set(value) for name, value in rows}, host)

    def test_the_limited_api_is_the_oldest_python_of_the_set_up_helper(self):
        import orvend_setup
        major, minor = orvend_setup.OLDEST_PYTHON
        self.assertEqual(int(ARGS.limited_api, 16), major << 24 | minor << 16)

    def test_the_kinds_are_the_package_kinds(self):
        from orvend_mtoa_callbacks import kinds
        self.assertEqual([(k.kind, k.output, k.pass_name) for k in kinds.KINDS],
                         [(k["kind"], k["output"], k["pass"]) for k in self.dump["kinds"]])
        self.assertEqual(len(self.dump["kinds"]), 3)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dump", required=True)
    parser.add_argument("--plugin-dir", required=True)
    parser.add_argument("--limited-api", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
