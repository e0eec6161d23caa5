#!/usr/bin/env bash
# Builds the plug-in, the stand-in renderer and the tests, and runs the whole test suite.
#   scripts/test.sh            the default build (build/), then the Python lanes (below)
#   scripts/test.sh --asan     the AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#   scripts/test.sh --scalar   the four-lane conversion on plain floats, as on targets without SSE2
#                              (build-scalar/)
#   scripts/test.sh --clang    built with clang++ (build-clang/)
#   scripts/test.sh --windows  cross-built for 64-bit Windows with MinGW-w64, the tests that need no
#                              Python run under wine64 (build-windows/)
#   scripts/test.sh --debug-python
#                              the default build's plug-in with Debian's debug build of Python,
#                              /usr/bin/python3.11d (build-python3.11d/), its tests run with
#                              PYTHONMALLOC=debug PYTHONDEVMODE=1; fails unless the reference
#                              count test driver.DebugInterpreterHoldsNoReferences ran and passed
#   --parallel N               build and test N at a time (default: $ORVEND_PARALLEL, else the
#                              machine's processors, nproc)
#
# Python lanes: the plug-in of the default build, built once and without Python, against every
# host Python from 3.9 to 3.13 found. Each lane (build-python3.X/) builds what embeds an
# interpreter (the test hosts, standin-render) with that Python and runs the tests that touch
# Python. A lane folder belongs to one interpreter (scripts/lane.sh): given another, it is
# configured afresh. Debian's /usr/bin/python3 is the default build's own and is not a lane.
#   --python PATH          a lane for this interpreter (repeatable); then none is looked for.
#                          Otherwise, for each 3.X: python3.X on PATH, then pyenv's
#                          $(pyenv root)/versions/3.X.*
#   --require-python 3.X   fail, before building, when no interpreter 3.X is found (repeatable;
#                          only 3.9 to 3.13 are looked for)
#
# Every verdict is CTest's exit code; the lines at the end name the tests that failed or were
# skipped, read from CTest's results (--output-junit).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

usage() {
  echo "usage: $0 [--asan | --scalar | --clang | --windows | --debug-python] [--parallel N]" \
       "[--python PATH]... [--require-python 3.X]..." >&2
  exit 2
}

preset=default
pythons=()
required=()
parallel="${ORVEND_PARALLEL:-$(nproc)}"
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) preset=asan ;;
    --scalar) preset=scalar ;;
    --clang) preset=clang ;;
    --windows) preset=windows-cross ;;
    --debug-python) preset=debug-python ;;
    --parallel) [ $# -ge 2 ] || usage; parallel="$2"; shift ;;
    --python) [ $# -ge 2 ] || usage; pythons+=("$2"); shift ;;
    --require-python) [ $# -ge 2 ] || usage; required+=("$2"); shift ;;
    *) usage ;;
  esac
  shift
done
case "$parallel" in
  "" | *[!0-9]* | 0) echo "$0: --parallel takes a whole number from 1, not '$parallel'" >&2; exit 2 ;;
esac
if [ "$preset" != default ] && [ ${#pythons[@]} -gt 0 -o ${#required[@]} -gt 0 ]; then
  echo "$0: the Python lanes go with the default build only" >&2
  exit 2
fi

# "3.X.Y<TAB>sys.executable" of an interpreter, or nothing when it does not run; with
# "<TAB>cannot embed" after it when it has no shared library or no headers to embed it with.
python_identity() {
  "$1" -c '
import os, sys, sysconfig
embeddable = sysconfig.get_config_var("Py_ENABLE_SHARED") and os.path.exists(
    os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print("%d.%d.%d\t%s%s" % (sys.version_info[:3] + (sys.executable,
                                                 "" if embeddable else "\tcannot embed")))' \
    2>/dev/null || true
}

# The lanes, one "3.X.Y<TAB>executable" per line, in lanes[].
find_lanes() {
  lanes=()
  local default_python
  default_python="$(realpath /usr/bin/python3 2>/dev/null || true)"
  if [ ${#pythons[@]} -gt 0 ]; then
    local given id
    for given in "${pythons[@]}"; do
      id="$(python_identity "$given")"
      case "$id" in
        "") echo "$0: --python $given: not an interpreter that runs" >&2; exit 2 ;;
        *$'\t'cannot\ embed)
          echo "$0: --python $given: no shared library (libpython) or headers to embed it with" >&2
          exit 2 ;;
      esac
      lanes+=("$id")
    done
    return
  fi
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  if command -v pyenv >/dev/null; then pyenv_root="$(pyenv root)"; fi
  local minor candidate id
  for minor in 9 10 11 12 13; do
    local candidates=()
    mapfile -t candidates < <(type -aP "python3.$minor" || true)
    mapfile -t -O ${#candidates[@]} candidates < <(
      ls -d "$pyenv_root"/versions/3."$minor".*/bin/python3."$minor" 2>/dev/null | sort -rV || true)
    for candidate in "${candidates[@]}"; do
      id="$(python_identity "$candidate")"
      # pyenv's shim of a version that is not selected does not run: the next candidate.
      case "$id" in 3."$minor".*) ;; *) continue ;; esac
      case "$id" in
        *$'\t'cannot\ embed)
          echo "Passed over: $candidate has no shared library (libpython) or headers to embed it with"
          continue ;;
      esac
      if [ "$(realpath "${id#*$'\t'}")" = "$default_python" ]; then
        echo "Python ${id%%$'\t'*} (${id#*$'\t'}) is the default build's: no lane of its own"
        continue 2
      fi
      lanes+=("$id")
      continue 2
    done
  done
}

# The interpreter the script's own helpers run with (Debian's, not whatever PATH finds first).
tool_python=/usr/bin/python3
[ -x "$tool_python" ] || tool_python=python3

# Configures, builds and tests a lane folder that scripts/lane.sh has configured, its CTest
# results in DIR/results.xml. Appends the lane's line to verdicts[]; sets failed=1 when it fails.
#   test_lane TITLE DIR [TEST_THAT_MUST_PASS...]
test_lane() {
  local title="$1" dir="$2"
  shift 2
  local verdict
  if ! cmake --build "$dir" --parallel "$parallel" >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    verdicts+=("$title: build failed (log: $dir/build.log)")
    failed=1
    return
  fi
  rm -f "$dir/results.xml"
  local rc
  set +e
  ctest --test-dir "$dir" -j "$parallel" --timeout 600 --output-on-failure \
    --output-junit "$PWD/$dir/results.xml" 2>&1 | tee "$dir/test.log"
  rc=${PIPESTATUS[0]}
  set -e
  verdict="$("$tool_python" scripts/ctest_results.py summary "$dir/results.xml" 2>&1)" ||
    verdict="no results from CTest"
  if [ "$rc" -ne 0 ]; then
    verdict="FAILED (CTest exit code $rc): $verdict"
    failed=1
  fi
  if [ $# -gt 0 ] && ! missing="$("$tool_python" scripts/ctest_results.py ran "$dir/results.xml" "$@" 2>&1)"; then
    verdict="FAILED: $(echo "$missing" | paste -sd';' -); $verdict"
    failed=1
  fi
  verdicts+=("$title: $verdict")
}

# The default build's plug-in, which every Python lane tests; built when it is not there.
plugin="$PWD/build/plugins/orvend_disp.so"

if [ "$preset" = debug-python ]; then
  orvend_ensure_packages
  orvend_ensure_packages "${ORVEND_DEBUG_PYTHON_PACKAGES[@]}"
  if [ ! -f "$plugin" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target orvend_disp --parallel "$parallel" >/dev/null
  fi
  dir=build-python3.11d
  echo "=== Python's debug build (/usr/bin/python3.11d): $dir/, the plug-in $plugin"
  verdicts=()
  failed=0
  if ! scripts/lane.sh "$dir" /usr/bin/python3.11d "$plugin"; then
    cat "$dir/configure.log"
    verdicts+=("Python 3.11, debug build: configure failed (log: $dir/configure.log)")
    failed=1
  else
    PYTHONMALLOC=debug PYTHONDEVMODE=1 test_lane "Python 3.11, debug build" "$dir" \
      driver.DebugInterpreterHoldsNoReferences
  fi
  echo
  printf '%s\n' "${verdicts[@]}"
  exit "$failed"
fi

if [ "$preset" = windows-cross ]; then
  orvend_ensure_packages "${ORVEND_WINDOWS_PACKAGES[@]}"
  # The Wine prefix the test preset names, made before CTest starts its programs.
  export WINEPREFIX="$PWD/build-windows/wine-prefix" WINEDEBUG=-all
  cmake/toolchains/wine64-run.sh --prepare
else
  orvend_ensure_packages
fi

if [ "$preset" = default ]; then
  find_lanes
  for version in "${required[@]}"; do
    case "$version" in
      3.9 | 3.1[0-3]) ;;
      *)
        echo "$0: --require-python $version: the lanes are looked for among Python 3.9 to 3.13" \
             "only, the versions the plug-in supports" >&2
        exit 2 ;;
    esac
    found=no
    for lane in "${lanes[@]}"; do
      case "${lane%%$'\t'*}" in "$version".*) found=yes ;; esac
    done
    if [ "$found" = no ]; then
      cat >&2 <<EOF
$0: no Python $version found, and the tests must run with it (the target host's Python).
Give its interpreter with --python /path/to/python$version, put python$version on PATH, or install
it under pyenv (its shared library is needed: PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install $version).
EOF
      exit 1
    fi
  done
fi

cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$parallel"
ctest --preset "$preset" -j "$parallel"
[ "$preset" = default ] || exit 0

# The Python lanes, each with the default build's plug-in.
verdicts=()
failed=0
for lane in "${lanes[@]}"; do
  version="${lane%%$'\t'*}"
  python="${lane#*$'\t'}"
  minor="${version%.*}"
  dir="build-python$minor"
  echo
  echo "=== Python $version ($python): $dir/, the plug-in $plugin"
  if ! scripts/lane.sh "$dir" "$python" "$plugin"; then
    cat "$dir/configure.log"
    verdicts+=("Python $version ($python): configure failed (log: $dir/configure.log)")
    failed=1
    continue
  fi
  test_lane "Python $version ($python)" "$dir"
done

echo
if [ ${#verdicts[@]} -eq 0 ]; then
  echo "No Python lanes: no interpreter 3.9 to 3.13 found besides the default build's."
else
  echo "Python lanes, each with the plug-in of build/:"
  printf '  %s\n' "${verdicts[@]}"
fi
exit "$failed"
