#!/usr/bin/env bash
# A lane folder belongs to one interpreter: scripts/lane.sh configures one folder for two
# interpreters of one minor version in turn (configure only), and each time the folder is made
# afresh and CMake finds the headers and library of the interpreter named; configured again for
# the same interpreter, the folder is kept.
#   check_lane_interpreter.sh LANE_SCRIPT WORK_DIR PLUGIN PYTHON_A PYTHON_B
# Exits 77 (skipped) when PYTHON_B is not given.
set -euo pipefail
lane_script="$1" work="$2" plugin="$3" first="$4" second="${5:-}"
if [ -z "$second" ]; then
  echo "no second interpreter of ${first}'s minor version on this machine"
  exit 77
fi
rm -rf "$work"
dir="$work/lane"

fail() { echo "FAILED: $*" >&2; exit 1; }

cached() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }

# Configures the folder for the interpreter and checks what CMake found is that interpreter's.
configure_for() {
  local python="$1"
  "$lane_script" "$dir" "$python" "$plugin" -DORVEND_WERROR=OFF ||
    fail "configure for $python: $(tail -n 30 "$dir/configure.log")"
  local include libdir
  include="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
  libdir="$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')"
  [ "$(cached Python3_EXECUTABLE)" = "$python" ] ||
    fail "Python3_EXECUTABLE is $(cached Python3_EXECUTABLE), not $python"
  [ "$(realpath "$(cached _Python3_INCLUDE_DIR)")" = "$(realpath "$include")" ] ||
    fail "headers from $(cached _Python3_INCLUDE_DIR), not from $python's $include"
  case "$(realpath "$(cached _Python3_LIBRARY_RELEASE)")" in
    "$(realpath "$libdir")"/*) ;;
    *) fail "library $(cached _Python3_LIBRARY_RELEASE), not from $python's $libdir" ;;
  esac
}

configure_for "$first"
touch "$dir/left-by-the-first"
configure_for "$first"
[ -e "$dir/left-by-the-first" ] || fail "the folder was emptied for the same interpreter"
configure_for "$second"
[ ! -e "$dir/left-by-the-first" ] || fail "the folder was not configured afresh for $second"
touch "$dir/left-by-the-second"
configure_for "$first"
[ ! -e "$dir/left-by-the-second" ] || fail "the folder was not configured afresh for $first"
rm -rf "$work"
echo "one lane folder, $first then $second then $first: configured afresh each time"
