"""scripts/folder_graph.py refuses each fault of a tree that breaks the layer map, and a map it
cannot follow.

    check_folder_graph.py FOLDER_GRAPH_SCRIPT FIXTURE_TREE
"""
import os
import subprocess
import sys
import unittest

SCRIPT, TREE = sys.argv[1:3]


def run(map_name):
    return subprocess.run([sys.executable, SCRIPT, "--layers", os.path.join(TREE, map_name), TREE],
                          capture_output=True, text=True, timeout=60)


class FolderGraphCatches(unittest.TestCase):
    def test_each_include_the_map_refuses(self):
        proc = run("layers.md")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        cases = [
            ("an include upward", "low/low.h:2: includes high/high.h"),
            ("a header that is not public", "high/high.h:2: includes low/private.h"),
            ("Python where the map does not name it", "high/high.cpp:2: includes Python.h"),
            ("the cycle the upward include makes", "cycle: high -> low -> high"),
        ]
        for label, line in cases:
            with self.subTest(label):
                self.assertIn(line, proc.stderr)

    def test_a_layer_that_uses_one_above_it_is_no_map(self):
        proc = run("bad_map.md")
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertIn("layer low uses high, not a layer below it", proc.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
