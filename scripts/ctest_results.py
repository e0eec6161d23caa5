"""Reads the results CTest writes with --output-junit FILE.

    ctest_results.py summary FILE       one line: how many tests passed, failed and were
                                        skipped, and the names of those that did not pass
    ctest_results.py ran FILE NAME...   exits 0 when each test NAME ran and passed; otherwise
                                        says which did not (missing, skipped or failed), exit 1
"""

import sys
import xml.etree.ElementTree as ElementTree


def results(path):
    """{test name: "passed" | "failed" | "skipped"}, in CTest's order."""
    found = {}
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            outcome = "failed"
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            outcome = "skipped"
        else:
            outcome = "passed"
        found[case.get("name")] = outcome
    return found


def summary(found):
    names = {o: [n for n, got in found.items() if got == o] for o in ("passed", "failed", "skipped")}
    line = "%d of %d tests passed" % (len(names["passed"]), len(found))
    for outcome in ("failed", "skipped"):
        if names[outcome]:
            line += "; %s: %s" % (outcome, ", ".join(names[outcome]))
    return line


def main(argv):
    if len(argv) < 3 or argv[1] not in ("summary", "ran") or (argv[1] == "ran" and len(argv) < 4):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        found = results(argv[2])
    except (OSError, ElementTree.ParseError) as error:
        print("no results from CTest in %s (%s)" % (argv[2], error), file=sys.stderr)
        return 1
    if argv[1] == "summary":
        print(summary(found))
        return 0
    wrong = ["%s %s" % (name, {None: "did not run (no such test)", "skipped": "was skipped",
                               "failed": "failed"}[found.get(name)])
             for name in argv[3:] if found.get(name) != "passed"]
    for line in wrong:
        print(line, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
