#!/usr/bin/env bash
# Builds the plug-in, the stand-in renderer and the tests, and runs the whole test suite.
#   scripts/test.sh            the default build (build/)
#   scripts/test.sh --asan     the AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#   scripts/test.sh --scalar   the four-lane conversion on plain floats, as on targets without SSE2
#                              (build-scalar/)
#   scripts/test.sh --clang    built with clang++ (build-clang/)
#   scripts/test.sh --windows  cross-built for 64-bit Windows with MinGW-w64, the tests that need no
#                              Python run under wine64 (build-windows/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

preset=default
case "${1:-}" in
  --asan) preset=asan ;;
  --scalar) preset=scalar ;;
  --clang) preset=clang ;;
  --windows) preset=windows-cross ;;
  "") ;;
  *) echo "usage: $0 [--asan | --scalar | --clang | --windows]" >&2; exit 2 ;;
esac

if [ "$preset" = windows-cross ]; then
  orvend_ensure_packages "${ORVEND_WINDOWS_PACKAGES[@]}"
  # The Wine prefix the test preset names, made before CTest starts its programs.
  export WINEPREFIX="$PWD/build-windows/wine-prefix" WINEDEBUG=-all
  cmake/toolchains/wine64-run.sh --prepare
else
  orvend_ensure_packages
fi
cmake --workflow --preset "$preset"
