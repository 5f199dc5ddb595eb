// How DSKn: maps onto the host: the VODRA_DSKn settings, disk sizes, the host's
// mounts of a block device, and the tool's own mount of a store.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/types.h"

struct DiskConfig {
    std::string path;
    bool isBlockDevice = false;
    u32 heads = 0;            // 0: the device layer's default
    u32 sectorsPerTrack = 0;  // 0: the device layer's default
    u32 bytesPerSector = 512;
    bool bytesPerSectorGiven = false;
};

// Reads VODRA_DSKn ("path[,heads=H][,sectors=S][,bps=B]"); false when unset or malformed.
bool ReadDiskConfig(int number, DiskConfig* config);
// Sector size and count of an open disk; a block device answers for itself.
bool MeasureDisk(int fd, DiskConfig* config, u64* totalSectors);
// True when the block device (or one of its partitions) holds the host's root.
bool IsSystemDisk(const std::string& devicePath);
bool SystemDiskAllowed();
// True while the host has the block device or any of its partitions mounted.
bool HostHasMounts(const std::string& devicePath);
// Mount point of DSKn:'s first mounted partition on the host, or empty.
std::string HostMountPoint(int number);

// Takes DSKn:'s store off line: unmounts the host's mounts of it, or switches the
// tool's own mount off. false when a mount stays in place.
bool DismountDisk(int number);
// Brings DSKn:'s store back: re-reads the partition table and mounts the first
// partition where it was, or switches the tool's own mount on again.
bool MountDisk(int number);
// Whether the tool's own mount of DSKn: is on line (every store starts mounted).
bool OwnMountOnline(int number);

// The number n of the configured DSKn: that is the file (st_dev, st_ino) or, for a
// block device, the device st_rdev; 0 when none is.
int DiskOfFile(const struct stat& st);

// The file a loop block device (st_rdev device) reads and writes, as the kernel
// names it under sysRoot ("/sys": dev/block/MAJOR:MINOR/loop/backing_file); empty
// for any other device and for a loop device without a file.
std::string LoopBackingFile(const std::string& sysRoot, dev_t device);

// This process's hold on DSKn:: one descriptor of its own, with a flock on it
// (shared or exclusive) and, for an exclusive hold on a block device that nothing
// on the host has mounted, opened O_EXCL as well. A loop device's backing file is
// held alike, so that the file and the loop device are one disk to the holds.
enum class DiskHold { Held, InUse, Unavailable };
DiskHold HoldDisk(int number, bool exclusive);
void DropDiskHold(int number);
// The descriptor of the hold on DSKn:, or -1: the partition table is re-read
// through it, since an exclusive opener is the only one the kernel lets do that.
int DiskHoldDescriptor(int number);
