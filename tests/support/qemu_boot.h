// Booting a disk image in qemu-system-i386 and watching its first serial port, for
// tests of boot code and of restored disks.
#pragma once

#include <string>

// True when qemu-system-i386 is on PATH.
bool HaveQemu();

struct QemuBootResult {
    bool started = false;  // qemu could be started
    bool seen = false;     // the expected text appeared before the time ran out
    // What the serial port carried: the BIOS's screen output (copied there by its
    // serial console, escape sequences removed) and whatever the booted code wrote to
    // COM1.
    std::string serial;
};

// Boots the raw image diskImage as the first hard disk, without a display, and
// watches the serial output until expected appears, qemu ends, or timeoutSeconds
// pass; qemu is then stopped. The image itself is not changed (qemu's snapshot mode).
// Files beside the image, diskImage + ".serial" and ".qemu.log", keep the raw serial
// output and qemu's own messages.
QemuBootResult BootDiskImage(const std::string& diskImage, const std::string& expected,
                             int timeoutSeconds);

// Assembles a nasm source into a flat binary; true when nasm succeeded.
bool AssembleFlatBinary(const std::string& source, const std::string& output);
