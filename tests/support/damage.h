// Helpers for hardening tests: a built FAT16 disk whose fields are one call away
// from being broken, a FakePlatform whose image files fill up or end early, and a
// watchdog that turns a hang into a failure.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "base/types.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"

// ---- A FAT16 disk to damage -------------------------------------------------

struct FatFixture {
    VolumeShape shape;
    FatLayout layout{};
    std::vector<u8> disk;  // empty when the tree did not fit

    u8* Sector(u32 sector);
    u8* Mbr() { return Sector(0); }
    u8* Boot() { return Sector(shape.dwPartitionStart); }
    u8* RootSlot(int slot);
    u8* Cluster(u16 cluster);
    u32 ClusterBytes() const;
    u16 Fat(u16 index) const;
    // Sets a FAT entry in every FAT copy, so that the copies stay equal.
    void SetFat(u16 index, u16 value);
    // The clusters of the chain from first, in order, up to its end mark.
    std::vector<u16> Chain(u16 first) const;
    // The short entry at a path of 8.3 names below the root, "B/D/E.BIN" or
    // "DOCUME~1/DEFAUL~1"; nullptr when there is none.
    u8* Find(const std::string& path);
    // The root slot of an entry returned by Find, or -1 when it lies in a folder.
    int RootSlotOf(const u8* entry) const;
};

FatFixture BuildFatFixture(const FsNode& root, const VolumeShape& shape);

// An in-memory device holding bytes, whose driver reports heads and sectors per
// track (0 leaves them to the device layer's defaults).
FakeDisk FakeDiskOf(const std::vector<u8>& bytes, u32 heads, u32 sectorsPerTrack);

// The paths ("B/D/E.BIN") of the live short entries of a FAT16 volume whose medium
// starts at bytes[0] and whose areas lie as layout says (a KRV image body keeps its
// source's positions): dot, deleted, long-name and 0x28 entries left out, each
// folder read along FAT copy 1 up to its first end entry, no cluster read twice and
// nothing read past the end of bytes.
std::set<std::string> LiveShortPaths(const std::vector<u8>& bytes, const FatLayout& layout,
                                     u32 rootEntries, u32 sectorsPerCluster);

// ---- Image files that fill up or end early ----------------------------------

struct FileFaultPlan {
    // A file created for writing holds at most this many bytes (the medium is full
    // from there); -1: no limit. A write reaching past it writes the bytes that
    // still fit when shortTransfer is set, none when it is not, and returns the
    // whole records written.
    i64 capacity = -1;
    bool shortTransfer = true;
    // A host file opened for reading ends here for every read (it was cut short
    // while the job ran); -1: no limit.
    i64 readLimit = -1;
};

class FaultyFilePlatform : public FakePlatform {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override;
    FileFaultPlan plan;
    int failedTransfers = 0;  // writes and reads the plan cut short
};

// ---- A watchdog ---------------------------------------------------------------

// Runs body on a thread of its own and waits for it at most seconds. A body that
// has not finished by then is a hang: the failure is written to standard error and
// the test program ends at once with status 1, since the body cannot be stopped.
void RunWithWatchdog(const std::string& what, int seconds, const std::function<void()>& body);
