"""scripts/ctest_results.py on a results file as CTest writes it (--output-junit): a test that
was skipped, failed or never registered is not taken for one that passed."""

import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import ctest_results  # noqa: E402

RESULTS = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux-c++" tests="4" failures="1" disabled="0" skipped="1" hostname="" time="1">
	<testcase name="a.Passes" classname="a.Passes" time="0.1" status="run">
		<system-out>ok</system-out>
	</testcase>
	<testcase name="a.Fails" classname="a.Fails" time="0.1" status="fail">
		<failure message="Failed"/>
		<system-out>boom</system-out>
	</testcase>
	<testcase name="a.Skips" classname="a.Skips" time="0" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>skipped: no Pillow</system-out>
	</testcase>
	<testcase name="a.Disabled" classname="a.Disabled" time="0" status="disabled">
		<system-out/>
	</testcase>
</testsuite>
"""


class CtestResults(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "results.xml")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(RESULTS)

    def run_main(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            code = ctest_results.main(["ctest_results.py", *args])
        return code, out.getvalue(), err.getvalue()

    def test_the_summary_names_what_did_not_pass(self):
        code, out, _ = self.run_main("summary", self.path)
        self.assertEqual(code, 0)
        self.assertEqual(out, "1 of 4 tests passed; failed: a.Fails; "
                              "skipped: a.Skips, a.Disabled\n")

    def test_ran_passes_only_for_tests_that_ran_and_passed(self):
        cases = [(["a.Passes"], 0, ""), (["a.Fails"], 1, "a.Fails failed"),
                 (["a.Skips"], 1, "a.Skips was skipped"),
                 (["a.Disabled"], 1, "a.Disabled was skipped"),
                 (["a.Missing"], 1, "a.Missing did not run (no such test)"),
                 (["a.Passes", "a.Missing"], 1, "a.Missing did not run")]
        for names, want, said in cases:
            with self.subTest(names):
                code, _, err = self.run_main("ran", self.path, *names)
                self.assertEqual(code, want, err)
                self.assertIn(said, err)

    def test_no_results_file_is_no_verdict(self):
        code, _, err = self.run_main("ran", self.path + ".missing", "a.Passes")
        self.assertEqual(code, 1)
        self.assertIn("no results from CTest", err)
        with open(self.path, "w", encoding="utf-8") as f:
            f.write("<testsuite")
        self.assertEqual(self.run_main("summary", self.path)[0], 1)


if __name__ == "__main__":
    unittest.main()
