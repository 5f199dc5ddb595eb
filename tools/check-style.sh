#!/bin/sh
# Checks the layout of every C++ file against .clang-format, and the product code
# against .clang-tidy, using the compile commands of a build directory.
#
#   tools/check-style.sh BUILD_DIR
#
# Exits 1 when a file is not formatted or clang-tidy finds something.
set -eu
cd "$(dirname "$0")/.."
build="${1:?usage: tools/check-style.sh BUILD_DIR}"
jobs="$(nproc 2>/dev/null || echo 2)"

echo "== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror || {
    echo "check-style.sh: the files above are not laid out by .clang-format (clang-format -i)" >&2
    exit 1
}

echo "== clang-tidy"
# The product's folders: every folder with sources but the tests and the fuzzers.
folders=$(git ls-files '*.cpp' | sed -n 's|^\([a-z_]*\)/[^/]*\.cpp$|\1|p' | sort -u |
    grep -v -x -e tests -e fuzz | paste -sd'|' -)
top="$(pwd)"
run-clang-tidy -quiet -j "$jobs" -p "$build" -header-filter="^$top/($folders)/" \
    "^$top/($folders)/[^/]*\.cpp\$" >"$build/clang-tidy.log" 2>&1 || {
    grep -E "(warning|error):" "$build/clang-tidy.log" | sort -u >&2
    echo "check-style.sh: clang-tidy found the above (whole log: $build/clang-tidy.log)" >&2
    exit 1
}
echo "clang-tidy: nothing found"
