#!/usr/bin/env bash
# Builds the plug-in and standin-render, renders the demo scene through the "styleTransfer"
# driver and lists the pictures this render wrote.
#   scripts/demo.sh                         640x480 PNGs into out/demo/ of the repository
#                                           (emptied first)
#   scripts/demo.sh -o DIR                  into DIR, relative to the folder the script is run
#                                           from (what DIR holds already is left alone)
#   scripts/demo.sh -r 1280x720 --set extension=tiff --crop 200,100,900,500
# Any other option goes to standin-render, which checks them all before anything is emptied or
# rendered; --version, --check and --list-params run standin-render with them alone and print no
# pictures. --help answers at once, with standin-render's options when it is built.
# It installs (as root) only the Debian packages the build needs: ORVEND_DEMO_PACKAGES of
# scripts/packages.sh.
set -euo pipefail
caller="$PWD"
cd "$(dirname "$0")/.."
source scripts/packages.sh

out="$PWD/out/demo"
own_output=0
args=()
informational=0
take_output() {
  case "$1" in
    "") echo "$0: -o needs a folder" >&2; exit 2 ;;
    /*) out="$1" ;;
    *) out="$caller/$1" ;;
  esac
  own_output=1
}
while [ $# -gt 0 ]; do
  case "$1" in
    -o | --output)
      [ $# -ge 2 ] || { echo "$0: $1 needs a folder" >&2; exit 2; }
      take_output "$2"; shift 2 ;;
    -o?*) take_output "${1#-o}"; shift ;;
    --output=*) take_output "${1#--output=}"; shift ;;
    -h | --help)
      sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"
      if [ -x build/bin/standin-render ]; then
        echo
        echo "standin-render's options (build/bin/standin-render --help):"
        echo
        build/bin/standin-render --help
      else
        echo
        echo "standin-render's options: build/bin/standin-render --help, once built (scripts/demo.sh" \
             "builds it), or docs/standin-render.md"
      fi
      exit 0 ;;
    --version | --check | --list-params)
      informational=1; args+=("$1"); shift ;;
    *) args+=("$1"); shift ;;
  esac
done

orvend_ensure_packages "${ORVEND_DEMO_PACKAGES[@]}"

log=build/demo-build.log
mkdir -p build
echo "Building the plug-in and standin-render (log: $log) ..." >&2
if ! { cmake --preset default && cmake --build --preset default --parallel "${ORVEND_PARALLEL:-$(nproc)}" \
         --target standin-render orvend_disp; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "The build failed; the whole log is in $log" >&2
  exit 1
fi

if [ "$informational" = 1 ]; then
  exec build/bin/standin-render "${args[@]}"
fi

# The options, checked by standin-render itself before anything is emptied: --list-params
# reads the whole command line and renders nothing.
build/bin/standin-render --output "$out" ${args[@]+"${args[@]}"} --list-params >/dev/null

[ "$own_output" = 1 ] || rm -rf "$out"
mkdir -p "$out"
# Files this render writes are newer than the mark.
mark="$(mktemp)"
trap 'rm -f "$mark"' EXIT
echo "Rendering the demo scene ..." >&2
status=0
build/bin/standin-render --output "$out" ${args[@]+"${args[@]}"} || status=$?

echo
folder="$(cd "$out" && pwd)"
written="$(cd "$folder" && find . -type f ! -name '.*' -newer "$mark" | sort | sed "s|^\./|  $folder/|")"
if [ -n "$written" ]; then
  echo "The pictures this render wrote, in $folder/:"
  echo "$written"
else
  echo "This render wrote no pictures in $folder/."
fi
exit "$status"
