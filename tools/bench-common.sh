# shellcheck shell=bash disable=SC2154
# What tools/bench.sh and tools/zstd-figures.sh share: sourced by them, not run.
#
# They set before use: work (the work folder), vodra (the binary, or ""), runs (runs
# of each command), cur (the current disk's name) and a function cmd LABEL that sets C
# (the timed command) and P (its preparation, run untimed before each run). A script
# that sets sec keeps each section's results apart; with timed_by_sh=1, C is run by
# sh -c, else as plain words.

# apt_install PACKAGE...: installs them with apt-get (through sudo when not root).
apt_install() {
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get install -y -qq --no-install-recommends "$@"
}

# bench_start JOBS: a Release build of this tree in build-bench (JOBS at once) unless
# vodra names one; the environment of its runs (nothing of the host's: no pauses, no
# reset, no BIOS area, the debug output in the work folder); an empty results folder.
bench_start() {
    if [ -z "$vodra" ]; then
        cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVODRA_TESTS=OFF >/dev/null
        cmake --build build-bench -j"$1" --target vodra >/dev/null
        vodra="$PWD/build-bench/vodra"
    fi
    export MTOOLS_SKIP_CHECK=1 VODRA_NO_PAUSE=1 VODRA_DEBUG_OUTPUT="$work/debug.log"
    export VODRA_BIOS_AREA="$work/no-bios-area"
    unset VODRA_RESET
    res="$work/results"
    rm -rf "$res"
    mkdir -p "$res"
}

START=63          # partition start of the source disks (sectors)
MIB=1048576
timed_by_sh=0

# random_tree DIR MiB: files of random bytes in nested folders with long names, mostly
# small, a tenth of them 4 MiB and a fifth 512 KiB; prints how many.
random_tree() {
    local dir="$1" total=$(( $2 * MIB )) made=0 n=0 sub size
    rm -rf "$dir"
    mkdir -p "$dir"
    while [ "$made" -lt "$total" ]; do
        sub="$dir/Program Files $(( n % 7 ))/Component folder $(( n % 23 ))/Level $(( n % 3 ))"
        mkdir -p "$sub"
        case $(( n % 10 )) in
            0) size=$(( 4 * MIB )) ;;
            1|2) size=$(( 512 * 1024 )) ;;
            *) size=$(( (n * 7919) % 200000 + 100 )) ;;
        esac
        head -c "$size" /dev/urandom > "$sub/A long file name number $n.dat"
        made=$(( made + size ))
        n=$(( n + 1 ))
    done
    echo "$n"
}

# fat_partition NAME PART_SECTORS CLUSTER_SECTORS [CLASHES]: NAME.part, a FAT16
# partition of PART_SECTORS sectors (hidden sectors START) holding the tree NAME.tree.
# With CLASHES "skip", names that clash on FAT (README and readme) are skipped, which
# mcopy says with its exit code 1.
fat_partition() {
    local part="$work/$1.part" tree="$work/$1.tree"
    truncate -s $(( $2 * 512 )) "$part"
    mkfs.fat -F 16 -s "$3" -h $START -n BENCH "$part" >/dev/null
    if [ "${4:-}" = skip ]; then
        mcopy -s -D sS -i "$part" "$tree"/* ::/ || [ $? -eq 1 ]
    else
        mcopy -s -i "$part" "$tree"/* ::/
    fi
}

# whole_disk NAME PART_SECTORS: NAME.disk, NAME.part behind START sectors and a
# partition table that holds it.
whole_disk() {
    truncate -s $(( START * 512 )) "$work/$1.disk"
    dd if="$work/$1.part" of="$work/$1.disk" bs=1M oflag=append conv=notrunc status=none
    printf 'start=%d, size=%d, type=e, bootable\n' $START "$2" |
        sfdisk -q --no-reread --no-tell-kernel "$work/$1.disk" >/dev/null 2>&1
}

# used_clusters NAME: "used total" clusters of NAME.part, from fsck.fat's
# "BENCH: 1761 files, 16024/63937 clusters".
used_clusters() {
    fsck.fat -n "$work/$1.part" | awk '/clusters$/ { split($(NF-1), a, "/"); print a[1], a[2] }'
}

# result_file LABEL: where the runs of LABEL on the current disk (and section) go.
result_file() { echo "$res/$cur${sec:+.$sec}.$1"; }

# once LABEL: one run of LABEL; appends "nanoseconds peakKiB" to its results, or
# "failed" (and shows why).
once() {
    local label="$1" t0 t1 out
    out="$(result_file "$1")"
    cmd "$label"
    eval "$P"
    # Whatever an earlier run left for the kernel to write goes out before the clock
    # starts, so that no run waits for another's write-back.
    sync
    if [ "$timed_by_sh" -eq 1 ]; then
        set -- sh -c "$C"
    else
        # shellcheck disable=SC2086   # C is a command line of plain words
        set -- $C
    fi
    t0=$(date +%s%N)
    if /usr/bin/time -f %M -o "$work/time.txt" "$@" >"$work/cmd.out" 2>"$work/cmd.err"; then
        t1=$(date +%s%N)
        echo "$(( t1 - t0 )) $(tail -1 "$work/time.txt")" >> "$out"
    else
        echo failed >> "$out"
        echo "$cur $label failed:" >&2
        tail -3 "$work/cmd.out" "$work/cmd.err" >&2
    fi
}

# turns LABEL...: $runs rounds, each running every label once in the given order.
turns() {
    local i=0 l
    for l in "$@"; do rm -f "$(result_file "$l")"; done
    while [ "$i" -lt "$runs" ]; do
        for l in "$@"; do once "$l"; done
        i=$(( i + 1 ))
    done
}

# median LABEL: median seconds of its runs ("failed" if one failed, "-" if none);
# peak LABEL: the highest peak KiB of its runs.
median() {
    local f
    f="$(result_file "$1")"
    [ -f "$f" ] || { echo "-"; return; }
    grep -q failed "$f" && { echo failed; return; }
    cut -d' ' -f1 "$f" | sort -n | awk '{a[NR]=$1} END {
        if (NR % 2) m = a[(NR+1)/2]; else m = (a[NR/2] + a[NR/2+1]) / 2
        printf "%.3f", m / 1e9 }'
}
peak() {
    local f
    f="$(result_file "$1")"
    if [ -f "$f" ] && ! grep -q failed "$f"; then
        cut -d' ' -f2 "$f" | sort -n | tail -1
    else
        echo "-"
    fi
}
