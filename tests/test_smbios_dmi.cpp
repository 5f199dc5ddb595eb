// The BIOS identification from the tables the host exports (2.x and 3.x entry points
// in a folder named by VODRA_DMI_TABLES), against an image's list of BIOS families:
// the exported tables come before the BIOS area, which is taken only without them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"
#include "support/smbios_tables.h"

namespace {

void Strings(std::vector<u8>* table, std::vector<std::string> strings) {
    for (const std::string& s : strings) {
        table->insert(table->end(), s.begin(), s.end());
        table->push_back(0);
    }
    if (strings.empty())
        table->push_back(0);
    table->push_back(0);
}

// A structure table: a system structure, a structure without strings, the BIOS
// structure with version as its string 2, and the end-of-table structure.
std::vector<u8> Table(const std::string& version) {
    std::vector<u8> t = {1, 8, 0x00, 0x01, 1, 2, 3, 4};
    Strings(&t, {"Maker", "Terminal"});
    t.insert(t.end(), {32, 0x0B, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0});
    Strings(&t, {});
    std::vector<u8> bios = {0, 0x12, 0x02, 0x01, 1, 2, 0, 0xE0, 3, 0};
    bios.resize(0x12, 0);
    t.insert(t.end(), bios.begin(), bios.end());
    Strings(&t, {"Vendor", version, "01/01/2024"});
    t.insert(t.end(), {127, 4, 0x03, 0x01});
    Strings(&t, {});
    return t;
}

// A 3.x entry point: a 64-bit address and a size limit, no structure count.
std::vector<u8> EntryPoint3(u32 maxSize) {
    std::vector<u8> ep(0x18, 0);
    std::memcpy(ep.data(), "_SM3_", 5);
    ep[0x06] = 0x18;
    ep[0x07] = 3;
    ep[0x08] = 4;
    ep[0x0A] = 1;
    StoreLe32(ep.data() + 0x0C, maxSize);
    StoreLe32(ep.data() + 0x10, 0xBFF00000);
    StoreLe32(ep.data() + 0x14, 0x00000001);
    ep[0x05] = static_cast<u8>(-Sum(ep, 0, 0x18));
    return ep;
}

// A BIOS area whose tables name another family, so that a result shows which
// tables were read.
std::vector<u8> BiosArea(const char* version) {
    std::vector<u8> area(0x10000, 0);
    std::vector<u8> table = Table(version);
    std::memcpy(&area[0x1000], table.data(), table.size());
    std::vector<u8> ep = EntryPoint2(table, 4);
    StoreLe32(ep.data() + 0x18, 0xF1000);
    ep[0x15] = 0;
    ep[0x15] = static_cast<u8>(-Sum(ep, 0x10, 0x0F));
    ep[0x04] = 0;
    ep[0x04] = static_cast<u8>(-Sum(ep, 0, 0x1F));
    std::memcpy(&area[0x200], ep.data(), ep.size());
    return area;
}

enum class Entry { V2, V3, V2BadSum, V3BadSum };

struct DmiCase {
    const char* name;
    Entry entry;
    const char* version;  // in the exported tables
    bool accepted;        // by the list "B52N7,B52H6"; the BIOS area says B52H8
};

class DmiTablesTest : public ::testing::TestWithParam<DmiCase> {
  protected:
    void SetUp() override {
        WriteBytes(dir_.File("bios.bin"), BiosArea("B52H8 9.9"));
        ASSERT_EQ(RunShell("mkdir -p '" + dir_.File("dmi") + "'"), 0);
    }

    void Export(Entry entry, const std::string& version) {
        std::vector<u8> table = Table(version);
        std::vector<u8> ep = entry == Entry::V2 || entry == Entry::V2BadSum
                                 ? EntryPoint2(table, 4)
                                 : EntryPoint3(static_cast<u32>(table.size()));
        if (entry == Entry::V2BadSum || entry == Entry::V3BadSum)
            ++ep[0x08];
        // Bytes behind the table that the entry point does not count.
        table.insert(table.end(), {0, 0x40, 0xFF, 0xFF});
        WriteBytes(dir_.File("dmi/smbios_entry_point"), ep);
        WriteBytes(dir_.File("dmi/DMI"), table);
    }

    FakePlatform host_;
    TempDir dir_;
    ScopedEnv area_{"VODRA_BIOS_AREA", dir_.File("bios.bin")};
    ScopedEnv dmi_{"VODRA_DMI_TABLES", dir_.File("dmi")};
};

TEST_P(DmiTablesTest, RestoreChecksTheExportedFamily) {
    const DmiCase& c = GetParam();
    Export(c.entry, c.version);
    KrvImageOptions options;
    options.targetBIOS = "B52N7,B52H6";
    KrvImage image = BuildKrvImage(SmallKrvTree(), options);
    ASSERT_TRUE(image.WriteTo(dir_.File("image.krv")));
    FakeDisk disk = MakeFakeDisk(150, 4, 32);
    host_.disks[1] = std::move(disk);

    const std::wstring path = FromUtf8(dir_.File("image.krv"));
    JobOptions job = JobOn(path.c_str());
    job.debug = true;
    const int result = RestoreKrvImage(*MakeReporter(0), job);
    const std::string console = ToUtf8(host_.console);
    const bool refused = console.find("***ERROR*** The system is not supported by the image!\n") !=
                         std::string::npos;
    EXPECT_EQ(result, c.accepted ? 0 : -1) << console;
    EXPECT_EQ(refused, !c.accepted) << console;
    EXPECT_EQ(host_.disks[1].writes == 0, !c.accepted);
    // What was compared: the exported family, cut at its blank.
    std::string family = c.version;
    family = family.substr(0, family.find(' '));
    EXPECT_NE(console.find("BIOS = (" + family + "), ih.targetBIOS = B52N7,B52H6\n"),
              std::string::npos)
        << console;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DmiTablesTest,
    ::testing::Values(DmiCase{"Smbios2Listed", Entry::V2, "B52N7 1.04", true},
                      DmiCase{"Smbios2NotListed", Entry::V2, "B52H5 1.04", false},
                      DmiCase{"Smbios3Listed", Entry::V3, "B52H6 2.10", true},
                      DmiCase{"Smbios3NotListed", Entry::V3, "UEFI7 2.10", false},
                      // A damaged entry point leaves the BIOS area to speak: B52H8.
                      DmiCase{"Smbios2DamagedFallsBack", Entry::V2BadSum, "B52H8", false},
                      DmiCase{"Smbios3DamagedFallsBack", Entry::V3BadSum, "B52H8", false}),
    [](const auto& info) { return std::string(info.param.name); });

class DmiViewTest : public DmiTablesTest {};

TEST_F(DmiViewTest, TablesAreWalkedWithinWhatTheEntryPointCounts) {
    // 3.x: the structures up to the end-of-table structure, inside the size limit.
    Export(Entry::V3, "B52N7 1.0");
    u16 count = 0;
    ConsoleReporter reporter;
    const u8* table = MapSMBIOSTable(reporter, &count);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(table[0], 1);
    EXPECT_NE(FindSMBIOSStruct(table, count, 127), nullptr);

    // A size limit that ends before the BIOS structure hides it: no family at all.
    std::vector<u8> t = Table("B52N7 1.0");
    WriteBytes(dir_.File("dmi/smbios_entry_point"), EntryPoint3(30));
    WriteBytes(dir_.File("dmi/DMI"), t);
    table = MapSMBIOSTable(reporter, &count);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(FindSMBIOSStruct(table, count, 0), nullptr);

    // 2.x: the count of the entry point, whatever follows.
    Export(Entry::V2, "B52N7 1.0");
    WriteBytes(dir_.File("dmi/smbios_entry_point"), EntryPoint2(t, 2));
    table = MapSMBIOSTable(reporter, &count);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(FindSMBIOSStruct(table, count, 0), nullptr);
}

TEST_F(DmiViewTest, MissingFolderLeavesTheBiosArea) {
    ScopedEnv none("VODRA_DMI_TABLES", dir_.File("no-such-folder"));
    char buffer[256] = {};
    u32 capacity = sizeof buffer;
    ConsoleReporter reporter;
    EXPECT_EQ(GetBIOSVersion(reporter, false, buffer, &capacity), 1);
    EXPECT_STREQ(buffer, "B52H8 9.9");
}

}  // namespace
