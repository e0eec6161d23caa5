"""Installs the kit into an empty folder and renders with nothing but the installed files: the
installed environment file sets the paths, standin-render's own plug-in and Python folders point
at empty folders. The environment's set-up, from bin/orvend-env, the sourced files of each shell
and the modulefile: each folder once, another kit never followed, and `module unload` leaves the
environment as it was.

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
    "bin/orvend-env", "env/modulefile",
    "env/orvend_disp.bat", "env/orvend_disp.csh", "env/orvend_disp.ps1", "env/orvend_disp.sh",
    "plugins/orvend_disp.so",
    "python/examples/minimal/orvend_mtoa_callbacks.py", "python/orvend_setup.py",
    "python/examples/stages/orvend_example_stages.py",
] + source_files("docs", ".md", ".png") + source_files("python/orvend_mtoa_callbacks", ".py"))

# What sets up Environment Modules' `module` in bash.
MODULES_INIT = "/usr/share/modules/init/bash"


def read_env(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return dict(item.split("=", 1) for item in f.read().split("\0") if "=" in item)


def without_modules(env):
    """An environment without what the module system keeps of its own (the modules loaded, the
    files, its reference counts)."""
    return {k: v for k, v in env.items()
            if k not in ("LOADEDMODULES", "_LMFILES_", "MODULEPATH", "_")
            and not k.startswith(("__MODULES_", "MODULES_"))}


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
        cls.link = os.path.join(work, "links", "orvend-env")
        os.makedirs(os.path.dirname(cls.link))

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
        for program in ("env/orvend_disp.sh", "bin/orvend-env"):
            self.assertTrue(os.access(os.path.join(self.prefix, program), os.X_OK), program)
        # Stripped, as the archive's: no symbol table, no debug information.
        sections = subprocess.run(["readelf", "-S", os.path.join(self.prefix, "plugins",
                                                                 "orvend_disp.so")],
                                  capture_output=True, text=True, check=True).stdout
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)

    def test_the_kit_readme_is_its_own_and_every_link_stays_inside_the_kit(self):
        with open(os.path.join(self.prefix, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertRegex(readme.splitlines()[0], r"^# orvend_disp \d+\.\d+\.\d+(\+[0-9a-z.]+)? ")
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

    def another_kit(self):
        """A second install of the kit, a version apart: its env files carry another name."""
        other = os.path.join(os.path.dirname(self.prefix), "other_kit")
        if not os.path.isdir(other):
            shutil.copytree(self.prefix, other, symlinks=True)
            for name in ("orvend_disp.sh", "orvend_disp.csh"):
                path = os.path.join(other, "env", name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                with open(path, "w", encoding="utf-8") as f:
                    f.write(re.sub(r"(_orvend_kit ?= ?'orvend_disp )", r"\g<1>9.9.9-", text))
        return other

    def setups(self):
        """(label, shell, script that sets up the environment) for every way the docs give."""
        root = self.prefix
        sh = os.path.join(root, "env", "orvend_disp.sh")
        csh = os.path.join(root, "env", "orvend_disp.csh")
        env_bin = os.path.join(root, "bin", "orvend-env")
        cases = [("bash, sourced", "bash", ". %s" % sh),
                 ("dash, ORVEND_ROOT and sourced", "dash",
                  'ORVEND_ROOT=%s; . "$ORVEND_ROOT/env/orvend_disp.sh"' % root),
                 ("dash, orvend-env", "dash", 'eval "$(%s sh)"' % env_bin),
                 ("bash, orvend-env through a link", "bash",
                  'ln -sf %s %s && eval "$(%s)"' % (env_bin, self.link, self.link))]
        if shutil.which("tcsh"):
            cases += [("tcsh, ORVEND_ROOT and sourced", "tcsh",
                       "setenv ORVEND_ROOT %s; source %s" % (root, csh)),
                      ("tcsh, orvend-env", "tcsh", 'eval "`%s csh`"' % env_bin)]
        return cases

    def test_every_setup_puts_the_kit_in_front_once_and_keeps_the_rest(self):
        root = self.prefix
        plugins, python = root + "/plugins", root + "/python"
        for label, shell, script in self.setups():
            with self.subTest(label):
                proc, fresh = self.environment(shell, script, ARNOLD_PLUGIN_PATH=None,
                                               PYTHONPATH=None, ORVEND_OUTPUT_DIR=None,
                                               ORVEND_ROOT=None)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertEqual(fresh.get("ORVEND_ROOT"), root)
                self.assertEqual(fresh.get("ARNOLD_PLUGIN_PATH"), plugins)
                self.assertEqual(fresh.get("PYTHONPATH"), python)
                self.assertEqual(fresh.get("ORVEND_OUTPUT_DIR"), root + "/renders")
                # Twice over, with the kit's folders already later in the lists: once, in front.
                twice = script + "\n" + script
                proc, kept = self.environment(shell, twice,
                                              ARNOLD_PLUGIN_PATH="/a b/p:%s:/c" % plugins,
                                              PYTHONPATH="/q:" + python,
                                              ORVEND_OUTPUT_DIR="/jobs/out", ORVEND_ROOT=None)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertEqual(kept.get("ARNOLD_PLUGIN_PATH"), plugins + ":/a b/p:/c")
                self.assertEqual(kept.get("PYTHONPATH"), python + ":/q")
                self.assertEqual(kept.get("ORVEND_OUTPUT_DIR"), "/jobs/out")

    def test_another_kits_orvend_root_is_never_followed(self):
        """Left in the environment by another kit: the files that find their own place replace
        it and drop that kit's folders; the ones that cannot refuse it, status 1, nothing set."""
        other = self.another_kit()
        inherited = dict(ORVEND_ROOT=other, ARNOLD_PLUGIN_PATH=other + "/plugins:/studio",
                         PYTHONPATH=other + "/python")
        env_bin = os.path.join(self.prefix, "bin", "orvend-env")
        for label, shell, script in [("bash, sourced", "bash",
                                      ". %s/env/orvend_disp.sh" % self.prefix),
                                     ("dash, orvend-env", "dash", 'eval "$(%s sh)"' % env_bin)]:
            with self.subTest(label):
                proc, values = self.environment(shell, script, **inherited)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(values.get("ORVEND_ROOT"), self.prefix)
                self.assertEqual(values.get("ARNOLD_PLUGIN_PATH"),
                                 self.prefix + "/plugins:/studio")
                self.assertEqual(values.get("PYTHONPATH"), self.prefix + "/python")
        refusing = [("dash", ". %s/env/orvend_disp.sh; echo status $?" % self.prefix)]
        if shutil.which("tcsh"):
            refusing.append(("tcsh", "source %s/env/orvend_disp.csh; echo status $status"
                             % self.prefix))
        for shell, script in refusing:
            with self.subTest(shell):
                proc, values = self.environment(shell, script, **inherited)
                self.assertIn("status 1", proc.stdout)
                self.assertIn("does not hold this kit", proc.stderr)
                self.assertIn("nothing was set", proc.stderr)
                self.assertEqual(values.get("ARNOLD_PLUGIN_PATH"), other + "/plugins:/studio")
                self.assertEqual(values.get("ORVEND_ROOT"), other)

    def test_an_env_file_that_cannot_find_the_kit_says_so_and_sets_nothing(self):
        cases = [("dash", ". %s/env/orvend_disp.sh; echo status $?" % self.prefix)]
        if shutil.which("tcsh"):
            cases.append(("tcsh", "source %s/env/orvend_disp.csh; echo status $status"
                          % self.prefix))
        for shell, script in cases:
            with self.subTest(shell):
                proc, values = self.environment(shell, script, ARNOLD_PLUGIN_PATH=None,
                                                PYTHONPATH=None, ORVEND_ROOT=None)
                self.assertIn("ORVEND_ROOT", proc.stderr)
                self.assertIn("nothing was set", proc.stderr)
                self.assertIn("status 1", proc.stdout)
                for name in ("ORVEND_ROOT", "ARNOLD_PLUGIN_PATH", "PYTHONPATH"):
                    self.assertNotIn(name, values)

    def test_orvend_env_outside_a_kit_or_asked_wrongly_prints_nothing(self):
        loose = os.path.join(os.path.dirname(self.prefix), "loose", "bin")
        os.makedirs(loose, exist_ok=True)
        shutil.copy(os.path.join(self.prefix, "bin", "orvend-env"), loose)
        for args, code in [([os.path.join(loose, "orvend-env"), "sh"], 1),
                           ([os.path.join(self.prefix, "bin", "orvend-env"), "fish"], 2)]:
            with self.subTest(args=args):
                proc = subprocess.run(args, capture_output=True, text=True, env=self.env)
                self.assertEqual(proc.returncode, code)
                self.assertEqual(proc.stdout, "")
                self.assertIn("orvend-env", proc.stderr)

    @unittest.skipUnless(os.path.isfile(MODULES_INIT), "environment-modules is not installed")
    def test_the_modulefile_loads_the_kit_and_unload_leaves_the_environment_as_it_was(self):
        """By its path and through a link in a module folder, over an environment that already
        has paths, an output folder and another kit's ORVEND_ROOT."""
        modulefile = os.path.join(self.prefix, "env", "modulefile")
        folder = os.path.join(os.path.dirname(self.prefix), "modulefiles", "orvend_disp")
        os.makedirs(folder, exist_ok=True)
        link = os.path.join(folder, "test")
        if not os.path.lexists(link):
            os.symlink(modulefile, link)
        dump = "env -0 > %s"
        for label, name, before in [
                ("by path", modulefile, {}),
                ("by name", "orvend_disp/test",
                 dict(ARNOLD_PLUGIN_PATH="/studio/plugins", PYTHONPATH="/studio/python",
                      ORVEND_OUTPUT_DIR="/jobs/out", ORVEND_ROOT="/opt/older_kit"))]:
            with self.subTest(label):
                files = [os.path.join(self.empty, "%s_%d" % (label.replace(" ", "_"), i))
                         for i in range(3)]
                script = "\n".join([
                    ". %s" % MODULES_INIT, "module use %s" % os.path.dirname(folder),
                    dump % files[0], "module load %s" % name, dump % files[1],
                    "module unload %s" % name, dump % files[2]])
                env = dict(self.env, **before)
                proc = subprocess.run(["bash", "-e", "-c", script], capture_output=True,
                                      text=True, cwd=self.empty, env=env, timeout=60)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                first, loaded, last = [read_env(f) for f in files]
                self.assertEqual(loaded["ORVEND_ROOT"], self.prefix)
                self.assertEqual(loaded["ARNOLD_PLUGIN_PATH"].split(":")[0],
                                 self.prefix + "/plugins")
                self.assertEqual(loaded["PYTHONPATH"].split(":")[0], self.prefix + "/python")
                self.assertEqual(loaded["ORVEND_OUTPUT_DIR"],
                                 before.get("ORVEND_OUTPUT_DIR", self.prefix + "/renders"))
                self.assertEqual(without_modules(last), without_modules(first))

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
