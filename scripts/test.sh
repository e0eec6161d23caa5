#!/usr/bin/env bash
# Installs what is missing (scripts/packages.sh), runs one lane's workflow preset (cmake
# --workflow --preset NAME: configure, build, test), and does what presets cannot: the Python lanes.
#   scripts/test.sh [--parallel N]   the default build (build/), then the Python lanes; N jobs
#                                    (default $ORVEND_PARALLEL, else nproc)
#   --asan | --scalar | --clang | --windows
#                    the presets asan, scalar, clang, windows-cross instead (docs/development.md)
#   --debug-python   the default build's plug-in, built first, with /usr/bin/python3.11d in
#                    build-python3.11d/ (PYTHONMALLOC=debug PYTHONDEVMODE=1); fails unless
#                    driver.DebugInterpreterHoldsNoReferences ran and passed
# Python lanes: the default build's plug-in against each host Python 3.9 to 3.13 that
# scripts/find_pythons.sh finds (PATH plays no part), each in build-python3.X/ (scripts/lane.sh).
#   --python PATH          a lane for this interpreter (repeatable); then none is looked for
#   --require-python 3.X   fail, before building, when no interpreter 3.X is found (repeatable)
# Every verdict is CTest's exit code; the last lines name the tests that failed or were skipped
# (from CTest's --output-junit results), and say so when Python 3.9 was not tested.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

usage() {
  echo "usage: $0 [--asan | --scalar | --clang | --windows | --debug-python] [--parallel N]" \
       "[--python PATH]... [--require-python 3.X]..." >&2
  exit "${1:-2}"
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
    -h | --help) usage 0 ;;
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
for version in "${required[@]}"; do
  case "$version" in 3.9 | 3.1[0-3]) continue ;; esac
  echo "$0: --require-python $version: the lanes are looked for among Python 3.9 to 3.13 only," \
       "the versions the plug-in supports" >&2
  exit 2
done
# The presets fix no job count: cmake --build and ctest take it from these.
export CMAKE_BUILD_PARALLEL_LEVEL="$parallel" CTEST_PARALLEL_LEVEL="$parallel"
tool_python=/usr/bin/python3  # the scripts' own helpers run with Debian's interpreter

# The lanes, one "3.X.Y<TAB>executable<TAB>library" each, in lanes[]: the interpreters given, or
# those scripts/find_pythons.sh finds.
find_lanes() {
  lanes=()
  if [ ${#pythons[@]} -eq 0 ]; then
    mapfile -t lanes < <(scripts/find_pythons.sh --lanes)
    return
  fi
  local given id
  for given in "${pythons[@]}"; do
    id="$("$given" scripts/python_info.py identity 2>/dev/null)" ||
      { echo "$0: --python $given: not an interpreter that runs" >&2; exit 2; }
    [ -n "${id##*$'\t'}" ] || { echo "$0: --python $given: no shared library (libpython) or" \
                                     "headers to embed it with" >&2; exit 2; }
    lanes+=("$id")
  done
}

# Configures (scripts/lane.sh) DIR for PYTHON with the default build's plug-in, builds and tests
# it, its CTest results in DIR/results.xml; appends the lane's line to verdicts[], and sets
# failed=1 when it fails.   run_lane TITLE DIR PYTHON [TEST_THAT_MUST_PASS...]
verdicts=() failed=0
run_lane() {
  local title="$1" dir="$2" python="$3" verdict rc missing
  shift 3
  echo && echo "=== $title: $dir/, the plug-in $plugin"
  if ! scripts/lane.sh "$dir" "$python" "$plugin" || ! cmake --build "$dir" >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/configure.log" "$dir/build.log" 2>/dev/null || true
    verdicts+=("$title: configure or build failed (logs: $dir/configure.log, build.log)")
    failed=1 && return
  fi
  rm -f "$dir/results.xml"
  set +e
  ctest --test-dir "$dir" --timeout 600 --output-on-failure --no-tests=error \
    --output-junit "$PWD/$dir/results.xml" 2>&1 | tee "$dir/test.log"
  rc=${PIPESTATUS[0]}
  set -e
  verdict="$("$tool_python" scripts/ctest_results.py summary "$dir/results.xml" 2>&1)" ||
    verdict="no results from CTest"
  [ "$rc" -eq 0 ] || { verdict="FAILED (CTest exit code $rc): $verdict"; failed=1; }
  if [ $# -gt 0 ] && ! missing="$("$tool_python" scripts/ctest_results.py ran "$dir/results.xml" "$@" 2>&1)"; then
    verdict="FAILED: $(echo "$missing" | paste -sd';' -); $verdict"; failed=1
  fi
  verdicts+=("$title: $verdict")
}

case "$preset" in
  windows-cross)
    orvend_ensure_packages "${ORVEND_WINDOWS_PACKAGES[@]}"
    # The Wine prefix the test preset names, made before CTest starts its programs.
    WINEPREFIX="$PWD/build-windows/wine-prefix" WINEDEBUG=-all cmake/toolchains/wine64-run.sh --prepare ;;
  debug-python) orvend_ensure_packages && orvend_ensure_packages "${ORVEND_DEBUG_PYTHON_PACKAGES[@]}" ;;
  *) orvend_ensure_packages ;;
esac

plugin="$PWD/build/plugins/orvend_disp.so"  # the default build's, which the Python lanes test
if [ "$preset" = debug-python ]; then
  # The plug-in as the sources are now: built (or found up to date) before every run.
  cmake --preset default >/dev/null
  cmake --build --preset default --target orvend_disp >/dev/null
  PYTHONMALLOC=debug PYTHONDEVMODE=1 run_lane "Python 3.11, debug build" build-python3.11d \
    /usr/bin/python3.11d driver.DebugInterpreterHoldsNoReferences
  echo && printf '%s\n' "${verdicts[@]}"
  exit "$failed"
fi

if [ "$preset" = default ]; then
  find_lanes
  for version in "${required[@]}"; do
    grep -q "^$version\." <<<"$(printf '%s\n' "${lanes[@]}")" && continue
    cat >&2 <<EOF
$0: no Python $version found, and the tests must run with it (the target host's Python).
Give its interpreter with --python /path/to/python$version, or install it under pyenv with its
shared library: PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install $version
EOF
    exit 1
  done
fi

cmake --workflow --preset "$preset"
[ "$preset" = default ] || exit 0

for lane in "${lanes[@]}"; do
  IFS=$'\t' read -r version python _ <<<"$lane"
  run_lane "Python $version ($python)" "build-python${version%.*}" "$python"
done
if [ ${#verdicts[@]} -eq 0 ]; then
  echo && echo "No Python lanes: no interpreter 3.9 to 3.13 found besides the default build's."
else
  echo && echo "Python lanes, each with the plug-in of build/:"
  printf '  %s\n' "${verdicts[@]}"
fi
if ! grep -q '^3\.9\.' <<<"$(printf '%s\n' "${lanes[@]}")"; then
  echo "Python 3.9, the target host's, was NOT tested: no lane had it. Give one with --python" \
       "/path/to/python3.9, or install it with its shared library (scripts/find_pythons.sh then" \
       "finds it): PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install 3.9"
fi
exit "$failed"
