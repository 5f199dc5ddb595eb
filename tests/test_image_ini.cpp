// IMAGE.INI on the flash volume: the capture stamp written through a volume's
// sectors, and the KRVBIOS list read from them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/byte_order.h"
#include "capture/image_ini.h"
#include "format/dir_entry.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "support/damage.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/fat_disk.h"

namespace {

std::vector<u8> Bytes(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

FsNode Ini(const std::string& text) {
    return FileNode("IMAGE.INI", Bytes(text));
}

// Puts the volume built from root on DSK1: of host; false when it does not fit.
bool InstallVolume(FakePlatform& host, const FsNode& root, const VolumeShape& shape = {}) {
    std::vector<u8> bytes = BuildFatDisk(shape, root);
    if (bytes.empty())
        return false;
    // MakeFakeDisk sets the disk up for the shape's size; its content is then replaced as a whole
    // by the built volume.
    host.disks[1] = MakeFakeDisk(shape.dwDiskSectors, shape.wBytesPerSector);
    host.disks[1].data = std::move(bytes);
    return true;
}

// The short entry of the root directory with the given 8.3 name, or nullptr.
u8* RootEntry(FakePlatform& host, const VolumeShape& shape, const char* name) {
    std::vector<u8>& disk = host.disks[1].data;
    const std::optional<FatEntry> e =
        FatDiskReader(BytesOfMemory(&disk), AreasOf(shape)).Find(name, FatNames::Short);
    return e ? disk.data() + e->offset : nullptr;
}

// A memory disk whose writes are counted and can be made to fail.
struct CountingDisk : MemoryDisk {
    bool failWrites = false;
    int writes = 0;
};

// Takes the place of the volume's write function. pOwner is read as a MemoryDisk and then cast
// down, which is valid only because the disk bound in IniVolume is a CountingDisk.
int CountingWrite(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bytes) {
    CountingDisk* disk = static_cast<CountingDisk*>(static_cast<MemoryDisk*>(volume->pOwner));
    // Counted before the failure is decided, so refused writes show in the count too, while the
    // bytes stay as they were.
    ++disk->writes;
    if (disk->failWrites)
        return -1;
    return MemoryWriteSectors(volume, first, count, buffer, bytes);
}

// A volume in memory, mounted.
struct IniVolume {
    explicit IniVolume(const FsNode& root, const VolumeShape& shape = {})
        : IniVolume(BuildFatDisk(shape, root)) {}
    explicit IniVolume(std::vector<u8> bytes) {
        disk.bytes = std::move(bytes);
        BindMemoryDisk(&volume, &disk);
        // Set after BindMemoryDisk, so that the counting function is the one in place when the
        // volume is used.
        volume.pfnWriteSectors = CountingWrite;
        // An empty disk means that the volume could not be built; the && then keeps MountVolume
        // from being called, and the test stops at its check of mounted.
        mounted = !disk.bytes.empty() && MountVolume(&volume, sector0, boot) == 0;
    }
    ~IniVolume() { ReleaseVolume(&volume); }
    // The volume is bound to the disk in the same object, so a copy would go on using the disk of
    // the original.
    IniVolume(const IniVolume&) = delete;
    IniVolume& operator=(const IniVolume&) = delete;

    // The root's IMAGE.INI as its entry and first cluster say, or "<none>".
    std::string File(const VolumeShape& shape = {}) const {
        const FatDiskReader reader(BytesOfMemory(&disk.bytes), AreasOf(shape));
        const std::optional<FatEntry> e = reader.Find("IMAGE.INI", FatNames::Short);
        if (!e)
            return "<none>";
        const std::vector<u8> bytes = reader.Read(reader.ClusterOffset(e->firstCluster), e->size);
        return std::string(bytes.begin(), bytes.end());
    }

    CountingDisk disk;
    FatVolume volume;
    u8 sector0[512] = {};
    u8 boot[512] = {};
    bool mounted = false;
};

// Gives the stamp 11/23/2025 14:07 used in the expected texts; the 51 seconds do not appear in it.
SystemTime CaptureTime() {
    SystemTime t{};
    t.wYear = 2025;
    t.wMonth = 11;
    t.wDay = 23;
    t.wHour = 14;
    t.wMinute = 7;
    t.wSecond = 51;
    return t;
}

// ---- Text routines -------------------------------------------------------------

TEST(IniText, FindNoCaseStopsAtTheLengthAndAtANul) {
    const char text[] = "ab\nMODDATE=1";
    // The match starts at the line feed that begins the pattern, offset 2, and not at the key
    // behind it.
    EXPECT_EQ(FindNoCase(text, sizeof text - 1, "\nModDate="), text + 2);
    // The pattern would take offsets 2 to 10. With a length of 10 its last character, the equals
    // sign, is out of range, so there is no match.
    EXPECT_EQ(FindNoCase(text, 10, "\nModDate="), nullptr);
    const char withNul[] = "ab\0\nModDate=1";
    // The length covers the whole pattern, but the NUL at offset 2 ends the search before it.
    EXPECT_EQ(FindNoCase(withNul, sizeof withNul - 1, "\nModDate="), nullptr);
}

struct TokenCase {
    const char* text;
    // Size of the output buffer with its terminator, so at most size - 1 characters are kept.
    size_t size;
    const char* separators;
    const char* token;
    int next;  // offset of the returned position, -1 for none
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.text;
}

class IniTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(IniTokenTest, CopiesUpToTheSeparatorWithoutWhiteSpace) {
    const TokenCase& c = GetParam();
    char out[80];
    // Filled with a visible character, so that a missing terminator would show as extra X's in the
    // comparison.
    std::memset(out, 'X', sizeof out);
    const char* next = GetIniToken(out, c.size, c.separators, c.text);
    EXPECT_STREQ(out, c.token);
    EXPECT_EQ(next == nullptr ? -1 : static_cast<int>(next - c.text), c.next);
}

// Blanks within a token vanish, and the position lies behind the separator: in the second case the
// equals sign is at 11 and the result is 12. A full buffer also uses up one character that it does
// not keep: "ABCDEFG=" into 4 bytes gives "ABC" and position 4, at the E. A separator at the very
// start gives an empty token and no position.
INSTANTIATE_TEST_SUITE_P(
    Tokens, IniTokenTest,
    ::testing::Values(
        TokenCase{"KRVBIOS=A", 65, "=", "KRVBIOS", 8},
        TokenCase{"  Krv Bios\t= A", 65, "=", "KrvBios", 12},
        TokenCase{"NOSEPARATOR", 65, "=", "NOSEPARATOR", -1}, TokenCase{"=VALUE", 65, "=", "", -1},
        TokenCase{"one two", 65, nullptr, "onetwo", -1}, TokenCase{"ABCDEFG=", 4, "=", "ABC", 4},
        // 70 characters into 65 bytes: 64 and the terminator.
        TokenCase{"0123456789012345678901234567890123456789012345678901234567890123"
                  "456789",
                  65, "\r\n", "0123456789012345678901234567890123456789012345678901234567890123",
                  65}));

TEST(IniText, GetIniLineSkipsEmptyLinesAndDropsWhiteSpace) {
    const char text[] = "\r\n\r\n  A B\tC \r\n\n D=1";
    char line[512];
    const char* end = GetIniLine(line, sizeof line, text);
    EXPECT_STREQ(line, "ABC");
    ASSERT_NE(end, nullptr);
    // The position stays on the line end itself. The next call skips it together with empty lines,
    // so the result can be passed straight back in.
    EXPECT_EQ(*end, '\r');
    end = GetIniLine(line, sizeof line, end);
    EXPECT_STREQ(line, "D=1");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(*end, 0);
    // At the terminator there is no further line; nullptr is what ends a loop over the lines.
    EXPECT_EQ(GetIniLine(line, sizeof line, end), nullptr);

    const std::string longLine = std::string(600, 'L') + "\nNEXT";
    // Of 600 characters the buffer keeps 511, yet the position is at offset 600: the rest of an
    // overlong line is skipped and does not come back as a line of its own. GetIniToken differs
    // here and stops where its buffer is full.
    end = GetIniLine(line, sizeof line, longLine.c_str());
    EXPECT_EQ(std::strlen(line), 511u);
    EXPECT_EQ(end, longLine.c_str() + 600);
}

// ---- The stamp -----------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string text;
    // When false, the numbers after it are not compared.
    bool found;
    u16 month, day, year, hour, minute;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ModDateReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ModDateReadTest, FindsTheStampOnlyAfterALineFeed) {
    const ReadCase& c = GetParam();
    IniVolume v(DirNode("", {Ini(c.text)}));
    ASSERT_TRUE(v.mounted);
    constexpr u16 FILL = 0xAAAA;
    SystemTime t{FILL, FILL, FILL, FILL, FILL, FILL, FILL, FILL};
    ASSERT_EQ(ReadModDate(&v.volume, &t), c.found);
    if (!c.found)
        return;
    EXPECT_EQ(t.wMonth, c.month);
    EXPECT_EQ(t.wDay, c.day);
    EXPECT_EQ(t.wYear, c.year);
    EXPECT_EQ(t.wHour, c.hour);
    EXPECT_EQ(t.wMinute, c.minute);
    EXPECT_EQ(t.wSecond, 0);
    EXPECT_EQ(t.wDayOfWeek, 0xAAAA);
    EXPECT_EQ(t.wMilliseconds, 0xAAAA);
}

// The search pattern starts with a line feed and has no blank before the equals sign, which rules
// out a stamp on the first line and "ModDate =". It has to lie in the first 256 bytes: after 250
// semicolons and the line feed the key would run from offset 251 to 258.
INSTANTIATE_TEST_SUITE_P(
    Stamps, ModDateReadTest,
    ::testing::Values(
        ReadCase{"second_line", "[Image]\r\nModDate=01/02/2024 10:30\r\n", true, 1, 2, 2024, 10,
                 30},
        ReadCase{"first_line", "ModDate=01/02/2024 10:30\r\nX=1\r\n", false, 0, 0, 0, 0, 0},
        ReadCase{"lower_case", "[Image]\nmoddate=12/31/1999 23:59\n", true, 12, 31, 1999, 23, 59},
        ReadCase{"blank_before_equals", "[Image]\r\nModDate =01/02/2024 10:30\r\n", false, 0, 0, 0,
                 0, 0},
        ReadCase{"single_digits", "[Image]\nModDate=1/5/2024 9:05\nNext=1\n", true, 1, 5, 2024, 9,
                 5},
        ReadCase{"not_a_date", "[Image]\nModDate=soon\n", false, 0, 0, 0, 0, 0},
        ReadCase{"beyond_256_bytes", std::string(250, ';') + "\nModDate=01/02/2024 10:30\n", false,
                 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct StampCase {
    const char* name;
    std::string text;
    u8 attributes;
    std::string stamped;  // the file as the capture copies it
};

void PrintTo(const StampCase& c, std::ostream* os) {
    *os << c.name;
}

class ModDateStampTest : public ::testing::TestWithParam<StampCase> {};

// Only the stamp's characters change: the entry (attributes, size, times), the rest
// of the file and of the volume stay as they were.
TEST_P(ModDateStampTest, ChangesTheStampsCharactersAndNothingElse) {
    const StampCase& c = GetParam();
    VolumeShape shape;
    FsNode root = DirNode("", {Ini(c.text), FileNode("OTHER.TXT", 900, 1)});
    std::vector<u8> built = BuildFatDisk(shape, root);
    u8* entry = built.data() + AreasOf(shape).RootOffset();
    ASSERT_EQ(std::memcmp(entry, "IMAGE   INI", 11), 0);
    entry[DIR_ATTR] = c.attributes;
    IniVolume v(built);
    ASSERT_TRUE(v.mounted);

    ASSERT_TRUE(WriteModDate(&v.volume, CaptureTime()));
    EXPECT_EQ(v.File(shape), c.stamped);
    std::vector<u8> expected = built;
    const size_t at = static_cast<size_t>(ClusterOffset(shape, EntryFirstCluster(entry)));
    std::copy(c.stamped.begin(), c.stamped.end(), expected.begin() + static_cast<long>(at));
    EXPECT_TRUE(v.disk.bytes == expected);
    EXPECT_EQ(v.disk.writes, c.stamped == c.text ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ModDateStampTest,
    ::testing::Values(
        StampCase{"sixteen_characters", "[Image]\r\nModDate=01/02/2024 10:30\r\nNext=1\r\n",
                  ATTR_ARCHIVE, "[Image]\r\nModDate=11/23/2025 14:07\r\nNext=1\r\n"},
        // The three characters after a short value go with it.
        StampCase{"thirteen_characters", "[Image]\nModDate=1/5/2024 9:05\nNext=1\n", ATTR_ARCHIVE,
                  "[Image]\nModDate=11/23/2025 14:07xt=1\n"},
        StampCase{"read_only_hidden", "[Image]\r\nModDate=01/02/2024 10:30\r\n",
                  ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_ARCHIVE,
                  "[Image]\r\nModDate=11/23/2025 14:07\r\n"},
        StampCase{"no_attributes", "[Image]\r\nMODDATE=01/02/2024 10:30\r\n", 0,
                  "[Image]\r\nMODDATE=11/23/2025 14:07\r\n"},
        StampCase{"last_bytes_of_the_head", std::string(231, ';') + "\nModDate=01/02/2024 10:30",
                  ATTR_ARCHIVE, std::string(231, ';') + "\nModDate=11/23/2025 14:07"},
        // Characters that would fall beyond the first 256 bytes are dropped.
        StampCase{"crosses_byte_256", std::string(240, ';') + "\nModDate=01/02/2024 10:30\n",
                  ATTR_ARCHIVE, std::string(240, ';') + "\nModDate=11/23/2024 10:30\n"},
        StampCase{"file_ends_in_the_value", "[Image]\nModDate=1/5/2024 9:05", ATTR_ARCHIVE,
                  "[Image]\nModDate=11/23/2025 14"},
        StampCase{"pattern_ends_the_head", std::string(247, ';') + "\nModDate=1", ATTR_ARCHIVE,
                  std::string(247, ';') + "\nModDate=1"},
        StampCase{"first_line", "ModDate=01/02/2024 10:30\r\n", ATTR_ARCHIVE,
                  "ModDate=01/02/2024 10:30\r\n"},
        StampCase{"no_stamp", "[Image]\r\nKRVBIOS=B52H8\r\n", ATTR_ARCHIVE,
                  "[Image]\r\nKRVBIOS=B52H8\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder named IMAGE.INI does not count as the file. Reading then finds no stamp, but writing
// reports success, since having nothing to stamp is no error.
TEST(ModDate, WithoutImageIniNothingIsWritten) {
    IniVolume v(DirNode("", {FileNode("OTHER.TXT", 100, 1), DirNode("IMAGE.INI", {})}));
    ASSERT_TRUE(v.mounted);
    SystemTime t{};
    EXPECT_FALSE(ReadModDate(&v.volume, &t));
    EXPECT_TRUE(WriteModDate(&v.volume, CaptureTime()));
    EXPECT_EQ(v.disk.writes, 0);
}

TEST(ModDate, AFailedReadOrWriteIsReported) {
    VolumeShape shape;
    IniVolume v(DirNode("", {Ini("[Image]\r\nModDate=01/02/2024 10:30\r\n")}), shape);
    ASSERT_TRUE(v.mounted);
    const std::vector<u8> before = v.disk.bytes;
    v.disk.failWrites = true;
    EXPECT_FALSE(WriteModDate(&v.volume, CaptureTime()));
    // Writes work again from here, so the second failure can come only from the sector set below.
    v.disk.failWrites = false;
    v.disk.dwFailSector = LayoutOf(shape).dwFirstDataSector;  // IMAGE.INI's only cluster
    EXPECT_FALSE(WriteModDate(&v.volume, CaptureTime()));
    // Neither failed attempt may leave a partly written stamp.
    EXPECT_TRUE(v.disk.bytes == before);
}

// ---- The KRVBIOS list ----------------------------------------------------------

const std::string SEVENTY =
    "ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ";

struct BiosCase {
    const char* name;
    FsNode root;
    // An empty string is not the same as nullptr: it stands for a KRVBIOS line with no value,
    // which still yields a buffer.
    const char* list;  // nullptr: no list
    // Makes the FAT layout vary; the other cases keep one sector per cluster.
    u8 sectorsPerCluster = 1;
};

void PrintTo(const BiosCase& c, std::ostream* os) {
    *os << c.name;
}

class TargetBiosListTest : public ::testing::TestWithParam<BiosCase> {};

TEST_P(TargetBiosListTest, ReadsTheFirstKrvBiosLineOfTheRootImageIni) {
    const BiosCase& c = GetParam();
    VolumeShape shape;
    shape.bySectorsPerCluster = c.sectorsPerCluster;
    shape.dwDiskSectors = 8192u * c.sectorsPerCluster;  // FAT16 by its cluster count
    FakePlatform host;
    ASSERT_TRUE(InstallVolume(host, c.root, shape));
    const TargetBiosList held = GetTargetBIOSList(*MakeReporter(0), 1);
    const char* list = held.get();
    if (c.list == nullptr) {
        EXPECT_EQ(list, nullptr) << list;
    } else {
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list, c.list);
        // The rest of the buffer stays clear.
        for (u32 i = std::strlen(c.list); i < TARGET_BIOS_LIST_SIZE; ++i) ASSERT_EQ(list[i], 0);
    }
    EXPECT_EQ(host.openDevices, 0);
    EXPECT_EQ(host.disks[1].writes, 0);
}

// A value is cut to 64 characters, and a key that starts or ends with KRVBIOS but is longer gives
// no list. A.TXT of 700 bytes takes two clusters, so that IMAGE.INI does not start at the first
// one, and 600 semicolons push its line past the first 512 bytes. 9000 bytes at 2048 per cluster
// fill four clusters and end in the fifth.
INSTANTIATE_TEST_SUITE_P(
    Volumes, TargetBiosListTest,
    ::testing::Values(
        BiosCase{"mixed_case_and_blanks",
                 DirNode("", {Ini("[Image]\r\nKrvBios = B52H8 , B52H5\r\n")}), "B52H8,B52H5"},
        BiosCase{"seventy_characters", DirNode("", {Ini("KRVBIOS=" + SEVENTY + "\r\n")}),
                 "ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789ABCD"},
        BiosCase{"key_of_64_characters",
                 DirNode("", {Ini("KRVBIOS" + SEVENTY.substr(0, 57) + "=B52H8\r\n")}), nullptr},
        BiosCase{"key_of_70_characters", DirNode("", {Ini(SEVENTY + "KRVBIOS=B52H8\r\n")}),
                 nullptr},
        BiosCase{"first_line_counts", DirNode("", {Ini("KRVBIOS=A1\nKRVBIOS=B2\n")}), "A1"},
        BiosCase{"empty_value", DirNode("", {Ini("KRVBIOS=\r\nX=1\r\n")}), ""},
        BiosCase{"no_krvbios_line",
                 DirNode("", {Ini("[Image]\r\nModDate=01/02/2024 10:30\r\nKRVBIOSX=1\r\n")}),
                 nullptr},
        BiosCase{"no_image_ini", DirNode("", {FileNode("OTHER.INI", Bytes("KRVBIOS=A\n"))}),
                 nullptr},
        BiosCase{"in_a_subfolder", DirNode("", {DirNode("CONFIG", {Ini("KRVBIOS=A\n")})}), nullptr},
        BiosCase{"folder_named_image_ini",
                 DirNode("", {DirNode("IMAGE.INI", {FileNode("X.TXT", Bytes("KRVBIOS=A\n"))})}),
                 nullptr},
        BiosCase{"long_name_in_lower_case",
                 DirNode("", {FileNode("image.ini", Bytes("KRVBIOS=LOWER\n"))}), "LOWER"},
        BiosCase{"line_in_the_second_cluster",
                 DirNode("", {FileNode("A.TXT", 700, 1),
                              Ini(std::string(600, ';') + "\r\nKRVBIOS=B52H8\r\n")}),
                 "B52H8"},
        BiosCase{"line_in_the_fifth_cluster_of_2048",
                 DirNode("", {Ini(std::string(9000, ';') + "\nKRVBIOS=BIG\n")}), "BIG", 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TargetBios, NoDeviceNoList) {
    FakePlatform host;
    EXPECT_EQ(GetTargetBIOSList(*MakeReporter(0), 1).get(), nullptr);
    EXPECT_EQ(GetTargetBIOSList(*MakeReporter(0), 300).get(), nullptr);
}

struct ChainCase {
    const char* name;
    u32 fileSize;    // written over the entry's size
    u16 firstEntry;  // written over the FAT entry of the file's first cluster
    const char* list;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

class TargetBiosDamageTest : public ::testing::TestWithParam<ChainCase> {};

// IMAGE.INI takes clusters 2 and 3, its KRVBIOS line in cluster 2.
TEST_P(TargetBiosDamageTest, ReadsNoMoreThanTheChainHolds) {
    const ChainCase& c = GetParam();
    VolumeShape shape;
    FakePlatform host;
    ASSERT_TRUE(InstallVolume(
        host, DirNode("", {Ini("KRVBIOS=B52H8\r\n" + std::string(700, ';') + "\r\n")}), shape));
    SetEntryFileSize(RootEntry(host, shape, "IMAGE.INI"), c.fileSize);
    StoreLe16(host.disks[1].data.data() + AreasOf(shape).FatOffset(0) + 2 * 2, c.firstEntry);
    const TargetBiosList held = GetTargetBIOSList(*MakeReporter(0), 1);
    const char* list = held.get();
    if (c.list == nullptr) {
        EXPECT_EQ(list, nullptr);
    } else {
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list, c.list);
    }
}

// A size larger than the chain is harmless: what the clusters hold is read, and the line is found.
// Rounding 0xFFFFFF00 up to a full cluster in 32 bits would wrap round to a tiny value. A chain
// that leads back to cluster 2, or to 0xFFF0 outside the volume's clusters, gives no list,
// although the line itself is in the first cluster.
INSTANTIATE_TEST_SUITE_P(Chains, TargetBiosDamageTest,
                         ::testing::Values(ChainCase{"size_near_4_gib", 0xFFFFFF00u, 3, "B52H8"},
                                           ChainCase{"size_past_the_chain", 5000, 0xFFFF, "B52H8"},
                                           ChainCase{"loops", 717, 2, nullptr},
                                           ChainCase{"leaves_the_fat", 717, 0xFFF0, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
