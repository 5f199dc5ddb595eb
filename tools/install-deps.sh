#!/bin/sh
# Installs what building, testing and the demo need, where it is missing.
set -eu
need=""
have() { command -v "$1" >/dev/null 2>&1; }
have cmake || need="$need cmake"
have g++ || need="$need g++"
have nasm || need="$need nasm"
have mkfs.fat || need="$need dosfstools"
have mcopy || need="$need mtools"
have sfdisk || need="$need fdisk"
have qemu-system-i386 || need="$need qemu-system-x86"
have tmux || need="$need tmux"
# tools/delta-bench.sh counts the bytes written with strace.
have strace || need="$need strace"
have clang++ || need="$need clang"
have clang-format || need="$need clang-format"
have run-clang-tidy || need="$need clang-tidy"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/ncurses.h ] || need="$need libncurses-dev"
ls /usr/include/curl/curl.h /usr/include/*/curl/curl.h >/dev/null 2>&1 ||
    need="$need libcurl4-openssl-dev"
# The tests of images by URL serve them with nginx, and take the captures' uploads
# with its dav module (in nginx-light).
[ -x /usr/sbin/nginx ] || need="$need nginx-light"
# The tests of images from standard input send them with udp-sender to
# udp-receiver piped into the flat write; the room of receivers needs ip (iproute2).
have udp-sender || need="$need udpcast"
have ip || need="$need iproute2"
[ -f /usr/include/openssl/evp.h ] || need="$need libssl-dev"
[ -f /usr/include/nlohmann/json.hpp ] || need="$need nlohmann-json3-dev"
[ -f /usr/include/xxhash.h ] || need="$need libxxhash-dev"
# The compressed images (libzstd-dev); the tests check them with the zstd tool.
[ -f /usr/include/zstd.h ] || need="$need libzstd-dev"
have zstd || need="$need zstd"
have pkg-config || need="$need pkg-config"
# The minisign signatures (libsodium-dev); the tests check them with the minisign tool.
[ -f /usr/include/sodium.h ] || need="$need libsodium-dev"
have minisign || need="$need minisign"

# The table of volumes other tools made resizes one with fatresize and sorts one with
# fatsort; iconv (libc-bin) made the code-page tables of tools/make-code-pages.py.
have fatresize || need="$need fatresize"
have fatsort || need="$need fatsort"
if [ -n "$need" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq --no-install-recommends $need
fi
