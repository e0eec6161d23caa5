#!/bin/sh
# Links COUNT small shared libraries DIR/liborvend_filler_0000.so ... from one object file, each
# with its own soname, two at a time.
#   make_fillers.sh CC OBJECT DIR COUNT
set -eu
cc="$1" object="$2" dir="$3" count="$4"
mkdir -p "$dir"
k=0
while [ "$k" -lt "$count" ]; do
  printf '%04d\n' "$k"
  k=$((k + 1))
done | xargs -P 2 -I '{}' "$cc" -shared -o "$dir/liborvend_filler_{}.so" \
  -Wl,-soname,liborvend_filler_{}.so "$object"
