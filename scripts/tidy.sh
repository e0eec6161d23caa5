#!/usr/bin/env bash
# clang-tidy on the shipped code (plugin/, bridge/, buckets/, node_values/) and the host program
# (standin_render/, and host_side/ that it shares with the tests), with the headers they include
# from those folders: no function longer than 80 lines. Uses the compile commands of a
# build, by default the default build's (scripts/test.sh makes it).
#   scripts/tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h | --help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
build="${1:-build}"
for tool in clang-tidy git; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: run scripts/test.sh (or cmake --preset default) first" >&2
  exit 1
fi
folders=(plugin bridge buckets node_values standin_render host_side)
files=()
mapfile -t files < <(git ls-files "${folders[@]/%//*.cpp}")
if [ ${#files[@]} -eq 0 ]; then
  echo "$0: no source of ${folders[*]} found with git ls-files in $PWD: nothing to check" >&2
  exit 1
fi
# Only what this build compiles: the other platform's files (bridge/python_api_windows.cpp on
# Linux) have no compile command.
mapfile -t files < <(for f in "${files[@]}"; do
  grep -qF "/$f\"" "$build/compile_commands.json" && echo "$f"; done)
config='{Checks: "-*,readability-function-size", WarningsAsErrors: "*",
  CheckOptions: [{key: readability-function-size.LineThreshold, value: 80}]}'
# clang-tidy counts the warnings it did not show on stderr; those lines are dropped.
clang-tidy --quiet -p "$build" --config="$config" \
  --header-filter="/($(IFS='|'; echo "${folders[*]}"))/" "${files[@]}" \
  2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
echo "clang-tidy: ${#files[@]} files, no function over 80 lines"
