// Boots the built-in MBR template in qemu with a partition boot sector of our own
// that reports on COM1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "resources/resources.h"
#include "support/process.h"
#include "support/qemu_boot.h"

namespace {

constexpr size_t SECTOR = 512;
constexpr u32 DISK_SECTORS = 4096;
constexpr u32 PARTITION_START = 32;
constexpr size_t TABLE = 0x1BE;
constexpr int BOOT_TIMEOUT_SECONDS = 20;

const char kReached[] = "VODRA-PBR-OK";

struct BootCase {
    const char* name;
    std::function<void(std::vector<u8>& disk)> change;
    const char* expected;  // text on the serial port, screen output included
};

class MbrBootTest : public ::testing::TestWithParam<BootCase> {
  protected:
    void SetUp() override {
        if (!HaveQemu())
            GTEST_SKIP() << "qemu-system-i386 is not installed";
        if (!HaveTool("nasm"))
            GTEST_SKIP() << "nasm is not installed";
        const std::string source =
            std::string(VODRA_SOURCE_DIR) + "/tests/fixtures/serial_boot.asm";
        ASSERT_TRUE(AssembleFlatBinary(source, dir_.File("serial_boot.bin")));
        pbr_ = ReadBytes(dir_.File("serial_boot.bin"));
        ASSERT_EQ(pbr_.size(), SECTOR);
    }

    // The template at sector 0 and the reporting boot sector at the partition start.
    std::vector<u8> Disk() {
        u32 size = 0;
        const u8* mbr = LoadBinaryResource(IDR_MBR_TEMPLATE, &size);
        std::vector<u8> disk(DISK_SECTORS * SECTOR, 0);
        if (mbr == nullptr || size != SECTOR)
            return disk;
        std::memcpy(disk.data(), mbr, SECTOR);
        StoreLe32(disk.data() + TABLE + 12, DISK_SECTORS - PARTITION_START);
        std::memcpy(disk.data() + PARTITION_START * SECTOR, pbr_.data(), SECTOR);
        return disk;
    }

    TempDir dir_;
    std::vector<u8> pbr_;
};

TEST_P(MbrBootTest, BootsOrShowsItsText) {
    const BootCase& c = GetParam();
    std::vector<u8> disk = Disk();
    c.change(disk);
    const std::string image = dir_.File("disk.img");
    WriteBytes(image, disk);

    QemuBootResult run = BootDiskImage(image, c.expected, BOOT_TIMEOUT_SECONDS);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.seen) << "serial output:\n" << run.serial;
    if (std::strstr(c.expected, kReached) == nullptr) {
        EXPECT_EQ(run.serial.find(kReached), std::string::npos) << run.serial;
    }
}

void NoChange(std::vector<u8>&) {}

// Turns the extensions check (AH=41h, BX=55AAh) into a drive reset, after which BX
// does not read AA55h, and moves the start sector away from the boot sector: only
// the CHS read from the entry's start head, sector and cylinder can reach it. qemu
// takes the geometry from the table's end CHS (4 heads, 32 sectors), so head 1,
// sector 1 is LBA 32.
void WithoutExtensions(std::vector<u8>& d) {
    const u8 check[] = {0xB4, 0x41, 0xBB, 0xAA, 0x55};
    u8* at = std::search(d.data(), d.data() + TABLE, check, check + sizeof check);
    ASSERT_NE(at, d.data() + TABLE) << "extensions check not found in the template";
    at[1] = 0x00;
    StoreLe32(d.data() + TABLE + 8, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MbrBootTest,
    ::testing::Values(
        // Boot drive in DL, DS:SI at the active entry.
        BootCase{"ActiveEntry1", NoChange, "VODRA-PBR-OK drive=80 entry=0000:07BE flag=80"},
        BootCase{"ActiveEntry3",
                 [](std::vector<u8>& d) {
                     std::memcpy(d.data() + TABLE + 32, d.data() + TABLE, 16);
                     std::memset(d.data() + TABLE, 0, 16);
                 },
                 "VODRA-PBR-OK drive=80 entry=0000:07DE flag=80"},
        BootCase{"ChsReadWithoutExtensions", WithoutExtensions,
                 "VODRA-PBR-OK drive=80 entry=0000:07BE flag=80"},
        BootCase{"NoSignature",
                 [](std::vector<u8>& d) {
                     d[PARTITION_START * SECTOR + 0x1FE] = 0;
                     d[PARTITION_START * SECTOR + 0x1FF] = 0;
                 },
                 "Missing operating system"},
        BootCase{"NoActiveEntry", [](std::vector<u8>& d) { d[TABLE] = 0; },
                 "Invalid partition table"},
        BootCase{"BadBootFlag", [](std::vector<u8>& d) { d[TABLE + 16] = 0x01; },
                 "Invalid partition table"},
        BootCase{"TwoActiveEntries", [](std::vector<u8>& d) { d[TABLE + 48] = 0x80; },
                 "Invalid partition table"},
        BootCase{"StartBeyondDisk",
                 [](std::vector<u8>& d) { StoreLe32(d.data() + TABLE + 8, 0x00F00000); },
                 "Error loading operating system"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
