"""Follows the Linux install steps of the docs literally, with the archives scripts/package.sh
made: each block of shell lines after the marker `<!-- install: linux -->` in the kit's
README.md, its docs/deploying.md and the repository's README.md runs in bash, in a copy of the
packages folder, with `<version>` read as the archive's version and `/opt` as an empty folder of
the test's own. After it the environment must name the unpacked kit, whose folder is the one the
archive's name promises. Every path of an install the docs show must name that same folder.

    check_documented_install.py --packages DIR --name orvend_disp-<version>-linux-x86_64
                                [--standin-render PATH]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARKER = "<!-- install: linux -->"
# A fenced block: its lines.
BLOCK = re.compile(r"```(?:sh|bash|console)?\n(.*?)```", re.S)


def install_blocks(text):
    """The fenced block after each marker."""
    blocks = []
    at = text.find(MARKER)
    while at != -1:
        found = BLOCK.search(text, at)
        if found is None:
            raise AssertionError("no fenced block after %s" % MARKER)
        blocks.append(found.group(1))
        at = text.find(MARKER, found.end())
    return blocks


class DocumentedInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvend-documented-install-")
        cls.name = ARGS.name
        match = re.fullmatch(r"orvend_disp-(.+)-linux-x86_64", cls.name)
        assert match, cls.name
        cls.version = match.group(1)
        # The kit's own pages, from the archive as it unpacks.
        cls.pages = os.path.join(cls.work, "pages")
        os.makedirs(cls.pages)
        subprocess.run(["tar", "-xzf", os.path.join(ARGS.packages, cls.name + ".tar.gz"),
                        "-C", cls.pages], check=True)
        cls.docs = {}
        for label, path in [("kit README.md", os.path.join(cls.pages, cls.name, "README.md")),
                            ("docs/deploying.md",
                             os.path.join(cls.pages, cls.name, "docs", "deploying.md")),
                            ("README.md", os.path.join(SOURCE, "README.md"))]:
            with open(path, encoding="utf-8") as f:
                cls.docs[label] = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_block(self, label, index, block):
        """Runs the block in a fresh copy of the packages folder; the environment after it."""
        case = os.path.join(self.work, "%s-%d" % (re.sub(r"\W+", "_", label), index))
        downloads = os.path.join(case, "downloads")
        opt = os.path.join(case, "opt")
        shutil.copytree(ARGS.packages, downloads)
        os.makedirs(opt)
        script = block.replace("<version>", self.version)
        script = re.sub(r"(?<![\w/])/opt(?=/|\s|$)", opt, script)
        env = {k: v for k, v in os.environ.items()
               if k not in ("ARNOLD_PLUGIN_PATH", "PYTHONPATH", "ORVEND_ROOT",
                            "ORVEND_OUTPUT_DIR", "ORVEND_OUTPUT_PATTERN")}
        env["HOST_APPLICATION"] = "true"
        proc = subprocess.run(["bash", "-e", "-c", script + "\nenv -0"], cwd=downloads, env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, "%s, block %d:\n%s\n%s%s" % (
            label, index, script, proc.stdout[-2000:], proc.stderr))
        after = dict(item.split("=", 1) for item in proc.stdout.split("\0") if "=" in item)
        return os.path.join(opt, self.name), after

    def test_every_install_block_of_the_docs_sets_up_the_unpacked_kit(self):
        ran = 0
        for label, text in self.docs.items():
            blocks = install_blocks(text)
            with self.subTest(label):
                self.assertTrue(blocks, "%s has no %s block" % (label, MARKER))
            for index, block in enumerate(blocks):
                with self.subTest(label, block=index):
                    kit, env = self.run_block(label, index, block)
                    plugin = os.path.join(kit, "plugins", "orvend_disp.so")
                    self.assertTrue(os.path.isfile(plugin), "%s: no %s" % (label, plugin))
                    self.assertEqual(env.get("ORVEND_ROOT"), kit)
                    self.assertEqual(env.get("ARNOLD_PLUGIN_PATH"), os.path.join(kit, "plugins"))
                    self.assertEqual(env.get("PYTHONPATH"), os.path.join(kit, "python"))
                    ran += 1
                    if ARGS.standin_render:
                        self.check_version(kit, env)
        self.assertGreaterEqual(ran, 3)

    def check_version(self, kit, env):
        """standin-render in that environment loads the unpacked plug-in, of this version."""
        proc = subprocess.run([ARGS.standin_render, "--version"], env=env, capture_output=True,
                              text=True, timeout=120, cwd=kit)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertTrue(proc.stdout.startswith("orvend_disp %s (renderer " % self.version),
                        proc.stdout)
        self.assertIn("  plug-in: %s\n" % os.path.join(kit, "plugins", "orvend_disp.so"),
                      proc.stdout)

    def test_every_install_path_the_docs_show_is_the_archive_folder(self):
        """/opt/... and C:\\... folders of an install: the archive's top folder, by name."""
        linux = re.compile(r"/opt/orvend[\w.+<>-]*")
        windows = re.compile(r"C:\\orvend[\w.+<>-]*")
        good_linux = {"/opt/orvend_disp-<version>-linux-x86_64", "/opt/" + self.name}
        good_windows = {r"C:\orvend_disp-<version>-windows-x64",
                        "C:\\" + self.name.replace("linux-x86_64", "windows-x64")}
        wrong = []
        for label, text in self.docs.items():
            wrong += ["%s: %s" % (label, p) for p in linux.findall(text) if p not in good_linux]
            wrong += ["%s: %s" % (label, p) for p in windows.findall(text)
                      if p not in good_windows]
        self.assertEqual(wrong, [])

    def test_the_debug_archive_unpacks_beside_the_plugin_and_matches_it(self):
        kit_folder = os.path.join(self.work, "debug")
        os.makedirs(kit_folder)
        for archive in (self.name + ".tar.gz", self.name + "-debug.tar.gz"):
            subprocess.run(["tar", "-xzf", os.path.join(ARGS.packages, archive), "-C",
                            kit_folder], check=True)
        plugins = os.path.join(kit_folder, self.name, "plugins")
        plugin = os.path.join(plugins, "orvend_disp.so")
        debug = plugin + ".debug"
        self.assertTrue(os.path.isfile(debug))

        def build_id(path):
            notes = subprocess.run(["readelf", "-n", path], capture_output=True, text=True,
                                   check=True).stdout
            found = re.search(r"Build ID: ([0-9a-f]+)", notes)
            return found.group(1) if found else None

        self.assertIsNotNone(build_id(plugin))
        self.assertEqual(build_id(plugin), build_id(debug))
        link = subprocess.run(["readelf", "--string-dump=.gnu_debuglink", plugin],
                              capture_output=True, text=True, errors="replace",
                              check=True).stdout
        self.assertIn("orvend_disp.so.debug", link)
        sections = subprocess.run(["readelf", "-S", plugin], capture_output=True, text=True,
                                  check=True).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--standin-render")
    ARGS, rest = parser.parse_known_args()
    ARGS.packages = os.path.abspath(ARGS.packages)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
