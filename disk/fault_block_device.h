// A block device that misbehaves on purpose, around any other: the faults a test
// needs to see that every caller handles a disk that fails (in the manner of
// e2fsprogs' test_io).
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/block_device.h"

struct BlockFaults {
    i64 failReadAt = -1;           // a read that covers this sector fails, moving nothing
    i64 failWriteAt = -1;          // a write that covers this sector fails
    int failWriteOccurrence = -1;  // only that covering write (0: the first); -1: every one
    // A failing transfer moves the sectors before the failing one first.
    bool shortTransfer = false;
    i64 crashAfterWrites = -1;  // writes after this many are dropped (the power went)
    i64 changeSector = -1;      // a write of this sector lands with its first byte inverted
    int changeOccurrence = -1;  // only that write of changeSector (0: the first); -1: every one
    // The host's cache keeps the changed sector as it was meant: reads see the change
    // only once the cache is dropped.
    bool cacheHidesChange = false;
    bool failGeometry = false;
    bool failFirstGeometry = false;  // only the first geometry query of the device fails
    bool failFlush = false;
    bool failClose = false;
    u32 error = ERROR_GEN_FAILURE;  // the code of a failed transfer
    u32 geometryError = ERROR_NOT_SUPPORTED;
    u32 flushError = ERROR_WRITE_FAULT;
    u32 closeError = ERROR_INVALID_HANDLE;
};

// What the device saw; a test reads it after the run.
struct BlockFaultLog {
    int reads = 0;
    int writes = 0;  // writes that reached the inner device (whole or short)
    int failedReads = 0;
    int failedWrites = 0;
    int droppedWrites = 0;  // writes after the crash point, answered 0 and lost
    int changedWrites = 0;
    int coveringWrites = 0;  // writes that covered failWriteAt
    int changeCovering = 0;  // writes that covered changeSector
    int cacheDrops = 0;
    int flushes = 0;
};

class FaultBlockDevice : public BlockDevice {
  public:
    // faults and log may be shared with the test, which can change the faults while
    // the device is in use; both must outlive the device.
    FaultBlockDevice(std::unique_ptr<BlockDevice> inner, const BlockFaults* faults,
                     BlockFaultLog* log)
        : inner_(std::move(inner)), faults_(faults), log_(log) {}
    u32 Geometry(BlockGeometry* geometry) override;
    u32 Read(u64 first, u32 count, void* buffer) override;
    u32 Write(u64 first, u32 count, const void* buffer) override;
    u32 Flush() override;
    u32 DropCache() override;
    u32 Close() override;

  private:
    std::unique_ptr<BlockDevice> inner_;
    const BlockFaults* faults_;
    BlockFaultLog* log_;
    std::map<u64, std::vector<u8>> cached_;  // sectors the cache holds unlike the medium
    bool askedGeometry_ = false;
    u32 bytesPerSector_ = 0;
};
