#!/bin/sh
# Builds vodra and runs every test, warnings as errors: with g++ in a plain and in a
# sanitizer build, and with clang++ in a plain build. After the plain build's tests,
# tools/check-style.sh checks the layout of every file and runs clang-tidy.
#
#   tools/test.sh [variant...]     plain, asan, clang (default: all three)
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"
variants="${*:-plain asan clang}"
for variant in $variants; do
    dir="build-test-$variant"
    compiler=""
    case "$variant" in
        plain) flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" ;;
        asan) flags="-DCMAKE_BUILD_TYPE=Debug -DVODRA_SANITIZE=ON" ;;
        clang)
            flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
            compiler="CC=clang CXX=clang++"
            ;;
        *)
            echo "test.sh: unknown variant $variant (plain, asan, clang)" >&2
            exit 2
            ;;
    esac
    echo "== $variant build"
    # shellcheck disable=SC2086
    env $compiler cmake -S . -B "$dir" $flags -DVODRA_WERROR=ON >/dev/null
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
    if [ "$variant" = plain ]; then
        tools/check-style.sh "$dir"
    fi
done
echo "all tests passed ($variants)"
