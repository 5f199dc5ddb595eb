/*
 * Checks that InsertMBRCode and InsertPBRCode take only boot code from a file and leave the rest
 * of the target sector as it was, and that the built-in MBR template has the expected layout.
 * Sectors are filled from differently seeded patterns, so comparing a byte range shows whether it
 * came from the file or the target. The insertion tests copy the sector before the call and
 * compare against that copy afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "resources/resources.h"
#include "restore/restore.h"
#include "support/process.h"

namespace {

constexpr size_t SECTOR = 512;

// Values wrap at 256: seed 0x11 gives 0x11, 0x18, 0x1F and so on. Two different seeds give
// different bytes at every offset.
std::vector<u8> Pattern(size_t size, u8 seed) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(seed + i * 7);
    return bytes;
}

// An MBR with boot code, one partition entry and the signature.
std::vector<u8> TargetMbr() {
    std::vector<u8> mbr = Pattern(SECTOR, 0x11);
    // The table is four entries of 16 bytes, from 0x1BE up to the signature at 0x1FE. Only the
    // first is filled in: active flag, type, start sector at offset 8 and sector count at offset
    // 12.
    std::memset(mbr.data() + 0x1BE, 0, 64);
    u8* entry = mbr.data() + 0x1BE;
    entry[0] = 0x80;
    entry[4] = 0x0E;
    StoreLe32(entry + 8, 63);
    StoreLe32(entry + 12, 250000);
    mbr[0x1FE] = 0x55;
    mbr[0x1FF] = 0xAA;
    return mbr;
}

// A FAT16 boot sector with its own OEM name, parameter block, serial and label.
std::vector<u8> BootSector(u8 seed, const char* oem, u32 serial, const char* label) {
    // The copies have fixed lengths, so oem must supply at least 8 bytes and label 11; short
    // labels are padded with spaces by the caller.
    std::vector<u8> bs = Pattern(SECTOR, seed);
    // A short jump: 2 bytes of instruction plus 0x3C lead to 0x3E, where the boot code begins.
    bs[0] = 0xEB;
    bs[1] = 0x3C;
    bs[2] = 0x90;
    std::memcpy(bs.data() + 3, oem, 8);
    StoreLe16(bs.data() + 0x0B, 512);
    bs[0x0D] = seed;  // sectors per cluster differ between the volumes
    StoreLe32(bs.data() + 0x27, serial);
    std::memcpy(bs.data() + 0x2B, label, 11);
    std::memcpy(bs.data() + 0x36, "FAT16   ", 8);
    bs[0x1FE] = 0x55;
    bs[0x1FF] = 0xAA;
    return bs;
}

// Compares from up to but not including to. Both vectors must hold at least to bytes, as memcmp
// checks no bounds.
bool SameBytes(const std::vector<u8>& a, const std::vector<u8>& b, size_t from, size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

class BootCodeTest : public ::testing::Test {
  protected:
    std::wstring Path(const std::string& name) { return FromUtf8(dir_.File(name)); }
    std::wstring Write(const std::string& name, const std::vector<u8>& bytes) {
        WriteBytes(dir_.File(name), bytes);
        return Path(name);
    }

    // Each test gets its own fixture object, so files written by one test aren't seen by another.
    TempDir dir_;
};

struct RefusedFile {
    const char* name;
    int size;  // -1: the file does not exist
};

class BootCodeRefusalTest : public BootCodeTest,
                            public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(BootCodeRefusalTest, LeavesBothSectorsUntouched) {
    const RefusedFile& c = GetParam();
    std::wstring file = Path("code.bin");
    if (c.size >= 0)
        file = Write("code.bin", Pattern(static_cast<size_t>(c.size), 0x77));

    std::vector<u8> mbr = TargetMbr();
    const std::vector<u8> mbrBefore = mbr;
    // 0 means refused. The sector must then be unchanged as a whole, so a partial copy from a
    // 511-byte file would show up here.
    EXPECT_EQ(InsertMBRCode(mbr.data(), file.c_str()), 0);
    EXPECT_EQ(mbr, mbrBefore);

    std::vector<u8> bs = BootSector(0x20, "MSWIN4.1", 0x12345678, "TARGET     ");
    const std::vector<u8> bsBefore = bs;
    EXPECT_EQ(InsertPBRCode(bs.data(), file.c_str()), 0);
    EXPECT_EQ(bs, bsBefore);
}

INSTANTIATE_TEST_SUITE_P(ShortOrMissing, BootCodeRefusalTest,
                         ::testing::Values(RefusedFile{"Missing", -1}, RefusedFile{"Empty", 0},
                                           RefusedFile{"OneByteShort", 511}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootCodeTest, MbrFileWithZeroTableKeepsTargetTableAndSignature) {
    std::vector<u8> code = Pattern(SECTOR, 0x42);
    // 66 bytes clear the 64-byte table and the 2-byte signature, so the target can keep 0x55 0xAA
    // only if the file's last bytes are not copied.
    std::memset(code.data() + 0x1BE, 0, 66);
    std::vector<u8> mbr = TargetMbr();
    const std::vector<u8> before = mbr;

    ASSERT_EQ(InsertMBRCode(mbr.data(), Write("mbr.bin", code).c_str()), 1);
    EXPECT_TRUE(SameBytes(mbr, code, 0, 0x1BE));
    EXPECT_TRUE(SameBytes(mbr, before, 0x1BE, SECTOR));
}

TEST_F(BootCodeTest, OtherVolumesBootSectorGivesOnlyJumpAndCode) {
    std::vector<u8> other = BootSector(0x90, "OTHEROEM", 0xCAFEF00D, "OTHER VOL  ");
    other[0] = 0xE9;  // a near jump, so the jump is seen to come from the file
    // With the file's signature cleared, the signature compared below can only be the target's. It
    // also shows that a file without one is accepted.
    other[0x1FE] = 0x00;
    other[0x1FF] = 0x00;
    std::vector<u8> bs = BootSector(0x20, "MSWIN4.1", 0x12345678, "TARGET     ");
    const std::vector<u8> before = bs;

    ASSERT_EQ(InsertPBRCode(bs.data(), Write("pbr.bin", other).c_str()), 1);
    EXPECT_TRUE(SameBytes(bs, other, 0x000, 0x003));
    EXPECT_TRUE(SameBytes(bs, other, 0x03E, 0x1FE));
    // OEM name, parameter blocks, serial, label, and the signature stay the target's.
    EXPECT_TRUE(SameBytes(bs, before, 0x003, 0x03E));
    EXPECT_TRUE(SameBytes(bs, before, 0x1FE, SECTOR));
}

TEST_F(BootCodeTest, LongerFileGivesItsFirstSector) {
    // The pattern also covers the table area, so this file brings non-zero bytes at 0x1BE, and the
    // target's table must still win.
    std::vector<u8> code = Pattern(3 * SECTOR, 0x05);
    std::vector<u8> mbr = TargetMbr();
    const std::vector<u8> mbrBefore = mbr;
    std::wstring file = Write("long.bin", code);
    ASSERT_EQ(InsertMBRCode(mbr.data(), file.c_str()), 1);
    EXPECT_TRUE(SameBytes(mbr, code, 0, 0x1BE));
    EXPECT_TRUE(SameBytes(mbr, mbrBefore, 0x1BE, SECTOR));

    std::vector<u8> bs = BootSector(0x20, "MSWIN4.1", 0x12345678, "TARGET     ");
    ASSERT_EQ(InsertPBRCode(bs.data(), file.c_str()), 1);
    EXPECT_TRUE(SameBytes(bs, code, 0x03E, 0x1FE));
}

TEST(MbrTemplateTest, PartitionTableAndSignature) {
    u32 size = 0;
    const u8* mbr = LoadBinaryResource(IDR_MBR_TEMPLATE, &size);
    ASSERT_NE(mbr, nullptr);
    ASSERT_EQ(size, SECTOR);

    // Numbers are stored low byte first: 20 00 00 00 is start sector 32, and 60 E8 01 00 is
    // 0x1E860, or 125024 sectors. The loop below covers the other three entries, which must be
    // empty.
    const u8 entry1[16] = {0x80, 0x01, 0x01, 0x00, 0x0E, 0x03, 0xE0, 0xD0,
                           0x20, 0x00, 0x00, 0x00, 0x60, 0xE8, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(mbr + 0x1BE, entry1, 16), 0);
    EXPECT_EQ(LoadLe32(mbr + 0x1BE + 8), 32u);
    EXPECT_EQ(LoadLe32(mbr + 0x1BE + 12), 125024u);
    for (size_t i = 0x1CE; i < 0x1FE; ++i) EXPECT_EQ(mbr[i], 0) << "offset " << i;
    EXPECT_EQ(mbr[0x1FE], 0x55);
    EXPECT_EQ(mbr[0x1FF], 0xAA);
}

TEST(MbrTemplateTest, ErrorTextsInsideCodeAreaAndZeroBehind) {
    u32 size = 0;
    const u8* mbr = LoadBinaryResource(IDR_MBR_TEMPLATE, &size);
    ASSERT_NE(mbr, nullptr);
    // The length is given explicitly because the code contains zero bytes, which would end a plain
    // C string early.
    const std::string code(reinterpret_cast<const char*>(mbr), 0x1BE);
    size_t end = 0;
    for (const char* text : {"Invalid partition table", "Error loading operating system",
                             "Missing operating system"}) {
        // The added zero makes the search demand a terminated text. end then moves past the
        // terminator of whichever text lies furthest back, and everything from there to the table
        // must be zero.
        size_t at = code.find(std::string(text) + '\0');
        ASSERT_NE(at, std::string::npos) << text;
        end = std::max(end, at + std::strlen(text) + 1);
    }
    for (size_t i = end; i < 0x1BE; ++i) EXPECT_EQ(mbr[i], 0) << "offset " << i;
}

TEST(MbrTemplateTest, UnknownResourceIsNull) {
    // Starts non-zero so that the 0 checked below proves the size is cleared on failure.
    u32 size = 99;
    EXPECT_EQ(LoadBinaryResource(104, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

}  // namespace
