"""Tests of standin_host.py, the Python that standin-render runs itself (standard library only).

    test_standin_host.py [unittest options]
"""

from __future__ import annotations

import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("standin_host", os.path.join(HERE, "standin_host.py"))
standin_host = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(standin_host)


class Folders(unittest.TestCase):
    """Each test gets module folders of its own, and sys.path and sys.modules back as they were."""

    NAMES = ("orvend_setup", "arnold", "orvend_mtoa_callbacks", "standin_probe")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        saved_path = list(sys.path)
        saved_modules = {n: sys.modules.get(n) for n in self.NAMES}
        self.addCleanup(self.restore, saved_path, saved_modules)
        for name in self.NAMES:
            sys.modules.pop(name, None)
        importlib.invalidate_caches()

    @staticmethod
    def restore(saved_path, saved_modules):
        sys.path[:] = saved_path
        for name, module in saved_modules.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module

    def folder(self, name, files):
        """A folder of the test's own holding `files` (name -> source)."""
        path = os.path.join(self.tmp.name, name)
        for file, source in files.items():
            os.makedirs(os.path.dirname(os.path.join(path, file)), exist_ok=True)
            with open(os.path.join(path, file), "w") as f:
                f.write(textwrap.dedent(source))
        return path


# A set-up helper that records what it was asked and where the path stood meanwhile.
SETUP = """
import sys
calls = []
path_during = []
def declare_user_values(node, alpha_mode, min_depth, max_depth, bg_color):
    calls.append((node, alpha_mode, min_depth, max_depth, bg_color))
    path_during.append(list(sys.path))
def check_installation():
    import orvend_mtoa_callbacks
    print("ok      callbacks from", orvend_mtoa_callbacks.__file__)
    return RESULT
"""


class FallbackLast(Folders):
    def test_the_folder_is_last_inside_and_gone_after_unless_it_was_there(self):
        kit = self.folder("kit", {})
        before = list(sys.path)
        with standin_host.FallbackLast(kit):
            self.assertEqual(sys.path, before + [kit])
        self.assertEqual(sys.path, before)
        # Already on the path: left where it is, and not removed.
        sys.path.insert(0, kit)
        with standin_host.FallbackLast(kit):
            self.assertEqual(sys.path.count(kit), 1)
        self.assertEqual(sys.path[0], kit)
        # Removed after an exception too.
        sys.path.remove(kit)
        with self.assertRaises(KeyError):
            with standin_host.FallbackLast(kit):
                raise KeyError
        self.assertNotIn(kit, sys.path)


class DeclareUserValues(Folders):
    def test_each_node_gets_the_values_with_the_kit_last_while_the_helper_runs(self):
        kit = self.folder("kit", {"orvend_setup.py": SETUP.replace("RESULT", "True")})
        origin = standin_host.declare_user_values(["a", "b"], 0, 4.0, 18.5, [0.1, 0.2, 0.3], kit)
        setup = sys.modules["orvend_setup"]
        self.assertEqual(origin, os.path.join(kit, "orvend_setup.py"))
        self.assertEqual(setup.calls, [("a", 0, 4.0, 18.5, (0.1, 0.2, 0.3)),
                                       ("b", 0, 4.0, 18.5, (0.1, 0.2, 0.3))])
        self.assertEqual(setup.path_during[0][-1], kit)
        self.assertNotIn(kit, sys.path)

    def test_a_helper_on_the_path_comes_before_the_kits(self):
        own = self.folder("own", {"orvend_setup.py": SETUP.replace("RESULT", "True")})
        kit = self.folder("kit", {"orvend_setup.py": "raise ImportError('not this one')\n"})
        sys.path.insert(0, own)
        origin = standin_host.declare_user_values(["n"], 1, 0.0, 1.0, (0, 0, 0), kit)
        self.assertEqual(origin, os.path.join(own, "orvend_setup.py"))

    def test_a_failing_helper_prints_why_and_gives_none(self):
        for source in ("raise ImportError('no set-up here')\n",
                       "def declare_user_values(node, **values): raise ValueError('bad node')\n"):
            with self.subTest(source=source):
                sys.modules.pop("orvend_setup", None)
                kit = self.folder("kit_%d" % len(source), {"orvend_setup.py": source})
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    origin = standin_host.declare_user_values(["n"], 1, 0.0, 1.0, (0, 0, 0), kit)
                self.assertIsNone(origin)
                self.assertIn("Traceback", err.getvalue())
                self.assertRegex(err.getvalue(), "no set-up here|bad node")
                self.assertNotIn(kit, sys.path)


class CheckInstallation(Folders):
    def test_the_check_runs_without_the_kit_on_the_path_and_gives_its_verdict(self):
        for result in (True, False, 0, "yes"):
            with self.subTest(result=result):
                for name in self.NAMES:
                    sys.modules.pop(name, None)
                kit = self.folder("kit_%s" % result, {
                    "orvend_setup.py": SETUP.replace("RESULT", repr(result)),
                    "arnold/__init__.py": "",
                    "orvend_mtoa_callbacks.py": "raise ImportError('the kit copy is not used')\n",
                })
                own = self.folder("own_%s" % result, {"orvend_mtoa_callbacks.py": ""})
                sys.path.insert(0, own)
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    passed = standin_host.check_installation(kit)
                self.assertIs(passed, bool(result))
                self.assertIn(os.path.join(own, "orvend_mtoa_callbacks.py"), out.getvalue())
                self.assertIn("arnold", sys.modules)  # imported with the kit on the path
                self.assertNotIn(kit, sys.path)

    def test_a_check_that_raises_or_a_missing_helper_gives_none(self):
        cases = {"raises": "def check_installation(): raise RuntimeError('broken check')\n",
                 "missing": None}
        for label, source in cases.items():
            with self.subTest(label):
                sys.modules.pop("orvend_setup", None)
                kit = self.folder("kit_" + label, {} if source is None else
                                  {"orvend_setup.py": source})
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    self.assertIsNone(standin_host.check_installation(kit))
                self.assertIn("Traceback", err.getvalue())


class ModuleFiles(Folders):
    def test_preimport_gives_the_file_or_none_after_the_traceback(self):
        good = self.folder("good", {"standin_probe/__init__.py": "value = 1\n"})
        sys.path.insert(0, good)
        self.assertEqual(standin_host.preimport("standin_probe"),
                         os.path.join(good, "standin_probe", "__init__.py"))
        sys.modules.pop("standin_probe")
        sys.path[0] = self.folder("bad", {"standin_probe.py": "1 / 0\n"})
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            self.assertIsNone(standin_host.preimport("standin_probe"))
        self.assertIn("ZeroDivisionError", err.getvalue())

    def test_module_file_names_what_import_would_load_without_running_it(self):
        first = self.folder("first", {"standin_probe.py": "raise SystemExit('ran')\n"})
        second = self.folder("second", {"standin_probe.py": ""})
        sys.path[:0] = [first, second]
        self.assertEqual(standin_host.module_file("standin_probe"),
                         os.path.join(first, "standin_probe.py"))
        self.assertNotIn("standin_probe", sys.modules)
        self.assertEqual(standin_host.module_file("standin_no_such_module"), "")
        self.assertEqual(standin_host.module_file("sys"), "")  # built in: no file

    def test_saved_files_are_the_modules_last_saved_or_none(self):
        module = type(sys)("standin_probe")
        self.assertIsNone(standin_host.saved_files("standin_probe"))  # not imported
        sys.modules["standin_probe"] = module
        self.assertIsNone(standin_host.saved_files("standin_probe"))  # no list
        module.last_saved = "/out/a.png"
        self.assertIsNone(standin_host.saved_files("standin_probe"))  # not a list
        module.last_saved = ["/out/a.png", b"/out/bytes.png", "/out/sub/b.png"]
        self.assertEqual(standin_host.saved_files("standin_probe"),
                         ["/out/a.png", "/out/sub/b.png"])

    def test_the_stage_waiter_is_the_modules_callable_wait_for_stages_or_none(self):
        module = type(sys)("standin_probe")
        self.assertIsNone(standin_host.stage_waiter("standin_probe"))  # not imported
        sys.modules["standin_probe"] = module
        self.assertIsNone(standin_host.stage_waiter("standin_probe"))  # none
        module.wait_for_stages = True
        self.assertIsNone(standin_host.stage_waiter("standin_probe"))  # not callable
        module.wait_for_stages = print
        self.assertIs(standin_host.stage_waiter("standin_probe"), print)


class ReferenceNames(Folders):
    def test_the_default_pattern_and_the_passes_are_the_reference_modules(self):
        sys.path.insert(0, os.path.join(HERE, os.pardir, "python"))
        from orvend_mtoa_callbacks import naming, stages
        self.assertEqual(standin_host.DEFAULT_PATTERN, naming.DEFAULT_OUTPUT_PATTERN)
        # The passes of a save, then those a stage adds.
        self.assertEqual(standin_host.PASSES,
                         naming.PASSES + (stages.UNPROCESSED_PASS, stages.LATENTS_PASS))


if __name__ == "__main__":
    unittest.main()
