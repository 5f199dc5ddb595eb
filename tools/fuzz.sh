#!/bin/sh
# Builds the libFuzzer harnesses of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ (or without them, -s plain) and runs them at
# the lowest priority.
#
#   tools/fuzz.sh [options] [harness...]    fuzz each harness (default: all of them)
#       -t seconds    how long each harness runs (default 60)
#       -n runs       stop a harness once it has run this many inputs (default: no limit)
#       -w workers    worker processes per harness (libFuzzer -fork; default 1)
#       -T seconds    the time one input may take before it counts as a hang (default
#                     10; a long run on a virtual machine that the host may pause for
#                     a snapshot wants more, or the pause ends it as a hang)
#       -p            run the harnesses side by side instead of one after the other
#       -b folder     run the harness binaries of folder (a copy of build-fuzz/fuzz/ that
#                     a rebuild leaves alone) instead of building
#       -s plain      build and run the harnesses without the sanitizers, coverage only
#                     (in build-fuzz-plain/): some times faster, for exploring; the corpus
#                     it grows is the same build-fuzz/corpus/<harness>, which a run with
#                     the sanitizers (the default, -s address) then goes on from
#   tools/fuzz.sh [seconds] [harness...]     the same with one worker, as before
#   tools/fuzz.sh minimize <harness> <file>  minimize a crasher into fuzz/crashes/
#   tools/fuzz.sh seeds                      rewrite the named seeds of fuzz/corpus/
#   tools/fuzz.sh list                       the harnesses
#
# Each harness fuzzes into build-fuzz/corpus/<harness> with fuzz/corpus/<harness> as
# its seeds (the seeds stay as they are) and its dictionary of fuzz/dict/ (dict_of); crashers, leaks, timeouts (-T, 10 s) and inputs that
# need more than 2 GB go to build-fuzz/artifacts/ and end the harness's run; the log
# is build-fuzz/logs/<harness>.log. At the end a table gives per harness the
# executions, executions per second (all workers, and per worker), the corpus and
# the coverage (edges and features as libFuzzer counts them). Exit status 1 when a
# harness failed. A fuzzer stopped with SIGINT ends its harness's run as "stopped".
set -eu
cd "$(dirname "$0")/.."

ALL_HARNESSES="mount_walk krv_capture probe_restore ini_readers command_line smbios flat_write
    image_review http_reader krv_stream_restore zstd_reader minisign"
BUILD=build-fuzz
SANITIZE=ON
# Shared by the builds with and without the sanitizers.
CORPORA=build-fuzz/corpus

max_len() {
    case "$1" in
        mount_walk | krv_capture) echo 65536 ;;
        probe_restore | smbios | image_review | krv_stream_restore) echo 131072 ;;
        ini_readers | minisign) echo 16384 ;;
        command_line | http_reader) echo 4096 ;;
        *) echo 65536 ;;
    esac
}

# The dictionary of fuzz/dict/ a harness uses.
dict_of() {
    case "$1" in
        mount_walk | krv_capture) echo fuzz/dict/fat.dict ;;
        probe_restore | flat_write | image_review | krv_stream_restore) echo fuzz/dict/image.dict ;;
        http_reader) echo fuzz/dict/http.dict ;;
        *) echo "fuzz/dict/$1.dict" ;;
    esac
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "fuzz.sh: need root for: $*" >&2
        return 1
    fi
}

# clang's libFuzzer runtime ships in libclang-rt-<version>-dev on Debian.
ensure_libfuzzer() {
    probe="$(mktemp -d)"
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
        >"$probe/probe.cpp"
    if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
        >/dev/null 2>&1; then
        echo "fuzz.sh: installing the libFuzzer runtime (libclang-rt-14-dev)"
        as_root apt-get update
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y libclang-rt-14-dev
    fi
    rm -rf "$probe"
}

build() {
    command -v clang++ >/dev/null 2>&1 || {
        echo "fuzz.sh: clang++ is needed" >&2
        exit 1
    }
    tools/install-deps.sh
    ensure_libfuzzer
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DVODRA_FUZZ=ON -DVODRA_TESTS=OFF -DVODRA_SANITIZE="$SANITIZE" -DVODRA_WERROR=ON \
            >/dev/null
    fi
    # Without a sanitizer's runtime only the harnesses link (their libFuzzer gives the
    # coverage hooks); the seed generator and the program need the build with them.
    targets=""
    if [ "$SANITIZE" = OFF ]; then
        for harness in $harnesses; do targets="$targets --target fuzz_$harness"; done
    fi
    # shellcheck disable=SC2086 # one word per target
    if ! nice -n 19 cmake --build "$BUILD" -j4 $targets >"$BUILD/build.log" 2>&1; then
        tail -n 40 "$BUILD/build.log" >&2
        exit 1
    fi
}

# The value of a field ("cov:", "corp:", ...) in libFuzzer's last status line.
field() {
    sed -n "s/.* $2 \\([0-9]*\\).*/\\1/p" "$1" | tail -n 1
}

# Runs one harness; writes its line of the table to $BUILD/logs/<harness>.row.
run_harness() {
    harness="$1"
    corpus="$CORPORA/$harness"
    mkdir -p "$corpus" "$BUILD/artifacts" "$BUILD/logs"
    log="$BUILD/logs/$harness.log"
    set -- -max_total_time="$SECONDS_EACH" -timeout="$HANG" -rss_limit_mb=2048 \
        -max_len="$(max_len "$harness")" -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$harness-"
    [ -n "$RUNS" ] && set -- "$@" -runs="$RUNS"
    dict="$(dict_of "$harness")"
    [ -f "$dict" ] && set -- "$@" -dict="$dict"
    # Timeouts and memory limits end a run here as crashes do.
    [ "$WORKERS" -gt 1 ] && set -- "$@" -fork="$WORKERS" -ignore_timeouts=0 -ignore_ooms=0
    status=0
    start=$(date +%s)
    # Allocation stacks of 5 frames instead of 30 and a quarantine of 16 MB instead of
    # 256 MB: each input allocates and frees a lot, and both cost per allocation; a
    # report still names the allocating code (and LeakSanitizer, which needs at least
    # two frames, still sees leaks), and a crasher replays with full stacks in the
    # tests. Options given in ASAN_OPTIONS come after these and win.
    ASAN_OPTIONS="malloc_context_size=5:quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
        nice -n 19 "$BINARIES/fuzz_$harness" "$@" "$corpus" "fuzz/corpus/$harness" \
        >"$log" 2>&1 || status=$?
    elapsed=$(($(date +%s) - start))
    [ "$elapsed" -gt 0 ] || elapsed=1
    if [ "$WORKERS" -gt 1 ]; then
        # Fork mode: "#runs: cov: N ft: N corp: N exec/s N ...".
        runs="$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)"
    else
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    fi
    runs="${runs:-0}"
    cov="$(field "$log" cov:)"
    ft="$(field "$log" ft:)"
    files="$(find "$corpus" -type f | wc -l)"
    kbytes="$(du -sk "$corpus" | cut -f1)"
    rate=$((runs / elapsed))
    if [ "$status" -eq 0 ]; then
        result=ok
    elif grep -q "run interrupted" "$log" && ! grep -qE "ERROR: libFuzzer|SUMMARY" "$log"; then
        # Stopped from outside (SIGINT to the fuzzer) with nothing found.
        result=stopped
        status=0
    else
        result="FAILED ($status)"
    fi
    printf '%-14s %12s %8s %8s %6s %7s %8s %6s %7s  %s\n' "$harness" "$runs" "$rate" \
        "$((rate / WORKERS))" "$WORKERS" "$files" "${kbytes}K" "${cov:-?}" "${ft:-?}" \
        "$result" >"$BUILD/logs/$harness.row"
    if [ "$status" -ne 0 ]; then
        grep -E "ERROR|broken expectation|SUMMARY|Test unit written|crash-|leak-|timeout-|oom-" \
            "$log" | head -n 20 >&2 || true
        return 1
    fi
    return 0
}

case "${1:-}" in
    minimize)
        [ $# -eq 3 ] || {
            echo "usage: tools/fuzz.sh minimize <harness> <crash file>" >&2
            exit 2
        }
        build
        mkdir -p "fuzz/crashes/$2"
        out="fuzz/crashes/$2/$(basename "$3")"
        # Reported findings count here: the crasher may be one of them.
        VODRA_FUZZ_ALL_FINDINGS=1 nice -n 19 "$BUILD/fuzz/fuzz_$2" -minimize_crash=1 -runs=20000 \
            -timeout=10 -rss_limit_mb=2048 -exact_artifact_path="$out" "$3"
        echo "minimized crasher: $out"
        exit 0
        ;;
    seeds)
        build
        "$BUILD/fuzz/fuzz_make_corpus" fuzz/corpus
        exit 0
        ;;
    list)
        echo "$ALL_HARNESSES"
        exit 0
        ;;
esac

SECONDS_EACH=60
RUNS=""
HANG=10
WORKERS=1
PARALLEL=0
BINARIES=""
case "${1:-}" in
    [0-9]*)
        SECONDS_EACH="$1"
        shift
        ;;
esac
while getopts t:n:w:pb:s:T: option; do
    case "$option" in
        t) SECONDS_EACH="$OPTARG" ;;
        n) RUNS="$OPTARG" ;;
        w) WORKERS="$OPTARG" ;;
        T) HANG="$OPTARG" ;;
        p) PARALLEL=1 ;;
        b) BINARIES="$OPTARG" ;;
        s)
            case "$OPTARG" in
                address) ;;
                plain)
                    SANITIZE=OFF
                    BUILD=build-fuzz-plain
                    ;;
                *)
                    echo "fuzz.sh: -s address or -s plain" >&2
                    exit 2
                    ;;
            esac
            ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
harnesses="${*:-$ALL_HARNESSES}"
# The list on one line: the harness at the end of a line of ALL_HARNESSES is known too.
known=" $(echo $ALL_HARNESSES) "
for harness in $harnesses; do
    case "$known" in
        *" $harness "*) ;;
        *)
            echo "fuzz.sh: no harness $harness (tools/fuzz.sh list)" >&2
            exit 2
            ;;
    esac
done
[ -n "${BINARIES:-}" ] || BINARIES="$BUILD/fuzz"
[ "$BINARIES" = "$BUILD/fuzz" ] && build
mkdir -p "$BUILD/logs"
failed=0
if [ "$PARALLEL" -eq 1 ]; then
    pids=""
    for harness in $harnesses; do
        run_harness "$harness" &
        pids="$pids $!"
    done
    for pid in $pids; do
        wait "$pid" || failed=1
    done
else
    for harness in $harnesses; do
        echo "== $harness: ${SECONDS_EACH} s, $WORKERS worker(s)${RUNS:+, at most $RUNS runs}"
        run_harness "$harness" || failed=1
    done
fi
printf '%-14s %12s %8s %8s %6s %7s %8s %6s %7s  %s\n' harness executions exec/s \
    "per wkr" workers inputs corpus cov ft result
for harness in $harnesses; do
    cat "$BUILD/logs/$harness.row"
done
exit "$failed"
