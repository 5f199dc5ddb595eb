// Helpers for hardening tests: a built FAT16 disk whose fields are one call away
// from being broken, a FakePlatform whose image files fill up or end early, and a
// watchdog that turns a hang into a failure.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/types.h"
#include "fat/fat_volume.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/fat_disk.h"

// ---- A FAT16 disk to damage -------------------------------------------------

// A built disk and where its areas lie, read through FatDiskReader with the areas
// that shape gives, whatever its damaged boot sector says.
struct FatFixture : MemoryVolume {
    VolumeShape shape;
    FatLayout layout{};  // disk is empty when the tree did not fit

    u8* Sector(u32 sector);
    u8* Mbr() { return Sector(0); }
    u8* Boot() { return Sector(shape.dwPartitionStart); }
};

// Where a built volume of shape keeps its areas, for FatDiskReader.
FatAreas AreasOf(const VolumeShape& shape);
// The fixture of a disk of shape holding disk.
FatFixture FatFixtureOf(const VolumeShape& shape, std::vector<u8> disk);
FatFixture BuildFatFixture(const FsNode& root, const VolumeShape& shape);

// An in-memory device holding bytes, whose driver reports heads and sectors per
// track (0 leaves them to the device layer's defaults).
FakeDisk FakeDiskOf(const std::vector<u8>& bytes, u32 heads, u32 sectorsPerTrack);

// The paths ("B/D/E.BIN") of the live short entries of a FAT16 volume whose medium
// starts at bytes[0] and whose areas lie as the fixture's (a KRV image body keeps its
// source's positions), as FatDiskReader::Tree lists them.
std::set<std::string> LiveShortPaths(const std::vector<u8>& bytes, const FatFixture& areasOf);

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
