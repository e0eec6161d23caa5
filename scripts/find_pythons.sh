#!/usr/bin/env bash
# The one search for the machine's host Pythons, 3.9 to 3.13: the Python lanes of scripts/test.sh
# and the other interpreters some tests use (cmake/host_pythons.cmake) all come from it. PATH
# plays no part. For each minor version 3.X, in this order:
#   pyenv's builds, ${PYENV_ROOT:-$HOME/.pyenv}/versions/3.X.*/bin/python3.X, newest first;
#   /usr/local/bin/python3.X; /usr/bin/python3.X.
# Only an interpreter that can be embedded (its shared library and headers are there) is listed.
#   scripts/find_pythons.sh           every one found, one "3.X.Y<TAB>executable<TAB>library"
#                                     line each, by minor version
#   scripts/find_pythons.sh --lanes   the first of each minor version, but none for the default
#                                     build's interpreter (the real path of /usr/bin/python3);
#                                     what is passed over is said on stderr
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lanes=no
case "${1:-}" in
  --lanes) lanes=yes ;;
  "") ;;
  *) echo "usage: $0 [--lanes]" >&2; exit 2 ;;
esac
default_python="$(realpath -q /usr/bin/python3 || true)"
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
for minor in 9 10 11 12 13; do
  candidates=()
  mapfile -t candidates < <(
    ls -d "$pyenv_root"/versions/3."$minor".*/bin/python3."$minor" 2>/dev/null | sort -rV || true)
  candidates+=(/usr/local/bin/python3."$minor" /usr/bin/python3."$minor")
  for candidate in "${candidates[@]}"; do
    [ -x "$candidate" ] || continue
    id="$("$candidate" "$here/python_info.py" identity 2>/dev/null)" || continue
    case "$id" in 3."$minor".*) ;; *) continue ;; esac
    if [ -z "${id##*$'\t'}" ]; then
      [ "$lanes" = no ] || echo "Passed over: $candidate has no shared library (libpython) or" \
                                "headers to embed it with" >&2
      continue
    fi
    if [ "$lanes" = yes ] && [ "$(realpath -q "$candidate")" = "$default_python" ]; then
      echo "Python ${id%%$'\t'*} ($candidate) is the default build's: no lane of its own" >&2
      continue 2
    fi
    printf '%s\n' "$id"
    [ "$lanes" = no ] || continue 2
  done
done
