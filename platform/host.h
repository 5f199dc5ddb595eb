// The host services the jobs use. Every job reaches disks, stores, files, the
// console, the clock and the power controls through Host(), never through the C
// library or POSIX directly, and includes the header of each service it uses
// (platform/disks.h, files.h, console.h, clock.h, power.h, interrupts.h, firmware.h,
// terminal_ui.h). The Linux host (host/linux_platform.h) serves a real run and
// defines Host(); tests install a fake with SetHost().
#pragma once

class Disks;
class Files;
class Console;
class Clock;
class Power;
class Interrupts;
class Firmware;
class TerminalUi;

// Every service of the host, as the program reaches it.
struct HostServices {
    Disks& disks;
    Files& files;
    Console& console;
    Clock& clock;
    Power& power;
    Interrupts& interrupts;
    Firmware& firmware;
    TerminalUi& ui;
};

// The services every job uses. Default to the Linux host.
const HostServices& Host();
// Installs other services (tests); nullptr restores the Linux host. The services
// must outlive their installation.
void SetHost(const HostServices* services);
