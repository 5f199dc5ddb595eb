#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "host/linux_platform.h"
#include "restore/restore.h"
#include "support/process.h"

namespace {

constexpr u32 AREA_BASE = 0xF0000;
constexpr u32 AREA_BYTES = 0x10000;

// The Linux host with its console captured.
class ConsoleCapture : public LinuxConsole {
  public:
    void Write(const wchar_t* text) override { console += text; }
    const HostServices& Services() const { return services_; }
    std::wstring console;

  private:
    LinuxPlatform linux_;
    HostServices services_{linux_.disks, linux_.files,      *this,           linux_.clock,
                           linux_.power, linux_.interrupts, linux_.firmware, linux_.ui};
};

// A 64 KB copy of the BIOS area, built up by the test.
struct BiosArea {
    std::vector<u8> bytes = std::vector<u8>(AREA_BYTES, 0);

    // A 2.x entry point at offset; the checksums are made right for its length, and the
    // intermediate area holds "_DMI_".
    u8* EntryPoint(u32 offset, u8 length, u32 tableAddress, u16 count) {
        u8* ep = bytes.data() + offset;
        std::memcpy(ep, "_SM_", 4);
        ep[0x05] = length;
        ep[0x06] = 2;
        ep[0x07] = 4;
        std::memcpy(ep + 0x10, "_DMI_", 5);
        StoreLe32(ep + 0x18, tableAddress);
        StoreLe16(ep + 0x1C, count);
        if (length > 0x10)
            ep[0x15] = Fix(ep + 0x10, length - 0x10, 0x15 - 0x10);
        if (length > 0)
            ep[0x04] = Fix(ep, length, 0x04);
        return ep;
    }

    // A structure at offset with a formatted area of length bytes (from 4) and the
    // given strings; returns the offset behind it.
    u32 Struct(u32 offset, u8 type, u8 length, std::vector<std::string> strings, u8 fill = 0x33) {
        u8* s = bytes.data() + offset;
        s[0] = type;
        s[1] = length;
        StoreLe16(s + 2, static_cast<u16>(0x100 + offset / 16));
        for (u32 i = 4; i < length; ++i) s[i] = fill;
        u32 at = offset + length;
        for (const std::string& text : strings) {
            std::memcpy(bytes.data() + at, text.c_str(), text.size() + 1);
            at += static_cast<u32>(text.size()) + 1;
        }
        if (strings.empty())
            bytes[at++] = 0;
        bytes[at++] = 0;
        return at;
    }

    // Checksum byte at index within count bytes that makes their 8-bit sum zero.
    static u8 Fix(u8* p, u32 count, u32 index) {
        p[index] = 0;
        u8 sum = 0;
        for (u32 i = 0; i < count; ++i) sum = static_cast<u8>(sum + p[i]);
        return static_cast<u8>(-sum);
    }
};

constexpr u32 TABLE_OFFSET = 0x8000;
// A BIOS information structure with the version as string 2.
u32 PutBios(BiosArea& area, u32 offset, const std::string& version, u8 versionNumber = 2) {
    u32 end = area.Struct(offset, 0, 0x12, {"Vendor Inc.", version, "01/02/2003"});
    area.bytes[offset + 5] = versionNumber;
    return end;
}

class SmbiosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = getenv("VODRA_BIOS_AREA");
        hadArea_ = old != nullptr;
        if (hadArea_)
            oldArea_ = old;
        SetHost(&host_.Services());
    }
    void TearDown() override {
        SetHost(nullptr);
        if (hadArea_) {
            setenv("VODRA_BIOS_AREA", oldArea_.c_str(), 1);
        } else {
            unsetenv("VODRA_BIOS_AREA");
        }
    }

    // Makes area the BIOS area the platform reads.
    void Install(const BiosArea& area) { InstallBytes(area.bytes); }
    void InstallBytes(const std::vector<u8>& bytes) {
        WriteBytes(dir_.File("bios.bin"), bytes);
        setenv("VODRA_BIOS_AREA", dir_.File("bios.bin").c_str(), 1);
    }

    // The version lookup with the restore's 256-byte buffer.
    int Version(std::string* text, u32* capacity) {
        char buffer[256];
        std::memset(buffer, 'x', sizeof buffer);
        *capacity = sizeof buffer;
        int result = GetBIOSVersion(reporter_, false, buffer, capacity);
        *text = std::string(buffer, strnlen(buffer, sizeof buffer));
        return result;
    }

    ConsoleCapture host_;
    ConsoleReporter reporter_;
    TempDir dir_;
    bool hadArea_ = false;
    std::string oldArea_;
};

struct EntryPointCase {
    const char* name;
    u8 length;
    u32 tableAddress;
    bool spoilFirstSum;         // byte 0x04 off by one
    bool spoilIntermediateSum;  // byte 0x15 off by one
    bool found;
};

class EntryPointTest : public SmbiosTest, public ::testing::WithParamInterface<EntryPointCase> {};

TEST_P(EntryPointTest, ChecksumsAndTableAddress) {
    const EntryPointCase& c = GetParam();
    BiosArea area;
    PutBios(area, TABLE_OFFSET, "V1.0");
    u8* ep = area.EntryPoint(0x1230, c.length, c.tableAddress, 7);
    if (c.spoilFirstSum)
        ++ep[0x04];
    if (c.spoilIntermediateSum) {
        ++ep[0x15];
        if (c.length > 0x15)
            --ep[0x04];  // keeps the first sum right
    }
    Install(area);

    u16 count = 0;
    const u8* table = MapSMBIOSTable(reporter_, &count);
    if (!c.found) {
        EXPECT_EQ(table, nullptr);
        return;
    }
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(count, 7);
    const u32 offset = c.tableAddress - AREA_BASE;
    EXPECT_EQ(std::memcmp(table, area.bytes.data() + offset, AREA_BYTES - offset), 0);
}

constexpr u32 TABLE_ADDRESS = AREA_BASE + TABLE_OFFSET;

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPointTest,
    ::testing::Values(
        EntryPointCase{"Length31", 31, TABLE_ADDRESS, false, false, true},
        EntryPointCase{"Length31BadFirstSum", 31, TABLE_ADDRESS, true, false, false},
        EntryPointCase{"Length31BadIntermediateSum", 31, TABLE_ADDRESS, false, true, false},
        // Length 16 ends before the intermediate area: only the first sum counts.
        EntryPointCase{"Length16BadIntermediateSum", 16, TABLE_ADDRESS, false, true, true},
        EntryPointCase{"Length16BadFirstSum", 16, TABLE_ADDRESS, true, false, false},
        // Length 0 is tested by neither sum, only by its table address.
        EntryPointCase{"Length0BadSums", 0, TABLE_ADDRESS, true, true, true},
        EntryPointCase{"Length0TableBelowWindow", 0, 0xEFFFF, false, false, false},
        EntryPointCase{"TableBelowWindow", 31, 0xE8000, false, false, false},
        EntryPointCase{"TableAboveWindow", 31, 0x100000, false, false, false},
        EntryPointCase{"TableAtWindowEnd", 31, 0xFFFFF, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmbiosTest, EntryPointWithTableOutsideWindowIsPassedOver) {
    BiosArea area;
    area.EntryPoint(0x0100, 31, 0x000E0000, 3);     // valid sums, table below the window
    area.EntryPoint(0x0108, 31, TABLE_ADDRESS, 3);  // off the 16-byte grid
    area.EntryPoint(0x4000, 31, TABLE_ADDRESS, 5);
    PutBios(area, TABLE_OFFSET, "LATER");
    Install(area);

    u16 count = 0;
    const u8* table = MapSMBIOSTable(reporter_, &count);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(count, 5);
    std::string text;
    u32 capacity = 0;
    EXPECT_EQ(Version(&text, &capacity), 1);
    EXPECT_EQ(text, "LATER");
}

TEST_F(SmbiosTest, LastCandidateIsScannedAndNoneBehindIt) {
    BiosArea area;
    PutBios(area, TABLE_OFFSET, "V1.0");
    area.EntryPoint(0xFFE0, 31, TABLE_ADDRESS, 1);
    Install(area);
    u16 count = 0;
    EXPECT_NE(MapSMBIOSTable(reporter_, &count), nullptr);

    // An anchor at 0xFFF0 would have its table address beyond the view: never looked at.
    BiosArea late;
    PutBios(late, TABLE_OFFSET, "V1.0");
    std::memcpy(late.bytes.data() + 0xFFF0, "_SM_", 4);
    Install(late);
    EXPECT_EQ(MapSMBIOSTable(reporter_, &count), nullptr);
}

TEST_F(SmbiosTest, EntryPointLengthRunningPastViewIsPassedOver) {
    BiosArea area;
    PutBios(area, TABLE_OFFSET, "V1.0");
    // A length of 255 at the last candidate would take its sums past the view's end.
    area.EntryPoint(0xFFE0, 31, TABLE_ADDRESS, 1)[0x05] = 0xFF;
    Install(area);
    u16 count = 0;
    EXPECT_EQ(MapSMBIOSTable(reporter_, &count), nullptr);
}

TEST_F(SmbiosTest, BiosStructureAfterOthersWithAndWithoutStrings) {
    BiosArea area;
    area.EntryPoint(0x0000, 31, TABLE_ADDRESS, 4);
    u32 at = area.Struct(TABLE_OFFSET, 1, 0x1B, {"Maker", "Terminal", "SN1"});
    at = area.Struct(at, 32, 0x0B, {}, 0x00);  // no strings; zeros in its formatted area
    at = area.Struct(at, 4, 0x2A, {"CPU"});
    const u32 biosOffset = at;
    PutBios(area, biosOffset, "V3.1a BUILD7");
    Install(area);

    u16 count = 0;
    const u8* table = MapSMBIOSTable(reporter_, &count);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(FindSMBIOSStruct(table, count, 0), table + (biosOffset - TABLE_OFFSET));
    EXPECT_EQ(FindSMBIOSStruct(table, count, 4), table + (biosOffset - TABLE_OFFSET) - (0x2A + 5));
    EXPECT_EQ(FindSMBIOSStruct(table, count, 17), nullptr);
    EXPECT_EQ(FindSMBIOSStruct(table, 0, 1), nullptr);
    // The type-0 structure lies beyond the first three.
    EXPECT_EQ(FindSMBIOSStruct(table, 3, 0), nullptr);

    std::string text;
    u32 capacity = 0;
    EXPECT_EQ(Version(&text, &capacity), 1);
    EXPECT_EQ(text, "V3.1a BUILD7");
    EXPECT_EQ(capacity, 13u);
}

struct VersionCase {
    const char* name;
    size_t length;  // characters of the version string
    u8 number;      // the string number at offset 5
    int result;
    u32 capacity;  // after the call
    bool copied;
};

class VersionFitTest : public SmbiosTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionFitTest, ResultCapacityAndBuffer) {
    const VersionCase& c = GetParam();
    BiosArea area;
    area.EntryPoint(0x0000, 31, TABLE_ADDRESS, 1);
    const std::string version(c.length, 'V');
    PutBios(area, TABLE_OFFSET, version, c.number);
    Install(area);

    std::string text;
    u32 capacity = 0;
    EXPECT_EQ(Version(&text, &capacity), c.result);
    EXPECT_EQ(capacity, c.capacity);
    if (c.copied) {
        EXPECT_EQ(text, c.number == 2 ? version : std::string());
    } else {
        EXPECT_EQ(text, std::string(256, 'x'));  // not written at all
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionFitTest,
                         ::testing::Values(VersionCase{"Fits255", 255, 2, 1, 256, true},
                                           VersionCase{"TooLong256", 256, 2, 0, 257, false},
                                           VersionCase{"StringNumberZero", 20, 0, 1, 1, true},
                                           VersionCase{"StringNumberBeyondSet", 20, 4, 1, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmbiosTest, TableRunningOffViewIsNotFound) {
    struct Case {
        const char* name;
        u32 structOffset;  // from the start of the view
        u8 type;
        u8 length;
    };
    const Case cases[] = {
        // The formatted area itself crosses the end.
        {"FormattedArea", 0xFFF8, 0, 0x12},
        // The formatted area fits; its strings reach the end without closing the set.
        {"StringSet", 0xFFE0, 0, 0x12},
        // An earlier structure whose strings never end hides nothing behind it.
        {"EarlierStructure", 0xFFD0, 1, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BiosArea area;
        area.EntryPoint(0x0000, 31, AREA_BASE + c.structOffset, 2);
        u8* s = area.bytes.data() + c.structOffset;
        s[0] = c.type;
        s[1] = c.length;
        for (u32 i = c.structOffset + 4; i < AREA_BYTES; ++i) area.bytes[i] = 'A';
        Install(area);

        u16 count = 0;
        const u8* table = MapSMBIOSTable(reporter_, &count);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(FindSMBIOSStruct(table, count, 0), nullptr);
        std::string text;
        u32 capacity = 0;
        EXPECT_EQ(Version(&text, &capacity), 0);
        EXPECT_EQ(capacity, 256u);
    }
}

TEST_F(SmbiosTest, StringSetRunningOffViewGivesEmptyText) {
    BiosArea area;
    area.EntryPoint(0x0000, 31, TABLE_ADDRESS, 1);
    PutBios(area, TABLE_OFFSET, "V1.0");
    const u32 strings = AREA_BYTES - 8;
    std::memcpy(area.bytes.data() + strings, "AB\0CDEFG", 8);  // "CDEFG" has no zero
    Install(area);

    u16 count = 0;
    const u8* table = MapSMBIOSTable(reporter_, &count);
    ASSERT_NE(table, nullptr);
    const u8* set = table - TABLE_OFFSET + strings;
    EXPECT_STREQ(GetSMBIOSString(set, 1), "AB");
    EXPECT_STREQ(GetSMBIOSString(set, 2), "");
    EXPECT_STREQ(GetSMBIOSString(set, 3), "");
    EXPECT_STREQ(GetSMBIOSString(table + 0x12, 0), "");
    // A set outside the view is never read.
    const u8 elsewhere[] = {'X', 0, 0};
    EXPECT_STREQ(GetSMBIOSString(elsewhere, 1), "");
    EXPECT_EQ(FindSMBIOSStruct(elsewhere, 1, 'X'), nullptr);
}

TEST_F(SmbiosTest, NoEntryPointIsQuietWithoutDebug) {
    BiosArea area;
    PutBios(area, TABLE_OFFSET, "V1.0");
    Install(area);
    std::string text;
    u32 capacity = 0;
    EXPECT_EQ(Version(&text, &capacity), 0);
    EXPECT_EQ(capacity, 256u);
    EXPECT_EQ(host_.console, L"");
}

TEST_F(SmbiosTest, NoBiosStructureIsNotFound) {
    BiosArea area;
    area.EntryPoint(0x0000, 31, TABLE_ADDRESS, 2);
    u32 at = area.Struct(TABLE_OFFSET, 1, 0x1B, {"Maker"});
    area.Struct(at, 127, 4, {});
    Install(area);
    std::string text;
    u32 capacity = 0;
    EXPECT_EQ(Version(&text, &capacity), 0);
    EXPECT_EQ(capacity, 256u);
    EXPECT_EQ(text, std::string(256, 'x'));
}

TEST_F(SmbiosTest, UnreadableBiosAreaFailsTheMapping) {
    struct Case {
        const char* name;
        int size;  // -1: the named file does not exist
    };
    for (const Case& c : {Case{"WrongSize", 65535}, Case{"TooLarge", 65537}, Case{"Missing", -1}}) {
        SCOPED_TRACE(c.name);
        host_.console.clear();
        if (c.size >= 0) {
            InstallBytes(std::vector<u8>(static_cast<size_t>(c.size), 0));
        } else {
            setenv("VODRA_BIOS_AREA", dir_.File("absent.bin").c_str(), 1);
        }
        std::string text;
        u32 capacity = 0;
        EXPECT_EQ(Version(&text, &capacity), 0);
        EXPECT_EQ(capacity, 256u);
        const std::wstring prefix = L"***ERROR*** VirtualCopy failed (";
        ASSERT_EQ(host_.console.rfind(prefix, 0), 0u) << ToUtf8(host_.console);
        EXPECT_EQ(host_.console.size(), prefix.size() + 8 + 3);
        EXPECT_EQ(host_.console.substr(prefix.size() + 8), L")!\n");
        EXPECT_NE(host_.console.substr(prefix.size(), 8), L"00000000");
    }
}

}  // namespace
