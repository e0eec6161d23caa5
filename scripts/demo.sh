#!/usr/bin/env bash
# Builds the plug-in and standin-render, renders the demo scene through the "styleTransfer"
# driver and prints where the pictures are.
#   scripts/demo.sh                         640x480 PNGs into out/demo/
#   scripts/demo.sh -r 1280x720 --set extension=tiff --crop 200,100,900,500
# Any option after the script's name goes to standin-render (see build/bin/standin-render --help);
# the output folder is always out/demo/, emptied first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
orvend_ensure_packages

log=build/demo-build.log
mkdir -p build
echo "Building the plug-in and standin-render (log: $log) ..."
if ! { cmake --preset default && cmake --build --preset default --target standin-render orvend_disp; } \
    >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "The build failed; the whole log is in $log" >&2
  exit 1
fi

out=out/demo
rm -rf "$out"
echo "Rendering the demo scene ..."
build/bin/standin-render --output "$out" "$@"

echo
echo "The pictures are in $(pwd)/$out/:"
for f in "$out"/*; do
  [ -f "$f" ] && echo "  $(pwd)/$f"
done
