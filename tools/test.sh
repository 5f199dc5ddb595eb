#!/bin/sh
# Builds vodra and runs every test, in a plain and in a sanitizer build.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"
for variant in plain asan; do
    dir="build-test-$variant"
    flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
    [ "$variant" = asan ] && flags="-DCMAKE_BUILD_TYPE=Debug -DVODRA_SANITIZE=ON"
    # shellcheck disable=SC2086
    cmake -S . -B "$dir" $flags >/dev/null
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
done
echo "all tests passed (plain and sanitizer builds)"
