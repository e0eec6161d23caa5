#!/usr/bin/env bash
# Makes the release archive from a build that scripts/test.sh has made, lists it, checks that it
# holds exactly what `cmake --install` lays out (its install manifest: the plug-in, the callbacks
# package, the set-up helper, the env files, the guides, README.md, CHANGELOG.md, LICENSE), and
# writes SHA256SUMS beside it.
#   scripts/package.sh            build/packages/orvend_disp-<version>-linux-x86_64.tar.gz
#   scripts/package.sh --windows  build-windows/packages/orvend_disp-<version>-windows-x64.zip
#   --parallel N                  build N at a time (default: $ORVEND_PARALLEL, else nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--windows] [--parallel N]" >&2; exit 2; }
build=build
parallel="${ORVEND_PARALLEL:-$(nproc)}"
while [ $# -gt 0 ]; do
  case "$1" in
    --windows) build=build-windows ;;
    --parallel) [ $# -ge 2 ] || usage; parallel="$2"; shift ;;
    *) usage ;;
  esac
  shift
done
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "$0: $build/ is not configured; run scripts/test.sh$([ "$build" = build ] || echo " --windows") first" >&2
  exit 1
fi

cmake --build "$build" --parallel "$parallel" --target orvend_disp >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
archive=$(find "$build/packages" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.tar.gz' \))
[ -n "$archive" ] || { echo "$0: CPack made no archive in $build/packages" >&2; exit 1; }

case "$archive" in
  *.zip) listing=$(unzip -Z1 "$archive" | grep -v '/$') ;;
  *) listing=$(tar -tzf "$archive" | grep -v '/$') ;;
esac
echo "$archive:"
echo "$listing" | sed 's/^/  /'

# What the install rules lay out, from an install into an empty folder.
staging="$build/packages/staging"
cmake --install "$build" --prefix "$PWD/$staging" --component kit >/dev/null
top=$(basename "$archive"); top=${top%.zip}; top=${top%.tar.gz}
expected=$(sed -e "s|^$PWD/$staging/|$top/|" -e "s|/\./|/|g" "$build/install_manifest_kit.txt" | sort)
rm -rf "$staging"
missing=$(comm -23 <(echo "$expected") <(echo "$listing" | sort))
extra=$(comm -13 <(echo "$expected") <(echo "$listing" | sort))
if [ -n "$missing" ] || [ -n "$extra" ]; then
  [ -z "$missing" ] || printf '%s: the archive lacks:\n%s\n' "$0" "$(echo "$missing" | sed 's/^/  /')" >&2
  [ -z "$extra" ] || printf '%s: the archive holds what the install does not:\n%s\n' "$0" \
    "$(echo "$extra" | sed 's/^/  /')" >&2
  exit 1
fi
echo "The archive holds the $(echo "$expected" | wc -l) files of the install, and nothing else."

(cd "$build/packages" && sha256sum "$(basename "$archive")" >SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
echo "$build/packages/SHA256SUMS:"
sed 's/^/  /' "$build/packages/SHA256SUMS"
