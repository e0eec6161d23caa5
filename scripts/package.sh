#!/usr/bin/env bash
# Makes the release archive from a build that scripts/test.sh has made, lists it, and checks that
# it holds the kit: the plug-in, the callbacks module, the set-up helper, the env files, LICENSE,
# CHANGELOG.md and the guides.
#   scripts/package.sh            build/packages/orvend_disp-<version>-linux-x86_64.tar.gz
#   scripts/package.sh --windows  build-windows/packages/orvend_disp-<version>-windows-x64.zip
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
plugin=orvend_disp.so
case "${1:-}" in
  --windows) build=build-windows; plugin=orvend_disp.dll ;;
  "") ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "$0: $build/ is not configured; run scripts/test.sh ${1:-} first" >&2
  exit 1
fi

cmake --build "$build" -j8 --target orvend_disp >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
archive=$(find "$build/packages" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.tar.gz' \))
[ -n "$archive" ] || { echo "$0: CPack made no archive in $build/packages" >&2; exit 1; }

case "$archive" in
  *.zip) listing=$(unzip -Z1 "$archive") ;;
  *) listing=$(tar -tzf "$archive") ;;
esac
echo "$archive:"
echo "$listing" | sed 's/^/  /'

top=$(basename "$archive"); top=${top%.zip}; top=${top%.tar.gz}
missing=()
for file in "plugins/$plugin" python/orvend_mtoa_callbacks/__init__.py python/orvend_setup.py \
    python/examples/minimal/orvend_mtoa_callbacks.py env/orvend_disp.sh env/orvend_disp.bat \
    LICENSE CHANGELOG.md README.md docs/deploying.md docs/callbacks-module.md; do
  grep -qx "$top/$file" <<<"$listing" || missing+=("$top/$file")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "$0: the archive lacks: ${missing[*]}" >&2
  exit 1
fi
