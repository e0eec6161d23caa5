"""What cmake/version.cmake calls a build, in a git history of the test's own: the release on its
tag, the commits since it and the commit after it, a base counted from the line that set it when
no tag is there, the base alone without git, and a version given on the command line.

    test_version.py --cmake CMAKE [unittest options]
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
VERSION_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                            "version.cmake")


def run(*args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=True).stdout


class Version(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="orvend-version-")
        self.addCleanup(shutil.rmtree, self.tree, ignore_errors=True)
        os.makedirs(os.path.join(self.tree, "cmake"))
        shutil.copy(VERSION_FILE, os.path.join(self.tree, "cmake", "version.cmake"))
        with open(VERSION_FILE, encoding="utf-8") as f:
            self.base = re.search(r"^set\(ORVEND_VERSION_BASE (\S+)\)$", f.read(), re.M).group(1)

    def git(self, *args):
        return run("git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false",
                   "-c", "tag.gpgsign=false", *args, cwd=self.tree).strip()

    def commit(self, message):
        with open(os.path.join(self.tree, "notes.txt"), "a", encoding="utf-8") as f:
            f.write(message + "\n")
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)
        return self.git("rev-parse", "--short=7", "HEAD")

    def version(self, *defines):
        proc = subprocess.run([ARGS.cmake, *defines, "-P", "cmake/version.cmake"], cwd=self.tree,
                              capture_output=True, text=True)
        found = re.search(r"^-- orvend_disp version (.*)$", proc.stdout + proc.stderr, re.M)
        return proc.returncode, found.group(1) if found else proc.stdout + proc.stderr

    def test_from_git(self):
        self.assertEqual(self.version(), (0, self.base))  # not a clone yet
        self.git("init", "-q")
        first = self.commit("the version line")
        self.assertEqual(self.version(), (0, "%s+0.g%s" % (self.base, first)))
        later = self.commit("one more")
        self.assertEqual(self.version(), (0, "%s+1.g%s" % (self.base, later)))
        self.git("tag", "v7.8.9")
        self.assertEqual(self.version(), (0, "7.8.9"))
        self.git("tag", "-a", "-m", "release", "v7.8.10")  # an annotated tag, the newest
        self.assertEqual(self.version(), (0, "7.8.10"))
        after = [self.commit("after %d" % i) for i in range(3)]
        self.assertEqual(self.version(), (0, "7.8.10+3.g%s" % after[-1]))
        self.git("tag", "not-a-release")
        self.assertEqual(self.version(), (0, "7.8.10+3.g%s" % after[-1]))

    def test_given_on_the_command_line(self):
        for given, expected in [("1.2.3", (0, "1.2.3")), ("1.2.3+4.gabcdef0", (0, "1.2.3+4.gabcdef0"))]:
            with self.subTest(given):
                self.assertEqual(self.version("-DORVEND_VERSION=" + given), expected)
        for bad in ("1.0;rm", "../x", "v1.0", "1.0 2"):
            with self.subTest(bad):
                code, text = self.version("-DORVEND_VERSION=" + bad)
                self.assertNotEqual(code, 0)
                self.assertIn("a version starts with a digit", text)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cmake", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
