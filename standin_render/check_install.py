"""Installs the kit into an empty folder and renders with nothing but the installed files: the
installed environment file sets the paths, standin-render's own plug-in and Python folders point
at empty folders.

    check_install.py --cmake CMAKE --build-dir DIR --standin-render PATH --work-dir DIR
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

ARGS = None

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def source_files(folder, *suffixes):
    """The files of a source folder with these suffixes, as the kit's paths."""
    return ["%s/%s" % (folder, name) for name in os.listdir(os.path.join(SOURCE, folder))
            if name.endswith(suffixes)]


# The kit's layout: the guides and the callbacks package as the source tree has them.
LAYOUT = sorted([
    "CHANGELOG.md", "LICENSE", "README.md",
    "env/orvend_disp.bat", "env/orvend_disp.csh", "env/orvend_disp.sh",
    "plugins/orvend_disp.so",
    "python/examples/minimal/orvend_mtoa_callbacks.py", "python/orvend_setup.py",
    "python/examples/stages/orvend_example_stages.py",
] + source_files("docs", ".md", ".png") + source_files("python/orvend_mtoa_callbacks", ".py"))

# A Markdown link's target: [text](target) with no scheme.
LINK = re.compile(r"\]\(([^)\s#]+)(?:#[^)]*)?\)")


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

    def test_the_kit_readme_is_its_own_and_every_link_stays_inside_the_kit(self):
        with open(os.path.join(self.prefix, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertRegex(readme.splitlines()[0], r"^# orvend_disp \d+\.\d+\.\d+ ")
        self.assertIn("plugins/orvend_disp.so", readme)
        self.assertNotIn("scripts/", readme)
        broken = []
        for page in [p for p in self.layout if p.endswith(".md")]:
            with open(os.path.join(self.prefix, page), encoding="utf-8") as f:
                text = f.read()
            for target in LINK.findall(text):
                if "://" in target or target.startswith("mailto:"):
                    continue
                path = os.path.normpath(os.path.join(os.path.dirname(page), target))
                if not os.path.exists(os.path.join(self.prefix, path)):
                    broken.append("%s -> %s" % (page, target))
        self.assertEqual(broken, [])

    def environment(self, shell, script, **env):
        """The environment after `script` ran in `shell`, with the given variables (None: unset)."""
        base = dict(self.env)
        for name, value in env.items():
            base.pop(name, None)
            if value is not None:
                base[name] = value
        proc = subprocess.run([shell, "-c", script + "\nenv"], capture_output=True, text=True,
                              timeout=60, cwd=self.empty, env=base)
        values = dict(line.split("=", 1) for line in proc.stdout.splitlines() if "=" in line)
        return proc, values

    def test_the_env_files_set_the_paths_from_each_shell(self):
        root = self.prefix
        sh = os.path.join(root, "env", "orvend_disp.sh")
        csh = os.path.join(root, "env", "orvend_disp.csh")
        cases = [("bash", ". %s" % sh),
                 ("dash", 'ORVEND_ROOT=%s; . "$ORVEND_ROOT/env/orvend_disp.sh"' % root)]
        if shutil.which("tcsh"):
            cases.append(("tcsh", "setenv ORVEND_ROOT %s; source %s" % (root, csh)))
        for shell, script in cases:
            with self.subTest(shell):
                _, fresh = self.environment(shell, script, ARNOLD_PLUGIN_PATH=None,
                                            PYTHONPATH=None, ORVEND_OUTPUT_DIR=None,
                                            ORVEND_ROOT=None)
                self.assertEqual(fresh.get("ORVEND_ROOT"), root)
                self.assertEqual(fresh.get("ARNOLD_PLUGIN_PATH"), root + "/plugins")
                self.assertEqual(fresh.get("PYTHONPATH"), root + "/python")
                self.assertEqual(fresh.get("ORVEND_OUTPUT_DIR"), root + "/renders")
                _, kept = self.environment(shell, script, ARNOLD_PLUGIN_PATH="/a b/p",
                                           PYTHONPATH="/q", ORVEND_OUTPUT_DIR="/jobs/out",
                                           ORVEND_ROOT=None)
                self.assertEqual(kept.get("ARNOLD_PLUGIN_PATH"), root + "/plugins:/a b/p")
                self.assertEqual(kept.get("PYTHONPATH"), root + "/python:/q")
                self.assertEqual(kept.get("ORVEND_OUTPUT_DIR"), "/jobs/out")

    def test_an_env_file_that_cannot_find_the_kit_says_so_and_sets_nothing(self):
        cases = [("dash", ". %s/env/orvend_disp.sh; echo status $?" % self.prefix, "status 1")]
        if shutil.which("tcsh"):
            cases.append(("tcsh", "source %s/env/orvend_disp.csh" % self.prefix, None))
        for shell, script, status in cases:
            with self.subTest(shell):
                proc, values = self.environment(shell, script, ARNOLD_PLUGIN_PATH=None,
                                                PYTHONPATH=None, ORVEND_ROOT=None)
                self.assertIn("ORVEND_ROOT", proc.stdout + proc.stderr)
                self.assertIn("nothing was set", proc.stdout + proc.stderr)
                if status:
                    self.assertIn(status, proc.stdout)
                for name in ("ORVEND_ROOT", "ARNOLD_PLUGIN_PATH", "PYTHONPATH"):
                    self.assertNotIn(name, values)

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

    def test_with_only_the_env_file_version_and_check_report_the_kit(self):
        """No --plugin-path or --python-path: the env file's paths decide, not the build tree's."""
        script = '. "$1" && shift && exec "$@"'
        env_file = os.path.join(self.prefix, "env", "orvend_disp.sh")
        plugin = os.path.join(self.prefix, "plugins", "orvend_disp.so")
        module = os.path.join(self.prefix, "python", "orvend_mtoa_callbacks", "__init__.py")
        runs = {option: subprocess.run(["bash", "-c", script, "bash", env_file,
                                        ARGS.standin_render, option],
                                       capture_output=True, text=True, timeout=120,
                                       cwd=self.empty, env=self.env)
                for option in ("--version", "--check")}
        for option, proc in runs.items():
            with self.subTest(option):
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertIn("  plug-in: %s\n" % plugin, proc.stdout)
                self.assertIn("  callbacks module: %s\n" % module, proc.stdout)

    def test_version_and_check_find_the_installed_plugin_and_module(self):
        proc = self.standin("--version")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("  plug-in: %s" % os.path.join(self.prefix, "plugins", "orvend_disp.so"),
                      proc.stdout)
        proc = self.standin("--check")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("from %s" % os.path.join(self.prefix, "python", "orvend_mtoa_callbacks",
                                               "__init__.py"), proc.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--cmake", "--build-dir", "--standin-render", "--work-dir"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
