#!/bin/sh
# Makes the demo terminal's disks in DIR: dsk1.img, a 64 MiB flash disk with one
# FAT16 partition at sector 32 holding a small system tree, and dsk2.img, an empty
# 128 MiB disk.
set -eu
dir="$1"
mkdir -p "$dir"
disk="$dir/dsk1.img"
rm -f "$disk" "$dir/dsk2.img"
truncate -s 64M "$disk"
truncate -s 128M "$dir/dsk2.img"
echo 'start=32, type=e, bootable' | sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null
sectors=$(( 64 * 2048 - 32 ))
mkfs.fat -F 16 -s 4 --offset=32 -h 32 -n VODRADEMO "$disk" $(( sectors / 2 )) >/dev/null
tree="$dir/tree"
rm -rf "$tree"
mkdir -p "$tree/WINDOWS/Fonts" "$tree/Documents and Settings/default" "$tree/Program Files/Thin Client"
printf '[Image]\r\nModDate=01/01/2026 00:00\r\nKRVBIOS=B52N7,B52H6\r\n' > "$tree/IMAGE.INI"
printf 'boot loader settings\r\n' > "$tree/BOOT.INI"
head -c 300000 /dev/urandom > "$tree/WINDOWS/NK.BIN"
head -c 4096 /dev/urandom > "$tree/WINDOWS/Fonts/Tahoma Regular.ttf"
printf 'user profile\r\n' > "$tree/Documents and Settings/default/user.dat"
printf 'remote desktop client\r\n' > "$tree/Program Files/Thin Client/A long program name.exe"
MTOOLS_SKIP_CHECK=1 mcopy -s -i "$disk@@16384" "$tree"/* ::/
rm -rf "$tree"
