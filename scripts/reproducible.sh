#!/usr/bin/env bash
# Builds the plug-in and the Linux archives once more, from a copy of this tree in another
# folder (a path of another length), and checks that they come out the same: the plug-in's build
# ID, and the archives byte for byte.
#   scripts/reproducible.sh          against build/ and its archives (scripts/package.sh made
#                                    them); with none there, two copies against each other
#   scripts/reproducible.sh --fresh  two copies in two fresh folders, against each other
#   --parallel N                     build N at a time (default: $ORVEND_PARALLEL, else nproc)
# The copies hold the tree's files as they are (what git tracks or would track, edits
# included), without git: they are given the version and the time of the commit that this tree's
# git names. Only the plug-in is built (no tests). Exit status 0 when everything is the same.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--fresh] [--parallel N]" >&2; exit 2; }
fresh=0
parallel="${ORVEND_PARALLEL:-$(nproc)}"
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    --fresh) fresh=1 ;;
    --parallel) [ $# -ge 2 ] || usage; parallel="$2"; shift ;;
    *) usage ;;
  esac
  shift
done

version="$(cmake -P cmake/version.cmake 2>&1 | sed -n 's/^-- orvend_disp version //p')"
[ -n "$version" ] || { echo "$0: cmake/version.cmake gave no version" >&2; exit 1; }
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}"
name="orvend_disp-$version-linux-x86_64"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvend-reproducible.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# copy_and_build FOLDER: this tree's files into FOLDER, the plug-in built and packaged there.
copy_and_build() {
  local folder="$1"
  mkdir -p "$folder"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ ! -e "$file" ] || printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$folder"
  echo "Building the plug-in in $folder/build ..."
  cmake -S "$folder" -B "$folder/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEND_BUILD_TESTS=OFF \
    "-DORVEND_VERSION=$version" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
  "$folder/scripts/package.sh" --build-dir "$folder/build" --parallel "$parallel" \
    >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
}

build_id() {
  readelf -n "$1" | sed -n 's/^ *Build ID: //p'
}

first="$PWD/build"
if [ "$fresh" = 1 ] || [ ! -f "$first/packages/$name.tar.gz" ]; then
  [ "$fresh" = 1 ] || echo "No $first/packages/$name.tar.gz: two fresh copies instead"
  first="$work/a/orvend_disp/build"
  copy_and_build "$work/a/orvend_disp"
fi
second="$work/second-folder/of/another/length/src/build"
copy_and_build "${second%/build}"

differ=0
same() {
  if [ "$2" = "$3" ]; then
    echo "same: $1 ($2)"
  else
    echo "DIFFERENT: $1: $2 in $first, $3 in $second"
    differ=1
  fi
}
same "the plug-in's build ID" "$(build_id "$first/plugins/orvend_disp.so")" \
  "$(build_id "$second/plugins/orvend_disp.so")"
for archive in "$name.tar.gz" "$name-debug.tar.gz"; do
  same "$archive" "$(sha256sum <"$first/packages/$archive" | cut -d' ' -f1)" \
    "$(sha256sum <"$second/packages/$archive" | cut -d' ' -f1)"
done
if [ "$differ" = 1 ]; then
  cmp "$first/shipped/orvend_disp.so" "$second/shipped/orvend_disp.so" || true
  echo "$0: the two builds differ" >&2
  exit 1
fi
echo "The plug-in and the archives of $version come out the same from two folders."
