"""Installs the kit into an empty folder and renders with nothing but the installed files: the
installed environment file sets the paths, standin-render's own plug-in and Python folders point
at empty folders.

    check_install.py --cmake CMAKE --build-dir DIR --standin-render PATH --work-dir DIR
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest

ARGS = None

LAYOUT = [
    "CHANGELOG.md", "LICENSE", "README.md",
    "docs/callbacks-module.md", "docs/demo_beauty.png", "docs/demo_depth.png",
    "docs/demo_normals.png", "docs/deploying.md", "docs/development.md", "docs/standin-render.md",
    "docs/windows.md",
    "env/orvend_disp.bat", "env/orvend_disp.sh",
    "plugins/orvend_disp.so",
    "python/examples/minimal/orvend_mtoa_callbacks.py",
    "python/orvend_mtoa_callbacks/__init__.py", "python/orvend_mtoa_callbacks/assembling.py",
    "python/orvend_mtoa_callbacks/files.py", "python/orvend_mtoa_callbacks/formats.py",
    "python/orvend_mtoa_callbacks/messages.py", "python/orvend_mtoa_callbacks/naming.py",
    "python/orvend_mtoa_callbacks/node_settings.py", "python/orvend_mtoa_callbacks/saving.py",
    "python/orvend_mtoa_callbacks/tracking.py", "python/orvend_setup.py",
]


def tree(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                  for d, _, names in os.walk(folder) for f in names)


class InstalledKit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = os.path.abspath(ARGS.work_dir)
        shutil.rmtree(work, ignore_errors=True)
        cls.prefix = os.path.join(work, "kit")
        cls.empty = os.path.join(work, "empty")
        os.makedirs(cls.empty)
        cls.install = subprocess.run(
            [ARGS.cmake, "--install", ARGS.build_dir, "--prefix", cls.prefix],
            capture_output=True, text=True)
        cls.layout = tree(cls.prefix)
        # What the host's environment had is gone: only the kit's env file sets the paths.
        cls.env = {k: v for k, v in os.environ.items()
                   if k not in ("ARNOLD_PLUGIN_PATH", "PYTHONPATH", "ORVEND_OUTPUT_DIR",
                                "ORVEND_OUTPUT_PATTERN")}
        cls.cwd = cls.empty

    def standin(self, *args):
        """standin-render with the installed environment and empty plug-in and Python folders."""
        script = '. "$1" && shift && exec "$@"'
        cmd = ["bash", "-c", script, "bash", os.path.join(self.prefix, "env", "orvend_disp.sh"),
               ARGS.standin_render, "--plugin-path", self.empty, "--python-path", self.empty,
               *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=self.cwd,
                              env=self.env)

    def test_the_install_lays_out_the_kit(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)
        self.assertEqual(self.layout, LAYOUT)
        self.assertTrue(os.access(os.path.join(self.prefix, "env", "orvend_disp.sh"), os.X_OK))

    def test_a_render_with_only_the_installed_files_saves_all_three_passes(self):
        proc = self.standin("-r", "48x32", "--bucket-size", "16", "--verbose")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        renders = os.path.join(self.prefix, "renders")
        self.assertIn("written to %s" % renders, proc.stdout)
        self.assertEqual(tree(renders), ["styleTransfer1_beauty.png", "styleTransfer1_depth.png",
                                         "styleTransfer1_normals.png"])
        python = os.path.join(self.prefix, "python")
        self.assertIn("[plugins] loaded %s" % os.path.join(self.prefix, "plugins",
                                                           "orvend_disp.so"), proc.stderr)
        self.assertIn("callbacks module %s" % os.path.join(python, "orvend_mtoa_callbacks", "__init__.py"),
                      proc.stderr)
        self.assertIn("set-up helper %s" % os.path.join(python, "orvend_setup.py"), proc.stderr)

    def test_version_and_check_find_the_installed_plugin_and_module(self):
        proc = self.standin("--version")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("  plug-in: %s" % os.path.join(self.prefix, "plugins", "orvend_disp.so"),
                      proc.stdout)
        proc = self.standin("--check")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("from %s" % os.path.join(self.prefix, "python", "orvend_mtoa_callbacks", "__init__.py"),
                      proc.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--cmake", "--build-dir", "--standin-render", "--work-dir"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
