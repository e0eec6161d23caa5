#!/usr/bin/env bash
# Makes the release archives from a build that scripts/test.sh has made, lists them, checks that
# the kit's archive holds exactly what `cmake --install` lays out (its install manifest: the
# plug-in, stripped, the callbacks package, the set-up helper, bin/orvend-env, the env files, the
# guides, README.md, CHANGELOG.md, LICENSE), writes each archive's checksum into a file named
# after it (NAME.sha256), and, for the Linux kit, follows the install steps of the docs literally
# with the archive (tests/kit/check_documented_install.py).
#   scripts/package.sh            (configures and builds build/ first when it is not there:
#                                 the kit in one command, from a fresh clone)
#                                 build/packages/orvend_disp-<version>-linux-x86_64.tar.gz, and
#                                 ...-linux-x86_64-debug.tar.gz: the plug-in's debug information
#                                 (plugins/orvend_disp.so.debug), to unpack over the kit
#   scripts/package.sh --windows  build-windows/packages/orvend_disp-<version>-windows-x64.zip
#   --build-dir DIR               the build to package (default: build/, or build-windows/)
#   --parallel N                  build N at a time (default: $ORVEND_PARALLEL, else nproc)
# The archives come out the same, byte for byte, from every build of one commit: each entry is
# dated at the commit's time (or SOURCE_DATE_EPOCH, when set), in sorted order, owned by no one.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--windows] [--build-dir DIR] [--parallel N]" >&2
  exit 2
}
build=
windows=0
parallel="${ORVEND_PARALLEL:-$(nproc)}"
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    --windows) windows=1 ;;
    --build-dir) [ $# -ge 2 ] || usage; build="$2"; shift ;;
    --parallel) [ $# -ge 2 ] || usage; parallel="$2"; shift ;;
    *) usage ;;
  esac
  shift
done
if [ -z "$build" ]; then
  build=build
  [ "$windows" = 0 ] || build=build-windows
fi
[ "$build" = build ] && mkdir -p build
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "$0: no build folder $build" >&2; exit 1; }
description="$build/generated/package.txt"
if [ ! -f "$description" ] && [ "$windows" = 0 ] && [ "$build" = "$PWD/build" ]; then
  source scripts/packages.sh
  orvend_ensure_packages
  echo "Configuring build/ (log: build/configure.log) ..." >&2
  mkdir -p build
  cmake --preset default >build/configure.log 2>&1 || { cat build/configure.log >&2; exit 1; }
fi
if [ ! -f "$description" ]; then
  echo "$0: $build is not configured; run scripts/test.sh$([ "$windows" = 0 ] || echo " --windows") first" >&2
  exit 1
fi

# The time every entry carries.
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  mtime="$SOURCE_DATE_EPOCH"
elif ! mtime="$(git log -1 --format=%ct HEAD 2>/dev/null)" || [ -z "$mtime" ]; then
  echo "$0: not a git clone: give the archives' time as SOURCE_DATE_EPOCH (seconds since 1970)" >&2
  exit 1
fi
case "$mtime" in "" | *[!0-9]*) echo "$0: SOURCE_DATE_EPOCH is not a whole number: '$mtime'" >&2; exit 1 ;; esac

# The build first: a new commit configures afresh, and with it the version and the names.
cmake --build "$build" --parallel "$parallel" --target orvend_disp >/dev/null
field() { sed -n "s/^$1=//p" "$description"; }
name="$(field name)"
format="$(field format)"
debug="$(field debug)"
out="$build/packages"
rm -rf "$out"
mkdir -p "$out/staging"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

# archive COMPONENT FILE: what `cmake --install` lays out of the component, packed into FILE.
archive() {
  local staging="$out/staging/$1"
  cmake --install "$build" --prefix "$staging" --component "$1" >/dev/null
  "$python" scripts/kit_archive.py --folder "$staging" --top "$name" --mtime "$mtime" \
    --output "$out/$2"
}
kit="$name.$format"
archives=("$kit")
archive kit "$kit"
if [ "$debug" = ON ]; then
  archives+=("$name-debug.$format")
  archive debug "$name-debug.$format"
fi

listing() {
  case "$1" in
    *.zip) unzip -Z1 "$1" | grep -v '/$' ;;
    *) tar -tzf "$1" | grep -v '/$' ;;
  esac
}
for a in "${archives[@]}"; do
  echo "$out/$a:"
  listing "$out/$a" | sed 's/^/  /'
done

# What the install rules lay out, by their own manifest.
expected=$(sed -e "s|^$out/staging/kit/|$name/|" -e "s|/\./|/|g" "$build/install_manifest_kit.txt" | sort)
found=$(listing "$out/$kit" | sort)
missing=$(comm -23 <(echo "$expected") <(echo "$found"))
extra=$(comm -13 <(echo "$expected") <(echo "$found"))
if [ -n "$missing" ] || [ -n "$extra" ]; then
  [ -z "$missing" ] || printf '%s: the archive lacks:\n%s\n' "$0" "$(echo "$missing" | sed 's/^/  /')" >&2
  [ -z "$extra" ] || printf '%s: the archive holds what the install does not:\n%s\n' "$0" \
    "$(echo "$extra" | sed 's/^/  /')" >&2
  exit 1
fi
echo "The archive holds the $(echo "$expected" | wc -l) files of the install, and nothing else."
rm -rf "$out/staging"

for a in "${archives[@]}"; do
  (cd "$out" && sha256sum "$a" >"$a.sha256" && sha256sum --quiet -c "$a.sha256")
  echo "$out/$a.sha256: $(cat "$out/$a.sha256")"
done

if [ "$windows" = 0 ] && [ "$format" = tar.gz ]; then
  standin=()
  [ ! -x "$build/bin/standin-render" ] || standin=(--standin-render "$build/bin/standin-render")
  "$python" tests/kit/check_documented_install.py --packages "$out" --name "$name" \
    ${standin[@]+"${standin[@]}"}
fi
