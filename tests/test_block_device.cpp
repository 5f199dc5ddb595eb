// The block-device boundary's wrappers over the in-memory disk: the fault wrapper
// does exactly the harm it is asked for, and the write-run gatherer hands every
// error to the write or flush that put the run on the disk, never to a read; the
// copy-on-write overlay keeps every write from the disk below.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk/fault_block_device.h"
#include "host/linux_platform.h"
#include "platform/block_device.h"
#include "support/process.h"

namespace {

constexpr u32 BPS = 512;
constexpr u32 SECTORS = 64;
// The code the Faults helper has the wrapper answer with. It differs from the two below, so a case
// can tell an injected fault from a refused range or a failed flush.
constexpr u32 FAILED = 0x1F;
constexpr u32 PAST_END = ERROR_SECTOR_NOT_FOUND;
constexpr u32 FLUSH_FAILED = ERROR_WRITE_FAULT;

// One step of a script: a write of count sectors filled with fill, a read that
// must see fill in every sector, a flush or a close, and the code it must answer.
struct Op {
    char kind;  // 'W', 'R', 'F', 'C'
    u64 first = 0;
    u32 count = 0;
    u8 fill = 0;
    u32 result = 0;
};
// Builders for the steps; result defaults to 0, so that a case spells out only the codes of steps
// that must fail.
Op W(u64 first, u32 count, u8 fill, u32 result = 0) {
    return {'W', first, count, fill, result};
}
// For a read that must fail, fill plays no part, as the buffer is compared only after a result of
// 0.
Op R(u64 first, u32 count, u8 fill, u32 result = 0) {
    return {'R', first, count, fill, result};
}
Op F(u32 result = 0) {
    return {'F', 0, 0, 0, result};
}
Op C(u32 result = 0) {
    return {'C', 0, 0, 0, result};
}

// Two bytes of a sector are enough to tell a whole write from a changed one, which differs in the
// first byte alone.
struct Landed {
    u32 sector;
    u8 firstByte;  // the sector's first byte on the disk at the end
    u8 lastByte;
};

// A case runs its ops in order on a zeroed disk; disk and the two counts are judged once the last
// step is done.
struct BlockCase {
    const char* name;
    BlockFaults faults;
    bool gather;  // the write-run gatherer (runs of 8 sectors) above the fault wrapper
    std::vector<Op> ops;
    std::vector<Landed> disk;
    int droppedWrites;
    int changedWrites;
};

// The cases pass -1 for a sector that is not to fail. occurrence counts from 0 the writes that
// cover failWriteAt: with Faults(-1, 2, 1) the first write over sector 2 lands, the second fails
// and the third lands again.
BlockFaults Faults(i64 failReadAt, i64 failWriteAt, int occurrence = -1,
                   bool shortTransfer = false) {
    BlockFaults f;
    f.failReadAt = failReadAt;
    f.failWriteAt = failWriteAt;
    f.failWriteOccurrence = occurrence;
    f.shortTransfer = shortTransfer;
    f.error = FAILED;
    return f;
}
// Dropped writes still answer 0, as a lost cache would: with CrashAfter(2) the third write reports
// success, yet its sector stays 0 and the log counts one drop. Above the gatherer a whole run
// counts as one write.
BlockFaults CrashAfter(i64 writes) {
    BlockFaults f;
    f.crashAfterWrites = writes;
    return f;
}
// The write succeeds and only the disk's content betrays it: 0x11 written to the sector lands as
// 0xEE in its first byte and 0x11 in its last.
BlockFaults Change(i64 sector) {
    BlockFaults f;
    f.changeSector = sector;
    return f;
}
// Leaves error unset, since a failed flush is expected to answer FLUSH_FAILED and not the code of
// a failed transfer.
BlockFaults FailFlush() {
    BlockFaults f;
    f.failFlush = true;
    return f;
}

// clang-format off
const BlockCase kCases[] = {
    // The fault wrapper alone.
    {"ReadFailsOnlyWhereItCoversTheSector", Faults(10, -1), false,
     {W(8, 4, 7), R(8, 2, 7), R(9, 2, 0, FAILED), R(11, 1, 7)}, {{10, 7, 7}}, 0, 0},
    {"FailedWriteLandsNothing", Faults(-1, 5), false, {W(4, 3, 9, FAILED), W(7, 1, 9)},
     {{4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 9, 9}}, 0, 0},
    {"ShortWriteLandsTheSectorsBeforeTheFault", Faults(-1, 6, -1, true), false,
     {W(4, 4, 3, FAILED)}, {{4, 3, 3}, {5, 3, 3}, {6, 0, 0}, {7, 0, 0}}, 0, 0},
    {"OnlyTheChosenOccurrenceFails", Faults(-1, 2, 1), false,
     {W(2, 1, 1), W(0, 4, 2, FAILED), W(2, 1, 3)}, {{0, 0, 0}, {2, 3, 3}}, 0, 0},
    {"WritesAfterTheCrashPointAreDropped", CrashAfter(2), false,
     {W(0, 1, 1), W(1, 1, 2), W(2, 1, 3), F()}, {{0, 1, 1}, {1, 2, 2}, {2, 0, 0}}, 1, 0},
    {"AChangedWriteLandsWithItsFirstByteInverted", Change(3), false, {W(2, 2, 0x11), R(2, 1, 0x11)},
     {{2, 0x11, 0x11}, {3, 0xEE, 0x11}}, 0, 1},
    {"AFailedFlushIsReported", FailFlush(), false, {W(0, 1, 1), F(FLUSH_FAILED)}, {{0, 1, 1}}, 0,
     0},
    {"NothingPastTheEnd", BlockFaults{}, false, {W(SECTORS - 1, 2, 5, PAST_END), R(SECTORS, 1, 0, PAST_END)},
     {{SECTORS - 1, 0, 0}}, 0, 0},

    // The gatherer above it.
    {"GatheredWritesReachTheDiskAtTheFlush", BlockFaults{}, true,
     {W(0, 2, 1), W(2, 2, 2), R(1, 1, 1), R(2, 2, 2), F()}, {{0, 1, 1}, {3, 2, 2}}, 0, 0},
    {"AReadSeesTheRunAndNeverReportsItsError", Faults(-1, 1), true,
     {W(0, 4, 6), R(0, 4, 6), R(2, 1, 6), F(FAILED)}, {{0, 0, 0}, {1, 0, 0}}, 0, 0},
    {"TheWriteThatEndsAFailingRunReportsIt", Faults(-1, 1), true,
     {W(0, 2, 6), W(20, 1, 7, FAILED), F(FAILED)}, {{0, 0, 0}, {20, 0, 0}}, 0, 0},
    {"AFullRunGoesOutWithTheWriteThatFillsIt", Faults(-1, 3), true,
     {W(0, 5, 1), W(5, 3, 2, FAILED), W(8, 1, 3, FAILED)}, {{0, 0, 0}, {8, 0, 0}}, 0, 0},
    {"ALongWriteGoesStraightToTheDisk", Faults(-1, 12), true, {W(8, 8, 4, FAILED), F()},
     {{8, 0, 0}}, 0, 0},
    {"ALongWriteEndsTheRunBeforeItAndGoesOutAtOnce", Faults(-1, 9), true,
     {W(0, 2, 1), W(2, 8, 2, FAILED), F()}, {{0, 1, 1}, {1, 1, 1}, {2, 0, 0}, {9, 0, 0}}, 0,
     0},
    {"AfterAFailedRunEveryWriteAndFlushFails", Faults(-1, 0), true,
     {W(0, 1, 1), F(FAILED), W(30, 1, 2, FAILED), F(FAILED), C(FAILED)}, {{30, 0, 0}}, 0, 0},
    {"CloseFlushesAndReportsTheRun", Faults(-1, 0), true, {W(0, 1, 1), C(FAILED)}, {{0, 0, 0}},
     0, 0},
    {"AFailedDiskFlushReachesTheCaller", FailFlush(), true, {W(0, 1, 1), F(FLUSH_FAILED)},
     {{0, 1, 1}}, 0, 0},
    {"AWritePastTheEndFailsAtOnce", BlockFaults{}, true, {W(SECTORS - 1, 2, 5, PAST_END), F()},
     {{SECTORS - 1, 0, 0}}, 0, 0},
    {"AFlushedRunIsOnTheDiskBeforeACrash", CrashAfter(1), true,
     {W(0, 2, 1), F(), W(4, 1, 2), F()}, {{0, 1, 1}, {1, 1, 1}, {4, 0, 0}}, 1, 0},
};
// clang-format on

class BlockDeviceCases : public ::testing::TestWithParam<BlockCase> {};

// Plays one case's script against the device stack, then looks at the disk's bytes and the fault
// log.
TEST_P(BlockDeviceCases, DoTheirHarmAndReportEachErrorToItsCaller) {
    const BlockCase& c = GetParam();
    // bytes and log are declared before the device, so they outlive it, and the test can look at
    // the disk without going through the wrappers.
    std::vector<u8> bytes(SECTORS * BPS, 0);
    BlockFaultLog log;
    auto faulty = std::make_unique<FaultBlockDevice>(
        std::make_unique<MemoryBlockDevice>(&bytes, BlockGeometry{SECTORS, BPS, 0, 0}), &c.faults,
        &log);
    std::unique_ptr<BlockDevice> device;
    if (c.gather) {
        // The gatherer sits above the faults, so an injected error meets it when a run goes out. A
        // run holds 8 sectors: writes of 5 and 3 fill one, and a single write of 8 is already a
        // long one.
        device = std::make_unique<WriteRunsDevice>(std::move(faulty), 8 * BPS);
    } else {
        device = std::move(faulty);
    }
    for (size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        std::vector<u8> buffer(static_cast<size_t>(op.count) * BPS, op.fill);
        u32 result = 0;
        switch (op.kind) {
            case 'W':
                result = device->Write(op.first, op.count, buffer.data());
                break;
            case 'R':
                // Starts from the inverse of the expected byte, so that a read that answers 0
                // without filling the buffer fails the comparison.
                std::fill(buffer.begin(), buffer.end(), static_cast<u8>(~op.fill));
                result = device->Read(op.first, op.count, buffer.data());
                if (result == 0) {
                    EXPECT_EQ(buffer, std::vector<u8>(buffer.size(), op.fill)) << "step " << i;
                }
                break;
            case 'F':
                result = device->Flush();
                break;
            case 'C':
                result = device->Close();
                break;
        }
        // A wrong code does not stop the script: the later steps still run, and the message names
        // the step.
        EXPECT_EQ(result, op.result) << "step " << i << " (" << op.kind << ")";
    }
    // Read from the memory below the device with no flush of the test's own, so a run still being
    // gathered shows up as old data.
    for (const Landed& l : c.disk) {
        EXPECT_EQ(bytes[l.sector * BPS], l.firstByte) << "sector " << l.sector;
        EXPECT_EQ(bytes[l.sector * BPS + BPS - 1], l.lastByte) << "sector " << l.sector;
    }
    EXPECT_EQ(log.droppedWrites, c.droppedWrites);
    EXPECT_EQ(log.changedWrites, c.changedWrites);
}

// The case's name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Faults, BlockDeviceCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first query fails and the second reaches the disk below, whose 4 heads and 16 sectors per
// track must come through unchanged.
TEST(FaultBlockDeviceTest, GeometryFailsOnlyTheFirstTimeWhenAsked) {
    std::vector<u8> bytes(SECTORS * BPS, 0);
    BlockFaults faults;
    faults.failFirstGeometry = true;
    BlockFaultLog log;
    FaultBlockDevice device(
        std::make_unique<MemoryBlockDevice>(&bytes, BlockGeometry{SECTORS, BPS, 4, 16}), &faults,
        &log);
    BlockGeometry geometry;
    EXPECT_EQ(device.Geometry(&geometry), ERROR_NOT_SUPPORTED);
    ASSERT_EQ(device.Geometry(&geometry), 0u);
    EXPECT_EQ(geometry.totalSectors, SECTORS);
    EXPECT_EQ(geometry.heads, 4u);
    EXPECT_EQ(geometry.sectorsPerTrack, 16u);
}

TEST(FaultBlockDeviceTest, AShortReadFillsOnlyTheSectorsBeforeTheFault) {
    std::vector<u8> bytes(SECTORS * BPS, 0x42);
    // Sector 6 fails with a short transfer. The read of sectors 4 to 7 thus fills the first 2 *
    // BPS bytes of the buffer and leaves the rest at 0, though it answers FAILED.
    BlockFaults faults = Faults(6, -1, -1, true);
    BlockFaultLog log;
    FaultBlockDevice device(
        std::make_unique<MemoryBlockDevice>(&bytes, BlockGeometry{SECTORS, BPS, 0, 0}), &faults,
        &log);
    std::vector<u8> buffer(4 * BPS, 0);
    EXPECT_EQ(device.Read(4, 4, buffer.data()), FAILED);
    EXPECT_EQ(buffer[0], 0x42);
    EXPECT_EQ(buffer[2 * BPS - 1], 0x42);
    EXPECT_EQ(buffer[2 * BPS], 0);
    EXPECT_EQ(log.failedReads, 1);
}

// The Linux disk of an image file: exact transfers, nothing past its end, and what
// was written on the file once a flush has answered.
// Writes land in the overlay, reads see them over the disk's own sectors in any
// overlap, and the disk below is never written.
TEST(CopyOnWriteDeviceTest, ReadsSeeEveryWriteAndTheDiskNeverChanges) {
    std::vector<u8> bytes(SECTORS * BPS);
    // Each sector is filled with its own number, so a sector fetched from the wrong place shows at
    // once; 64 sectors fit in a byte.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i / BPS);
    const std::vector<u8> before = bytes;
    CopyOnWriteDevice device(
        std::make_unique<MemoryBlockDevice>(&bytes, BlockGeometry{SECTORS, BPS, 0, 0}));

    ASSERT_EQ(device.Write(10, 3, std::vector<u8>(3 * BPS, 0xAA).data()), 0u);
    // Overwrites the middle of the three sectors, so the newer write must win there while its
    // neighbours keep 0xAA.
    ASSERT_EQ(device.Write(11, 1, std::vector<u8>(BPS, 0xBB).data()), 0u);
    EXPECT_EQ(device.Write(SECTORS - 1, 2, std::vector<u8>(2 * BPS, 0xCC).data()), PAST_END);
    // Sectors 10, 11 and 12: the second write to 11 does not count again, and the refused write
    // leaves no trace, not even for the last sector, which lies on the disk.
    EXPECT_EQ(device.ChangedSectors(), 3u);
    EXPECT_EQ(device.Flush(), 0u);

    std::vector<u8> got(8 * BPS);
    ASSERT_EQ(device.Read(8, 8, got.data()), 0u);
    // Sectors 8 to 15 in one read: the disk's own, then the overlay's, then the disk's again.
    const u8 want[8] = {8, 9, 0xAA, 0xBB, 0xAA, 13, 14, 15};
    for (u32 k = 0; k < 8; ++k) {
        for (u32 b = 0; b < BPS; ++b) ASSERT_EQ(got[k * BPS + b], want[k]) << k << " " << b;
    }
    EXPECT_EQ(device.Read(SECTORS - 1, 2, got.data()), PAST_END);
    EXPECT_EQ(device.Close(), 0u);
    // Checked after the flush and the close, neither of which may carry the overlay down to the
    // disk.
    EXPECT_TRUE(bytes == before);
}

TEST(LinuxDiskTest, AnImageFileMovesExactlyTheSectorsAskedFor) {
    TempDir dir;
    const std::string path = dir.File("disk.img");
    WriteBytes(path, std::vector<u8>(100 * BPS, 0));
    // Must be set before OpenDisk(7), which finds the file and its geometry through it; the heads
    // and sectors given here are expected back below.
    ScopedEnv disk("VODRA_DSK7", path + ",heads=2,sectors=5");
    LinuxPlatform host;
    u32 error = 0;
    std::unique_ptr<BlockDevice> device = host.disks.OpenDisk(7, &error);
    ASSERT_NE(device, nullptr) << error;
    BlockGeometry geometry;
    ASSERT_EQ(device->Geometry(&geometry), 0u);
    EXPECT_EQ(geometry.totalSectors, 100u);
    EXPECT_EQ(geometry.bytesPerSector, BPS);
    EXPECT_EQ(geometry.heads, 2u);
    EXPECT_EQ(geometry.sectorsPerTrack, 5u);

    std::vector<u8> data(3 * BPS, 0x6B);
    // Sectors 98 to 100 reach one past the last, 99; the same length from 97 just fits.
    EXPECT_EQ(device->Write(98, 3, data.data()), PAST_END);
    ASSERT_EQ(device->Write(97, 3, data.data()), 0u);
    std::vector<u8> back(3 * BPS, 0);
    ASSERT_EQ(device->Read(97, 3, back.data()), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(device->Read(100, 1, back.data()), PAST_END);
    ASSERT_EQ(device->Flush(), 0u);
    // Reads the file by its path, apart from the device. The size shows that the refused write did
    // not lengthen it, and the bytes on either side of sector 97's start show that the write began
    // exactly there.
    const std::vector<u8> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 100u * BPS);
    EXPECT_EQ(file[97 * BPS], 0x6B);
    EXPECT_EQ(file[96 * BPS + BPS - 1], 0);
    EXPECT_EQ(device->Close(), 0u);
}

// Dropping the cache puts a gathered run on the file and leaves none of the file's
// pages in the host's memory, so that what is read next comes from the medium.
TEST(LinuxDiskTest, DroppingTheCacheLeavesNothingOfTheFileInMemory) {
    TempDir dir;
    const std::string path = dir.File("disk.img");
    WriteBytes(path, std::vector<u8>(256 * BPS, 0));
    ScopedEnv disk("VODRA_DSK7", path);
    LinuxPlatform host;
    u32 error = 0;
    std::unique_ptr<BlockDevice> device = host.disks.OpenDisk(7, &error);
    ASSERT_NE(device, nullptr) << error;
    std::vector<u8> data(256 * BPS, 0x5A);
    ASSERT_EQ(device->Write(0, 256, data.data()), 0u);
    // No flush comes before this, so the comparison below holds only if dropping the cache also
    // writes out what the device still gathers.
    ASSERT_EQ(device->DropCache(), 0u);
    EXPECT_EQ(ReadBytes(path), data);
    struct statfs fs;
    ASSERT_EQ(statfs(path.c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC) {
        EXPECT_EQ(device->Close(), 0u);
        GTEST_SKIP() << "the folder is on tmpfs, whose pages are the medium";
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // ReadBytes above read the file through the cache again: drop it once more.
    ASSERT_EQ(device->DropCache(), 0u);
    const size_t length = data.size();
    // Mapping the file loads none of its pages, and the test never touches the map, so mincore
    // tells what the cache already held.
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    const long page = sysconf(_SC_PAGESIZE);
    // One byte for each page, rounded up: 131072 bytes make 32 entries with pages of 4096.
    std::vector<unsigned char> resident((length + page - 1) / page);
    ASSERT_EQ(mincore(map, length, resident.data()), 0);
    size_t inMemory = 0;
    // Only the lowest bit of each entry says whether the page is resident.
    for (unsigned char r : resident) inMemory += r & 1;
    munmap(map, length);
    close(fd);
    EXPECT_EQ(inMemory, 0u);
    EXPECT_EQ(device->Close(), 0u);
}

TEST(LinuxDiskTest, AnUnsetDiskIsNoDisk) {
    ScopedEnv disk("VODRA_DSK8", "");
    LinuxPlatform host;
    u32 error = 0;
    // With no disk behind the number, opening yields null and an error code, and the store calls
    // answer NoStore instead of failing.
    EXPECT_EQ(host.disks.OpenDisk(8, &error), nullptr);
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(host.disks.DismountStore(8), StoreResult::NoStore);
    EXPECT_EQ(host.disks.MountStore(255), StoreResult::NoStore);
}

}  // namespace
