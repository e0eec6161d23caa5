#!/usr/bin/env bash
# Configures a build folder for one Python interpreter, the folder's own:
#   scripts/lane.sh DIR PYTHON PLUGIN [CMAKE_ARGUMENTS...]
# configures DIR (CMake option ORVEND_PREBUILT_PLUGIN=PLUGIN) against the interpreter PYTHON, the
# log in DIR/configure.log. DIR/interpreter.stamp records the interpreter: its real path, its
# version and build (sys.version) and its build's configuration (headers, library, ABI flags).
# When DIR was configured for another interpreter, or for one rebuilt or upgraded in place, DIR
# is emptied and configured afresh, so that nothing CMake found for the old one (headers,
# library) is built under the new one's name. Exits as CMake does; 2 when PYTHON does not run.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 DIR PYTHON PLUGIN [CMAKE_ARGUMENTS...]" >&2; exit 2; }
dir="$1" python="$2" plugin="$3"
[ -n "$dir" ] || { echo "$0: no folder given" >&2; exit 2; }
shift 3
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

stamp="$("$python" "$source_dir/scripts/python_info.py" stamp 2>/dev/null)" || {
  echo "$0: $python does not run" >&2
  exit 2
}

if [ -d "$dir" ] && [ "$(cat "$dir/interpreter.stamp" 2>/dev/null)" != "$stamp" ]; then
  if [ -f "$dir/interpreter.stamp" ] || [ -f "$dir/CMakeCache.txt" ]; then
    echo "$dir/ was configured for another interpreter: configuring it afresh for $python"
  fi
  rm -rf "$dir"
fi
mkdir -p "$dir"
# The stamp goes in once CMake has configured: a failed configure is tried afresh next time.
rm -f "$dir/interpreter.stamp"
cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE="$python" \
  -DORVEND_PREBUILT_PLUGIN="$plugin" "$@" >"$dir/configure.log" 2>&1 || exit $?
printf '%s\n' "$stamp" >"$dir/interpreter.stamp"
