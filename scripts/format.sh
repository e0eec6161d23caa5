#!/usr/bin/env bash
# Formats the C++ sources with the tree's .clang-format.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists the files that are not formatted and fails
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h | --help) sed -n '2,4s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
for tool in clang-format git; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
done
# The tree's own sources, as git knows them; none found (not a clone, say) is a failure, not a
# pass.
files=()
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inc')
if [ ${#files[@]} -eq 0 ]; then
  echo "$0: no C++ source found with git ls-files in $PWD: nothing to check" >&2
  exit 1
fi
case "${1:-}" in
  --check)
    unformatted=()
    for f in "${files[@]}"; do
      clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
    done
    if [ ${#unformatted[@]} -gt 0 ]; then
      echo "Not formatted (run scripts/format.sh):" >&2
      printf '  %s\n' "${unformatted[@]}" >&2
      exit 1
    fi
    echo "clang-format: ${#files[@]} files formatted"
    ;;
  "") clang-format -i "${files[@]}" ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
