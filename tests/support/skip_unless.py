"""Runs a Python command line when this interpreter can import the modules named, and otherwise
exits with 77, which CTest reports as a skip (SKIP_RETURN_CODE) naming what is missing.

    python skip_unless.py MODULE... -- ARGS...     e.g. skip_unless.py PIL numpy -- -m unittest
"""
import importlib
import os
import sys

SKIP = 77


def main(argv):
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    missing = []
    for name in argv[:split]:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        print("skipped: %s (%s) cannot import %s" % (sys.executable, sys.version.split()[0],
                                                     ", ".join(missing)))
        return SKIP
    sys.stdout.flush()
    os.execv(sys.executable, [sys.executable] + argv[split + 1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
