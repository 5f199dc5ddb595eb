// The KRV layout positions and the layout of a restored disk, without a device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "format/boot_sector.h"
#include "format/krv_layout.h"
#include "restore/target_layout.h"

namespace {

// An image boot sector written at the FAT16 offsets as literals, so that the
// layout's named offsets are pinned to the on-disk format.
std::vector<u8> ImageBootSector(u8 spc, u8 numFats, u16 rootEntries, u16 sectorsPerFat,
                                u32 hidden = 32, u16 reserved = 1) {
    std::vector<u8> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    memcpy(&b[3], "MSWIN4.1", 8);
    StoreLe16(&b[0x0B], 512);
    b[0x0D] = spc;
    StoreLe16(&b[0x0E], reserved);
    b[0x10] = numFats;
    StoreLe16(&b[0x11], rootEntries);
    b[0x15] = 0xF8;
    StoreLe16(&b[0x16], sectorsPerFat);
    StoreLe16(&b[0x18], 32);
    StoreLe16(&b[0x1A], 4);
    StoreLe32(&b[0x1C], hidden);
    StoreLe32(&b[0x20], 125024);
    StoreLe32(&b[0x27], 0x1234ABCD);
    memcpy(&b[0x2B], "NO NAME    FAT16   ", 19);
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
    return b;
}

TEST(KrvLayout, PositionsFollowTheBootSector) {
    std::vector<u8> boot = ImageBootSector(4, 2, 512, 123, 32, 3);
    VolumeGeometry l = DeriveGeometry(boot.data());
    EXPECT_EQ(l.bytesPerSector, 512u);
    EXPECT_EQ(l.sectorsPerCluster, 4u);
    EXPECT_EQ(l.fatCount, 2u);
    EXPECT_EQ(l.sectorsPerFat, 123u);
    EXPECT_EQ(l.rootEntries, 512u);
    EXPECT_EQ(l.firstFatSector, 35u);
    EXPECT_EQ(KrvFatCopySector(l, 1), 35u + 123u);
    EXPECT_EQ(l.rootDirSector, 35u + 246u);
    EXPECT_EQ(l.rootDirSectors, 32u);
    EXPECT_EQ(l.firstDataSector, 35u + 246u + 32u);
    EXPECT_EQ(KrvClusterSector(l, 2), l.firstDataSector);
    EXPECT_EQ(KrvClusterSector(l, 5), l.firstDataSector + 12u);
    EXPECT_EQ(KrvFileSector(1, KRV_BOOT_SECTOR), 33u);
    EXPECT_EQ(KrvFileSector(0, KRV_MBR_SECTOR), 0u);
}

TEST(KrvLayout, HiddenSectorsCountInSixteenBitsAndOddRootRoundsUp) {
    // 0x10020 hidden sectors: the volume engine keeps 0x0020.
    std::vector<u8> boot = ImageBootSector(2, 1, 17, 10, 0x10020, 1);
    VolumeGeometry l = DeriveGeometry(boot.data());
    EXPECT_EQ(l.firstFatSector, 0x21u);
    EXPECT_EQ(l.rootDirSector, 0x21u + 10u);
    EXPECT_EQ(l.rootDirSectors, 2u);  // 17 entries of 16 to a sector
}

TEST(KrvLayout, TinySectorSizeGivesNoRootInsteadOfDividingByZero) {
    std::vector<u8> boot = ImageBootSector(2, 2, 512, 10);
    StoreLe16(&boot[0x0B], 16);
    EXPECT_EQ(DeriveGeometry(boot.data()).rootDirSectors, 0u);
}

struct LayoutCase {
    const char* name;
    TargetGeometry geometry;
    u8 imageSpc;
    u8 numFats;
    u16 rootEntries;
    LayoutResult result;
    u32 rowFound, row, usedSectors, chsCylinders, partitionStart, partitionLength;
    u8 sectorsPerCluster;
    u32 clusters;
    u16 fatSectors;
    u32 rootDirSectors;
    u16 reservedSectors;
    u32 firstFatSector, rootDirSector, dataSector, lastCluster;
    u8 endHead, endSectorByte, endCylinderByte;
};

// The image of every case: header, 32 hidden and 1 reserved sector, FATs of 245
// sectors, the root, and 1000 sectors of data.
constexpr u32 IMAGE_SPF = 245;
u32 ImageRootSector(u8 numFats) {
    return 1 + 33 + numFats * IMAGE_SPF;
}

// clang-format off
// Columns: name, target geometry {cylinders, heads, sectors}, image sectors per cluster,
// FATs, root entries, result, row found, row used, used sectors, CHS cylinders,
// partition start and length, sectors per cluster, clusters, FAT sectors, root sectors,
// reserved sectors, first FAT, root and data sectors, last cluster, end head, end
// sector byte, end cylinder byte.
const LayoutCase kLayoutCases[] = {
    {"WorkedExample16SectorClusters", {993, 16, 63}, 16, 2, 512, LayoutResult::Ok, 4, 4, 1000944, 993, 63, 1000881, 16, 62555, 245, 32, 6, 69, 559, 591, 62523, 15, 0xFF, 0xE0},
    {"WorkedExample4SectorClustersStepsDown", {993, 16, 63}, 4, 2, 512, LayoutResult::Ok, 4, 2, 262144, 260, 63, 262081, 4, 65520, 256, 32, 8, 71, 583, 615, 65383, 15, 0x7F, 0x03},
    {"RootMakesMultipleOf8GivesEightReserved", {993, 16, 63}, 16, 2, 608, LayoutResult::Ok, 4, 4, 1000944, 993, 63, 1000881, 16, 62555, 245, 38, 8, 71, 561, 599, 62522, 15, 0xFF, 0xE0},
    {"RootOneBelowMultipleOf8GivesOneReserved", {993, 16, 63}, 16, 2, 592, LayoutResult::Ok, 4, 4, 1000944, 993, 63, 1000881, 16, 62555, 245, 37, 1, 64, 554, 591, 62523, 15, 0xFF, 0xE0},
    {"OneFatStillAlignsForTwo", {993, 16, 63}, 16, 1, 512, LayoutResult::Ok, 4, 4, 1000944, 993, 63, 1000881, 16, 62555, 245, 32, 6, 69, 314, 346, 62538, 15, 0xFF, 0xE0},
    {"Exactly8401SectorsUsesRow1", {271, 1, 31}, 4, 2, 512, LayoutResult::Ok, 1, 1, 8401, 271, 31, 8370, 2, 4185, 17, 32, 6, 37, 71, 103, 4150, 0, 0x5F, 0x0E},
    {"Exactly8400SectorsIsTooSmall", {100, 4, 21}, 4, 2, 512, LayoutResult::DiskTooSmall, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    // Where the table's size holds more than 0xFFF6 clusters, the volume is partition
    // start + 0xFFF6 clusters of the row's size, and the CHS end follows it.
    {"StepDownToRow3TakesTheLargestVolume", {530, 16, 63}, 8, 2, 512, LayoutResult::Ok, 4, 3, 524271, 520, 63, 524208, 8, 65526, 256, 32, 8, 71, 583, 615, 65458, 15, 0xBF, 0x07},
    {"BeyondTheTableTakesTheLargestVolumeOfRow6", {5000, 16, 63}, 64, 2, 512, LayoutResult::Ok, 7, 6, 4193727, 4160, 63, 4193664, 64, 65526, 256, 32, 8, 71, 583, 615, 65518, 15, 0x3F, 0x3F},
    {"Disk700MiBWith16SectorClusters", {1422, 16, 63}, 16, 2, 512, LayoutResult::Ok, 5, 4, 1048479, 1040, 63, 1048416, 16, 65526, 256, 32, 8, 71, 583, 615, 65492, 15, 0x3F, 0x0F},
    {"Disk4GiBWith64SectorClusters", {522, 255, 63}, 64, 2, 512, LayoutResult::Ok, 7, 6, 4193727, 261, 63, 4193664, 64, 65526, 256, 32, 8, 71, 583, 615, 65518, 254, 0x7F, 0x04},
    // The most cylinders a disk of 0xFFFFFFFF sectors has at 255 x 63.
    {"Disk2TiBWith32SectorClusters", {267349, 255, 63}, 32, 2, 512, LayoutResult::Ok, 7, 5, 2096895, 130, 63, 2096832, 32, 65526, 256, 32, 8, 71, 583, 615, 65509, 254, 0x3F, 0x81},
    // A kept row can hold too many clusters when the track is short.
    {"KeptRowWithOneSectorTracksTakesTheLargestVolume", {4096, 64, 1}, 4, 2, 512, LayoutResult::Ok, 2, 2, 262105, 4095, 1, 262104, 4, 65526, 256, 32, 8, 9, 521, 553, 65389, 63, 0xC1, 0xFE},
    // A step-down that holds few enough clusters stays as it was.
    {"Disk4GiBWith2SectorClustersStepsDownToRow1", {522, 255, 63}, 2, 2, 512, LayoutResult::Ok, 7, 1, 32680, 2, 63, 32617, 2, 16308, 64, 32, 8, 71, 199, 231, 16225, 254, 0x3F, 0x01},
    {"ImageClusterOfOneSectorHasNoRow", {993, 16, 63}, 1, 2, 512, LayoutResult::NoClusterSize, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"NoTrackLengthIsNoDisk", {993, 16, 0}, 4, 2, 512, LayoutResult::DiskTooSmall, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

class TargetLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TargetLayoutTable, ComputesTheLayout) {
    const LayoutCase& c = GetParam();
    std::vector<u8> boot = ImageBootSector(c.imageSpc, c.numFats, c.rootEntries, IMAGE_SPF);
    u32 rootSectors = (c.rootEntries + 15) / 16;
    u32 imageSectors = ImageRootSector(c.numFats) + rootSectors + 1000;
    TargetLayout l;
    ASSERT_EQ(ComputeTargetLayout(c.geometry, boot.data(), 1, imageSectors, &l), c.result);
    EXPECT_EQ(l.rowFound, c.rowFound);
    if (c.result == LayoutResult::DiskTooSmall)
        return;
    EXPECT_EQ(l.row, c.row);
    if (c.result == LayoutResult::NoClusterSize)
        return;
    EXPECT_EQ(l.usedSectors, c.usedSectors);
    EXPECT_EQ(l.chsCylinders, c.chsCylinders);
    EXPECT_EQ(l.partitionStart, c.partitionStart);
    EXPECT_EQ(l.partitionLength, c.partitionLength);
    EXPECT_EQ(l.sectorsPerCluster, c.sectorsPerCluster);
    EXPECT_EQ(l.clusters, c.clusters);
    if (c.result != LayoutResult::Ok)
        return;
    EXPECT_EQ(l.fatSectors, c.fatSectors);
    EXPECT_EQ(l.rootDirSectors, c.rootDirSectors);
    EXPECT_EQ(l.reservedSectors, c.reservedSectors);
    EXPECT_EQ(l.firstFatSector, c.firstFatSector);
    EXPECT_EQ(l.rootDirSector, c.rootDirSector);
    EXPECT_EQ(l.dataSector, c.dataSector);
    EXPECT_EQ(l.lastCluster, c.lastCluster);
    EXPECT_EQ(l.imageRootSector, ImageRootSector(c.numFats));
    EXPECT_EQ(l.copySectors, rootSectors + 1000);
    EXPECT_EQ(l.clusterRatio, c.imageSpc / c.sectorsPerCluster);
    if (c.numFats == 2) {
        EXPECT_EQ((l.dataSector - l.partitionStart) % 8, 0u);
    }
}

class TargetLayoutWrites : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TargetLayoutWrites, PartitionEntryAndBootSector) {
    const LayoutCase& c = GetParam();
    std::vector<u8> boot = ImageBootSector(c.imageSpc, c.numFats, c.rootEntries, IMAGE_SPF);
    TargetLayout l;
    ASSERT_EQ(
        ComputeTargetLayout(c.geometry, boot.data(), 1, ImageRootSector(c.numFats) + 1100, &l),
        LayoutResult::Ok);

    for (bool mbrCode : {false, true}) {
        std::vector<u8> mbr(512, 0x5A);
        const u8 entry[16] = {0x80, 0x01, 0x01, 0x00, 0x06, 0x03, 0xE0, 0xD0,
                              0x20, 0x00, 0x00, 0x00, 0x60, 0xE8, 0x01, 0x00};
        memcpy(&mbr[0x1BE], entry, 16);
        std::vector<u8> before = mbr;
        FillTargetMbrEntry(l, c.geometry, mbrCode, mbr.data());
        EXPECT_EQ(mbr[0x1BE], 0x80);
        EXPECT_EQ(mbr[0x1BF], 0x01);
        EXPECT_EQ(mbr[0x1C0], 0x01);
        EXPECT_EQ(mbr[0x1C1], 0x00);
        EXPECT_EQ(mbr[0x1C2], mbrCode ? 0x0E : 0x06);
        EXPECT_EQ(mbr[0x1C3], c.endHead);
        EXPECT_EQ(mbr[0x1C4], c.endSectorByte);
        EXPECT_EQ(mbr[0x1C5], c.endCylinderByte);
        EXPECT_EQ(LoadLe32(&mbr[0x1C6]), c.partitionStart);
        EXPECT_EQ(LoadLe32(&mbr[0x1CA]), c.partitionLength);
        EXPECT_TRUE(std::equal(mbr.begin(), mbr.begin() + 0x1BE, before.begin()));
        EXPECT_TRUE(std::equal(mbr.begin() + 0x1CE, mbr.end(), before.begin() + 0x1CE));
    }

    std::vector<u8> target = boot;
    FillTargetBootSector(l, c.geometry, 0xCAFEF00D, target.data());
    EXPECT_EQ(target[0x0D], c.sectorsPerCluster);
    EXPECT_EQ(LoadLe16(&target[0x0E]), c.reservedSectors);
    EXPECT_EQ(LoadLe16(&target[0x16]), c.fatSectors);
    EXPECT_EQ(LoadLe16(&target[0x18]), c.geometry.dwSectorsPerTrack);
    EXPECT_EQ(LoadLe16(&target[0x1A]), c.geometry.dwHeads);
    EXPECT_EQ(LoadLe32(&target[0x1C]), c.partitionStart);
    bool small = c.partitionLength < 0x10000;
    EXPECT_EQ(LoadLe16(&target[0x13]), small ? c.partitionLength : 0u);
    EXPECT_EQ(LoadLe32(&target[0x20]), small ? 0u : c.partitionLength);
    EXPECT_EQ(LoadLe32(&target[0x27]), 0xCAFEF00Du);
    // Jump, OEM name, bytes per sector, FAT count, root entries, media, label, type,
    // signature stay the image's.
    for (u32 at :
         {0u, 1u, 2u, 3u, 0x0Bu, 0x0Cu, 0x10u, 0x11u, 0x12u, 0x15u, 0x2Bu, 0x36u, 0x1FEu, 0x1FFu}) {
        EXPECT_EQ(target[at], boot[at]) << "offset " << at;
    }
}

std::vector<LayoutCase> LaidOutCases() {
    std::vector<LayoutCase> cases;
    for (const LayoutCase& c : kLayoutCases) {
        if (c.result == LayoutResult::Ok)
            cases.push_back(c);
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<LayoutCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TargetLayoutTable, ::testing::ValuesIn(kLayoutCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, TargetLayoutWrites, ::testing::ValuesIn(LaidOutCases()), CaseName);

// The 8401-sector target has its root at 71 and ends at 8401: 8330 sectors fit.
TEST(TargetLayout, CopyMustEndInsideThePartition) {
    std::vector<u8> boot = ImageBootSector(4, 2, 512, IMAGE_SPF);
    TargetLayout l;
    EXPECT_EQ(ComputeTargetLayout({271, 1, 31}, boot.data(), 1, ImageRootSector(2) + 8330, &l),
              LayoutResult::Ok);
    EXPECT_EQ(l.rootDirSector + l.copySectors, l.usedSectors);
    EXPECT_EQ(ComputeTargetLayout({271, 1, 31}, boot.data(), 1, ImageRootSector(2) + 8331, &l),
              LayoutResult::DataTooLarge);
}

// A step-down whose row leaves the data no room takes the largest volume of its
// cluster size instead, here the whole disk of 40,320 sectors.
TEST(TargetLayout, StepDownWithoutRoomForTheDataTakesTheWholeDisk) {
    std::vector<u8> boot = ImageBootSector(2, 2, 512, IMAGE_SPF);
    TargetLayout l;
    ASSERT_EQ(ComputeTargetLayout({40, 16, 63}, boot.data(), 1, ImageRootSector(2) + 36000, &l),
              LayoutResult::Ok);
    EXPECT_EQ(l.row, 1u);
    EXPECT_EQ(l.sectorsPerCluster, 2);
    EXPECT_EQ(l.usedSectors, 40320u);
    EXPECT_EQ(l.chsCylinders, 40u);
    EXPECT_EQ(l.partitionLength, 40257u);
    EXPECT_EQ(l.clusters, 20128u);
    EXPECT_EQ(l.fatSectors, 79);
    EXPECT_EQ(l.reservedSectors, 2);
    EXPECT_EQ(l.rootDirSector, 223u);
    EXPECT_EQ(l.lastCluster, 20033u);
    EXPECT_EQ(l.copySectors, 36000u);
}

// 40 MiB of data in 2-sector clusters onto a disk of 1 GiB: not the 16 MiB of row 1
// but 63 + 0xFFF6 x 2 sectors, 64 MiB; one sector more data than that volume holds
// is refused.
TEST(TargetLayout, DataBeyondTheRowTakesTheLargestVolumeOfItsClusterSize) {
    std::vector<u8> boot = ImageBootSector(2, 2, 512, IMAGE_SPF);
    const TargetGeometry disk{2080, 16, 63};
    TargetLayout l;
    ASSERT_EQ(ComputeTargetLayout(disk, boot.data(), 1, ImageRootSector(2) + 81920, &l),
              LayoutResult::Ok);
    EXPECT_EQ(l.rowFound, 5u);
    EXPECT_EQ(l.row, 1u);
    EXPECT_EQ(l.usedSectors, 131115u);
    EXPECT_EQ(l.chsCylinders, 130u);
    EXPECT_EQ(l.partitionLength, 131052u);
    EXPECT_EQ(l.clusters, 0xFFF6u);
    EXPECT_EQ(l.fatSectors, 256);
    EXPECT_EQ(l.reservedSectors, 8);
    EXPECT_EQ(l.rootDirSector, 583u);
    EXPECT_EQ(l.dataSector, 615u);
    EXPECT_EQ(l.lastCluster, 65251u);

    const u32 room = 131115 - 583;
    ASSERT_EQ(ComputeTargetLayout(disk, boot.data(), 1, ImageRootSector(2) + room, &l),
              LayoutResult::Ok);
    EXPECT_EQ(l.rootDirSector + l.copySectors, l.usedSectors);
    EXPECT_EQ(ComputeTargetLayout(disk, boot.data(), 1, ImageRootSector(2) + room + 1, &l),
              LayoutResult::DataTooLarge);
}

// A bare disk image whose partition starts at sector 65,600: the image's FAT and root
// directory lie behind all 32 bits of its hidden sectors.
TEST(TargetLayout, BareImagePastSector65535IsReadAtItsHiddenSectors) {
    const u32 start = 65600;
    std::vector<u8> boot = ImageBootSector(4, 2, 512, IMAGE_SPF, start, 1);
    const u32 imageRoot = start + 1 + 2 * IMAGE_SPF;
    TargetLayout l;
    ASSERT_EQ(ComputeTargetLayout({993, 16, 63}, boot.data(), 0, imageRoot + 32 + 1000, &l),
              LayoutResult::Ok);
    EXPECT_EQ(l.imageRootSector, imageRoot);
    EXPECT_EQ(l.copySectors, 1032u);
    EXPECT_EQ(l.rootDirSector, 583u);
    EXPECT_EQ(ComputeTargetLayout({993, 16, 63}, boot.data(), 0, imageRoot + 31, &l),
              LayoutResult::ImageTruncated);
    VolumeGeometry g = DeriveGeometry(boot.data());
    EXPECT_EQ(KrvRestoreFatSector(g), start + 1u);
    EXPECT_EQ(KrvRestoreRootSector(g), imageRoot);
}

// Hidden sectors near the top of 32 bits put the root past any file, without a wrap.
TEST(TargetLayout, HiddenSectorsAtTheTopOfThirtyTwoBitsDoNotWrap) {
    std::vector<u8> boot = ImageBootSector(4, 2, 512, IMAGE_SPF, 0xFFFFFF00u, 1);
    TargetLayout l;
    EXPECT_EQ(ComputeTargetLayout({993, 16, 63}, boot.data(), 0, 1000000, &l),
              LayoutResult::ImageTruncated);
}

TEST(TargetLayout, FileMustHoldTheWholeRootDirectory) {
    std::vector<u8> boot = ImageBootSector(4, 2, 512, IMAGE_SPF);
    TargetLayout l;
    EXPECT_EQ(ComputeTargetLayout({993, 16, 63}, boot.data(), 1, ImageRootSector(2) + 32, &l),
              LayoutResult::Ok);
    EXPECT_EQ(l.copySectors, 32u);
    EXPECT_EQ(ComputeTargetLayout({993, 16, 63}, boot.data(), 1, ImageRootSector(2) + 31, &l),
              LayoutResult::ImageTruncated);
    EXPECT_EQ(ComputeTargetLayout({993, 16, 63}, boot.data(), 1, 10, &l),
              LayoutResult::ImageTruncated);
}

TEST(TargetLayout, HeaderlessImageCountsNoHeaderSector) {
    std::vector<u8> boot = ImageBootSector(4, 2, 512, IMAGE_SPF);
    TargetLayout l;
    ASSERT_EQ(ComputeTargetLayout({993, 16, 63}, boot.data(), 0, 2000, &l), LayoutResult::Ok);
    EXPECT_EQ(l.imageRootSector, ImageRootSector(2) - 1);
}

// Every row's step-down target is the largest row not above the image's cluster.
TEST(TargetLayout, StepDownNeverGivesALargerClusterThanTheImage) {
    for (u8 spc : {2, 4, 8, 16, 32, 64, 128}) {
        for (u32 cylinders : {9u, 40u, 300u, 600u, 1200u, 2500u, 4200u, 9000u}) {
            std::vector<u8> boot = ImageBootSector(spc, 2, 512, IMAGE_SPF);
            TargetLayout l;
            LayoutResult r = ComputeTargetLayout({cylinders, 16, 63}, boot.data(), 1, 1000, &l);
            if (r == LayoutResult::DiskTooSmall)
                continue;
            EXPECT_LE(l.sectorsPerCluster, spc) << int(spc) << " " << cylinders;
            EXPECT_EQ(spc % l.sectorsPerCluster, 0) << int(spc) << " " << cylinders;
            EXPECT_LE(l.usedSectors, l.diskSectors);
        }
    }
}

// ---- The table of restored volume sizes in docs/image-format.md ----------------

// 12345678 as "12,345,678".
std::string Grouped(u64 value) {
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string Mib(u64 sectors) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(sectors) / 2048.0);
    return text;
}

// What the layout gives a small image on disks that report no geometry (255 heads,
// 63 sectors per track, whole cylinders used), as the documentation's table.
std::string SizeTable() {
    constexpr u32 kHeads = 255, kTrack = 63;
    const struct {
        const char* name;
        u64 sectors;
    } disks[] = {
        {"16 MiB", 16ull << 11},   {"128 MiB", 128ull << 11}, {"512 MiB", 512ull << 11},
        {"700 MiB", 700ull << 11}, {"1 GiB", 1ull << 21},     {"2 GiB", 2ull << 21},
        {"4 GiB", 4ull << 21},     {"64 GiB", 64ull << 21},   {"2 TiB and more", 0xFFFFFFFFull},
    };
    const u8 clusterSizes[] = {2, 4, 8, 16, 32, 64};
    std::ostringstream out;
    out << "| Target disk | Sectors in whole cylinders |";
    for (u8 spc : clusterSizes) out << " " << int(spc) << " (" << spc / 2 << " KiB) |";
    out << "\n|---|---|";
    for (size_t i = 0; i < std::size(clusterSizes); ++i) out << "---|";
    out << "\n";
    for (const auto& disk : disks) {
        const u32 cylinders = static_cast<u32>(disk.sectors / (kHeads * kTrack));
        out << "| " << disk.name << " | " << Grouped(u64{cylinders} * kHeads * kTrack) << " |";
        for (u8 spc : clusterSizes) {
            std::vector<u8> boot = ImageBootSector(spc, 2, 512, IMAGE_SPF);
            TargetLayout l;
            const LayoutResult r = ComputeTargetLayout({cylinders, kHeads, kTrack}, boot.data(), 1,
                                                       ImageRootSector(2) + 1000, &l);
            if (r != LayoutResult::Ok) {
                out << " refused |";
                continue;
            }
            out << " " << Mib(l.partitionLength) << ", " << Grouped(l.lastCluster - 1) << " x "
                << int(l.sectorsPerCluster) / 2 << " KiB |";
        }
        out << "\n";
    }

    // An image whose data the table's volume cannot hold gets the largest volume of
    // its cluster size; the layout fills that in before it finds the data too large.
    out << "\n| Image cluster | Largest volume | Root directory and data it holds |\n"
        << "|---|---|---|\n";
    for (u8 spc : clusterSizes) {
        std::vector<u8> boot = ImageBootSector(spc, 2, 512, IMAGE_SPF);
        TargetLayout l;
        const u32 cylinders = static_cast<u32>((64ull << 21) / (kHeads * kTrack));
        const LayoutResult r =
            ComputeTargetLayout({cylinders, kHeads, kTrack}, boot.data(), 1, 0xFFFFFFF0u, &l);
        EXPECT_EQ(r, LayoutResult::DataTooLarge);
        out << "| " << int(spc) << " (" << spc / 2 << " KiB) | " << Mib(l.partitionLength) << ", "
            << Grouped(l.lastCluster - 1) << " x " << int(l.sectorsPerCluster) / 2 << " KiB | "
            << Mib(l.usedSectors - l.rootDirSector) << " |\n";
    }
    return out.str();
}

// The table between its two marker lines, as the documentation holds it.
std::string DocumentedSizeTable() {
    std::ifstream in(std::string(VODRA_SOURCE_DIR) + "/docs/image-format.md");
    std::string line, table;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "<!-- restored sizes: end -->")
            break;
        if (inside)
            table += line + "\n";
        if (line == "<!-- restored sizes: begin -->")
            inside = true;
    }
    return table;
}

TEST(TargetLayoutDocs, SizeTableIsWhatTheLayoutGives) {
    const std::string table = SizeTable();
    EXPECT_EQ(DocumentedSizeTable(), table)
        << "docs/image-format.md should hold, between its markers:\n"
        << table;
}

}  // namespace
