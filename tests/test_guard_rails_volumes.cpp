// The binary end to end on disks laid out by sfdisk and mkfs.fat: volumes the jobs
// cannot carry are refused before anything is written, each with its reason on the
// debug output, and a partition that ends past the last whole cylinder is captured
// and written back whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/image_header.h"
#include "support/fat_disk.h"
#include "support/process.h"

namespace {

struct VolumeRow {
    const char* name;
    // Shell commands that make the disk at "$D" (sfdisk, mkfs.fat).
    const char* make;
    const char* job;  // -flatcopy or -imgcopy
    int exitCode;
    const char* console;  // the job's own text
    const char* debug;    // the reason on the debug output
    const char* never;    // a text that must not appear on the console, or ""
};

constexpr char kMbrAt63[] =
    "truncate -s 32M \"$D\" && printf 'start=63, type=e, bootable\\n' | "
    "sfdisk -q --no-reread --no-tell-kernel \"$D\"";
constexpr char kEntry2[] =
    "truncate -s 32M \"$D\" && printf '1: start=40960, size=20480, type=83\\n"
    "2: start=2048, size=38912, type=e\\n' | sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
    "mkfs.fat -F 16 --offset=2048 -h 2048 \"$D\" 19456 >/dev/null";

std::string Fat12() {
    return std::string(kMbrAt63) + " && mkfs.fat -F 12 --offset=63 -h 63 \"$D\" 16000 >/dev/null";
}

const VolumeRow kRows[] = {
    {"fat12_flat", nullptr, "-flatcopy", 5, "***ERROR*** Open Volume failed!\n",
     "***ERROR*** The volume is FAT12 (", ""},
    {"fat12_krv", nullptr, "-imgcopy", 255, "***ERROR*** Couldn't mount source volume...\r\n",
     "***ERROR*** The volume is FAT12 (", ""},
    {"fat32_krv",
     "truncate -s 64M \"$D\" && printf 'start=63, type=c, bootable\\n' | "
     "sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
     "mkfs.fat -F 32 -s 1 --offset=63 -h 63 \"$D\" 65504 >/dev/null 2>&1",
     "-imgcopy", 255, "***ERROR*** Couldn't mount source volume...\r\n",
     "***ERROR*** The volume is FAT32;", ""},
    {"entry2_flat", kEntry2, "-flatcopy", 5, "***ERROR*** Open Volume failed!\n",
     "is larger than the disk of 65536 sectors.", "malloc("},
    {"entry2_krv", kEntry2, "-imgcopy", 255, "***ERROR*** Couldn't mount source volume...\r\n",
     "is larger than the disk of 65536 sectors.", ""},
    {"hidden_sectors_differ_krv",
     "truncate -s 32M \"$D\" && printf 'start=63, type=e, bootable\\n' | "
     "sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
     "mkfs.fat -F 16 --offset=63 -h 0 \"$D\" 32000 >/dev/null",
     "-imgcopy", 255, "***ERROR*** Couldn't mount source volume...\r\n",
     "***ERROR*** The volume's hidden sectors (0) differ from its partition's start (63).\n", ""},
    {"no_partition_table_krv",
     "truncate -s 32M \"$D\" && mkfs.fat -F 16 \"$D\" >/dev/null", "-imgcopy", 255,
     "***ERROR*** Couldn't mount source volume...\r\n",
     "***ERROR*** Partition entry 1 is empty:", ""},
    {"clusters_of_128_krv",
     "truncate -s 300M \"$D\" && printf 'start=63, type=e, bootable\\n' | "
     "sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
     "mkfs.fat -F 16 -s 128 --offset=63 -h 63 \"$D\" 307168 >/dev/null",
     "-imgcopy", 255, "***ERROR*** Couldn't mount source volume...\r\n",
     "***ERROR*** The volume has 128 sectors per cluster; a KRV image carries at most 64.\n", ""},
};

ProcessOptions BinaryOptions(const TempDir& dir, const std::string& disk) {
    ProcessOptions o;
    o.env["VODRA_DSK1"] = disk;
    o.env["VODRA_DEBUG_OUTPUT"] = dir.File("debug.log");
    o.unsetEnv = {"VODRA_RESET", "VODRA_DSK2", "VODRA_DSK3", "VODRA_DSK4", "VODRA_DSK5",
                  "VODRA_DSK6",  "VODRA_DSK7", "VODRA_DSK8", "VODRA_DSK9"};
    return o;
}

std::string Text(const std::string& path) {
    const std::vector<u8> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class GuardVolumes : public ::testing::TestWithParam<VolumeRow> {};

TEST_P(GuardVolumes, RefusedBeforeAnyWorkWithItsReason) {
    const VolumeRow& row = GetParam();
    if (!MissingFatTool().empty())
        GTEST_SKIP() << MissingFatTool() << " missing";
    TempDir dir;
    const std::string disk = dir.File("dsk1.img");
    const std::string make = row.make != nullptr ? row.make : Fat12();
    ASSERT_EQ(RunShell("D='" + disk + "'; " + make), 0) << make;
    const std::string before = Sha256(disk);
    const std::string image = dir.File("FLASH.IMG");

    ProcessResult r =
        RunProcess({VodraBinary(), row.job, "-nor", image}, BinaryOptions(dir, disk));
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out;
    EXPECT_NE(r.out.find(row.console), std::string::npos) << r.out;
    if (row.never[0] != 0) {
        EXPECT_EQ(r.out.find(row.never), std::string::npos) << r.out;
    }
    EXPECT_NE(Text(dir.File("debug.log")).find(row.debug), std::string::npos)
        << Text(dir.File("debug.log"));
    EXPECT_EQ(Sha256(disk), before);
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_FALSE(std::filesystem::exists(image + ".partial"));
}

INSTANTIATE_TEST_SUITE_P(Rows, GuardVolumes, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A 16-head layout read as 255 heads of 63 sectors: the partition ends at sector
// 65520, past the last whole cylinder (64260). The flat image holds all of it, the
// file at its end included, and writes back whole onto an empty disk of that size.
TEST(GuardVolumesFlat, APartitionPastTheLastWholeCylinderIsCapturedAndWrittenWhole) {
    if (!MissingFatTool().empty())
        GTEST_SKIP() << MissingFatTool() << " missing";
    TempDir dir;
    const std::string disk = dir.File("dsk1.img");
    const std::string fill = dir.File("fill.bin");
    ASSERT_EQ(RunShell("D='" + disk + "'; truncate -s 32M \"$D\" && "
                       "printf 'start=63, size=65457, type=e, bootable\\n' | "
                       "sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
                       "mkfs.fat -F 16 -s 4 --offset=63 -h 63 \"$D\" 32728 >/dev/null 2>&1 && "
                       "head -c 31000000 /dev/urandom > '" + fill + "'"),
              0);
    ProcessResult copy =
        RunProcess({"mcopy", "-i", MtoolsImage(disk, 63), fill, "::/FILL.BIN"}, MtoolsOptions());
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
    const std::string before = Sha256(disk);
    const std::string image = dir.File("FLASH.IMG");

    ProcessResult r =
        RunProcess({VodraBinary(), "-flatcopy", "-nor", image}, BinaryOptions(dir, disk));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Total sectors to be copied = 0000FFF0 (0000FB04)"), std::string::npos)
        << r.out;
    EXPECT_EQ(Sha256(disk), before);
    const std::vector<u8> bytes = ReadBytes(image);
    ASSERT_EQ(bytes.size(), 512u + 65520u * 512u);
    ImageHeader header;
    ParseImageHeader(bytes.data(), &header);
    EXPECT_EQ(header.sectorCount, 65520u);
    EXPECT_EQ(header.cylinders, 4u);  // the whole cylinders of 255 x 63, as -devdump shows

    // The partition as the image holds it: fsck.fat finds it whole, the file at its
    // end comes back as it went in.
    const std::string partition = dir.File("part.img");
    WriteBytes(partition, std::vector<u8>(bytes.begin() + 512 + 63 * 512, bytes.end()));
    ProcessResult check = RunProcess({"fsck.fat", "-n", partition});
    EXPECT_EQ(check.exitCode, 0) << check.out;
    const std::string out = dir.File("fill.out");
    ProcessResult back = RunProcess({"mcopy", "-n", "-i", partition, "::/FILL.BIN", out},
                                    MtoolsOptions());
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_TRUE(ReadBytes(out) == ReadBytes(fill));

    // Written back onto an empty disk of the same size, every sector of the
    // partition arrives.
    const std::string target = dir.File("dsk2.img");
    ASSERT_EQ(RunShell("truncate -s 32M '" + target + "'"), 0);
    ProcessResult w = RunProcess({VodraBinary(), "-writeflat", "-y", "-nor", image},
                                 BinaryOptions(dir, target));
    ASSERT_EQ(w.exitCode, 0) << w.out;
    const std::vector<u8> written = ReadBytes(target);
    const std::vector<u8> original = ReadBytes(disk);
    ASSERT_EQ(written.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 65520 * 512, written.begin()));
}

}  // namespace
