#!/bin/sh
# Installs the build in the folder given into a scratch prefix and checks that the
# binary and the manual page land where GNUInstallDirs puts them.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for file in bin/vodra share/man/man1/vodra.1; do
    if [ ! -f "$prefix/$file" ]; then
        echo "cmake --install left no $file"
        status=1
    fi
done
[ -x "$prefix/bin/vodra" ] && "$prefix/bin/vodra" -version | grep -q '^vodra 3\.03\.000' ||
    { echo "the installed binary does not print its version"; status=1; }
exit $status
