#!/usr/bin/env bash
# Builds the plug-in, the stand-in renderer and the tests, and runs the whole test suite.
#   scripts/test.sh            the default build (build/)
#   scripts/test.sh --asan     the AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#   scripts/test.sh --scalar   the four-lane conversion on plain floats, as on targets without SSE2
#                              (build-scalar/)
#   scripts/test.sh --clang    built with clang++ (build-clang/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
orvend_ensure_packages

preset=default
case "${1:-}" in
  --asan) preset=asan ;;
  --scalar) preset=scalar ;;
  --clang) preset=clang ;;
  "") ;;
  *) echo "usage: $0 [--asan | --scalar | --clang]" >&2; exit 2 ;;
esac
cmake --workflow --preset "$preset"
