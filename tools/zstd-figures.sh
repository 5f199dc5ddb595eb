#!/bin/bash
# The figures of the compressed images (.zst), in one run, on two disks made here with
# mkfs.fat and mcopy, warm page cache, each pair of runs taken in turn (A B A B) so that
# drift of a shared machine hits both sides alike:
#
#   real     512 MiB disk, 16 KiB clusters, about 60 percent full of content a terminal
#            holds: executables (/usr/bin, /usr/sbin), text (/usr/share/doc,
#            /usr/include) and files that are compressed already (the .gz files of
#            /usr/share/man and /usr/share/doc)
#   random   512 MiB disk, 32 KiB clusters, about 80 percent full of random bytes (the
#            512 MiB disk of tools/bench.sh), which no level compresses
#
# Sections (-s, comma list; default all):
#   times    on each disk: the KRV and flat captures raw and .zst (stored size, time,
#            peak memory), the restore and the flat write from each (with the .sha256
#            file), and the .zst job over the raw one; the restore also from the KRV
#            image as zstd's tool writes it with an 8 MiB window
#   same     on the real disk: the restore and the flat write from the .zst file, by
#            URL from nginx (bytes served over the .zst file's size) and from a pipe,
#            each disk compared with the one the raw image gives, the volume serial
#            aside
#   tool     zstd -t of every .zst image the captures write (file, -zstd:N, standard
#            output), and zstd -dc of it against the raw image of the same capture
#            (DSK2:, whose capture stamps nothing)
#   bomb     a frame that declares a 2 GiB window: the restore, the flat write and
#            -inspect refuse it; their peak memory
#
#   tools/zstd-figures.sh [-r runs] [-w work-dir] [-s sections] [-v vodra] [-k]
#
#   -r runs      runs of each timed command (default 5); the median counts
#   -w work-dir  where disks, images and results go (default bench-run/zstd at the top
#                of the tree); about 6 GB
#   -v vodra     the vodra to run (default: a Release build of this tree in build-bench)
#   -k           keep the source disks and use them again on the next run
#
# Run it under taskset to keep it to some cores: taskset -c 9-10 tools/zstd-figures.sh
set -eu
here="$PWD"
cd "$(dirname "$0")/.."
runs=5
work_arg="$PWD/bench-run/zstd"
sections=times,same,tool,bomb
vodra=""
keep=0
while getopts "r:w:s:v:k" opt; do
    case "$opt" in
        r) runs="$OPTARG" ;;
        w) case "$OPTARG" in /*) work_arg="$OPTARG" ;; *) work_arg="$here/$OPTARG" ;; esac ;;
        s) sections="$OPTARG" ;;
        v) vodra="$(cd "$here" && cd "$(dirname "$OPTARG")" && pwd)/$(basename "$OPTARG")" ;;
        k) keep=1 ;;
        *) sed -n '2,/^set -eu/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done
work="$(mkdir -p "$work_arg" && cd "$work_arg" && pwd)"
section() { case ",$sections," in *",$1,"*) return 0 ;; esac; return 1; }

sh tools/install-deps.sh
[ -x /usr/bin/time ] || {
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get install -y -qq --no-install-recommends time
}
if [ -z "$vodra" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVODRA_TESTS=OFF >/dev/null
    cmake --build build-bench -j2 --target vodra >/dev/null
    vodra="$PWD/build-bench/vodra"
fi
export MTOOLS_SKIP_CHECK=1 VODRA_NO_PAUSE=1 VODRA_DEBUG_OUTPUT="$work/debug.log"
export VODRA_BIOS_AREA="$work/no-bios-area"
unset VODRA_RESET

START=63          # partition start of the source disks (sectors)
MIB=1048576
res="$work/results"
rm -rf "$res"
mkdir -p "$res"

echo "machine: $(nproc) cores, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)," \
    "kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg); cores allowed:" \
    "$(taskset -pc $$ 2>/dev/null | sed 's/.*: //'); zstd $(zstd -V | sed 's/.* v\([0-9.]*\).*/\1/');" \
    "vodra $vodra; $runs runs each"

# take QUOTA_MiB DEST FIND-ARGS...: copies the files find gives (sorted by path) into
# DEST under their own paths until QUOTA MiB are there.
take() {
    local quota=$(( $1 * MIB )) dest="$2" made=0 f size
    shift 2
    while IFS= read -r f; do
        [ "$made" -lt "$quota" ] || break
        size=$(stat -c %s "$f")
        mkdir -p "$dest$(dirname "$f")"
        cp "$f" "$dest$f"
        made=$(( made + size ))
    done < <(find "$@" -type f -readable 2>/dev/null | LC_ALL=C sort)
}

# make_real DIR: executables, text and compressed files, about 210 MB.
make_real() {
    rm -rf "$1"
    mkdir -p "$1"
    take 110 "$1/Programs" /usr/bin /usr/sbin -size +8k
    take 60 "$1/Documents" /usr/share/doc /usr/include -size +8k ! -name '*.gz'
    take 40 "$1/Packed" /usr/share/man /usr/share/doc -size +6k -name '*.gz'
    printf '[Image]\r\nVersion=3.03.000\r\nModDate=01/01/2027 00:00\r\n' > "$1/IMAGE.INI"
}

# make_random DIR: files of random bytes, mostly small, a tenth of them 4 MiB and a
# fifth 512 KiB, 410 MiB (tools/bench.sh's 512 MiB disk).
make_random() {
    local dir="$1" total=$(( 410 * MIB )) made=0 n=0 sub size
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
}

# make_disk NAME CLUSTER_SECTORS: NAME.disk, 512 MiB with one FAT16 partition at START
# holding the tree make_NAME makes. Writes NAME.info: one line that describes it.
make_disk() {
    local name="$1" spc="$2" part_sectors=$(( 512 * 2048 - START )) used files
    if [ "$keep" -eq 1 ] && [ -f "$work/$name.info" ] && [ -f "$work/$name.disk" ]; then
        echo "$name: kept from an earlier run: $(cat "$work/$name.info")" >&2
        return 0
    fi
    rm -f "$work/$name.part" "$work/$name.disk" "$work/$name.info"
    "make_$name" "$work/$name.tree"
    files=$(find "$work/$name.tree" -type f | wc -l)
    truncate -s $(( part_sectors * 512 )) "$work/$name.part"
    mkfs.fat -F 16 -s "$spc" -h $START -n BENCH "$work/$name.part" >/dev/null
    # Names that clash on FAT (README and readme) are skipped, which mcopy says with
    # its exit code 1.
    mcopy -s -D sS -i "$work/$name.part" "$work/$name.tree"/* ::/ || [ $? -eq 1 ]
    truncate -s $(( START * 512 )) "$work/$name.disk"
    dd if="$work/$name.part" of="$work/$name.disk" bs=1M oflag=append conv=notrunc status=none
    printf 'start=%d, size=%d, type=e, bootable\n' $START $part_sectors |
        sfdisk -q --no-reread --no-tell-kernel "$work/$name.disk" >/dev/null 2>&1
    # "BENCH: 1761 files, 16024/63937 clusters"
    used=$(fsck.fat -n "$work/$name.part" | awk '/clusters$/ {
        split($(NF-1), a, "/"); printf "%.0f MiB used (%.0f %%)", a[1] * '"$spc"' * 512 / 1048576,
        a[1] * 100 / a[2] }')
    echo "512 MiB disk, $(( spc / 2 )) KiB clusters, $used in $files files" > "$work/$name.info"
    rm -rf "$work/$name.part" "$work/$name.tree"
    echo "$name: $(cat "$work/$name.info")" >&2
}

# once LABEL: one run of LABEL's command C (its preparation P untimed before it);
# appends "nanoseconds peakKiB" to its results, or "failed" (and shows why).
once() {
    local out="$res/$cur.$1" t0 t1
    cmd "$1"
    eval "$P"
    sync
    t0=$(date +%s%N)
    if /usr/bin/time -f %M -o "$work/time.txt" sh -c "$C" >"$work/cmd.out" 2>"$work/cmd.err"; then
        t1=$(date +%s%N)
        echo "$(( t1 - t0 )) $(tail -1 "$work/time.txt")" >> "$out"
    else
        echo failed >> "$out"
        echo "$cur $1 failed:" >&2
        tail -3 "$work/cmd.out" "$work/cmd.err" >&2
    fi
}

# turns LABEL...: $runs rounds, each running every label once in the given order.
turns() {
    local i=0 l
    for l in "$@"; do rm -f "$res/$cur.$l"; done
    while [ "$i" -lt "$runs" ]; do
        for l in "$@"; do once "$l"; done
        i=$(( i + 1 ))
    done
}

# median LABEL: median seconds of its runs ("failed" if one failed); peak LABEL: the
# highest peak KiB of its runs.
median() {
    local f="$res/$cur.$1"
    [ -f "$f" ] || { echo "-"; return; }
    grep -q failed "$f" && { echo failed; return; }
    cut -d' ' -f1 "$f" | sort -n | awk '{a[NR]=$1} END {
        if (NR % 2) m = a[(NR+1)/2]; else m = (a[NR/2] + a[NR/2+1]) / 2
        printf "%.3f", m / 1e9 }'
}
peak() {
    local f="$res/$cur.$1"
    if [ -f "$f" ] && ! grep -q failed "$f"; then
        cut -d' ' -f2 "$f" | sort -n | tail -1
    else
        echo "-"
    fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }
size_of() { if [ -f "$1" ]; then stat -c %s "$1"; else echo 0; fi; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }

# The commands: cmd LABEL sets C (run by sh) and P (run untimed before each run).
# Sources are DSK2: (whose capture stamps nothing, so that two captures of it hold
# the same bytes); restores go onto DSK3: (700 MiB), flat writes onto DSK4: (512 MiB).
cmd() {
    local i="$work/$cur"
    P=":"
    case "$1" in
        krv-raw) P="rm -f $i.krv $i.krv.sha256"; C="exec $vodra -imgcopy -norestart -td:2 $i.krv" ;;
        krv-zst) P="rm -f $i.krv.zst $i.krv.zst.sha256"; C="exec $vodra -imgcopy -norestart -td:2 $i.krv.zst" ;;
        flat-raw) P="rm -f $i.flat $i.flat.sha256"; C="exec $vodra -flatcopy -norestart -td:2 $i.flat" ;;
        flat-zst) P="rm -f $i.flat.zst $i.flat.zst.sha256"; C="exec $vodra -flatcopy -norestart -td:2 $i.flat.zst" ;;
        restore-raw) C="exec $vodra -y -norestart -td:3 $i.krv" ;;
        restore-zst) C="exec $vodra -y -norestart -td:3 $i.krv.zst" ;;
        restore-zst8) C="exec $vodra -y -norestart -td:3 $i.krv8.zst" ;;
        writeflat-raw) C="exec $vodra -writeflat -y -norestart -td:4 $i.flat" ;;
        writeflat-zst) C="exec $vodra -writeflat -y -norestart -td:4 $i.flat.zst" ;;
        *) echo "unknown command $1" >&2; exit 1 ;;
    esac
}

# targets: the restore's target (700 MiB of zeros) and the flat write's (a copy of
# the source disk, so that it is no freshly truncated file).
targets() {
    dd if=/dev/zero of="$work/target.disk" bs=1M count=700 conv=fsync status=none
    cp "$work/$cur.disk" "$work/target.same"
    sync "$work/target.same"
    export VODRA_DSK2="$work/$cur.disk" VODRA_DSK3="$work/target.disk" VODRA_DSK4="$work/target.same"
}

# times_disk: the captures and the jobs that read their images, raw against .zst.
times_disk() {
    echo
    echo "== captures, raw and .zst (default level): $(cat "$work/$cur.info")"
    turns krv-raw krv-zst flat-raw flat-zst
    printf '%-9s %10s %9s %9s %10s %9s %9s %7s %7s\n' image "raw MB" "raw s" "raw KiB" \
        ".zst MB" ".zst s" ".zst KiB" "size %" "time x"
    local kind raw zst
    for kind in krv flat; do
        raw=$(size_of "$work/$cur.$kind"); zst=$(size_of "$work/$cur.$kind.zst")
        printf '%-9s %10s %9s %9s %10s %9s %9s %7s %7s\n' "$kind" "$(mb "$raw")" \
            "$(median "$kind-raw")" "$(peak "$kind-raw")" "$(mb "$zst")" "$(median "$kind-zst")" \
            "$(peak "$kind-zst")" "$(awk -v a="$zst" -v b="$raw" 'BEGIN { printf "%.1f", a * 100 / b }')" \
            "$(ratio "$(median "$kind-zst")" "$(median "$kind-raw")")"
    done
    echo
    echo "== restore and flat write (with the .sha256 file) from each image"
    # The KRV image also as zstd's own tool writes it with the largest window a reader
    # takes (8 MiB; the length unknown from standard input, so that the frame asks for
    # all of it).
    zstd -q -T2 -3 --zstd=wlog=23 < "$work/$cur.krv" > "$work/$cur.krv8.zst"
    (cd "$work" && sha256sum "$cur.krv8.zst" > "$cur.krv8.zst.sha256")
    turns restore-raw restore-zst writeflat-raw writeflat-zst restore-zst8
    printf '%-10s %9s %9s %9s %9s %7s\n' job "raw s" "raw KiB" ".zst s" ".zst KiB" "time x"
    for kind in restore writeflat; do
        printf '%-10s %9s %9s %9s %9s %7s\n' "$kind" "$(median "$kind-raw")" "$(peak "$kind-raw")" \
            "$(median "$kind-zst")" "$(peak "$kind-zst")" \
            "$(ratio "$(median "$kind-zst")" "$(median "$kind-raw")")"
    done
    printf '%-10s %9s %9s %9s %9s %7s\n' "restore 8M" "" "" "$(median restore-zst8)" \
        "$(peak restore-zst8)" "$(ratio "$(median restore-zst8)" "$(median restore-raw)")"
    echo "(time x: the .zst median over the raw one, in the same run; KiB: peak memory;"
    echo " restore 8M: from zstd -3 --zstd=wlog=23 of the KRV image, 8 MiB of window)"
}

# serial_at DISK: the byte offset of the volume serial in the boot sector of DISK's
# first partition.
serial_at() {
    echo $(( $(od -An -tu4 -j454 -N4 "$1" | tr -d ' ') * 512 + 39 ))
}

# same_as REFERENCE DISK: "same" when the disks differ in no byte but the volume
# serial's four, else how many bytes differ.
same_as() {
    local at
    at=$(serial_at "$1")
    cmp -l "$1" "$2" 2>/dev/null | awk -v a="$at" '$1 - 1 < a || $1 - 1 >= a + 4 { n++ }
        END { if (n) printf "%d bytes differ", n; else printf "same" }'
    [ "$(size_of "$1")" = "$(size_of "$2")" ] || printf ' (sizes differ)'
}

# nginx serving the work folder on a free port, its log one line per request: the
# path and the body bytes sent.
nginx_start() {
    local prefix="$work/nginx" user=""
    rm -rf "$prefix"
    mkdir -p "$prefix/logs" "$prefix/www"
    [ "$(id -u)" -eq 0 ] && user="user root;"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat > "$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
$user
error_log $prefix/logs/error.log;
pid $prefix/nginx.pid;
events { worker_connections 32; }
http {
  log_format sent '\$uri \$status \$body_bytes_sent';
  access_log $prefix/logs/access.log sent;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  server { listen 127.0.0.1:$port; root $prefix/www; }
}
CONF
    /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" &
    nginx_pid=$!
    local i
    for i in $(seq 50); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nginx did not start" >&2
    return 1
}
nginx_stop() {
    [ -n "${nginx_pid:-}" ] || return 0
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
}
trap nginx_stop EXIT

# served PATH: the body bytes nginx sent for PATH so far.
served() {
    awk -v p="$1" '$1 == p { n += $3 } END { printf "%d", n }' "$work/nginx/logs/access.log"
}

# same_disk: the disk from a .zst file, by URL and from a pipe, against the raw image's.
same_disk() {
    local i="$work/$cur" job kind td size ref got how sum line
    echo
    echo "== the same disk from every way of reading .zst: $(cat "$work/$cur.info")"
    [ -f "$i.krv" ] || { cmd krv-raw; eval "$P"; sh -c "$C" >/dev/null; }
    [ -f "$i.krv.zst" ] || { cmd krv-zst; eval "$P"; sh -c "$C" >/dev/null; }
    [ -f "$i.flat" ] || { cmd flat-raw; eval "$P"; sh -c "$C" >/dev/null; }
    [ -f "$i.flat.zst" ] || { cmd flat-zst; eval "$P"; sh -c "$C" >/dev/null; }
    nginx_start
    printf '%-10s %-34s %-22s %12s %12s %7s\n' job "read from" "disk against raw" \
        "bytes sent" ".zst bytes" ratio
    for kind in krv flat; do
        job=restore; td=3; size=700
        [ "$kind" = flat ] && { job=writeflat; td=4; size=512; }
        ln -f "$i.$kind.zst" "$work/nginx/www/image.$kind.zst"
        ln -f "$i.$kind.zst.sha256" "$work/nginx/www/image.$kind.zst.sha256"
        sum=$(cut -d' ' -f1 "$i.$kind.zst.sha256")
        for how in raw file url pipe; do
            dd if=/dev/zero of="$work/same.$how" bs=1M count="$size" status=none
            export "VODRA_DSK$td=$work/same.$how"
            local flag=""
            [ "$kind" = flat ] && flag="-writeflat"
            case "$how" in
                raw) line="$vodra $flag -y -norestart -td:$td $i.$kind" ;;
                file) line="$vodra $flag -y -norestart -td:$td $i.$kind.zst" ;;
                url) line="$vodra $flag -y -norestart -td:$td http://127.0.0.1:$port/image.$kind.zst" ;;
                pipe) line="cat $i.$kind.zst | $vodra $flag -y -norestart -td:$td -sha256:$sum -" ;;
            esac
            if ! sh -c "$line" >"$work/cmd.out" 2>&1; then
                printf '%-10s %-34s %-22s\n' "$job" "$how" "FAILED"
                tail -3 "$work/cmd.out" >&2
                continue
            fi
            [ "$how" = raw ] && { ref="$work/same.raw"; continue; }
            got=$(same_as "$ref" "$work/same.$how")
            if [ "$how" = url ]; then
                local sent
                sent=$(served "/image.$kind.zst")
                printf '%-10s %-34s %-22s %12s %12s %7s\n' "$job" "URL (nginx)" "$got" "$sent" \
                    "$(size_of "$i.$kind.zst")" \
                    "$(awk -v a="$sent" -v b="$(size_of "$i.$kind.zst")" 'BEGIN { printf "%.4f", a / b }')"
            else
                printf '%-10s %-34s %-22s\n' "$job" "$how" "$got"
            fi
        done
        rm -f "$work/same.file" "$work/same.url" "$work/same.pipe" "$work/same.raw"
    done
    nginx_stop
    echo "(disk against raw: the disk the .zst image gives against the one its raw image"
    echo " gives, the volume serial aside; bytes sent: nginx's body bytes for the .zst file)"
    export VODRA_DSK3="$work/target.disk" VODRA_DSK4="$work/target.same"
}

# tool_disk: zstd -t of every .zst image the captures write, zstd -dc of it against
# the raw image of the same capture.
tool_disk() {
    local i="$work/$cur" kind opt name how out window
    echo
    echo "== the zstd tool on vodra's .zst images: $(cat "$work/$cur.info")"
    printf '%-9s %-28s %10s %8s %8s %18s\n' image "written as" "MB" window "zstd -t" "zstd -dc vs raw"
    for kind in krv flat; do
        local job=-imgcopy
        [ "$kind" = flat ] && job=-flatcopy
        [ -f "$i.$kind" ] || { cmd "$kind-raw"; eval "$P"; sh -c "$C" >/dev/null; }
        for how in "name.zst" "-zstd:1 other.img" "-zstd:9 other.img" "-zstd stdout"; do
            out="$work/tool.zst"
            rm -f "$out" "$out.sha256" "$work/tool.img" "$work/tool.img.sha256"
            case "$how" in
                name.zst) "$vodra" "$job" -norestart -td:2 "$out" >/dev/null ;;
                "-zstd stdout") "$vodra" "$job" -norestart -td:2 -zstd - > "$out" 2>/dev/null ;;
                *) "$vodra" "$job" -norestart -td:2 "${how%% *}" "$work/tool.img" >/dev/null
                    mv "$work/tool.img" "$out" ;;
            esac
            window=$(zstd -lv "$out" 2>/dev/null | awk -F: '/Window Size/ { gsub(/ /, "", $2); sub(/\(.*/, "", $2); print $2; exit }')
            printf '%-9s %-28s %10s %8s %8s %18s\n' "$kind" "$how" "$(mb "$(size_of "$out")")" \
                "${window:--}" "$(zstd -q -t "$out" 2>/dev/null && echo ok || echo FAILED)" \
                "$(zstd -q -dc "$out" 2>/dev/null | cmp -s - "$i.$kind" && echo equal || echo DIFFERS)"
        done
    done
    rm -f "$work/tool.zst" "$work/tool.zst.sha256" "$work/tool.img.sha256"
    echo "(raw: the raw capture of the same disk; window: as zstd -lv reads the frame header)"
}

# bomb_disk: the frame of each .zst image made to declare a 2 GiB window (its window
# descriptor, the byte after the frame header descriptor, set to exponent 21), its
# checksum file made to match, so that only the window can refuse it.
bomb_disk() {
    local i="$work/$cur" kind fhd line rc text
    echo
    echo "== a frame that declares a 2 GiB window: $(cat "$work/$cur.info")"
    printf '%-10s %-42s %5s %9s  %s\n' job "image" exit "peak KiB" text
    for kind in krv flat; do
        [ -f "$i.$kind.zst" ] || { cmd "$kind-zst"; eval "$P"; sh -c "$C" >/dev/null; }
        cp "$i.$kind.zst" "$work/bomb.$kind.zst"
        fhd=$(od -An -tu1 -j4 -N1 "$work/bomb.$kind.zst" | tr -d ' ')
        if [ $(( fhd & 32 )) -ne 0 ]; then
            echo "$kind: the frame is single-segment, with no window descriptor" >&2
            continue
        fi
        printf '\250' | dd of="$work/bomb.$kind.zst" bs=1 seek=5 conv=notrunc status=none
        (cd "$work" && sha256sum "bomb.$kind.zst" > "bomb.$kind.zst.sha256")
        for line in "restore:-y -norestart -td:3" "writeflat:-writeflat -y -norestart -td:4" \
            "inspect:-inspect"; do
            [ "$kind" = krv ] && [ "${line%%:*}" = writeflat ] && continue
            [ "$kind" = flat ] && [ "${line%%:*}" = restore ] && continue
            rc=0
            # shellcheck disable=SC2086   # the options are plain words
            /usr/bin/time -f %M -o "$work/time.txt" "$vodra" ${line#*:} "$work/bomb.$kind.zst" \
                >"$work/cmd.out" 2>&1 || rc=$?
            text=$(grep -o 'needs more memory[^!]*!' "$work/cmd.out" | head -1)
            printf '%-10s %-42s %5s %9s  %s\n' "${line%%:*}" "$kind .zst, window 2 GiB" "$rc" \
                "$(tail -1 "$work/time.txt")" "${text:-(no window text)}"
        done
        printf '%-10s %-42s %5s %9s  %s\n' "zstd -t" "$kind .zst, window 2 GiB" \
            "$(zstd -q -t "$work/bomb.$kind.zst" >/dev/null 2>&1; echo $?)" "" "(zstd's own refusal)"
        rm -f "$work/bomb.$kind.zst" "$work/bomb.$kind.zst.sha256"
    done
}

for cur in real random; do
    case "$cur" in
        real) make_disk real 32 ;;
        random) make_disk random 64 ;;
    esac
    targets
    section times && times_disk
    if [ "$cur" = real ]; then
        section same && same_disk
        section tool && tool_disk
        section bomb && bomb_disk
    fi
    rm -f "$work/$cur".krv* "$work/$cur".flat* "$work/target.disk" "$work/target.same"
    [ "$keep" -eq 1 ] || rm -f "$work/$cur.disk" "$work/$cur.info"
done
rm -f "$work/time.txt" "$work/cmd.out" "$work/cmd.err" "$work/debug.log" "$work/no-bios-area"
rm -rf "$work/nginx"
