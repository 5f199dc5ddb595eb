// The block-device boundary: one disk or disk image moved in whole sectors. Every
// operation answers 0 on success or the host's error code for that failure, so that
// each failed transfer carries its own code.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "base/error_codes.h"
#include "base/types.h"

// What the driver says about a disk. heads and sectorsPerTrack are 0 when the driver
// has no such figures.
struct BlockGeometry {
    u64 totalSectors = 0;
    u32 bytesPerSector = 0;
    u32 heads = 0;
    u32 sectorsPerTrack = 0;
};

// The block devices of this program answer with base/error_codes.h's codes where the
// host gives none.

class BlockDevice {
  public:
    virtual ~BlockDevice() = default;
    virtual u32 Geometry(BlockGeometry* geometry) = 0;
    // Move count sectors from first; buffer holds count x bytesPerSector bytes. A
    // transfer that reaches past the last sector fails and moves nothing.
    virtual u32 Read(u64 first, u32 count, void* buffer) = 0;
    virtual u32 Write(u64 first, u32 count, const void* buffer) = 0;
    // Puts every sector written so far on the medium. A device whose Flush answered
    // 0 holds every earlier write.
    virtual u32 Flush() = 0;
    // Forgets what the host keeps in memory of the device, so that every later Read
    // comes from the medium itself; asked after a Flush. A device that cannot promise
    // that answers ERROR_NOT_SUPPORTED.
    virtual u32 DropCache() { return ERROR_NOT_SUPPORTED; }
    // Flushes and releases the device. On failure the device stays usable and Close
    // may be asked again; the destructor releases it regardless.
    virtual u32 Close() = 0;
};

// A disk held in memory, in a byte vector the caller owns and keeps alive while the
// device is in use (tests look at it directly). The vector never grows.
class MemoryBlockDevice : public BlockDevice {
  public:
    MemoryBlockDevice(std::vector<u8>* bytes, BlockGeometry geometry)
        : bytes_(bytes), geometry_(geometry) {}
    u32 Geometry(BlockGeometry* geometry) override;
    u32 Read(u64 first, u32 count, void* buffer) override;
    u32 Write(u64 first, u32 count, const void* buffer) override;
    u32 Flush() override { return 0; }
    u32 DropCache() override { return 0; }  // the bytes are the medium
    u32 Close() override { return 0; }

  private:
    // The byte offset of the range, or false when it leaves the disk or the bytes.
    bool Range(u64 first, u32 count, u64* offset, u64* length) const;
    std::vector<u8>* bytes_;
    BlockGeometry geometry_;
};

// Gathers consecutive writes into runs of up to runBytes before they reach the inner
// device; a write of runBytes or more ends the run before it and goes out as it is.
// An error of a gathered write reaches the Write that puts it on the inner
// device (the one that ends the run) or the Flush or Close that does; a Read never
// flushes and never reports it, and sees every earlier write. After a failed run
// every later Write, Flush and Close fails with that run's error, since the disk no
// longer holds what the caller believes it wrote.
class WriteRunsDevice : public BlockDevice {
  public:
    explicit WriteRunsDevice(std::unique_ptr<BlockDevice> inner, size_t runBytes = 1 << 20);
    u32 Geometry(BlockGeometry* geometry) override { return inner_->Geometry(geometry); }
    u32 Read(u64 first, u32 count, void* buffer) override;
    u32 Write(u64 first, u32 count, const void* buffer) override;
    u32 Flush() override;
    // Puts the gathered run on the inner device first.
    u32 DropCache() override;
    u32 Close() override;

  private:
    u32 PutRun();
    u32 Settle();  // the geometry the runs are measured in
    std::unique_ptr<BlockDevice> inner_;
    size_t runBytes_;
    bool settled_ = false;
    BlockGeometry geometry_;
    std::vector<u8> run_;
    u64 runFirst_ = 0;  // sector
    u32 runSectors_ = 0;
    u32 failed_ = 0;
};

// A copy-on-write view of a disk: a write lands in memory, one copy per sector, and
// every later read sees it in place of the disk's own sector; nothing written ever
// reaches the inner device, which is only read. Flush has nothing to put on the
// medium and answers 0. A write that finds no memory fails and changes nothing.
class CopyOnWriteDevice : public BlockDevice {
  public:
    explicit CopyOnWriteDevice(std::unique_ptr<BlockDevice> inner) : inner_(std::move(inner)) {}
    u32 Geometry(BlockGeometry* geometry) override { return inner_->Geometry(geometry); }
    u32 Read(u64 first, u32 count, void* buffer) override;
    u32 Write(u64 first, u32 count, const void* buffer) override;
    u32 Flush() override { return 0; }
    u32 Close() override { return inner_->Close(); }
    // Sectors the overlay holds.
    size_t ChangedSectors() const { return sectors_.size(); }

  private:
    u32 Settle();  // the geometry the sectors are measured in
    std::unique_ptr<BlockDevice> inner_;
    bool settled_ = false;
    BlockGeometry geometry_;
    std::map<u64, std::unique_ptr<u8[]>> sectors_;
};
