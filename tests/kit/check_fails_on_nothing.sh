#!/usr/bin/env bash
# A check that finds nothing to check fails: scripts/format.sh --check and scripts/tidy.sh, run
# from a copy of the tree's scripts outside any git clone, where git lists no source, exit 1 and
# say so instead of passing on no file.
#   check_fails_on_nothing.sh SCRIPTS_DIR WORK_DIR
set -euo pipefail
scripts="$1" work="$2"
rm -rf "$work"
mkdir -p "$work/tree/scripts" "$work/tree/build"
cp "$scripts/format.sh" "$scripts/tidy.sh" "$work/tree/scripts/"
echo "[]" >"$work/tree/build/compile_commands.json"
export GIT_CEILING_DIRECTORIES="$work"  # no clone above the copy either
status=0
for check in "format.sh --check" "tidy.sh build"; do
  set +e
  output="$(bash "$work/tree/scripts/"$check 2>&1)"
  code=$?
  set -e
  if [ "$code" -ne 1 ] || ! grep -q "nothing to check" <<<"$output"; then
    echo "FAILED: $check outside a clone exited $code: $output" >&2
    status=1
  else
    echo "ok: $check fails: $output"
  fi
done
exit "$status"
