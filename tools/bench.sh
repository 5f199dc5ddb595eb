#!/bin/sh
# Times vodra against the usual tools on the same work, in one run, with a warm page
# cache: KRV capture vs partclone.fat -c, KRV restore vs partclone.fat -r and vs
# mkfs.fat + mcopy -s, flat capture and flat write vs dd, and cp of the same bytes; the
# restore and the flat write also without the checksum file the capture wrote.
# Every writer flushes what it wrote before it ends (dd conv=fsync, cp + sync).
#
#   tools/bench.sh [runs] [work-dir]      (default: 5 runs, ./bench-run)
#
# Prints a table of medians, ratios to the peers and peak memory (from
# /usr/bin/time -v) for a 2000 MiB disk about half full and a 512 MiB disk about 80
# percent full. Needs some 14 GB of free space in the work directory.
set -eu
cd "$(dirname "$0")/.."
runs="${1:-5}"
work="$(mkdir -p "${2:-bench-run}" && cd "${2:-bench-run}" && pwd)"
tools/install-deps.sh
need=""
command -v partclone.fat >/dev/null 2>&1 || need="$need partclone"
[ -x /usr/bin/time ] || need="$need time"
if [ -n "$need" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq --no-install-recommends $need
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVODRA_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc 2>/dev/null || echo 2)" --target vodra >/dev/null
vodra="$PWD/build-bench/vodra"
export MTOOLS_SKIP_CHECK=1 VODRA_NO_PAUSE=1 VODRA_DEBUG_OUTPUT="$work/debug.log"
export VODRA_BIOS_AREA="$work/no-bios-area"
unset VODRA_RESET

START=63          # partition start of the source disks (sectors)

# make_tree DIR MiB: a few thousand files in nested folders with long names.
make_tree() {
    dir="$1"
    total=$(( $2 * 1024 * 1024 ))
    rm -rf "$dir"
    mkdir -p "$dir"
    made=0
    n=0
    while [ "$made" -lt "$total" ]; do
        sub="$dir/Program Files $(( n % 7 ))/Component folder $(( n % 23 ))/Level $(( n % 3 ))"
        mkdir -p "$sub"
        case $(( n % 10 )) in
            0) size=$(( 4 * 1024 * 1024 )) ;;
            1|2) size=$(( 512 * 1024 )) ;;
            *) size=$(( (n * 7919) % 200000 + 100 )) ;;
        esac
        head -c "$size" /dev/urandom > "$sub/A long file name number $n.dat"
        made=$(( made + size ))
        n=$(( n + 1 ))
    done
    echo "$n"
}

# make_disk NAME MiB FILL_MiB: a whole disk with one FAT16 partition at START, and
# that partition on its own for partclone.
make_disk() {
    name="$1"
    size_mib="$2"
    part_sectors=$(( size_mib * 2048 - START ))
    rm -f "$work/$name.part" "$work/$name.disk"
    truncate -s $(( part_sectors * 512 )) "$work/$name.part"
    mkfs.fat -F 16 -s 64 -h $START -n BENCH "$work/$name.part" >/dev/null
    files=$(make_tree "$work/$name.tree" "$3")
    mcopy -s -i "$work/$name.part" "$work/$name.tree"/* ::/
    truncate -s $(( START * 512 )) "$work/$name.disk"
    dd if="$work/$name.part" of="$work/$name.disk" bs=1M oflag=append conv=notrunc status=none
    printf 'start=%d, size=%d, type=e, bootable\n' $START $part_sectors |
        sfdisk -q --no-reread --no-tell-kernel "$work/$name.disk" >/dev/null
    echo "$name: $size_mib MiB disk, $(du -sm "$work/$name.tree" | cut -f1) MiB in $files files" >&2
}

# measure LABEL COMMAND...: runs the command $runs times; prints "LABEL median peakKiB".
measure() {
    label="$1"
    shift
    times=""
    peak=0
    i=0
    while [ "$i" -lt "$runs" ]; do
        # Every run writes its output afresh, as the first one does: an earlier
        # output is removed outside the timing.
        [ -n "${CLEAN:-}" ] && rm -f $CLEAN
        /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/cmd.err" || {
            echo "$label failed:" >&2
            cat "$work/cmd.err" >&2
            return 1
        }
        t=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(k=1;k<=n;k++) s=s*60+a[k]; print s}' "$work/time.txt")
        m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
        [ "$m" -gt "$peak" ] && peak=$m
        times="$times $t"
        i=$(( i + 1 ))
    done
    median=$(echo "$times" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}')
    echo "$label $median $peak"
}

# Each timed command is a small script, so that the clean-up of its output is not timed.
cat > "$work/run.sh" <<'EOF'
#!/bin/sh
set -eu
case "$1" in
    vodra) shift; exec "$@" ;;
    dd) exec dd if="$2" of="$3" bs="$4" conv=fsync status=none ;;
    cp) cp "$2" "$3"; exec sync "$3" ;;
    pcl-c) exec partclone.fat -c -a0 -s "$2" -O "$3" ;;
    pcl-r) exec partclone.fat -r -s "$2" -O "$3" ;;
    mkfs-mcopy)
        truncate -s 0 "$2"; truncate -s "$3" "$2"
        mkfs.fat -F 16 -n BENCH "$2" >/dev/null
        MTOOLS_SKIP_CHECK=1 mcopy -s -i "$2" "$4"/* ::/
        exec sync "$2" ;;
esac
EOF
chmod +x "$work/run.sh"
r="$work/run.sh"

bench_disk() {
    name="$1"
    size_mib="$2"
    other_mib="$3"
    d="$work/$name.disk"
    p="$work/$name.part"
    make_disk "$name" "$size_mib" "$4"
    truncate -s 0 "$work/target.disk"
    truncate -s $(( other_mib * 1024 * 1024 )) "$work/target.disk"
    truncate -s 0 "$work/target.part"
    truncate -s "$(stat -c %s "$p")" "$work/target.part"
    truncate -s "$(stat -c %s "$d")" "$work/target.same"
    cat "$d" "$p" > /dev/null   # warm the page cache
    export VODRA_DSK1="$d" VODRA_DSK2="$work/target.disk" VODRA_DSK3="$work/target.same"
    {
        CLEAN="$work/$name.krv"; measure imgcopy "$r" vodra "$vodra" -imgcopy -norestart "$work/$name.krv"
        CLEAN=""
        CLEAN="$work/$name.pcl"; measure partclone-c "$r" pcl-c "$p" "$work/$name.pcl"
        CLEAN=""
        measure restore "$r" vodra "$vodra" -y -norestart -td:2 "$work/$name.krv"
        # The same restore without the checksum file the capture wrote: no hash pass.
        mv "$work/$name.krv.sha256" "$work/$name.krv.sha256.aside"
        measure restore-nosum "$r" vodra "$vodra" -y -norestart -td:2 "$work/$name.krv"
        mv "$work/$name.krv.sha256.aside" "$work/$name.krv.sha256"
        measure partclone-r "$r" pcl-r "$work/$name.pcl" "$work/target.part"
        measure mkfs+mcopy "$r" mkfs-mcopy "$work/target.part" "$(stat -c %s "$p")" "$work/$name.tree"
        CLEAN="$work/$name.flat"; measure flatcopy "$r" vodra "$vodra" -flatcopy -norestart "$work/$name.flat"
        CLEAN=""
        measure writeflat "$r" vodra "$vodra" -writeflat -y -norestart -td:3 "$work/$name.flat"
        mv "$work/$name.flat.sha256" "$work/$name.flat.sha256.aside"
        measure writeflat-nosum "$r" vodra "$vodra" -writeflat -y -norestart -td:3 "$work/$name.flat"
        mv "$work/$name.flat.sha256.aside" "$work/$name.flat.sha256"
        CLEAN="$work/dd.out"; measure dd-16K "$r" dd "$d" "$work/dd.out" 16K
        CLEAN=""
        CLEAN="$work/dd.out"; measure dd-1M "$r" dd "$d" "$work/dd.out" 1M
        CLEAN=""
        CLEAN="$work/cp.out"; measure cp "$r" cp "$d" "$work/cp.out"
        CLEAN=""
    } > "$work/$name.results"
    awk -v disk="$name ($size_mib MiB, restore onto $other_mib MiB)" '
        { t[$1] = $2; m[$1] = $3; order[NR] = $1 }
        function ratio(a, b) { return (t[b] > 0) ? sprintf("%.2f", t[a] / t[b]) : "-" }
        END {
            printf "\n%s\n", disk
            printf "%-12s %10s %12s\n", "command", "median s", "peak KiB"
            for (i = 1; i <= NR; i++) printf "%-12s %10.3f %12d\n", order[i], t[order[i]], m[order[i]]
            printf "ratios: imgcopy/partclone-c %s, restore/partclone-r %s, restore/mkfs+mcopy %s,\n",
                ratio("imgcopy", "partclone-c"), ratio("restore", "partclone-r"), ratio("restore", "mkfs+mcopy")
            printf "        flatcopy/dd-1M %s, flatcopy/dd-16K %s, writeflat/dd-1M %s, writeflat/dd-16K %s,\n",
                ratio("flatcopy", "dd-1M"), ratio("flatcopy", "dd-16K"), ratio("writeflat", "dd-1M"), ratio("writeflat", "dd-16K")
            printf "        flatcopy/cp %s, writeflat/cp %s,\n", ratio("flatcopy", "cp"), ratio("writeflat", "cp")
            printf "        restore/restore-nosum %s, writeflat/writeflat-nosum %s\n",
                ratio("restore", "restore-nosum"), ratio("writeflat", "writeflat-nosum")
        }' "$work/$name.results"
    rm -f "$work/$name.flat" "$work/$name.krv" "$work/$name.pcl" "$work/dd.out" "$work/cp.out" \
        "$work/$name.flat.sha256" "$work/$name.krv.sha256"
    rm -rf "$work/$name.tree" "$p" "$d" "$work/target.disk" "$work/target.part" "$work/target.same"
}

bench_disk big 2000 1800 1000
bench_disk small 512 700 410
