#!/usr/bin/env bash
# scripts/find_pythons.sh, on a pyenv folder of stand-in interpreters (scripts that print what
# python_info.py would): pyenv's newest build of each minor version is the lane, one without a
# shared library is passed over, one that does not run or names another version is skipped, and
# an interpreter first on PATH plays no part.
#   check_find_pythons.sh FIND_PYTHONS WORK_DIR
set -euo pipefail
find_pythons="$1" work="$2"
rm -rf "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }

# fake VERSION_FOLDER MINOR PRINTED_VERSION LIBRARY: a stand-in interpreter under pyenv's folder.
fake() {
  local bin="$work/pyenv/versions/$1/bin"
  mkdir -p "$bin"
  printf '#!/bin/sh\nprintf "%%s\\t%%s\\t%%s\\n" "%s" "$0" "%s"\n' "$3" "$4" >"$bin/python3.$2"
  chmod +x "$bin/python3.$2"
}
fake 3.12.0 12 3.12.0 /lib/libpython3.12.so
fake 3.12.10 12 3.12.10 /lib/libpython3.12.so   # newer than 3.12.0 by version, not by text
fake 3.12.2 12 3.12.2 /lib/libpython3.12.so
fake 3.10.4 10 3.10.4 ""                         # no shared library: passed over
fake 3.13.1 13 3.8.1 /lib/libpython3.8.so        # names another version: skipped
mkdir -p "$work/pyenv/versions/3.13.0/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/pyenv/versions/3.13.0/bin/python3.13"  # does not run
chmod +x "$work/pyenv/versions/3.13.0/bin/python3.13"
# A decoy first on PATH for every minor version.
mkdir -p "$work/decoy"
for minor in 9 10 11 12 13; do
  printf '#!/bin/sh\necho "3.%s.99\t$0\t/decoy.so"\n' "$minor" >"$work/decoy/python3.$minor"
  chmod +x "$work/decoy/python3.$minor"
done

run() { PATH="$work/decoy:$PATH" PYENV_ROOT="$work/pyenv" bash "$find_pythons" "$@"; }
all="$(run)"
lanes="$(run --lanes 2>"$work/passed_over")"

! grep -q decoy <<<"$all$lanes" || fail "an interpreter on PATH was taken: $all"
grep -q "^3\.12\.10	$work/pyenv/versions/3\.12\.10/bin/python3\.12	" <<<"$lanes" ||
  fail "the newest 3.12 (3.12.10) is not the 3.12 lane: $lanes"
[ "$(grep -c '^3\.12\.' <<<"$lanes")" -eq 1 ] || fail "more than one 3.12 lane: $lanes"
# (The machine's own /usr/bin and /usr/local/bin interpreters may be listed too.)
[ "$(grep -c "^3\.12\..*	$work/pyenv/" <<<"$all")" -eq 3 ] || fail "not every 3.12 listed: $all"
! grep -q "$work/pyenv/versions/3\.10" <<<"$all" || fail "3.10 without a shared library listed: $all"
grep -q "3.10.4/bin/python3.10 has no shared library" "$work/passed_over" ||
  fail "3.10 without a shared library not said: $(cat "$work/passed_over")"
! grep -q "$work/pyenv/versions/3\.13" <<<"$all" || fail "a 3.13 that is none listed: $all"
echo "ok: $(tr '\n' ' ' <<<"$lanes")"
