"""The set-up helper, against a fake `arnold` and, when STANDIN_AI_LIBRARY names the stand-in's
library, against the real bindings over it (with the options node, the one node a bare universe
has)."""

import importlib
import io
import math
import os
import struct
import subprocess
import sys
import types
import unittest
import warnings
from unittest import mock

import fake_arnold
import orvend_setup

FOUR = ["alphaMode", "minDepth", "maxDepth", "bgColor"]


class WithFakeArnold(unittest.TestCase):
    def setUp(self):
        self.arnold = fake_arnold.make()
        patcher = mock.patch.dict(sys.modules, {"arnold": self.arnold})
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_declares_the_four_with_defaults_or_given_values(self):
        node = self.arnold.add("a", user=())
        self.assertEqual(orvend_setup.declare_user_values(node), FOUR)
        self.assertEqual({n: node.params[n] for n in FOUR},
                         {"alphaMode": 1, "minDepth": 4.0, "maxDepth": 18.0,
                          "bgColor": (0.2, 0.22, 0.26)})
        self.assertEqual(node.user, {"alphaMode": int, "minDepth": float, "maxDepth": float,
                                     "bgColor": tuple})

        node = self.arnold.add("b", user=())
        orvend_setup.declare_user_values("b", alpha_mode=0, min_depth=1, max_depth=250.5,
                                         bg_color=[0, 0.5, 1])
        self.assertEqual([node.params[n] for n in FOUR], [0, 1.0, 250.5, (0.0, 0.5, 1.0)])

    def test_values_already_declared_are_left_alone_and_differences_warned(self):
        node = self.arnold.add("a", user=())
        orvend_setup.declare_user_values(node, alpha_mode=0, bg_color=(0.1, 0.2, 0.3))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertEqual(orvend_setup.declare_user_values(node, bg_color=(0.1, 0.2, 0.3)),
                             [])
            self.assertEqual(orvend_setup.declare_user_values(node, alpha_mode=0,
                                                              bg_color=(0.1, 0.2, 0.3)), [])
        # Only the asked-for value that differs from the node's is named, at the caller's line.
        self.assertEqual([str(w.message).split(" ")[0] for w in caught], ["alphaMode"])
        self.assertEqual([w.filename for w in caught], [__file__])
        self.assertIn("left as it is, not set to 1", str(caught[0].message))
        self.assertTrue(all(w.category is orvend_setup.UserValueWarning for w in caught))
        self.assertEqual(node.params["alphaMode"], 0)

        node = self.arnold.add("b", user=("minDepth",))
        node.params["minDepth"] = 2.0
        with self.assertWarnsRegex(orvend_setup.UserValueWarning,
                                   "minDepth is already on the node as 2.0 .* not set to 4.0"):
            self.assertEqual(orvend_setup.declare_user_values(node),
                             ["alphaMode", "maxDepth", "bgColor"])
        self.assertEqual(node.params["minDepth"], 2.0)

        # The renderer keeps floats in single precision: the value read back is the one asked.
        node = self.arnold.add("c", user=("minDepth", "bgColor"))
        node.params["minDepth"] = struct.unpack("f", struct.pack("f", 0.1))[0]
        node.params["bgColor"] = tuple(struct.unpack("3f", struct.pack("3f", 0.1, 0.2, 0.3)))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            orvend_setup.declare_user_values(node, min_depth=0.1, bg_color=(0.1, 0.2, 0.3))
        self.assertEqual([str(w.message) for w in caught], [])

    def test_an_empty_depth_range_is_warned_about(self):
        for label, low, high, warned in [("below", 1.0, 2.0, False), ("equal", 5.0, 5.0, True),
                                         ("above", 9.0, 2.0, True)]:
            with self.subTest(label):
                node = self.arnold.add(label, user=())
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    orvend_setup.declare_user_values(node, min_depth=low, max_depth=high)
                self.assertEqual([("not below" in str(w.message)) for w in caught],
                                 [True] if warned else [])

    def test_bad_arguments_declare_nothing(self):
        node = self.arnold.add("a", user=())
        cases = [
            ("unknown name", ("nope",), {}, LookupError),
            ("null node", (None,), {}, ValueError),
            ("two colour components", (node,), {"bg_color": (1, 1)}, ValueError),
            ("nan depth", (node,), {"max_depth": math.nan}, ValueError),
            ("infinite colour", (node,), {"bg_color": (0, math.inf, 0)}, ValueError),
            ("float alpha mode", (node,), {"alpha_mode": 1.0}, TypeError),
            ("bool alpha mode", (node,), {"alpha_mode": True}, TypeError),
            ("four colour components", (node,), {"bg_color": (1, 1, 1, 1)}, ValueError),
            ("bool depth", (node,), {"min_depth": False}, ValueError),
            ("text depth", (node,), {"max_depth": "18"}, ValueError),
            ("bool colour component", (node,), {"bg_color": (0, True, 0)}, ValueError),
        ]
        for label, args, kwargs, error in cases:
            with self.subTest(label):
                with self.assertRaises(error):
                    orvend_setup.declare_user_values(*args, **kwargs)
                self.assertEqual(node.user, {})


@unittest.skipUnless(os.environ.get("STANDIN_AI_LIBRARY"),
                     "STANDIN_AI_LIBRARY does not name the stand-in's library")
class WithTheStandIn(unittest.TestCase):
    def setUp(self):
        patcher = mock.patch.dict(sys.modules)
        patcher.start()
        self.addCleanup(patcher.stop)
        sys.modules.pop("arnold", None)
        self.arnold = importlib.import_module("arnold")
        self.options = self.arnold.AiNodeLookUpByName(None, "options")
        self.assertIsNotNone(self.options)

    def test_user_values_are_declared_once_and_read_back(self):
        a = self.arnold
        node = self.options
        self.assertIsNone(a.AiNodeLookUpUserParameter(node, "xres"))  # declared, not user
        self.assertFalse(a.AiNodeDeclare(node, "xres", "constant INT"))
        for name, declaration, setter, getter, value in [
                ("t_int", "constant INT", a.AiNodeSetInt, a.AiNodeGetInt, -7),
                ("t_flt", "constant FLOAT", a.AiNodeSetFlt, a.AiNodeGetFlt, 2.5),
                ("t_bool", "constant BOOL", a.AiNodeSetBool, a.AiNodeGetBool, True),
                ("t_str", "constant STRING", a.AiNodeSetStr, a.AiNodeGetStr, "café")]:
            with self.subTest(declaration):
                self.assertIsNone(a.AiNodeLookUpUserParameter(node, name))
                self.assertTrue(a.AiNodeDeclare(node, name, declaration))
                self.assertFalse(a.AiNodeDeclare(node, name, declaration))
                self.assertIsNotNone(a.AiNodeLookUpUserParameter(node, name))
                setter(node, name, value)
                self.assertEqual(getter(node, name), value)

    def test_the_helper_declares_through_the_renderer(self):
        a = self.arnold
        declared = orvend_setup.declare_user_values(self.options, alpha_mode=0, min_depth=3,
                                                    max_depth=9.5, bg_color=(1, 0.5, 0))
        self.assertEqual(declared, FOUR)
        self.assertEqual(a.AiNodeGetInt(self.options, "alphaMode"), 0)
        self.assertEqual(a.AiNodeGetFlt(self.options, "minDepth"), 3.0)
        self.assertEqual(a.AiNodeGetFlt(self.options, "maxDepth"), 9.5)
        rgb = a.AiNodeGetRGB(self.options, "bgColor")
        self.assertEqual((rgb.r, rgb.g, rgb.b), (1.0, 0.5, 0.0))
        for name in FOUR:
            self.assertIsNotNone(a.AiNodeLookUpUserParameter(self.options, name))
        with self.assertWarnsRegex(orvend_setup.UserValueWarning, "alphaMode is already"):
            self.assertEqual(orvend_setup.declare_user_values("options", alpha_mode=1), [])
        self.assertEqual(a.AiNodeGetInt(self.options, "alphaMode"), 0)


def stand_in_module(name, **attributes):
    module = types.ModuleType(name)
    for key, value in attributes.items():
        setattr(module, key, value)
    return module


class CheckInstallation(unittest.TestCase):
    """check_installation against a fake `arnold`: each failure is named with what to do."""

    def setUp(self):
        self.arnold = fake_arnold.make()
        self.arnold.add("good")
        self.arnold.add("partial", user=("alphaMode", "bgColor"))
        # A callbacks module of one's own (no formats table), and no Pillow unless a test says
        # so: the check must not depend on what this interpreter happens to have.
        modules = {"arnold": self.arnold, "PIL": None, "PIL.Image": None,
                   "orvend_mtoa_callbacks": stand_in_module(
                       "orvend_mtoa_callbacks", __file__="/kit/python/orvend_mtoa_callbacks.py"),
                   "orvend_mtoa_callbacks.formats": None}
        patcher = mock.patch.dict(sys.modules, modules)
        patcher.start()
        self.addCleanup(patcher.stop)

    def check(self, node=None):
        out = io.StringIO()
        return orvend_setup.check_installation(node, file=out), out.getvalue()

    def test_a_good_install_passes_and_says_where_things_come_from(self):
        for node in (None, "good", self.arnold.nodes["good"]):
            with self.subTest(node=node):
                ok, text = self.check(node)
                self.assertTrue(ok, text)
                self.assertNotIn("FAILED", text)
                self.assertIn("ok      the renderer knows the node type styleTransfer, from "
                              "/plugins/orvend_disp.so", text)
                self.assertIn("ok      the callbacks module orvend_mtoa_callbacks imports, from "
                              "/kit/python/orvend_mtoa_callbacks.py", text)
                self.assertIn("ok      Python %d.%d" % sys.version_info[:2], text)
                self.assertNotIn("NumPy", text)
        self.assertIn("ok      node 'good' has the user values alphaMode, minDepth, maxDepth, "
                      "bgColor", self.check("good")[1])

    def test_each_failure_fails_the_check_with_a_remedy(self):
        cases = [
            ("plug-in not loaded", lambda: self.arnold.node_types.clear(), {}, None,
             "does not know the node type styleTransfer", "ARNOLD_PLUGIN_PATH"),
            ("module missing", lambda: None, {"orvend_mtoa_callbacks": None}, None,
             "orvend_mtoa_callbacks cannot be imported", "PYTHONPATH"),
            ("user values missing", lambda: None, {}, "partial",
             "'partial' lacks the user values minDepth, maxDepth", "declare_user_values"),
            ("one user value missing", lambda: self.arnold.add("one", user=FOUR[1:]), {}, "one",
             "'one' lacks the user value alphaMode\n", "declare_user_values('one')"),
            ("no such node", lambda: None, {}, "nobody", "no node named 'nobody'", "create"),
            ("no renderer package", lambda: None, {"arnold": None}, None,
             "arnold cannot be imported", "inside the host"),
            ("old Python", lambda: None, {}, None, "Python 3.8.10 is older than 3.9",
             "3.9 or newer"),
        ]
        for what, change, modules, node, failure, remedy in cases:
            with self.subTest(what):
                self.arnold.node_types["styleTransfer"] = "/plugins/orvend_disp.so"
                change()
                version = (3, 8, 10, "final", 0) if what == "old Python" else sys.version_info
                with mock.patch.dict(sys.modules, modules), \
                        mock.patch.object(sys, "version_info", version):
                    ok, text = self.check(node)
                self.assertFalse(ok, text)
                failed = [line for line in text.splitlines() if line.startswith("FAILED")]
                self.assertEqual(len(failed), 1, text)
                self.assertIn(failure, text + "\n")
                remedies = [line for line in text.splitlines() if line.startswith("         -> ")]
                self.assertEqual(len(remedies), 1, text)
                self.assertIn(remedy, remedies[0])

    def test_the_oldest_python_supported_passes(self):
        with mock.patch.object(sys, "version_info", (3, 9, 0, "final", 0)):
            ok, text = self.check()
        self.assertTrue(ok, text)
        self.assertIn("ok      Python 3.9.0", text)

    def test_pillow_is_a_note_that_names_the_formats_it_adds(self):
        ok, text = self.check()
        self.assertTrue(ok, text)
        self.assertIn("note    Pillow is not installed: the reference module writes png and tga, "
                      "and saves passes asked for as jpeg, tiff, sgi as png", text)

        pil = stand_in_module("PIL", __version__="10.1")
        with mock.patch.dict(sys.modules, {"PIL": pil, "PIL.Image": stand_in_module("PIL.Image")}):
            ok, text = self.check()
        self.assertTrue(ok, text)
        self.assertIn("note    Pillow 10.1: the reference module writes jpeg, tiff, sgi as well "
                      "as png and tga", text)

        # The reference module's own table, when it has one: here Pillow lacks a writer.
        formats = stand_in_module("orvend_mtoa_callbacks.formats",
                                  PILLOW_ONLY=("jpeg", "tiff", "sgi"),
                                  pillow_formats=lambda: ("jpeg", "sgi"))
        with mock.patch.dict(sys.modules, {"orvend_mtoa_callbacks.formats": formats}):
            ok, text = self.check()
        self.assertTrue(ok, text)
        self.assertIn("note    Pillow writes jpeg, sgi here but not tiff", text)

    def test_the_command_line_exits_with_the_verdict(self):
        with mock.patch("sys.stdout", io.StringIO()) as out:
            self.assertEqual(orvend_setup.main(["--check"]), 0)
            self.assertEqual(orvend_setup.main(["--check", "good"]), 0)
            self.assertEqual(orvend_setup.main(["--check", "partial"]), 1)
        self.assertIn("lacks the user values", out.getvalue())
        for wrong in ([], ["good"], ["--check", "a", "b"], ["--bogus"]):
            with self.subTest(wrong), mock.patch("sys.stderr", io.StringIO()):
                with self.assertRaises(SystemExit) as exit_:
                    orvend_setup.main(wrong)
                self.assertEqual(exit_.exception.code, 2)

    def test_python_dash_m_exits_1_when_the_check_fails(self):
        # A plain interpreter: the renderer's package (or its plug-in) is not there.
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(orvend_setup.__file__)))
        env.pop("STANDIN_AI_LIBRARY", None)
        proc = subprocess.run([sys.executable, "-m", "orvend_setup", "--check"], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("FAILED ", proc.stdout)


if __name__ == "__main__":
    unittest.main()
