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

step "vodra -imgcopy: capture DSK1: into a KRV image"
"$vodra" -imgcopy -norestart "$run/flash.krv"
ls -l "$run/flash.krv"
echo "IMAGE.INI on DSK1: after the capture (its own stamp is back):"
mtype -i "$VODRA_DSK1@@16384" ::/IMAGE.INI

step "vodra -y -td:2: restore the image onto DSK2:, a disk of another size"
"$vodra" -y -norestart -td:2 "$run/flash.krv"

step "DSK2: as mtools and fsck.fat see it (no profile folder: the capture leaves it out)"
"$vodra" -devdump | sed -n 2p
start=$(sfdisk --dump "$VODRA_DSK2" 2>/dev/null | awk -F'start=' '/start=/ {split($2, a, ","); print a[1] + 0; exit}')
mdir -/ -i "$VODRA_DSK2@@$(( start * 512 ))" ::/ | sed -n '1,40p'
dd if="$VODRA_DSK2" of="$run/dsk2-partition.img" bs=512 skip="$start" status=none
fsck.fat -n "$run/dsk2-partition.img"
echo "IMAGE.INI on DSK2: (the capture time):"
mtype -i "$VODRA_DSK2@@$(( start * 512 ))" ::/IMAGE.INI
