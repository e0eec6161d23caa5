"""What the project's scripts need to know of an interpreter, printed by the interpreter itself.
Written for any Python that may turn up on a machine, old ones included, so that one too old
still prints its version and is passed over by it.

    PYTHON scripts/python_info.py identity
        "3.X.Y<TAB>executable<TAB>library": the shared library (libpython) to embed it with, or
        nothing after the second tab when it has no shared library or no headers
    PYTHON scripts/python_info.py stamp
        what a lane folder records of its interpreter (scripts/lane.sh): its real path, its
        version and build, its build's configuration (headers, library, ABI flags)
"""
import os
import sys
import sysconfig


def identity():
    library = ""
    include = sysconfig.get_paths()["include"]
    if sysconfig.get_config_var("Py_ENABLE_SHARED") and os.path.exists(
            os.path.join(include, "Python.h")):
        for folder in (sysconfig.get_config_var("LIBDIR") or "",
                       os.path.join(sys.base_prefix, "lib")):
            candidate = os.path.join(folder, sysconfig.get_config_var("LDLIBRARY") or "")
            if os.path.isfile(candidate):
                library = candidate
                break
    print("%d.%d.%d\t%s\t%s" % (sys.version_info[:3] + (sys.executable, library)))


def stamp():
    print("executable", os.path.realpath(sys.executable))
    print("version", " ".join(sys.version.split()))
    for name in ("prefix", "exec_prefix"):
        print(name, getattr(sys, name))
    for name in ("INCLUDEPY", "LIBDIR", "LDLIBRARY", "ABIFLAGS", "SOABI", "Py_DEBUG",
                 "Py_ENABLE_SHARED"):
        print(name, sysconfig.get_config_var(name))


if __name__ == "__main__":
    modes = {"identity": identity, "stamp": stamp}
    if len(sys.argv) != 2 or sys.argv[1] not in modes:
        sys.stderr.write("usage: %s identity|stamp\n" % sys.argv[0])
        sys.exit(2)
    modes[sys.argv[1]]()
