// The host's disks DSK1: to DSK9: and their stores (Host().disks).
#pragma once

#include <memory>
#include <string>

#include "base/types.h"
#include "platform/block_device.h"

// The disk that holds the flash volume: "\Hard Disk\" and the system's settings.
inline constexpr int FLASH_DISK = 1;

// How a store operation ended.
enum class StoreResult {
    Done,
    NoStore,      // no such DSKn: (or DSK255: for a device that is not open)
    NoPartition,  // the store holds no partition to mount
    Failed,       // the store is known, but it could not be taken off line or back
};

// How a job holds its disk: shared with other jobs that only share it, or alone.
enum class DiskClaim {
    Shared,
    Exclusive,
};

// How a job opens its disk.
enum class DiskAccess {
    ReadWrite,
    ReadOnly,  // the job only reads it
};

enum class ClaimResult {
    Done,
    InUse,        // another job holds the disk
    Unavailable,  // no such DSKn:, or it cannot be opened: the job's own open says why
};

// DSK1: to DSK9: and their stores: a store is one DSKn: as the host sees it.
class Disks {
  public:
    virtual ~Disks() = default;
    // DSKn: as a block device; nullptr with *error set when there is none, when it is
    // the host's own system disk, or when it cannot be opened.
    virtual std::unique_ptr<BlockDevice> OpenDisk(int number, u32* error) = 0;
    // OpenDisk for a job that only reads the disk: a disk the host lets it read but
    // not write opens too, and every write through it fails.
    virtual std::unique_ptr<BlockDevice> OpenDiskForReading(int number, u32* error) {
        return OpenDisk(number, error);
    }
    // Takes DSKn:'s store off line, and mounts its first partition again.
    virtual StoreResult DismountStore(int number) = 0;
    virtual StoreResult MountStore(int number) = 0;
    // Whether the files of DSKn:'s volume can be reached now.
    virtual bool StoreOnline(int number) = 0;
    // The registry flush: puts what the host's file system holds of DSKn:'s volume,
    // the system's settings among it, on the disk.
    virtual void FlushRegistry(int number) = 0;
    // Holds DSKn: for the job until ReleaseDisk (or the end of the process): other
    // jobs cannot claim it exclusively meanwhile, nor at all while it is held
    // exclusively. Never waits. The job's own opens of the disk are not affected.
    virtual ClaimResult ClaimDisk(int number, DiskClaim claim) = 0;
    virtual void ReleaseDisk(int number) = 0;
    // What DSKn: names on the host (a device node or a disk file); empty when the
    // host does not say.
    virtual std::wstring DiskPath(int number) {
        (void)number;
        return {};
    }
};
