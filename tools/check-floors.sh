#!/bin/sh
# Checks that every product file includes only what stands below it, or beside it in
# its own module:
#
#   app/  host/                   entry, command line, operator texts, reporters;
#                                 the Linux host's services and Host()
#   capture/  restore/            the jobs
#   fat/                          FAT16 engine, directory walk, the own mount
#   disk/  digest/  compress/     DiskDevice and the block-device wrappers; SHA-256
#   net/  ui/                     and checksum files; zstd streams; the HTTP range
#                                 reader; the window system and the terminal
#   platform/                     the host services' interfaces, one header each, and
#                                 the Linux building blocks (descriptors, host files)
#   format/  resources/           on-disk records, built-in templates
#   base/                         types, byte order, texts, the reporter
#
# Modules on one floor do not include each other. The build holds to the same order:
# each module is a library of its own that links only the modules below it, and sees
# only their headers (CMakeLists.txt).
#
# Prints each include that breaks the order and exits 1 when there is one.
set -eu
cd "$(dirname "$0")/.."
floor() {
    case "$1" in
        base) echo 0 ;;
        format | resources) echo 1 ;;
        platform) echo 2 ;;
        disk | digest | compress | net | ui) echo 3 ;;
        fat) echo 4 ;;
        capture | restore) echo 5 ;;
        app | host) echo 6 ;;
        *) echo "" ;;
    esac
}
# --floor MODULE prints the module's floor (tools/check-link-floors.sh asks).
if [ "${1:-}" = --floor ]; then
    floor "$2"
    exit 0
fi
status=0
for dir in base format resources platform disk digest compress net ui fat capture restore app host; do
    own=$(floor "$dir")
    for file in "$dir"/*.h "$dir"/*.cpp; do
        [ -f "$file" ] || continue
        for used in $(sed -n 's/^#include "\([a-z_]*\)\/.*/\1/p' "$file" | sort -u); do
            [ "$used" = "$dir" ] && continue
            other=$(floor "$used")
            if [ -z "$other" ] || [ "$other" -ge "$own" ]; then
                echo "$file includes $used/, which does not stand below $dir/"
                status=1
            fi
        done
    done
done
exit $status
