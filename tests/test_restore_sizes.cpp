// The binary restores KRV captures of mkfs.fat volumes of every cluster size onto
// disks from 8,401 sectors to more than 2 TiB (sparse files): each restored volume
// passes fsck.fat, lists as the source does in mtools and holds the source's files.
// Also a bare disk image whose partition starts past sector 65535.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/byte_order.h"
#include "support/fat_disk.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 kFat16MaxClusters = 0xFFF6;
constexpr u64 kSectorLimit = 0xFFFFFFFFull;  // what a disk counts at most

void MakeSparseFile(const std::string& path, u64 bytes) {
    WriteBytes(path, {});
    fs::resize_file(path, bytes);
}

// The end of the last byte range of path that holds data (not a hole); 0 for none.
u64 DataEnd(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ~0ull;
    u64 end = 0;
    off_t at = 0;
    for (;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            break;
        end = static_cast<u64>(hole);
        at = hole;
    }
    close(fd);
    return end;
}

// The sector of a disk file.
std::vector<u8> SectorOf(const std::string& disk, u64 sector) {
    std::vector<u8> bytes(kDiskSectorBytes, 0);
    const int fd = open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n =
        pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * kDiskSectorBytes));
    close(fd);
    return n == static_cast<ssize_t>(bytes.size()) ? bytes : std::vector<u8>();
}

// A restored disk: a volume whose FAT and data the peers read as the source's tree,
// inside the disk and within what FAT16 numbers, with nothing written behind it.
void ExpectRestoredTree(const TempDir& dir, const std::string& target, u64 diskSectors,
                        u32 imageSpc, const std::string& tree, const std::string& sourceListing,
                        const std::vector<std::string>& leaveOut) {
    const u32 start = PartitionStart(target);
    const u32 length = PartitionLength(target);
    ASSERT_GT(start, 0u);
    const u64 end = static_cast<u64>(start) + length;
    EXPECT_LE(end, std::min(diskSectors, kSectorLimit));
    const std::vector<u8> boot = SectorOf(target, start);
    ASSERT_EQ(boot.size(), kDiskSectorBytes);
    const BootFields fields = ParseBootFields(boot);
    const u32 spc = fields.sectorsPerCluster;
    ASSERT_NE(spc, 0u);
    EXPECT_LE(spc, imageSpc);
    EXPECT_EQ(imageSpc % spc, 0u);
    EXPECT_LE(length / spc, kFat16MaxClusters);
    EXPECT_EQ(fields.hiddenSectors, start);
    EXPECT_EQ(LoadLe16(&boot[0x13]) + LoadLe32(&boot[0x20]), length);
    // Sparse targets: what the restore wrote is data, every other byte a hole.
    EXPECT_LE(DataEnd(target), (end * kDiskSectorBytes + 4095) / 4096 * 4096);

    ProcessResult fsck = CheckVolume(target, start, dir.File("check.img"));
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    ProcessResult listing = ListTree(target, start);
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(listing.out, sourceListing);
    const std::string out = dir.File("restored");
    fs::remove_all(out);
    ASSERT_EQ(ExtractTree(target, start, out), "");
    ProcessResult diff = DiffTrees(tree, out, leaveOut);
    EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
}

// ---- The table: image cluster sizes x target sizes ------------------------------

struct TargetSize {
    const char* name;
    u64 sectors;           // of the disk file
    const char* geometry;  // appended to VODRA_DSKn
};

const TargetSize kTargets[] = {
    {"s8401", 8401, ",heads=1,sectors=31"},
    {"mib16", 16ull << 11, ""},
    {"mib128", 128ull << 11, ""},
    // The table's step-down to 524,288 sectors would hold 65,528 clusters of 8.
    {"c530h16s63", 530ull * 16 * 63, ",heads=16,sectors=63"},
    {"mib700", 700ull << 11, ""},
    {"gib1", 1ull << 21, ""},
    {"gib4", 4ull << 21, ""},
    {"gib64", 64ull << 21, ""},
    {"tib2plus", (1ull << 32) + 2048, ""},
};

void PrintTo(const TargetSize& t, std::ostream* out) {
    *out << t.name;
}

const u32 kClusterSizes[] = {2, 4, 8, 16, 32, 64};

// A listing of ListTree without the lines of the profile folder, which a KRV capture
// leaves behind.
std::string WithoutProfileFolder(const std::string& listing) {
    const std::string profile = std::string("::/") + kProfileFolder;
    std::string kept;
    size_t at = 0;
    while (at < listing.size()) {
        size_t next = listing.find('\n', at);
        next = next == std::string::npos ? listing.size() : next + 1;
        const std::string line = listing.substr(at, next - at);
        if (line.rfind(profile, 0) != 0)
            kept += line;
        at = next;
    }
    return kept;
}

std::string ImageIni() {
    return "[Image]\r\nVersion=3.03.000\r\nModDate=02/03/2001 04:05\r\nKRVBIOS=B52H8\r\n";
}

class RestoreSizes : public ::testing::TestWithParam<std::tuple<u32, TargetSize>> {
  protected:
    void SetUp() override {
        const std::string missing = MissingFatTool();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing; the restores need sfdisk, dosfstools and "
                         << "mtools";
    }
    TempDir dir_;
};

TEST_P(RestoreSizes, RestoredVolumeHoldsTheSourceTree) {
    const u32 spc = std::get<0>(GetParam());
    const TargetSize& target = std::get<1>(GetParam());
    // The smallest volume of 32-sector tracks that FAT16 counts in clusters of spc.
    const FatDiskShape shape{2 * spc + 4, spc, 32};
    const std::string tree = dir_.File("tree");
    MakeFlashTree(tree, {ImageIni(), 1, 0});
    const std::string source = dir_.File("source.img");
    ASSERT_EQ(MakeFatDisk(source, shape, tree), "");
    const std::string image = dir_.File("image.krv");
    ProcessResult capture =
        RunVodra(dir_, {"-imgcopy", "-norestart", image}, {{1, source + ",heads=16,sectors=32"}});
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    ProcessResult sourceListing = ListTree(source, shape.startSector);
    ASSERT_EQ(sourceListing.exitCode, 0) << sourceListing.err;
    const std::string disk = dir_.File("target.img");
    MakeSparseFile(disk, target.sectors * kDiskSectorBytes);
    ProcessResult restore =
        RunVodra(dir_, {"-y", "-norestart", "-td:2", image}, {{2, disk + target.geometry}});
    ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;
    EXPECT_NE(restore.out.find("Completed successfully!"), std::string::npos) << restore.out;
    ExpectRestoredTree(dir_, disk, target.sectors, spc, tree,
                       WithoutProfileFolder(sourceListing.out), {"IMAGE.INI", kProfileFolder});
}

INSTANTIATE_TEST_SUITE_P(Table, RestoreSizes,
                         ::testing::Combine(::testing::ValuesIn(kClusterSizes),
                                            ::testing::ValuesIn(kTargets)),
                         [](const auto& info) {
                             return "spc" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A capture of 40 MiB of files in 1 KiB clusters onto a disk of 1 GiB: not row 1's
// 32,680 sectors, which cannot hold the data, but the largest volume of 2-sector
// clusters, 63 + 0xFFF6 x 2 sectors.
TEST(RestoreSizesData, FortyMibInTwoSectorClustersGetTheLargestVolume) {
    const std::string missing = MissingFatTool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is missing; the restore needs sfdisk, dosfstools and mtools";
    TempDir dir;
    const FatDiskShape shape{64, 2, 32};
    const std::string tree = dir.File("tree");
    MakeFlashTree(tree, {ImageIni(), 1, 40u << 20});
    const std::string source = dir.File("source.img");
    ASSERT_EQ(MakeFatDisk(source, shape, tree), "");
    const std::string image = dir.File("image.krv");
    ProcessResult capture =
        RunVodra(dir, {"-imgcopy", "-norestart", image}, {{1, source + ",heads=16,sectors=32"}});
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    ASSERT_GT(fs::file_size(image), 40ull << 20);
    ProcessResult sourceListing = ListTree(source, shape.startSector);
    ASSERT_EQ(sourceListing.exitCode, 0) << sourceListing.err;

    const std::string disk = dir.File("target.img");
    MakeSparseFile(disk, 1ull << 30);
    ProcessResult restore = RunVodra(dir, {"-y", "-norestart", "-td:2", image}, {{2, disk}});
    ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;
    EXPECT_EQ(PartitionStart(disk), 63u);
    EXPECT_EQ(PartitionLength(disk), kFat16MaxClusters * 2u);
    ExpectRestoredTree(dir, disk, 1ull << 21, 2, tree, WithoutProfileFolder(sourceListing.out),
                       {"IMAGE.INI", kProfileFolder});
}

// A bare disk image (no header) of a disk whose partition starts at sector 65,600,
// written by mkfs.fat and mcopy, with files in its root directory only: a fresh
// volume keeps each file on consecutive clusters, as the restore needs.
TEST(RestoreSizesData, BareDiskImagePastSector65535IsRestored) {
    const std::string missing = MissingFatTool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is missing; the restore needs sfdisk, dosfstools and mtools";
    TempDir dir;
    const FatDiskShape shape{40, 2, 65600};
    const std::string tree = dir.File("tree");
    WriteHostFile(tree + "/A long file name in the root directory.txt", PatternBytes(5000, 1));
    WriteHostFile(tree + "/ONE.BIN", PatternBytes(100, 2));
    WriteHostFile(tree + "/EMPTY.TXT", {});
    WriteHostFile(tree + "/Grüße.dat", PatternBytes(70000, 3));
    const std::string image = dir.File("bare.img");
    ASSERT_EQ(MakeFatDisk(image, shape, tree), "");
    ProcessResult sourceListing = ListTree(image, shape.startSector);
    ASSERT_EQ(sourceListing.exitCode, 0) << sourceListing.err;

    const std::string disk = dir.File("target.img");
    MakeSparseFile(disk, 64ull << 20);
    ProcessResult restore = RunVodra(dir, {"-y", "-norestart", "-td:2", image}, {{2, disk}});
    ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;
    EXPECT_NE(restore.out.find("WARNING: Header signature not present, assuming NOHEADER!"),
              std::string::npos)
        << restore.out;
    ExpectRestoredTree(dir, disk, 64ull << 11, 2, tree, sourceListing.out, {});
}

}  // namespace
