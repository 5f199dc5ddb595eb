#!/bin/sh
# Builds vodra and runs it on a demo terminal: two disk image files made on the
# spot stand in for the flash disk (DSK1:) and a larger disk (DSK2:).
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVODRA_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc 2>/dev/null || echo 2)" --target vodra >/dev/null
vodra="$PWD/build-demo/vodra"
run="$PWD/demo-run"
tools/make-demo-disks.sh "$run"
export VODRA_DSK1="$run/dsk1.img" VODRA_DSK2="$run/dsk2.img"
export VODRA_DEBUG_OUTPUT="$run/debug.log"
unset VODRA_RESET
export MTOOLS_SKIP_CHECK=1

step() { printf '\n==> %s\n' "$*"; }

step "vodra -devdump"
"$vodra" -devdump

step "the flash disk DSK1: as mtools sees it"
mdir -/ -i "$VODRA_DSK1@@16384" ::/ | sed -n '1,40p'

step "a flat capture of DSK1: made with dd, written onto DSK2: by vodra -writeflat"
dd if="$VODRA_DSK1" of="$run/flat.img" bs=1M status=none
"$vodra" -writeflat -y -norestart -td:2 "$run/flat.img"

step "DSK2: now holds the same volume"
mdir -/ -i "$VODRA_DSK2@@16384" ::/ | sed -n '1,40p'
fsck.fat -n "$run/dsk2.img" >/dev/null 2>&1 || true
cmp -n $((64 * 1024 * 1024)) "$VODRA_DSK1" "$VODRA_DSK2" && echo "DSK2: matches DSK1: byte for byte"
