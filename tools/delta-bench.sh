#!/bin/bash
# What -delta saves: a KRV restore and a flat write onto a disk image file that holds
# the image's own result already (the nightly reset of a terminal), and onto one that
# holds an image differing in two files, each without and with -delta.
#
#   1. the bytes pwrite puts on the disk file, counted with strace -f -e
#      trace=pwrite64 -y, and as a share of the disk;
#   2. the time of each job on a disk that reads at R MB/s and writes F times slower
#      (tools/slow-disk.c, an LD_PRELOAD shim that delays pread and pwrite of the disk
#      file), median of the runs.
#
#   tools/delta-bench.sh [-r runs] [-w work-dir] [-m disk-MiB] [-R read-MB/s] [-F factor]
#                        [-v vodra]
#
#   defaults: 3 runs, build-bench/delta at the top of the tree, a 256 MiB disk about 60
#   percent full, reads at 100 MB/s, writes 4 times slower, a Release build of this
#   tree in build-bench.
set -eu
cd "$(dirname "$0")/.."
runs=3
work="$PWD/build-bench/delta"
mib=256
rate=100
factor=4
vodra=""
while getopts r:w:m:R:F:v: opt; do
    case "$opt" in
        r) runs=$OPTARG ;;
        w) work=$OPTARG ;;
        m) mib=$OPTARG ;;
        R) rate=$OPTARG ;;
        F) factor=$OPTARG ;;
        v) vodra=$OPTARG ;;
        *) exit 2 ;;
    esac
done
for tool in strace mkfs.fat mcopy sfdisk cc; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (tools/install-deps.sh)"; exit 1; }
done
if [ -z "$vodra" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVODRA_TESTS=OFF >/dev/null
    cmake --build build-bench -j4 --target vodra >/dev/null
    vodra="$PWD/build-bench/vodra"
fi
mkdir -p "$work"
shim="$work/slow-disk.so"
cc -O2 -shared -fPIC -o "$shim" tools/slow-disk.c -ldl
export MTOOLS_SKIP_CHECK=1 VODRA_NO_PAUSE=1 VODRA_DEBUG_OUTPUT="$work/debug.log"
export VODRA_BIOS_AREA="$work/no-bios-area"
unset VODRA_RESET
head -c 65536 /dev/zero >"$VODRA_BIOS_AREA"

# The source disks: one FAT16 partition at sector 32, 8 KiB clusters, filled to about
# 60 percent with files of random bytes; the second differs in two of its files.
tree="$work/tree"
make_tree() {
    rm -rf "$tree"
    mkdir -p "$tree/WINDOWS" "$tree/APPS"
    printf '[Image]\r\nModDate=01/01/2026 00:00\r\n' >"$tree/IMAGE.INI"
    local n=$((mib * 6 / 10 / 4)) k
    for k in $(seq 1 "$n"); do
        head -c $((4 << 20)) /dev/urandom >"$tree/APPS/F$k.BIN"
    done
    head -c 300000 /dev/urandom >"$tree/WINDOWS/NK.BIN"
}
make_disk() { # file
    local disk=$1
    rm -f "$disk"
    truncate -s "${mib}M" "$disk"
    echo 'start=32, type=e, bootable' | sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null
    mkfs.fat -F 16 -s 16 --offset=32 -h 32 -i 1234abcd -n DELTA "$disk" \
        $(((mib * 2048 - 32) / 2)) >/dev/null
    mcopy -s -i "$disk@@16384" "$tree"/* ::/
}

on() { # disk, then the command's arguments
    local disk=$1
    shift
    VODRA_DSK1="$disk,heads=16,sectors=63" "$vodra" -y -norestart "$@" >"$work/cmd.out" 2>&1 ||
        { cat "$work/cmd.out"; exit 1; }
}

# Bytes pwrite put on the disk file in one run.
written() { # disk, then the command's arguments
    local disk=$1
    shift
    VODRA_DSK1="$disk,heads=16,sectors=63" strace -f -e trace=pwrite64 -y -o "$work/strace.txt" \
        "$vodra" -y -norestart "$@" >"$work/cmd.out" 2>&1 || { cat "$work/cmd.out"; exit 1; }
    awk -v d="<$disk>" 'index($0, d) && /= [0-9]+$/ { s += $NF } END { print s + 0 }' \
        "$work/strace.txt"
}

# The median of the runs' seconds on the slow disk, the disk put back as given first.
slow() { # disk, then the command's arguments
    local disk=$1 times=() k
    shift
    cp --sparse=always "$disk" "$disk.start"
    for k in $(seq 1 "$runs"); do
        cp --sparse=always "$disk.start" "$disk"
        sync
        local t0 t1
        t0=$(date +%s.%N)
        SLOW_DISK="$disk" SLOW_DISK_READ_MBPS=$rate SLOW_DISK_WRITE_FACTOR=$factor \
            LD_PRELOAD="$shim" VODRA_DSK1="$disk,heads=16,sectors=63" \
            "$vodra" -y -norestart "$@" >"$work/cmd.out" 2>&1 || { cat "$work/cmd.out"; exit 1; }
        t1=$(date +%s.%N)
        times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    done
    cp --sparse=always "$disk.start" "$disk"
    rm -f "$disk.start"
    printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

echo "making the disks ($mib MiB) ..."
make_tree
make_disk "$work/source.img"
on "$work/source.img" -imgcopy "$work/image.krv"
on "$work/source.img" -flatcopy "$work/image.flat"
head -c 300000 /dev/urandom >"$tree/WINDOWS/NK.BIN"
head -c $((4 << 20)) /dev/urandom >"$tree/APPS/F3.BIN"
make_disk "$work/other.img"
rm -rf "$tree"
on "$work/other.img" -imgcopy "$work/other.krv"
on "$work/other.img" -flatcopy "$work/other.flat"
rm -f "$work/source.img" "$work/other.img"
disk="$work/target.img"

printf '\n%-38s %14s %10s %10s\n' "job onto the disk" "pwrite bytes" "of disk" "seconds"
row() { # label, kind (krv or flat), what the disk holds first (same or other), -delta or ""
    local label=$1 kind=$2 holds=$3 delta=$4 args=()
    [ "$kind" = flat ] && args=(-writeflat)
    [ -n "$delta" ] && args+=("$delta")
    rm -f "$disk"
    truncate -s "${mib}M" "$disk"
    local first="$work/image.$kind"
    [ "$holds" = other ] && first="$work/other.$kind"
    [ "$kind" = flat ] && on "$disk" -writeflat "$first" || true
    [ "$kind" = krv ] && on "$disk" "$first" || true
    local bytes seconds
    cp --sparse=always "$disk" "$disk.holds"
    bytes=$(written "$disk" "${args[@]}" "$work/image.$kind")
    cp --sparse=always "$disk.holds" "$disk"
    rm -f "$disk.holds"
    seconds=$(slow "$disk" "${args[@]}" "$work/image.$kind")
    printf '%-38s %14s %9.3f%% %10s\n' "$label" "$bytes" \
        "$(awk -v b="$bytes" -v m="$mib" 'BEGIN { print 100 * b / (m * 1048576) }')" "$seconds"
}
row "restore over itself" krv same ""
row "restore over itself, -delta" krv same -delta
row "restore over 2 files changed" krv other ""
row "restore over 2 files changed, -delta" krv other -delta
row "writeflat over itself" flat same ""
row "writeflat over itself, -delta" flat same -delta
row "writeflat over 2 files changed" flat other ""
row "writeflat over 2 files changed, -delta" flat other -delta
echo
echo "disk $mib MiB; reads at $rate MB/s, writes $factor times slower; median of $runs"
rm -f "$disk" "$work/cmd.out" "$work/strace.txt"
