#!/bin/bash
# Times vodra against the usual tools on the same work, in one run, with a warm page
# cache, each vodra run and its peers' runs taken in turn (A B A B), so that drift of a
# shared machine hits both sides alike:
#
#   imgcopy    vodra -imgcopy                 partclone.fat -c -a0 of the partition
#   restore    vodra restore onto another     partclone.fat -r onto a partition of the
#              size                           same size; mkfs.fat + mcopy -s of the tree
#   flatcopy   vodra -flatcopy                dd bs=1M conv=fsync
#   writeflat  vodra -writeflat onto an       dd bs=1M conv=fsync,notrunc onto the same
#              existing disk                  existing disk
#
# Every writer has its output on the medium before it ends: vodra flushes before its
# success text, dd uses conv=fsync, partclone and mkfs.fat + mcopy are followed by a
# sync of their output. Outputs of an earlier run are removed outside the timing.
#
#   tools/bench.sh [-r runs] [-w work-dir] [-d disks] [-j jobs] [-s sections]
#                  [-v vodra] [-k]
#
#   -r runs      runs of each command (default 5); the median counts
#   -w work-dir  where disks, images and results go (default bench-run at the top of
#                the tree); a full run needs some 15 GB there
#   -d disks     comma list of 2000, 512, 64 (default all three):
#                  2000  2000 MiB disk, 32 KiB clusters, about half full, restore
#                        onto 1800 MiB
#                  512   512 MiB disk, 32 KiB clusters, about 80 percent full, restore
#                        onto 700 MiB
#                  64    64 MiB disk, 2 KiB clusters, about 70 percent full, restore
#                        onto 96 MiB
#   -j jobs      comma list of imgcopy, restore, flatcopy, writeflat (default all)
#   -s sections  comma list (default peers,verify,checksum,memory,files,scaling):
#                  peers     each job against its peers on every disk
#                  verify    restore and flat write with and without -verify, against
#                            one read of the written sectors: the job followed at
#                            once by a direct read of them, and that read alone
#                  checksum  restore and flat write with and without the .sha256 file,
#                            from a cached image and from one not in the page cache,
#                            against one read of the image and sha256sum
#                  memory    peak memory of every job on 2000 MiB volumes (the largest
#                            FAT16 allows below that) of 4, 8, 16 and 32 KiB clusters
#                            (a KRV image carries at most 64 sectors per cluster)
#                  files     capture and restore of a folder of 2,000, 10,000 and
#                            20,000 small files
#                  scaling   time per used MiB of capture and restore across the disks,
#                            also less the cost of the timing wrapper itself
#                            (from the peers section)
#                  profile   strace -c and perf record of each vodra job once on the
#                            first disk (not in the default set)
#                  checked   like for like, on every disk (not in the default set): a
#                            checked job against a checked peer, an unchecked one
#                            against an unchecked one:
#                              restore with .sha256   partclone.fat -r of an image
#                                                     with its CRC32 (its default)
#                              restore without        partclone.fat -r of an -a0 image
#                              -writeflat with        bmaptool copy --bmap (bmap-tools;
#                                .sha256              the bmap made by bmaptool create)
#                              -writeflat without     dd bs=1M conv=fsync,notrunc
#                              -imgcopy (and its      partclone.fat -c (CRC32)
#                                .sha256)
#                              -flatcopy (and its     dd bs=1M conv=fsync, then
#                                .sha256)             sha256sum of its output
#                            and each checked write against the image's SHA-256
#                            (openssl dgst) and the unchecked job run side by side;
#                            partclone's rows also less the part of its 2 s sleep
#                            that its copy, running beside it, left idle
#   -v vodra     the vodra to time (default: a Release build of this tree in
#                build-bench)
#   -k           keep the built source disks in the work directory and use them again
#                on the next run with the same work directory
#
# Example while developing: tools/bench.sh -r 3 -d 512 -j restore -s peers
set -eu
here="$PWD"
cd "$(dirname "$0")/.."
runs=5
work_arg="$PWD/bench-run"
disks=2000,512,64
jobs=imgcopy,restore,flatcopy,writeflat
sections=peers,verify,checksum,memory,files,scaling
vodra=""
keep=0
while getopts "r:w:d:j:s:v:k" opt; do
    case "$opt" in
        r) runs="$OPTARG" ;;
        w) case "$OPTARG" in /*) work_arg="$OPTARG" ;; *) work_arg="$here/$OPTARG" ;; esac ;;
        d) disks="$OPTARG" ;;
        j) jobs="$OPTARG" ;;
        s) sections="$OPTARG" ;;
        v) vodra="$(cd "$here" && cd "$(dirname "$OPTARG")" && pwd)/$(basename "$OPTARG")" ;;
        k) keep=1 ;;
        *) sed -n '2,/^set -eu/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done
work="$(mkdir -p "$work_arg" && cd "$work_arg" && pwd)"
has() { case ",$1," in *",$2,"*) return 0 ;; esac; return 1; }
job() { has "$jobs" "$1"; }
section() { has "$sections" "$1"; }

# shellcheck source=SCRIPTDIR/bench-common.sh
. tools/bench-common.sh
tools/install-deps.sh
need=""
command -v partclone.fat >/dev/null 2>&1 || need="$need partclone"
[ -x /usr/bin/time ] || need="$need time"
if section checked; then
    command -v bmaptool >/dev/null 2>&1 || need="$need bmap-tools"
    command -v openssl >/dev/null 2>&1 || need="$need openssl"
fi
if section profile; then
    command -v strace >/dev/null 2>&1 || need="$need strace"
    command -v perf >/dev/null 2>&1 || need="$need linux-perf"
fi
if [ -n "$need" ]; then
    echo "installing what the sections chosen need:$need" >&2
    # shellcheck disable=SC2086
    apt_install $need
fi
bench_start 4
sec=peers

echo "machine: $(nproc) cores, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)," \
    "kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg); vodra $vodra;" \
    "$runs runs each"

# make_folder DIR COUNT: COUNT small files (100 to 3000 bytes, 8.3 names, so that
# mcopy does not spend minutes on long-name clashes) in the folder DIR/MANY.
make_folder() {
    local dir="$1" count="$2"
    rm -rf "$dir"
    mkdir -p "$dir/MANY"
    head -c 3000 /dev/urandom > "$dir/.chunk"
    (cd "$dir/MANY" && for i in $(seq 1 "$count"); do
        head -c $(( (i * 7919) % 2900 + 100 )) ../.chunk > "F$(printf %07d "$i").DAT"
    done)
    rm -f "$dir/.chunk"
    echo "$count"
}

# make_disk NAME MiB FILL CLUSTER_SECTORS KIND: a whole disk NAME.disk with one FAT16
# partition at START, that partition on its own (NAME.part) for partclone, and the
# tree copied onto it (NAME.tree). KIND is "tree" (FILL MiB of nested files) or "folder"
# (FILL small files in one folder). Writes NAME.info: used MiB, files, cluster KiB.
make_disk() {
    local name="$1" size_mib="$2" fill="$3" spc="$4" kind="$5" part_sectors files
    local stamp="$size_mib $fill $spc $kind"
    if [ "$keep" -eq 1 ] && [ -f "$work/$name.info" ] && [ -f "$work/$name.disk" ] &&
        [ "$(sed -n 2p "$work/$name.info")" = "$stamp" ]; then
        echo "$name: kept from an earlier run: $(head -1 "$work/$name.info")" >&2
        sed -n 3p "$work/$name.info" > "$res/$name.used"
        return 0
    fi
    part_sectors=$(( size_mib * 2048 - START ))
    rm -f "$work/$name.part" "$work/$name.disk" "$work/$name.info"
    if [ "$kind" = folder ]; then
        files=$(make_folder "$work/$name.tree" "$fill")
    else
        files=$(random_tree "$work/$name.tree" "$fill")
    fi
    fat_partition "$name" "$part_sectors" "$spc"
    whole_disk "$name" "$part_sectors"
    local used
    used=$(used_clusters "$name" | awk -v c="$spc" '{ printf "%.0f", $1 * c * 512 / 1048576 }')
    printf '%s\n%s\n%s\n' "$size_mib MiB disk, $(( spc / 2 )) KiB clusters, $used MiB used in $files files" \
        "$stamp" "$used" > "$work/$name.info"
    echo "$used" > "$res/$name.used"
    echo "$name: $(head -1 "$work/$name.info")" >&2
}

drop_disk() {
    [ "$keep" -eq 1 ] && return 0
    rm -rf "$work/$1.tree" "$work/$1.part" "$work/$1.disk" "$work/$1.info"
}

# Each timed command is one line of this script, so that the preparation of a run
# (removing an earlier output, moving the checksum file aside) is not timed.
cat > "$work/run.sh" <<'EOF'
#!/bin/sh
set -eu
case "$1" in
    vodra) shift; exec "$@" ;;
    dd) exec dd if="$2" of="$3" bs=1M conv=fsync status=none ;;
    dd-over) exec dd if="$2" of="$3" bs=1M conv=fsync,notrunc status=none ;;
    read) exec dd if="$2" of=/dev/null bs=1M count="$3" status=none ;;
    read-direct) exec dd if="$2" of=/dev/null bs=1M count="$3" iflag=direct status=none ;;
    # then-read DISK MIB COMMAND...: the command, then one direct read of what it wrote.
    then-read) d="$2" n="$3"; shift 3; "$@"
        exec dd if="$d" of=/dev/null bs=1M count="$n" iflag=direct status=none ;;
    file-direct) exec dd if="$2" of=/dev/null bs=1M iflag=direct status=none ;;
    cat) exec cat "$2" > /dev/null ;;
    sha256sum) exec sha256sum "$2" > /dev/null ;;
    pcl-c) partclone.fat -c -a0 -s "$2" -O "$3" >/dev/null 2>&1; exec sync "$3" ;;
    pcl-r) partclone.fat -r -s "$2" -O "$3" >/dev/null 2>&1; exec sync "$3" ;;
    # partclone's capture with its default checksum (CRC32).
    pcl-c-crc) partclone.fat -c -s "$2" -O "$3" >/dev/null 2>&1; exec sync "$3" ;;
    dd-sum) dd if="$2" of="$3" bs=1M conv=fsync status=none
        sha256sum "$3" > "$3.sha256"; exec sync "$3.sha256" ;;
    # bmap BMAP IMAGE TARGET: bmaptool checks each range's SHA-256 as it copies.
    bmap) bmaptool copy --bmap "$2" "$3" "$4" >/dev/null 2>&1; exec sync "$4" ;;
    # beside FILE COMMAND...: the SHA-256 of FILE and the command at once.
    beside) f="$2"; shift 2; openssl dgst -sha256 "$f" > /dev/null & p=$!
        "$@"; wait "$p" ;;
    mkfs-mcopy)
        mkfs.fat -F 16 -s "$4" -n BENCH "$2" >/dev/null
        MTOOLS_SKIP_CHECK=1 mcopy -s -i "$2" "$3"/* ::/
        exec sync "$2" ;;
esac
EOF
chmod +x "$work/run.sh"
r="$work/run.sh"

# Per disk: the commands of every label. cmd LABEL sets C (the command) and P (the
# preparation, run untimed before each run).
cmd() {
    local n="$cur" krv="$work/$cur.krv" flat="$work/$cur.flat"
    P=":"
    case "$1" in
        imgcopy) P="rm -f $krv $krv.sha256"; C="$r vodra $vodra -imgcopy -norestart $krv" ;;
        partclone-c) P="rm -f $work/$n.pcl"; C="$r pcl-c $work/$n.part $work/$n.pcl" ;;
        harness) C="$r vodra true" ;;
        restore) P="sum_back $krv"; C="$r vodra $vodra -y -norestart -td:2 $krv" ;;
        restore-verify) P="sum_back $krv"; C="$r vodra $vodra -y -norestart -verify -td:2 $krv" ;;
        restore-read) P="sum_back $krv"
            C="$r then-read $work/target.disk $span_mib $vodra -y -norestart -td:2 $krv" ;;
        restore-nosum) P="sum_aside $krv"; C="$r vodra $vodra -y -norestart -td:2 $krv" ;;
        restore-cold) P="sum_back $krv; uncache $krv"; C="$r vodra $vodra -y -norestart -td:2 $krv" ;;
        restore-nosum-cold) P="sum_aside $krv; uncache $krv"; C="$r vodra $vodra -y -norestart -td:2 $krv" ;;
        partclone-r) C="$r pcl-r $work/$n.pcl $work/target.part" ;;
        partclone-c-crc) P="rm -f $work/$n.pclc"; C="$r pcl-c-crc $work/$n.part $work/$n.pclc" ;;
        partclone-r-crc) C="$r pcl-r $work/$n.pclc $work/target.part" ;;
        dd-sha256sum) P="rm -f $work/dd.out $work/dd.out.sha256"; C="$r dd-sum $work/$n.disk $work/dd.out" ;;
        restore-beside) P="sum_aside $krv"; C="$r beside $krv $vodra -y -norestart -td:2 $krv" ;;
        # bmaptool truncates a regular file it writes to: a target of its own.
        bmaptool) C="$r bmap $flat.bmap $flat $work/target.bmap" ;;
        writeflat-beside) P="sum_aside $flat"; C="$r beside $flat $vodra -writeflat -y -norestart -td:3 $flat" ;;
        mkfs+mcopy) C="$r mkfs-mcopy $work/target.part $work/$n.tree $spc" ;;
        flatcopy) P="rm -f $flat $flat.sha256"; C="$r vodra $vodra -flatcopy -norestart $flat" ;;
        dd-1M) P="rm -f $work/dd.out"; C="$r dd $work/$n.disk $work/dd.out" ;;
        writeflat) P="sum_back $flat"; C="$r vodra $vodra -writeflat -y -norestart -td:3 $flat" ;;
        writeflat-verify) P="sum_back $flat"; C="$r vodra $vodra -writeflat -y -norestart -verify -td:3 $flat" ;;
        writeflat-read) P="sum_back $flat"
            C="$r then-read $work/target.same $(( $(stat -c %s "$flat") / MIB )) $vodra -writeflat -y -norestart -td:3 $flat" ;;
        writeflat-nosum) P="sum_aside $flat"; C="$r vodra $vodra -writeflat -y -norestart -td:3 $flat" ;;
        writeflat-cold) P="sum_back $flat; uncache $flat"; C="$r vodra $vodra -writeflat -y -norestart -td:3 $flat" ;;
        writeflat-nosum-cold) P="sum_aside $flat; uncache $flat"; C="$r vodra $vodra -writeflat -y -norestart -td:3 $flat" ;;
        dd-notrunc) C="$r dd-over $flat $work/target.same" ;;
        read-span) C="$r read $work/target.disk $span_mib" ;;
        read-span-direct) C="$r read-direct $work/target.disk $span_mib" ;;
        read-disk-direct) C="$r read-direct $work/target.same $(( $(stat -c %s "$flat") / MIB ))" ;;
        cat-krv) C="$r cat $krv" ;;
        direct-krv) C="$r file-direct $krv" ;;
        direct-flat) C="$r file-direct $flat" ;;
        sha256sum-krv) C="$r sha256sum $krv" ;;
        cat-flat) C="$r cat $flat" ;;
        sha256sum-flat) C="$r sha256sum $flat" ;;
        *) echo "unknown command $1" >&2; exit 1 ;;
    esac
}
sum_aside() { [ -f "$1.sha256" ] && mv "$1.sha256" "$1.sha256.aside"; return 0; }
sum_back() { [ -f "$1.sha256.aside" ] && mv "$1.sha256.aside" "$1.sha256"; return 0; }
# Drops a file's pages from the page cache (the file is clean: every writer flushed it).
uncache() { dd if="$1" iflag=nocache count=0 status=none; }

ratio() {
    awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN {
        if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'
}
diff_s() {
    awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN {
        if (a + 0 > 0 && b + 0 > 0) printf "%.3f", a - b; else printf "-" }'
}
# over COST SECONDS: COST over SECONDS, to two places ("" when SECONDS is none).
over() { awk -v c="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.2f", c / t }'; }

# cost_row COST LABEL TEXT: a reference command's row, with COST over its median.
cost_row() {
    printf '%-10s %-34s %9s %9s %7s\n' "" "$3" "$(median "$2")" "$(peak "$2")" \
        "$(over "$1" "$(median "$2")")"
}

# after_row COST LABEL JOB: the cost of the read in LABEL (JOB, then one read of what it
# wrote) over JOB alone, with COST over it: the read taken as -verify takes it, right
# after the writes, while the medium may still be busy with them.
after_row() {
    local read
    read=$(diff_s "$2" "$3")
    printf '%-10s %-34s %9s %9s %7s\n' "" "  that read after the job" "$read" "" \
        "$(over "$1" "$read")"
}

row() {   # row JOB LABEL TEXT [PEER-OF]
    local ra=""
    [ -n "${4:-}" ] && ra="$(ratio "$4" "$2")"
    printf '%-10s %-34s %9s %9s %7s\n' "$1" "$3" "$(median "$2")" "$(peak "$2")" "$ra"
}

# warm FILE...: reads them, so that every side starts from a warm page cache.
warm() { cat "$@" > /dev/null 2>&1 || true; }

# need_images: the KRV image, the partclone image and the flat image of the current
# disk, made untimed where their job's turns did not make them.
need_krv() { [ -f "$work/$cur.krv" ] || { local sec=made; once imgcopy; }; }
need_pcl() { [ -f "$work/$cur.pcl" ] || { local sec=made; once partclone-c; }; }
need_flat() { [ -f "$work/$cur.flat" ] || { local sec=made; once flatcopy; }; }
need_pclc() { [ -f "$work/$cur.pclc" ] || { local sec=made; once partclone-c-crc; }; }

# targets OTHER_MiB: existing target disks: another size for the restore, the
# partition's size for partclone and mkfs.fat, the disk's size for the flat write
# (a copy of the disk, so that it is no freshly truncated file).
targets() {
    rm -f "$work/target.disk" "$work/target.part" "$work/target.same"
    dd if=/dev/zero of="$work/target.disk" bs=1M count="$1" conv=fsync status=none
    dd if=/dev/zero of="$work/target.part" bs=512 count=$(( $(stat -c %s "$work/$cur.part") / 512 )) \
        conv=fsync status=none
    cp "$work/$cur.disk" "$work/target.same"
    sync "$work/target.same"
}

# bench_disk NAME MiB FILL CLUSTER_SECTORS OTHER_MiB KIND
bench_disk() {
    cur="$1"
    local size_mib="$2" other="$5"
    spc="$4"
    make_disk "$1" "$2" "$3" "$4" "$6"
    targets "$other"
    warm "$work/$cur.disk" "$work/$cur.part"
    export VODRA_DSK1="$work/$cur.disk" VODRA_DSK2="$work/target.disk" VODRA_DSK3="$work/target.same"
    local title
    title="$(head -1 "$work/$cur.info"); restore onto $other MiB"
    sec=peers
    if section peers; then
        echo
        echo "== $title"
        printf '%-10s %-34s %9s %9s %7s\n' job command "median s" "peak KiB" ratio
        if job imgcopy; then
            turns imgcopy partclone-c harness
            row imgcopy imgcopy "vodra -imgcopy"
            row "" partclone-c "partclone.fat -c -a0" imgcopy
        fi
        if job restore; then
            need_krv; need_pcl; warm "$work/$cur.krv" "$work/$cur.pcl"
            # The wrapper is timed once per disk, in the first job's turns.
            turns restore partclone-r mkfs+mcopy $(job imgcopy || echo harness)
            row restore restore "vodra restore (-td:2)"
            row "" partclone-r "partclone.fat -r (same size)" restore
            row "" mkfs+mcopy "mkfs.fat + mcopy -s (same size)" restore
        fi
        if job flatcopy; then
            turns flatcopy dd-1M
            row flatcopy flatcopy "vodra -flatcopy"
            row "" dd-1M "dd bs=1M conv=fsync" flatcopy
        fi
        if job writeflat; then
            need_flat; warm "$work/$cur.flat"
            turns writeflat dd-notrunc
            row writeflat writeflat "vodra -writeflat (existing disk)"
            row "" dd-notrunc "dd bs=1M conv=fsync,notrunc" writeflat
        fi
        echo "(ratio: vodra's median over the peer's, in the same run)"
    fi
    sec=verify
    if section verify && { job restore || job writeflat; }; then
        echo
        echo "== -verify: $title"
        printf '%-10s %-34s %9s %9s %7s\n' job command "median s" "peak KiB" "/cost"
        if job restore; then
            need_krv; warm "$work/$cur.krv"
            # The restore writes the system area and the clusters in use from the
            # start of the target: the KRV image's length is the span it writes.
            span_mib=$(( ($(stat -c %s "$work/$cur.krv") + MIB - 1) / MIB ))
            turns restore restore-verify restore-read read-span-direct read-span
            local cost
            cost=$(diff_s restore-verify restore)
            row restore restore "vodra restore"
            row "" restore-verify "vodra restore -verify"
            printf '%-10s %-34s %9s\n' "" "cost of -verify" "$cost"
            row "" restore-read "restore, then dd iflag=direct"
            after_row "$cost" restore-read restore
            cost_row "$cost" read-span-direct "dd iflag=direct of $span_mib MiB written"
            cost_row "$cost" read-span "dd of $span_mib MiB written (cached)"
        fi
        if job writeflat; then
            need_flat; warm "$work/$cur.flat"
            turns writeflat writeflat-verify writeflat-read read-disk-direct
            local cost
            cost=$(diff_s writeflat-verify writeflat)
            row writeflat writeflat "vodra -writeflat"
            row "" writeflat-verify "vodra -writeflat -verify"
            printf '%-10s %-34s %9s\n' "" "cost of -verify" "$cost"
            row "" writeflat-read "-writeflat, then dd iflag=direct"
            after_row "$cost" writeflat-read writeflat
            cost_row "$cost" read-disk-direct "dd iflag=direct of the disk"
        fi
        echo "(/cost: the cost of -verify over that read)"
    fi
    sec=checksum
    if section checksum && { job restore || job writeflat; }; then
        echo
        echo "== checksum pass: $title"
        printf '%-10s %-34s %9s %9s %7s\n' job command "median s" "peak KiB" "/cost"
        local kind
        for kind in restore writeflat; do
            job "$kind" || continue
            local img=krv
            [ "$kind" = writeflat ] && img=flat
            if [ "$img" = krv ]; then need_krv; else need_flat; fi
            warm "$work/$cur.$img"
            turns "$kind" "$kind-nosum" "cat-$img" "sha256sum-$img"
            sum_back "$work/$cur.$img"
            local cost
            cost=$(diff_s "$kind" "$kind-nosum")
            row "$kind" "$kind" "vodra $kind with .sha256"
            row "" "$kind-nosum" "vodra $kind without"
            printf '%-10s %-34s %9s\n' "" "cost of the checksum pass" "$cost"
            local l
            for l in "cat-$img" "sha256sum-$img"; do
                cost_row "$cost" "$l" "${l%-*} of the image ($(( $(stat -c %s "$work/$cur.$img") / MIB )) MiB)"
            done
            # The same from an image that is not in the page cache, as one read from
            # its medium: the pass reads it there, and the copy then finds it cached.
            turns "$kind-cold" "$kind-nosum-cold" "direct-$img"
            sum_back "$work/$cur.$img"
            warm "$work/$cur.$img"
            cost=$(diff_s "$kind-cold" "$kind-nosum-cold")
            row "" "$kind-cold" "vodra $kind with, uncached"
            row "" "$kind-nosum-cold" "vodra $kind without, uncached"
            printf '%-10s %-34s %9s\n' "" "cost of the pass, image uncached" "$cost"
            cost_row "$cost" "direct-$img" "dd iflag=direct of the image"
        done
        echo "(/cost: the cost of the checksum pass over that command)"
    fi
    sec=checked
    if section checked; then
        checked_disk "$title"
    fi
    if section profile && [ -z "${profiled:-}" ]; then
        profiled=1
        profile_disk
    fi
    rm -f "$work/$cur.flat" "$work/$cur.krv" "$work/$cur.pcl" "$work/dd.out" \
        "$work/$cur.pclc" "$work/$cur.flat.bmap" "$work/dd.out.sha256" \
        "$work/$cur.flat.sha256" "$work/$cur.krv.sha256" "$work/$cur".*.aside
    rm -f "$work/target.disk" "$work/target.part" "$work/target.same" "$work/target.bmap"
    drop_disk "$cur"
}

# bmap_mib: the MiB the current flat image's bmap maps (bmaptool copies those only).
bmap_mib() {
    awk -F'[<>]' '$2 == "BlockSize" { b = $3 } $2 == "MappedBlocksCount" { n = $3 }
        END { printf "%d", n * b / 1048576 }' "$work/$cur.flat.bmap"
}

# pcl_sleep LABEL: the seconds one run of LABEL (a partclone command) spends asleep
# with nothing to do, from strace -f -ttt -T: partclone's progress thread sleeps 2 s
# while the copy goes on beside it, and the run ends only after the sleep; what
# counts is the part of each sleep after the last long write (64 KiB or more) of the
# copy that ended within it, not the whole sleep (a copy of 1.6 s took place inside
# the 2 s). "" when strace is missing or the run failed.
pcl_sleep() {
    command -v strace >/dev/null 2>&1 || return 0
    cmd "$1"
    eval "$P"
    local trace="-f -ttt -T -e trace=clock_nanosleep,nanosleep,write,pwrite64"
    # Only the calls traced stop the run, where strace can filter them in the kernel.
    # shellcheck disable=SC2086   # C and trace are command lines of plain words
    strace --seccomp-bpf $trace -o "$work/strace.sleep" $C >/dev/null 2>&1 ||
        strace $trace -o "$work/strace.sleep" $C >/dev/null 2>&1 || return 0
    awk 'function took(line) {
            if (match(line, /<[0-9.]+>$/)) return substr(line, RSTART + 1, RLENGTH - 2) + 0
            return -1 }
        {   d = took($0)
            if (d < 0) next   # unfinished: its resumed line ends it
            end = index($0, "resumed>") > 0 ? $2 + 0 : $2 + d
            if ($0 ~ /nanosleep/) { n++; from[n] = end - d; to[n] = end; next }
            if ($0 ~ /write/ && match($0, /= [0-9]+ </) &&
                substr($0, RSTART + 2, RLENGTH - 4) + 0 >= 65536) { w++; wrote[w] = end } }
        END {
            for (i = 1; i <= n; i++) {
                last = from[i]
                for (j = 1; j <= w; j++) if (wrote[j] <= to[i] && wrote[j] > last) last = wrote[j]
                idle += to[i] - last
            }
            printf "%.3f", idle }' "$work/strace.sleep"
}

# net_row SLEEP LABEL TEXT PEER-OF: LABEL's median less SLEEP, and PEER-OF's over that.
net_row() {
    [ -n "$1" ] || return 0
    local net
    net=$(awk -v m="$(median "$2")" -v z="$1" 'BEGIN { if (m + 0 > z) printf "%.3f", m - z }')
    printf '%-10s %-34s %9s %9s %7s\n' "" "$3" "$net" "" \
        "$(awk -v a="$(median "$4")" -v b="$net" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b }')"
}

# checked_disk TITLE: the like-for-like pairs of the checked section on the current disk.
checked_disk() {
    local z
    echo
    echo "== checked against checked, unchecked against unchecked: $1"
    printf '%-10s %-34s %9s %9s %7s\n' job command "median s" "peak KiB" ratio
    if job imgcopy; then
        turns imgcopy partclone-c-crc
        row imgcopy imgcopy "vodra -imgcopy (and .sha256)"
        row "" partclone-c-crc "partclone.fat -c (CRC32)" imgcopy
        z=$(pcl_sleep partclone-c-crc)
        net_row "$z" partclone-c-crc "  less its ${z}s idle asleep" imgcopy
    fi
    if job flatcopy; then
        turns flatcopy dd-sha256sum
        row flatcopy flatcopy "vodra -flatcopy (and .sha256)"
        row "" dd-sha256sum "dd conv=fsync, then sha256sum" flatcopy
    fi
    if job restore; then
        need_krv; need_pcl
        need_pclc
        warm "$work/$cur.krv" "$work/$cur.pcl" "$work/$cur.pclc"
        turns restore partclone-r-crc restore-nosum partclone-r restore-beside
        sum_back "$work/$cur.krv"
        row restore restore "vodra restore with .sha256"
        row "" partclone-r-crc "partclone.fat -r (CRC32 image)" restore
        z=$(pcl_sleep partclone-r-crc)
        net_row "$z" partclone-r-crc "  less its ${z}s idle asleep" restore
        row "" restore-nosum "vodra restore without"
        row "" partclone-r "partclone.fat -r (-a0 image)" restore-nosum
        z=$(pcl_sleep partclone-r)
        net_row "$z" partclone-r "  less its ${z}s idle asleep" restore-nosum
        row "" restore-beside "SHA-256 beside restore without" restore
    fi
    if job writeflat; then
        need_flat
        [ -f "$work/$cur.flat.bmap" ] || bmaptool create -o "$work/$cur.flat.bmap" "$work/$cur.flat"
        warm "$work/$cur.flat"
        turns writeflat bmaptool writeflat-nosum dd-notrunc writeflat-beside
        sum_back "$work/$cur.flat"
        row writeflat writeflat "vodra -writeflat with .sha256"
        row "" bmaptool "bmaptool copy --bmap, $(bmap_mib) MiB" writeflat
        row "" writeflat-nosum "vodra -writeflat without"
        row "" dd-notrunc "dd bs=1M conv=fsync,notrunc" writeflat-nosum
        row "" writeflat-beside "SHA-256 beside -writeflat without" writeflat
    fi
    echo "(ratio: the vodra job above the peer over the peer, in the same run; on the"
    echo " SHA-256 rows the checked job over the hash and the unchecked job side by side;"
    echo " \"idle asleep\": the time one run of partclone spent in its sleeps after its"
    echo " copy's last write, under strace)"
}

# profile_disk: strace -c and perf record of each vodra job once on the current disk;
# system calls per MiB of the image the job reads or writes.
profile_disk() {
    local l mib
    need_krv; need_flat
    for l in imgcopy restore flatcopy writeflat; do
        job "$l" || continue
        cmd "$l"
        echo
        echo "== profile of $l: $(head -1 "$work/$cur.info")"
        eval "$P"
        # shellcheck disable=SC2086
        strace -c -f -o "$work/strace.$l" $C >/dev/null 2>&1 || echo "(strace run failed)"
        case "$l" in
            imgcopy|restore) mib=$(( $(stat -c %s "$work/$cur.krv") / MIB )) ;;
            *) mib=$(( $(stat -c %s "$work/$cur.flat") / MIB )) ;;
        esac
        awk -v mib="$mib" '$NF == "total" { printf "system calls: %d, %.1f per MiB of the %d MiB image\n", $4, $4 / mib, mib }' \
            "$work/strace.$l"
        echo "top system calls (% time, seconds, calls, name):"
        awk '/^-/ {n++; next} n == 1 && NF >= 5 { printf "  %6s %9s %8s %s\n", $1, $2, $4, $NF }' \
            "$work/strace.$l" | head -8
        eval "$P"
        # shellcheck disable=SC2086
        if perf record -q -o "$work/perf.$l" -- $C >/dev/null 2>&1; then
            echo "samples by object:"
            perf report -i "$work/perf.$l" --stdio --sort dso 2>/dev/null |
                awk '$1 ~ /%$/ { printf "  %7s %s\n", $1, $2 }' | head -5
            echo "top functions (self):"
            perf report -i "$work/perf.$l" --stdio --sort dso,symbol 2>/dev/null |
                awk '$1 ~ /%$/ && $4 !~ /^0x/ { printf "  %7s %-22s %s\n", $1, $2, $4 }' | head -10
        else
            echo "(perf record failed)"
        fi
        rm -f "$work/perf.$l" "$work/perf.$l.old"
    done
}

# The disks of the peers, -verify and checksum sections.
if section peers || section verify || section checksum || section checked ||
    section profile; then
    for d in ${disks//,/ }; do
        case "$d" in
            2000) bench_disk d2000 2000 1000 64 1800 tree ;;
            512) bench_disk d512 512 410 64 700 tree ;;
            64) bench_disk d64 64 45 4 96 tree ;;
            *) echo "unknown disk $d" >&2; exit 2 ;;
        esac
    done
fi

if section scaling; then
    echo
    echo "== scaling: time per used MiB (from the peers section); \"net\": less the median"
    echo "   of the timing wrapper itself around true(1) on that disk"
    printf '%-18s %8s %9s %9s %9s %9s %9s\n' disk "used MiB" "wrapper" "imgcopy" "net" \
        "restore" "net"
    # per_mib LABEL [LESS-SECONDS]: ms per used MiB of LABEL's median.
    per_mib() {
        awk -v t="$(median "$1")" -v l="${2:-0}" -v u="$used" 'BEGIN {
            if (t > 0 && u > 0) printf "%.2f", (t - l) * 1000 / u; else printf "-" }'
    }
    spread_c=""; spread_r=""; spread_cn=""; spread_rn=""
    for d in ${disks//,/ }; do
        cur="d$d"
        sec=peers
        [ -f "$res/$cur.$sec.imgcopy" ] || [ -f "$res/$cur.$sec.restore" ] || continue
        used=$(cat "$res/$cur.used" 2>/dev/null || echo 0)
        wrapper=$(median harness)
        case "$wrapper" in [0-9]*) ;; *) wrapper=0 ;; esac
        c=$(per_mib imgcopy); cn=$(per_mib imgcopy "$wrapper")
        rs=$(per_mib restore); rn=$(per_mib restore "$wrapper")
        spread_c="$spread_c $c"; spread_cn="$spread_cn $cn"
        spread_r="$spread_r $rs"; spread_rn="$spread_rn $rn"
        printf '%-18s %8s %9s %9s %9s %9s %9s\n' "$d MiB disk" "$used" \
            "$(awk -v w="$wrapper" 'BEGIN { printf "%.1f ms", w * 1000 }')" "$c" "$cn" "$rs" "$rn"
    done
    spread() { echo "$1" | tr ' ' '\n' | grep '^[0-9]' | sort -n |
        awk '{a[NR]=$1} END { if (NR > 1 && a[1] > 0) printf "%.2f", a[NR] / a[1]; else printf "-" }'; }
    printf '%-18s %8s %9s %9s %9s %9s %9s\n' "largest/smallest" "" "" "$(spread "$spread_c")" \
        "$(spread "$spread_cn")" "$(spread "$spread_r")" "$(spread "$spread_rn")"
fi

# memory: one run of each job on FAT16 volumes of each cluster size, as large as the
# format allows up to 2000 MiB, about half full.
if section memory; then
    echo
    echo "== peak memory (KiB) by cluster size, volumes about half full, one run each"
    printf '%-28s %10s %10s %10s %10s\n' volume imgcopy restore flatcopy writeflat
    saved_runs=$runs
    runs=1
    sec=memory
    for c in 4:256 8:512 16:1024 32:2000; do
        kib=${c%%:*}
        mib=${c##*:}
        cur=mem$kib
        spc=$(( kib * 2 ))
        make_disk "$cur" "$mib" $(( mib / 2 )) "$spc" tree
        targets $(( mib * 9 / 10 ))
        export VODRA_DSK1="$work/$cur.disk" VODRA_DSK2="$work/target.disk" VODRA_DSK3="$work/target.same"
        warm "$work/$cur.disk"
        for l in imgcopy restore flatcopy writeflat; do
            rm -f "$res/$cur.$sec.$l"
            job "$l" && once "$l"
        done
        printf '%-28s %10s %10s %10s %10s\n' "$mib MiB, $kib KiB clusters" \
            "$(peak imgcopy)" "$(peak restore)" "$(peak flatcopy)" "$(peak writeflat)"
        rm -f "$work/$cur.flat" "$work/$cur.krv" "$work/$cur".*.sha256 "$work/target".*
        drop_disk "$cur"
    done
    runs=$saved_runs
    echo "(restore onto 90 percent of the volume's size; FAT16 with 4, 8 or 16 KiB" \
        "clusters cannot reach 2000 MiB)"
fi

# files: one folder of many small files on a 256 MiB disk with 4 KiB clusters.
if section files && { job imgcopy || job restore; }; then
    echo
    echo "== a folder of small files (256 MiB disk, 4 KiB clusters, restore onto 300 MiB)"
    printf '%8s %11s %11s %13s %13s\n' files "imgcopy s" "restore s" "imgcopy us/f" "restore us/f"
    sec=files
    for n in 2000 10000 20000; do
        cur="files$n"
        spc=8
        make_disk "$cur" 256 "$n" 8 folder
        targets 300
        export VODRA_DSK1="$work/$cur.disk" VODRA_DSK2="$work/target.disk" VODRA_DSK3="$work/target.same"
        warm "$work/$cur.disk"
        labels=""
        job imgcopy && labels="imgcopy"
        job restore && { need_krv; labels="$labels restore"; }
        # shellcheck disable=SC2086
        turns $labels
        printf '%8s %11s %11s %13s %13s\n' "$n" "$(median imgcopy)" "$(median restore)" \
            "$(awk -v t="$(median imgcopy)" -v n="$n" 'BEGIN { if (t > 0) printf "%.1f", t * 1e6 / n; else printf "-" }')" \
            "$(awk -v t="$(median restore)" -v n="$n" 'BEGIN { if (t > 0) printf "%.1f", t * 1e6 / n; else printf "-" }')"
        rm -f "$work/$cur.krv" "$work/$cur.krv.sha256" "$work/target".*
        drop_disk "$cur"
    done
fi
rm -f "$work/debug.log" "$work/time.txt" "$work/cmd.out" "$work/cmd.err" "$work/no-bios-area" \
    "$work"/strace.*
