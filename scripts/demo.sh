#!/usr/bin/env bash
# Builds the plug-in and standin-render, renders the demo scene through the "styleTransfer"
# driver and prints where the pictures are.
#   scripts/demo.sh                         640x480 PNGs into out/demo/ (emptied first)
#   scripts/demo.sh -o DIR                  into DIR (what DIR holds already is left alone)
#   scripts/demo.sh -r 1280x720 --set extension=tiff --crop 200,100,900,500
# Any other option goes to standin-render (scripts/demo.sh --help lists them); --help,
# --version, --check and --list-params run standin-render with them alone and print no pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

out=out/demo
own_output=0
args=()
informational=0
while [ $# -gt 0 ]; do
  case "$1" in
    -o | --output)
      [ $# -ge 2 ] || { echo "$0: $1 needs a folder" >&2; exit 2; }
      out="$2"; own_output=1; shift 2 ;;
    -o?*) out="${1#-o}"; own_output=1; shift ;;
    --output=*) out="${1#--output=}"; own_output=1; shift ;;
    -h | --help | --version | --check | --list-params)
      informational=1; args+=("$1"); shift ;;
    *) args+=("$1"); shift ;;
  esac
done

orvend_ensure_packages

log=build/demo-build.log
mkdir -p build
echo "Building the plug-in and standin-render (log: $log) ..." >&2
if ! { cmake --preset default && cmake --build --preset default --target standin-render orvend_disp; } \
    >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "The build failed; the whole log is in $log" >&2
  exit 1
fi

if [ "$informational" = 1 ]; then
  if [[ " ${args[*]} " == *" --help "* || " ${args[*]} " == *" -h "* ]]; then
    echo "scripts/demo.sh [-o DIR] [standin-render options]: renders the demo scene into DIR"
    echo "(default out/demo/, emptied first) and lists the pictures. standin-render's options:"
    echo
  fi
  exec build/bin/standin-render "${args[@]}"
fi

[ "$own_output" = 1 ] || rm -rf "$out"
echo "Rendering the demo scene ..." >&2
build/bin/standin-render --output "$out" ${args[@]+"${args[@]}"}

echo
folder="$(cd "$out" && pwd)"
echo "The pictures are in $folder/:"
(cd "$folder" && find . -type f ! -name '.*' | sort | sed "s|^\./|  $folder/|")
