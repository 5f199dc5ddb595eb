/*
 * Runs DiskDevice and DumpDevices against a FakePlatform, whose disks are byte images in memory
 * and whose debug text, console text, open handle count and store events the tests read back. A
 * disk goes into host.disks before Open, because Open settles the geometry from the driver's
 * answer, sector 0 and, for a partition that starts far out, that partition's boot sector. Two
 * tables drive the geometry tests; the rest provoke one condition at a time in opening, transfers,
 * closing, mounting and dismounting. Many compare the debug text as a whole, so an extra log line
 * fails them as surely as a missing one.
 */
#include <gtest/gtest.h>

#include "app/reporters.h"
#include "base/byte_order.h"
#include "disk/disk_device.h"
#include "support/fake_platform.h"

namespace {

// One disk as the driver and sector 0 describe it, and what Open must make of it. Zero driverHeads
// and driverSectors mean the driver gives no usable values, and the expected geometry is then 255
// heads and 63 sectors unless sector 0 gives another track length.
struct GeometryCase {
    const char* name;
    u32 totalSectors;
    u32 bytesPerSector;
    u32 driverHeads;
    u32 driverSectors;
    bool signature;
    // Stored in sector 0 only when signature is true; where Open accepts it, this start sector is
    // the track length.
    u32 partitionStart;
    bool secondFormOnly;
    bool opens;
    // usable is cylinders x heads x sectorsPerTrack, so the sectors behind the last whole cylinder
    // are not counted.
    u32 heads, sectorsPerTrack, cylinders, usable;
    const wchar_t* debugText;  // expected in the debug output, or nullptr for none
};

// In mbr_start_32 a cylinder is 255 x 32 = 8160 sectors; 125000 / 8160 gives 15 whole cylinders,
// and 15 x 8160 = 122400 are usable. second_form_only expects the same numbers, with the first
// failed attempt left in the log. large_sectors still opens although the log reports a buffer too
// small, and it ends with the driver's 16 x 32.
const GeometryCase kGeometry[] = {
    {"mbr_start_32", 125000, 512, 0, 0, true, 32, false, true, 255, 32, 15, 122400, nullptr},
    {"no_signature", 125000, 512, 0, 0, false, 32, false, true, 255, 63, 7, 112455, nullptr},
    {"million_sectors", 1000000, 512, 0, 0, false, 0, false, true, 255, 63, 62, 996030, nullptr},
    {"driver_geometry", 1000000, 512, 16, 32, false, 0, false, true, 16, 32, 1953, 999936, nullptr},
    {"large_sectors", 100000, 2048, 16, 32, true, 32, false, true, 16, 32, 195, 99840,
     L"***ERROR*** Buffer is too small!\n"},
    {"second_form_only", 125000, 512, 0, 0, true, 32, true, true, 255, 32, 15, 122400,
     L"***ERROR*** (Attempt 1) Failed to get device geometry (00000032)!\n"},
    // A partition at sector 0 gives no track length: the driver's value stands in.
    {"partition_at_zero", 125000, 512, 0, 0, true, 0, false, true, 255, 63, 7, 112455, nullptr},
    // A huge track length must not wrap the divisor.
    {"huge_track", 125000, 512, 0, 0, true, 0xFFFFFFFF, false, true, 255, 0xFFFFFFFF, 0, 0,
     nullptr},
    {"zero_sector_size", 125000, 0, 0, 0, false, 0, false, false, 0, 0, 0, 0,
     L"reports a sector size of 0"},
};

class GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// Open must either settle the expected geometry or refuse the disk and leave no handle behind.
TEST_P(GeometryTest, OpenSettlesGeometry) {
    const GeometryCase& c = GetParam();
    FakePlatform host;
    // The image needs a real sector size to have any bytes, so the zero_sector_size row builds it
    // with 512 and only the driver's answer below says 0.
    FakeDisk disk = MakeFakeDisk(c.totalSectors, c.bytesPerSector == 0 ? 512 : c.bytesPerSector);
    disk.info.bytesPerSector = c.bytesPerSector;
    disk.info.heads = c.driverHeads;
    disk.info.sectorsPerTrack = c.driverSectors;
    disk.answerSecondFormOnly = c.secondFormOnly;
    if (c.signature) {
        // Offset 510 holds the MBR signature. Offset 454 is the start sector in the first
        // partition entry: the table begins at 446 and the field lies 8 bytes into the entry.
        StoreLe16(disk.data.data() + 510, 0xAA55);
        StoreLe32(disk.data.data() + 454, c.partitionStart);
    }
    host.disks[1] = disk;

    ConsoleReporter console;

    DiskDevice device(console);
    ASSERT_EQ(device.Open(1), c.opens);
    if (c.opens) {
        EXPECT_EQ(device.byDevNum, 1);
        EXPECT_EQ(device.dwHeads, c.heads);
        EXPECT_EQ(device.dwSectorsPerTrack, c.sectorsPerTrack);
        EXPECT_EQ(device.dwCylinders, c.cylinders);
        EXPECT_EQ(device.dwTotalSectors, c.usable);
        EXPECT_EQ(device.dwBytesPerSector, c.bytesPerSector);
    } else {
        EXPECT_EQ(device.hDevice, nullptr);
        EXPECT_EQ(host.openDevices, 0);
    }
    // A null debugText is a demand for silence, not a skipped check: Open must log nothing at all.
    if (c.debugText == nullptr) {
        EXPECT_EQ(host.debug, L"");
    } else {
        EXPECT_NE(host.debug.find(c.debugText), std::wstring::npos) << c.name;
    }
}

// The row's name becomes part of the test name, so names within a table must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GeometryTest, ::testing::ValuesIn(kGeometry),
                         [](const auto& info) { return std::string(info.param.name); });

// A partition 1 aligned far out (sector 2048) on a disk that holds no cylinder of
// that track length: the boot sector's geometry, then the driver's, where whole
// cylinders of it reach the partition's end; otherwise the derivation stands.
struct FarStartCase {
    const char* name;
    u32 totalSectors;
    u32 driverHeads, driverSectors;
    u32 start, length;
    u16 bootSectors, bootHeads;  // 0: no boot sector there
    u32 heads, sectorsPerTrack, cylinders;
};

// In boot_sector_geometry a cylinder of 255 x 2048 = 522240 sectors exceeds the disk's 262144, so
// the boot sector's 32 x 8 = 256 is tried; 1024 such cylinders reach the partition's end at 2048 +
// 260096 = 262144. In the second row the driver's 51 x 160 x 32 = 261120 would also reach the end
// at 260000, so that row pins the order. The 128-sector track would cover its partition too, yet
// is refused for its length alone.
const FarStartCase kFarStarts[] = {
    {"boot_sector_geometry", 262144, 0, 0, 2048, 260096, 32, 8, 8, 32, 1024},
    // Heads 160 from the driver: 2048 x 160 sectors are more than the disk.
    {"boot_sector_geometry_before_the_drivers", 262144, 160, 32, 2048, 257952, 32, 64, 64, 32, 128},
    // 63 x 255 leaves the partition's last 2960 sectors outside whole cylinders.
    {"boot_sector_short_of_the_end_then_driver", 262144, 160, 32, 2048, 257952, 63, 255, 160, 32,
     51},
    {"boot_track_implausible_then_driver", 262144, 160, 32, 2048, 257952, 128, 8, 160, 32, 51},
    {"no_boot_sector_default_geometry", 262144, 0, 0, 2048, 200000, 0, 0, 255, 63, 16},
    {"nothing_covers_the_partition", 262144, 0, 0, 2048, 260096, 0, 0, 255, 2048, 0},
    // A cylinder of the derived track fits: it stays.
    {"derived_cylinder_fits", 1048576, 0, 0, 2048, 1046528, 32, 8, 255, 2048, 2},
    {"plausible_track_stays", 262144, 0, 0, 63, 262081, 32, 8, 255, 63, 16},
};

class FarStartTest : public ::testing::TestWithParam<FarStartCase> {};

// Here the signature and the partition entry are always present, so the outcome turns on the
// partition's place, the boot sector and the driver's values.
TEST_P(FarStartTest, TrackComesFromTheVolumeOrTheDriver) {
    const FarStartCase& c = GetParam();
    FakePlatform host;
    FakeDisk disk = MakeFakeDisk(c.totalSectors, 512);
    disk.info.heads = c.driverHeads;
    disk.info.sectorsPerTrack = c.driverSectors;
    StoreLe16(disk.data.data() + 510, 0xAA55);
    StoreLe32(disk.data.data() + 454, c.start);
    // Offset 458 is the partition's length in sectors; with the start it gives the end that a
    // fallback geometry has to reach.
    StoreLe32(disk.data.data() + 458, c.length);
    if (c.bootSectors != 0) {
        u8* boot = disk.data.data() + size_t{c.start} * 512;
        // 0x18 and 0x1A are the sectors per track and the number of heads in a FAT boot sector. It
        // carries its own signature at 510, like sector 0.
        StoreLe16(boot + 0x18, c.bootSectors);
        StoreLe16(boot + 0x1A, c.bootHeads);
        StoreLe16(boot + 510, 0xAA55);
    }
    host.disks[1] = disk;
    ConsoleReporter console;
    DiskDevice device(console);
    ASSERT_TRUE(device.Open(1));
    EXPECT_EQ(device.dwHeads, c.heads);
    EXPECT_EQ(device.dwSectorsPerTrack, c.sectorsPerTrack);
    EXPECT_EQ(device.dwCylinders, c.cylinders);
    // With 0 cylinders, as in nothing_covers_the_partition, the total is 0 too, and Open still
    // succeeds.
    EXPECT_EQ(device.dwTotalSectors, c.cylinders * c.heads * c.sectorsPerTrack);
    EXPECT_EQ(host.debug, L"");
}

INSTANTIATE_TEST_SUITE_P(Cases, FarStartTest, ::testing::ValuesIn(kFarStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// Open asks for the geometry in two forms. When both fail it must give back the handle it already
// holds and leave byDevNum at 0xFF, the value for no device.
TEST(DiskDeviceTest, BothGeometryFormsFailingClosesTheDevice) {
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(1000);
    host.disks[1].failGeometry = true;
    ConsoleReporter console;
    DiskDevice device(console);
    EXPECT_FALSE(device.Open(1));
    EXPECT_EQ(host.openDevices, 0);
    EXPECT_EQ(device.byDevNum, 0xFF);
    EXPECT_NE(host.debug.find(L"(Attempt 1)"), std::wstring::npos);
    EXPECT_NE(host.debug.find(L"(Attempt 2)"), std::wstring::npos);
}

// Disk 1 exists on purpose: 257 and -255 both have 1 in their low eight bits, so a number cut to
// byDevNum's width before the check would open the wrong disk. The log names the full 257.
TEST(DiskDeviceTest, DeviceNumberBeyondEightBitsIsRefused) {
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(1000);
    ConsoleReporter console;
    DiskDevice device(console);
    EXPECT_FALSE(device.Open(257));
    EXPECT_EQ(host.openDevices, 0);
    EXPECT_NE(host.debug.find(L"***ERROR*** Failed to open \"DSK257:\""), std::wstring::npos);
    EXPECT_FALSE(device.Open(-255));
}

TEST(DiskDeviceTest, MissingDeviceLogsItsName) {
    FakePlatform host;
    ConsoleReporter console;
    DiskDevice device(console);
    EXPECT_FALSE(device.Open(3));
    EXPECT_EQ(host.debug, L"***ERROR*** Failed to open \"DSK3:\" (00000002)!\n");
}

// The byte count is checked before the device is touched: two sectors need 1024 bytes, so 1023 is
// refused and the write counter stays 0.
TEST(DiskDeviceTest, TransfersGuardTheBufferWithoutWrapping) {
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(100);
    ConsoleReporter console;
    DiskDevice device(console);
    ASSERT_TRUE(device.Open(1));
    host.debug.clear();
    std::vector<u8> buffer(1024, 0x5A);
    EXPECT_FALSE(device.WriteSectors(0, 2, buffer.data(), 1023));
    EXPECT_EQ(host.disks[1].writes, 0);
    EXPECT_EQ(host.debug, L"***ERROR*** Buffer is too small!\n");
    // 2^23 sectors of 512 bytes are 2^32 bytes: the product must not wrap to 0.
    EXPECT_FALSE(device.ReadSectors(0, 0x800000, buffer.data(), 0xFFFFFFFF));
    // A buffer of exactly the needed size passes. Sectors 3 and 4 are written, so the first byte
    // of sector 5 must still be 0.
    EXPECT_TRUE(device.WriteSectors(3, 2, buffer.data(), 1024));
    EXPECT_EQ(host.disks[1].data[3 * 512], 0x5A);
    EXPECT_EQ(host.disks[1].data[5 * 512], 0);
}

TEST(DiskDeviceTest, FailedTransfersLogTheirDirection) {
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(100);
    host.disks[1].failReadAt = 10;
    host.disks[1].failWriteAt = 20;
    ConsoleReporter console;
    DiskDevice device(console);
    ASSERT_TRUE(device.Open(1));
    u8 buffer[512 * 4];
    // Sectors 8 to 11 include the bad sector 10, so the whole read fails; the next read starts at
    // 11, just behind it, and succeeds.
    EXPECT_FALSE(device.ReadSectors(8, 4, buffer, sizeof buffer));
    EXPECT_TRUE(device.ReadSectors(11, 4, buffer, sizeof buffer));
    EXPECT_FALSE(device.WriteSectors(20, 1, buffer, sizeof buffer));
    EXPECT_NE(host.debug.find(L"***ERROR*** Failed to read from device (0000001F)!\n"),
              std::wstring::npos);
    EXPECT_NE(host.debug.find(L"***ERROR*** Failed to write to device (0000001F)!\n"),
              std::wstring::npos);
}

TEST(DiskDeviceTest, CloseOnClosedDeviceDoesNothing) {
    FakePlatform host;
    ConsoleReporter console;
    DiskDevice device(console);
    EXPECT_TRUE(device.Close());
    EXPECT_EQ(host.debug, L"");
}

// A failed Close clears byDevNum but keeps hDevice, since the handle is still open; losing it
// would make the second Close below impossible.
TEST(DiskDeviceTest, FailedCloseKeepsTheHandle) {
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(100);
    ConsoleReporter console;
    DiskDevice device(console);
    ASSERT_TRUE(device.Open(1));
    host.disks[1].failClose = true;
    EXPECT_FALSE(device.Close());
    EXPECT_EQ(device.byDevNum, 0xFF);
    EXPECT_NE(device.hDevice, nullptr);
    EXPECT_NE(host.debug.find(L"***ERROR*** Failed to close device"), std::wstring::npos);
    host.disks[1].failClose = false;
    EXPECT_TRUE(device.Close());
}

// The numbers are hexadecimal: TS is the usable 0x1DE20 = 122400 sectors, not the disk's 125000,
// with 0x0F = 15 cylinders, 0xFF = 255 heads and 0x20 = 32 sectors. The listing runs from 1 to 9,
// and a missing device gets a line without stopping it.
TEST(DiskDeviceTest, DumpDevicesListsEveryNumber) {
    FakePlatform host;
    FakeDisk disk = MakeFakeDisk(125000);
    StoreLe16(disk.data.data() + 510, 0xAA55);
    StoreLe32(disk.data.data() + 454, 32);
    host.disks[1] = disk;
    ConsoleReporter console;
    DumpDevices(console);
    std::wstring expected = L"\\DSK1: TS:0001DE20 BS:0200 CYLS:000F TRKS:FF SECS:20\r\n";
    for (int n = 2; n <= 9; ++n) expected += L"DSK" + std::to_wstring(n) + L": <no device>\r\n";
    EXPECT_EQ(host.console, expected);
    EXPECT_EQ(host.openDevices, 0);
}

TEST(StoreTest, MountAndDismountGoThroughTheStoreManager) {
    FakePlatform host;
    host.disks[2] = MakeFakeDisk(1000);
    ConsoleReporter console;
    DiskDevice device(console);
    ASSERT_TRUE(device.Open(2));
    EXPECT_TRUE(device.Dismount());
    EXPECT_TRUE(device.Mount());
    // Both calls append to one event list, so the comparison checks their order as well as the
    // device name.
    EXPECT_EQ(host.events, (std::vector<std::string>{"dismount DSK2:", "mount DSK2:"}));
    EXPECT_EQ(host.debug, L"");
}

// The first row fails because the store is unknown, the second because the store manager's
// operations fail. Dismount logs the same text for both, while Mount words them differently.
TEST(StoreTest, FailuresLogOneLineEach) {
    struct Case {
        bool storeKnown, failDismount, failMount;
        bool dismounted, mounted;
        const wchar_t* debug;
    };
    const Case cases[] = {
        {false, false, false, false, false,
         L"***ERROR*** Failed to dismount \"DSK1:\"!\n***ERROR*** Failed to mount \"DSK1:\"!\n"},
        {true, true, true, false, false,
         L"***ERROR*** Failed to dismount \"DSK1:\"!\n***ERROR*** Failed to MountPartition "
         L"\"DSK1:\"!\n"},
    };
    for (const Case& c : cases) {
        FakePlatform host;
        host.disks[1] = MakeFakeDisk(1000);
        host.disks[1].storeKnown = c.storeKnown;
        host.disks[1].failDismount = c.failDismount;
        host.disks[1].failMount = c.failMount;
        ConsoleReporter console;
        DiskDevice device(console);
        ASSERT_TRUE(device.Open(1));
        EXPECT_EQ(device.Dismount(), c.dismounted);
        EXPECT_EQ(device.Mount(), c.mounted);
        EXPECT_EQ(host.debug, c.debug);
    }
}

TEST(StoreTest, MountPutsTheWritesOnTheDiskFirstAndFailsWhenItCannot) {
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(1000);
    ConsoleReporter console;
    DiskDevice device(console);
    ASSERT_TRUE(device.Open(1));
    ASSERT_TRUE(device.Dismount());
    host.disks[1].failFlush = true;
    EXPECT_FALSE(device.Mount());
    EXPECT_EQ(host.debug, L"***ERROR*** Failed to write to device (0000001D)!\n");
    // The mount is still requested after the failed flush; the failure shows in Mount's result and
    // in the log.
    EXPECT_EQ(host.events, (std::vector<std::string>{"dismount DSK1:", "mount DSK1:"}));
}

// A device that was never opened has byDevNum 0xFF, which is where the 255 in the message comes
// from.
TEST(StoreTest, MountOfAClosedDeviceNamesDsk255) {
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(1000);
    ConsoleReporter console;
    DiskDevice device(console);
    EXPECT_FALSE(device.Mount());
    EXPECT_EQ(host.debug, L"***ERROR*** Failed to mount \"DSK255:\"!\n");
}

}  // namespace
