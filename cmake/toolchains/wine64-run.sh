#!/bin/sh
# Runs a Windows program of the cross build under wine64:  wine64-run.sh PROGRAM [ARGS...]
# The Wine prefix is $WINEPREFIX (the windows-cross test preset and scripts/test.sh put it in
# build-windows/), else one in the user's cache folder; it is made on first use.
# wine64-run.sh --prepare only makes the prefix.
set -eu
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="${XDG_CACHE_HOME:-$HOME/.cache}/orvend-wine64"
fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# No automatic debugger: with winedbg a crashing program may exit 0, and a crash must fail.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d"

wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$candidate; break; fi
done
if [ -z "$wine" ]; then
  echo "wine64-run.sh: wine64 not found (Debian package wine64)" >&2
  exit 127
fi

# First use: make the prefix, once, even when several tests start together. No Mono or Gecko
# installers, no windows.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="" "$wine" wineboot -i >/dev/null 2>&1 || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi

[ "${1:-}" = --prepare ] && exit 0
exec "$wine" "$@"
