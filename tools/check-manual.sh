#!/bin/sh
# Formats the manual page as man shows it and fails on every warning man or groff
# gives. Exits 77 (skipped) where man is missing.
set -eu
page=${1:-"$(dirname "$0")/../docs/vodra.1"}
if ! command -v man >/dev/null 2>&1; then
    echo "man is missing; the manual page is not checked"
    exit 77
fi
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
fi
