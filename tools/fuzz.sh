#!/bin/sh
# Builds the libFuzzer harnesses of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs them one after the other at
# the lowest priority.
#
#   tools/fuzz.sh [seconds] [harness...]     run each harness (default 60 s, all)
#   tools/fuzz.sh minimize <harness> <file>  minimize a crasher into fuzz/crashes/
#   tools/fuzz.sh seeds                      rewrite the seed corpus in fuzz/corpus/
#
# Each harness fuzzes into build-fuzz/corpus/<harness> with fuzz/corpus/<harness> as
# its seeds (the seeds stay as they are); crashers go to build-fuzz/artifacts/ and
# the log to build-fuzz/logs/<harness>.log. Exit status 1 when a harness failed.
set -eu
cd "$(dirname "$0")/.."

ALL_HARNESSES="mount_walk krv_capture probe_restore ini_readers"
BUILD=build-fuzz

max_len() {
    case "$1" in
        mount_walk | krv_capture) echo 65536 ;;
        probe_restore) echo 131072 ;;
        ini_readers) echo 16384 ;;
        *) echo 65536 ;;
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
    ensure_libfuzzer
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DVODRA_FUZZ=ON -DVODRA_TESTS=OFF -DVODRA_SANITIZE=ON -DVODRA_WERROR=ON >/dev/null
    fi
    if ! nice -n 19 cmake --build "$BUILD" -j2 >"$BUILD/build.log" 2>&1; then
        tail -n 40 "$BUILD/build.log" >&2
        exit 1
    fi
}

# Scratch directories of harness processes that have ended (a crash skips their
# clean-up at exit).
clean_scratch() {
    for dir in /dev/shm/vodra-fuzz-* "${TMPDIR:-/tmp}"/vodra-fuzz-*; do
        [ -d "$dir" ] || continue
        pid="${dir##*/vodra-fuzz-}"
        pid="${pid%%-*}"
        kill -0 "$pid" 2>/dev/null || rm -rf "$dir"
    done
}

run_harness() {
    harness="$1"
    seconds="$2"
    corpus="$BUILD/corpus/$harness"
    mkdir -p "$corpus" "$BUILD/artifacts" "$BUILD/logs"
    log="$BUILD/logs/$harness.log"
    echo "== $harness: ${seconds} s"
    status=0
    nice -n 19 "$BUILD/fuzz/fuzz_$harness" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len="$(max_len "$harness")" -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$harness-" "$corpus" "fuzz/corpus/$harness" \
        >"$log" 2>&1 || status=$?
    clean_scratch
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    files="$(find "$corpus" -type f | wc -l)"
    bytes="$(du -sk "$corpus" | cut -f1)"
    echo "   executions: ${runs:-?}, corpus: $files files, ${bytes} KB"
    if [ "$status" -ne 0 ]; then
        echo "   FAILED (status $status); see $log"
        grep -E "ERROR|broken expectation|SUMMARY|Test unit written" "$log" | head -n 20 || true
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
        clean_scratch
        echo "minimized crasher: $out"
        exit 0
        ;;
    seeds)
        build
        "$BUILD/fuzz/fuzz_make_corpus" fuzz/corpus
        clean_scratch
        exit 0
        ;;
esac

seconds="${1:-60}"
[ $# -gt 0 ] && shift
harnesses="${*:-$ALL_HARNESSES}"
build
failed=0
for harness in $harnesses; do
    run_harness "$harness" "$seconds" || failed=1
done
exit "$failed"
