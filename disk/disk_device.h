// One open block device DSKn: with its geometry, and its store control. The device
// comes from the host's disks service; every failure is one debug line carrying the
// failed operation's own error code.
#pragma once

#include <memory>

#include "base/report.h"
#include "base/types.h"
#include "platform/block_device.h"
#include "platform/disks.h"

class DiskDevice {
  public:
    // Failures are written to the debug output through reporter, which must
    // outlive the device.
    explicit DiskDevice(Reporter& reporter) : reporter_(reporter) {}
    ~DiskDevice() { Close(); }
    DiskDevice(const DiskDevice&) = delete;
    DiskDevice& operator=(const DiskDevice&) = delete;

    // Opens DSKn: and settles its geometry. A number that does not fit the 8-bit
    // device number is refused. ReadOnly: every write fails, and a disk the host
    // lets the job read but not write opens too.
    bool Open(i32 deviceNumber, DiskAccess access = DiskAccess::ReadWrite);
    // True when no handle is left open.
    bool Close();
    // Move count sectors from first; false when size is below count x sector size,
    // when the transfer exceeds 2^32 - 1 bytes, or when the device fails.
    bool ReadSectors(u32 first, u32 count, void* buffer, u32 size);
    bool WriteSectors(u32 first, u32 count, const void* buffer, u32 size);
    // Puts every sector written so far on the medium; false when that failed.
    bool Flush();
    // Flushes, then forgets what the host keeps in memory of the device, so that later
    // reads come from the medium; false when either failed.
    bool DropCache();
    // From here until Close, every write through this device lands in an in-memory
    // copy-on-write overlay that later reads see, and the disk itself is only read.
    // False when the device is not open.
    bool KeepWritesInMemory();
    // Takes the device's store off line, and mounts its first partition again once
    // everything written through this device is on the disk.
    bool Dismount();
    bool Mount();

    u8 byDevNum = 0xFF;
    std::unique_ptr<BlockDevice> hDevice;  // nullptr while closed
    u32 dwTotalSectors = 0;
    u32 dwCylinders = 0;
    u32 dwHeads = 0;
    u32 dwSectorsPerTrack = 0;
    u32 dwBytesPerSector = 0;
    // Every sector the device has, as its driver counts them (at most 2^32 - 1):
    // dwTotalSectors and the sectors of the last, partial cylinder. Transfers reach
    // all of them; the geometry and what a restore lays out stay whole cylinders.
    u32 deviceSectors = 0;

  private:
    Reporter& reporter_;
    bool CheckBuffer(u32 count, u32 size) const;
    // The disk and the bytes moved, for the run's record.
    void NoteDisk() const;
    void NoteBytes(u32 count, bool written) const;
};

// Reports DSK1: to DSK9: with their geometry, one console line each, as each
// device is opened.
void DumpDevices(Reporter& reporter);
