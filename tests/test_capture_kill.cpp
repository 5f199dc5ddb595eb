// The program killed (SIGKILL, as at a power cut) part way through a capture of a
// real FAT16 disk made with mkfs.fat and mtools: the disk keeps every byte, passes
// fsck.fat -n and still lists its profile folder; the older image keeps its name,
// and the next capture replaces whatever the killed one left. A disk whose FAT copy 2
// differs from copy 1 keeps that difference through both captures.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "format/boot_sector.h"
#include "support/child_process.h"
#include "support/fat_disk.h"
#include "support/process.h"

namespace {

constexpr u32 SECTOR = 512;
constexpr u32 DISK_MIB = 96;
constexpr u32 PARTITION_START = 63;
const std::string OLD_IMAGE = "the image of an earlier capture";

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

bool HaveTools() {
    for (const char* tool :
         {"sfdisk", "mkfs.fat", "mcopy", "mmd", "mdir", "fsck.fat", "truncate", "head"}) {
        if (!HaveTool(tool))
            return false;
    }
    return true;
}

// A 96 MiB disk of 16 heads and 63 sectors per track whose partition 1 holds a FAT16
// volume of 2 KiB clusters: IMAGE.INI, the profile folder, a large file the copy takes
// a while over, and a few folders.
bool MakeDisk(const TempDir& dir, const std::string& disk) {
    const std::string tree = dir.File("tree");
    const std::string at = Quoted(disk + "@@" + std::to_string(PARTITION_START * SECTOR));
    const u32 kib = DISK_MIB * 1024 - PARTITION_START / 2 - 1;
    std::filesystem::create_directories(tree + "/Documents and Settings/Default User");
    std::filesystem::create_directories(tree + "/Windows/Fonts");
    WriteBytes(tree + "/IMAGE.INI", [] {
        const std::string ini = "[Image]\r\nModDate=01/02/2003 04:05\r\nKRVBIOS=B52H8\r\n";
        return std::vector<u8>(ini.begin(), ini.end());
    }());
    return RunShell("head -c 300000 /dev/urandom > " +
                    Quoted(tree + "/Documents and Settings/Default User/NTUSER.DAT") +
                    " && head -c 60000000 /dev/urandom > " + Quoted(tree + "/BIG.BIN") +
                    " && head -c 5000 /dev/urandom > " + Quoted(tree + "/Windows/Fonts/A.TTF") +
                    " && truncate -s " + std::to_string(DISK_MIB) + "M " + Quoted(disk) +
                    " && echo 'start=63, type=6' | sfdisk -q " + Quoted(disk) +
                    " >/dev/null 2>&1 && mkfs.fat -F 16 -s 4 --offset=63 -h 63 " + Quoted(disk) +
                    " " + std::to_string(kib) + " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i " +
                    at + " " + Quoted(tree) + "/* ::/") == 0;
}

// The partition's sectors in a file of their own, for fsck.fat.
std::string Partition(const TempDir& dir, const std::string& disk) {
    const std::vector<u8> bytes = ReadBytes(disk);
    const std::string out = dir.File("partition.img");
    WriteBytes(out, std::vector<u8>(bytes.begin() + PARTITION_START * SECTOR, bytes.end()));
    return out;
}

void ExpectDiskSound(const TempDir& dir, const std::string& disk) {
    ProcessResult fsck = RunProcess({"fsck.fat", "-n", Partition(dir, disk)});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    ProcessOptions env;
    env.env["MTOOLS_SKIP_CHECK"] = "1";
    ProcessResult listing = RunProcess(
        {"mdir", "-/", "-b", "-i", disk + "@@" + std::to_string(PARTITION_START * SECTOR), "::"},
        env);
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_NE(listing.out.find("Documents and Settings/Default User/NTUSER.DAT"), std::string::npos)
        << listing.out;
}

std::vector<std::string> Environment(const TempDir& dir, const std::string& disk) {
    return {"VODRA_DSK1=" + disk + ",heads=16,sectors=63", "VODRA_NO_PAUSE=1",
            "VODRA_DEBUG_OUTPUT=" + dir.File("debug.log")};
}

// The last percentage a progress line shows in output; -1 before the first.
int LastPercent(const std::string& output) {
    const size_t end = output.rfind("% completed.");
    if (end == std::string::npos)
        return -1;
    size_t begin = end;
    while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9') --begin;
    return begin == end ? -1 : std::stoi(output.substr(begin, end - begin));
}

struct KillCase {
    const char* name;
    const char* mode;
    int percent;  // the copy is killed once it has reported this much
};

class CaptureKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(CaptureKill, LeavesTheDiskAsItWasAndTheOlderImageInPlace) {
    if (!HaveTools())
        GTEST_SKIP() << "dosfstools, mtools or util-linux missing";
    const KillCase& c = GetParam();
    TempDir dir;
    const std::string disk = dir.File("flash.img");
    ASSERT_TRUE(MakeDisk(dir, disk));
    const std::string before = Sha256(disk);
    const std::string image = dir.File("capture.img");
    WriteBytes(image, std::vector<u8>(OLD_IMAGE.begin(), OLD_IMAGE.end()));

    {
        ChildProcess child({VodraBinary(), c.mode, "-norestart", image}, Environment(dir, disk));
        ASSERT_TRUE(child.Started());
        const time_t deadline = time(nullptr) + 120;
        while (LastPercent(child.Output()) < c.percent && time(nullptr) < deadline &&
               child.ReadMore(1)) {
        }
        const int reached = LastPercent(child.Output());
        ASSERT_EQ(kill(child.Pid(), SIGKILL), 0);
        EXPECT_EQ(child.Wait(60), 128 + SIGKILL) << child.Output();
        std::cout << "[   NOTE   ] " << c.mode << " killed at " << reached << "%\n";
        EXPECT_LT(reached, 100) << "the capture ended before it could be killed";
    }
    EXPECT_EQ(Sha256(disk), before) << "the source disk was changed";
    ExpectDiskSound(dir, disk);
    EXPECT_EQ(ReadBytes(image), std::vector<u8>(OLD_IMAGE.begin(), OLD_IMAGE.end()));

    // The next capture replaces what the killed one left.
    ProcessOptions env;
    env.env["VODRA_DSK1"] = disk + ",heads=16,sectors=63";
    env.env["VODRA_NO_PAUSE"] = "1";
    ProcessResult again = RunProcess({VodraBinary(), c.mode, "-norestart", image}, env);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_FALSE(std::filesystem::exists(image + ".partial"));
    const std::vector<u8> bytes = ReadBytes(image);
    ASSERT_GE(bytes.size(), 512u);
    EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 14), "!ZQ_LMT_STAR");
    EXPECT_EQ(Sha256(disk), before);
}

INSTANTIATE_TEST_SUITE_P(Points, CaptureKill,
                         ::testing::Values(KillCase{"krv_early", "-imgcopy", 1},
                                           KillCase{"krv_half_way", "-imgcopy", 50},
                                           KillCase{"flat_early", "-flatcopy", 1},
                                           KillCase{"flat_half_way", "-flatcopy", 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets one FAT entry of copy 2 to a value copy 1 does not hold: a free cluster near
// the end of the volume marked bad, as a crash between the two FAT writes of another
// system could leave it.
void MakeFatCopiesDiffer(const std::string& disk) {
    std::vector<u8> bytes = ReadBytes(disk);
    const FatDiskReader volume(BytesOfMemory(&bytes), PARTITION_START * static_cast<u64>(SECTOR));
    const u64 entry = volume.FatEntryOffset(1, static_cast<u16>(volume.FatEntries() - 8));
    StoreLe16(&bytes[entry], 0xFFF7);
    WriteBytes(disk, bytes);
}

TEST(CaptureSource, AFatCopyThatDiffersIsLeftAsItIs) {
    if (!HaveTools())
        GTEST_SKIP() << "dosfstools, mtools or util-linux missing";
    TempDir dir;
    const std::string disk = dir.File("flash.img");
    ASSERT_TRUE(MakeDisk(dir, disk));
    MakeFatCopiesDiffer(disk);
    const std::string before = Sha256(disk);
    ProcessOptions env;
    env.env["VODRA_DSK1"] = disk + ",heads=16,sectors=63";
    env.env["VODRA_NO_PAUSE"] = "1";
    for (const char* mode : {"-imgcopy", "-flatcopy"}) {
        SCOPED_TRACE(mode);
        ProcessResult run =
            RunProcess({VodraBinary(), mode, "-norestart", dir.File("out.img")}, env);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::string after = Sha256(disk);
        EXPECT_EQ(after, before) << "the disk was changed";
        std::cout << "[   NOTE   ] " << mode << " of a disk whose FAT copies differ: sha256 "
                  << before << " before, " << after << " after\n";
    }
}

}  // namespace
