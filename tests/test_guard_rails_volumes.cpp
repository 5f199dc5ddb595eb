// The binary end to end on a disk laid out by sfdisk and mkfs.fat whose partition
// ends past the last whole cylinder: it is captured and written back whole. (The
// refusals of volumes stand in the rows of test_guard_rails.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/image_header.h"
#include "support/fat_disk.h"
#include "support/process.h"

namespace {

ProcessOptions BinaryOptions(const TempDir& dir, const std::string& disk) {
    ProcessOptions o;
    o.env["VODRA_DSK1"] = disk;
    o.env["VODRA_NO_PAUSE"] = "1";
    o.env["VODRA_DEBUG_OUTPUT"] = dir.File("debug.log");
    o.unsetEnv = {"VODRA_RESET", "VODRA_DSK2", "VODRA_DSK3", "VODRA_DSK4", "VODRA_DSK5",
                  "VODRA_DSK6",  "VODRA_DSK7", "VODRA_DSK8", "VODRA_DSK9"};
    return o;
}

// A 16-head layout read as 255 heads of 63 sectors: the partition ends at sector
// 65520, past the last whole cylinder (64260). The flat image holds all of it, the
// file at its end included, and writes back whole onto an empty disk of that size.
TEST(GuardVolumesFlat, APartitionPastTheLastWholeCylinderIsCapturedAndWrittenWhole) {
    if (!MissingFatTool().empty())
        GTEST_SKIP() << MissingFatTool() << " missing";
    TempDir dir;
    const std::string disk = dir.File("dsk1.img");
    const std::string fill = dir.File("fill.bin");
    ASSERT_EQ(RunShell("D='" + disk +
                       "'; truncate -s 32M \"$D\" && "
                       "printf 'start=63, size=65457, type=e, bootable\\n' | "
                       "sfdisk -q --no-reread --no-tell-kernel \"$D\" && "
                       "mkfs.fat -F 16 -s 4 --offset=63 -h 63 \"$D\" 32728 >/dev/null 2>&1 && "
                       "head -c 31000000 /dev/urandom > '" +
                       fill + "'"),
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
    ProcessResult back =
        RunProcess({"mcopy", "-n", "-i", partition, "::/FILL.BIN", out}, MtoolsOptions());
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_TRUE(ReadBytes(out) == ReadBytes(fill));

    // Written back onto an empty disk of the same size, every sector of the
    // partition arrives.
    const std::string target = dir.File("dsk2.img");
    ASSERT_EQ(RunShell("truncate -s 32M '" + target + "'"), 0);
    ProcessResult w =
        RunProcess({VodraBinary(), "-writeflat", "-y", "-nor", image}, BinaryOptions(dir, target));
    ASSERT_EQ(w.exitCode, 0) << w.out;
    const std::vector<u8> written = ReadBytes(target);
    const std::vector<u8> original = ReadBytes(disk);
    ASSERT_EQ(written.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 65520 * 512, written.begin()));
}

}  // namespace
