#!/bin/sh
# One row of the table of volumes other tools made: $ROW_MAKE (shell commands, run
# here with the helpers below) builds the source disk $D and the folder $SRC of what
# it holds. The row then captures the disk with vodra (KRV unless $ROW_KRV is 0, and
# flat), restores the KRV image onto a smaller and a larger disk, writes the flat image
# onto a disk of its own, extracts the KRV image, and checks each result: fsck.fat -n
# finds nothing to mend and the files (mcopy -s, or -extract) are $SRC's, diff -r.
# Environment: VODRA (the binary), WORK (an empty folder), ROW_MAKE, ROW_KRV. ROW_MAKE
# may set EXCLUDE (a name diff -r passes over) and SHOWN (a path, "\name", that -inspect
# must list and -extract create).
set -eu
cd "$WORK"
D=$WORK/source.img
SRC=$WORK/files
mkdir -p "$SRC"
export VODRA_NO_PAUSE=1 VODRA_DEBUG_OUTPUT="$WORK/debug.log" LC_ALL=C.UTF-8
unset VODRA_CODEPAGE

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Tens of files of varied sizes in a few folders, some names long or mixed-case.
fill() {
    mkdir -p "$SRC/Sub Folder/deeper" "$SRC/UPPER"
    i=1
    while [ "$i" -le 24 ]; do
        head -c $((i * i * 97 + i)) /dev/urandom >"$SRC/file$i.bin"
        i=$((i + 1))
    done
    head -c 70000 /dev/urandom >"$SRC/Sub Folder/A long name with spaces.dat"
    echo small >"$SRC/Sub Folder/deeper/x.txt"
    head -c 5000 /dev/urandom >"$SRC/UPPER/BIG.BIN"
    : >"$SRC/empty.txt"
}

# A disk of $1 MiB with partition 1 (FAT16, type 6) at sector $2 to its end.
disk() {
    truncate -s "$1M" "$D"
    echo "start=$2, type=6" | sfdisk -q --no-reread --no-tell-kernel "$D"
}

# The byte offset and the sectors of partition 1 of disk $1.
part_offset() { echo $(($(od -An -tu4 -j454 -N4 "$1") * 512)); }
part_sectors() { od -An -tu4 -j458 -N4 "$1" | tr -d ' '; }

# mkfs.fat -F 16 with the options given over the whole of partition 1 of $D.
mkfat() {
    mkfs.fat -F 16 --offset=$(($(part_offset "$D") / 512)) "$@" "$D" \
        $(($(part_sectors "$D") / 2)) >/dev/null
}

# Puts $SRC onto partition 1 of $D.
load() {
    MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i "$D@@$(part_offset "$D")" "$SRC"/* ::/
}

# fsck.fat -n and the files of partition 1 of disk $1 against $SRC.
check_disk() {
    off=$(part_offset "$1")
    rm -rf "$WORK/part" "$WORK/out"
    dd if="$1" of="$WORK/part" bs=512 skip=$((off / 512)) count="$(part_sectors "$1")" \
        conv=sparse status=none
    fsck.fat -n "$WORK/part" >"$WORK/fsck.log" 2>&1 || fail "$2: fsck.fat: $(cat "$WORK/fsck.log")"
    mkdir "$WORK/out"
    MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i "$1@@$off" "::/*" "$WORK/out/" ||
        fail "$2: mcopy -s"
    diff -r ${EXCLUDE:+-x "$EXCLUDE"} "$SRC" "$WORK/out" || fail "$2: the files differ"
}

# A restored disk's boot sector counts the partition's start as its hidden sectors,
# whatever the source's said.
check_hidden() {
    off=$(part_offset "$1")
    [ "$(od -An -tu4 -j$((off + 28)) -N4 "$1" | tr -d ' ')" = $((off / 512)) ] ||
        fail "$1: the hidden sectors are not the partition's start"
}

vodra() { "$VODRA" "$@" >>"$WORK/vodra.log" 2>&1; }

eval "$ROW_MAKE"
check_disk "$D" "source"
size=$(($(stat -c %s "$D") / 1048576))
export VODRA_DSK1="$D" VODRA_DSK2="$WORK/small.img" VODRA_DSK3="$WORK/large.img"
export VODRA_DSK4="$WORK/flat-target.img"

if [ "${ROW_KRV:-1}" = 1 ]; then
    vodra -imgcopy -nor -y "$WORK/image.krv" || fail "KRV capture"
    # The image's boot sector (image sector 32, behind the header) counts the partition's
    # start as its hidden sectors.
    [ "$(od -An -tu4 -j$((33 * 512 + 28)) -N4 "$WORK/image.krv" | tr -d ' ')" = \
        $(($(part_offset "$D") / 512)) ] || fail "the KRV image's hidden sectors"
    truncate -s "$((size * 3 / 4 + 8))M" "$WORK/small.img"
    truncate -s "$((size * 3 / 2))M" "$WORK/large.img"
    vodra -y -nor -targetdev:2 "$WORK/image.krv" || fail "restore onto the smaller disk"
    check_disk "$WORK/small.img" "smaller disk"
    check_hidden "$WORK/small.img"
    vodra -y -nor -targetdev:3 "$WORK/image.krv" || fail "restore onto the larger disk"
    check_disk "$WORK/large.img" "larger disk"
    check_hidden "$WORK/large.img"
    vodra "-extract:$WORK/extracted" "$WORK/image.krv" || fail "-extract"
    diff -r ${EXCLUDE:+-x "$EXCLUDE"} "$SRC" "$WORK/extracted" || fail "-extract: the files differ"
    # A name the row expects vodra to show (-inspect, text and JSON) and to extract.
    if [ -n "${SHOWN:-}" ]; then
        "$VODRA" -inspect "$WORK/image.krv" | grep -qF "  $SHOWN" || fail "-inspect: no $SHOWN"
        "$VODRA" -inspect -json "$WORK/image.krv" | grep -qF "\"name\": \"${SHOWN#?}\"" ||
            fail "-inspect -json: no $SHOWN"
        [ -f "$WORK/extracted/${SHOWN#?}" ] || fail "-extract: no $SHOWN"
    fi
else
    if vodra -imgcopy -nor -y "$WORK/image.krv"; then fail "KRV capture taken"; fi
fi

vodra -flatcopy -nor -y "$WORK/image.flat" || fail "flat capture"
truncate -s "${size}M" "$WORK/flat-target.img"
vodra -writeflat -y -nor -targetdev:4 "$WORK/image.flat" || fail "flat write"
check_disk "$WORK/flat-target.img" "flat round trip"
# The flat image copies the boot sector as the disk holds it.
off=$(part_offset "$D")
cmp -n 512 "$D" "$WORK/flat-target.img" "$off" "$off" || fail "flat round trip: boot sector"
echo PASS
