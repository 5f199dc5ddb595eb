// A source disk the host lets the program read but not write (a disk file on a
// read-only mount, made by a read-only bind mount in a mount namespace of the run's
// own): the captures take it and the listing shows it, and its bytes stay as they are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fat_disk.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// The exit code of the namespace's script when the mount is not read-only after all.
constexpr int NOT_READ_ONLY = 77;

struct ReadOnlyCase {
    const char* name;
    std::vector<std::string> args;  // an output image's name follows when output is set
    bool output;
    const char* outContains;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
    *os << c.name;
}

const ReadOnlyCase kCases[] = {
    {"KrvCapture", {"-imgcopy", "-norestart"}, true, "100% completed."},
    {"FlatCapture", {"-flatcopy", "-norestart"}, true, "Completed successfully"},
    {"Listing", {"-devdump"}, false, "DSK1: TS:"},
};

class ReadOnlySourceTest : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlySourceTest, SourceIsReadAndNeverWritten) {
    const std::string missing = MissingFatTool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is missing; the source disk is made by mkfs.fat";
    if (geteuid() != 0 || !HaveTool("unshare") ||
        RunShell("unshare -m --propagation private true 2>/dev/null") != 0) {
        GTEST_SKIP() << "no mount namespace of our own (needs root and unshare)";
    }
    const ReadOnlyCase& c = GetParam();
    TempDir dir;
    WriteHostFile(dir.File("tree/A.TXT"), TextBytes("a file\r\n"));
    fs::create_directories(dir.File("disks"));
    fs::create_directories(dir.File("ro"));
    const std::string disk = dir.File("disks/disk.img");
    ASSERT_EQ(MakeFatDisk(disk, FatDiskShape{32, 4, 32}, dir.File("tree")), "");
    const std::string before = Sha256(disk);
    const std::string seen = dir.File("ro/disk.img");

    // The mount lives only as long as the namespace, which ends with the run.
    const std::string script = "mount --bind '" + dir.File("disks") + "' '" + dir.File("ro") +
                               "' && mount -o remount,bind,ro '" + dir.File("ro") +
                               "' || exit 1; if touch '" + dir.File("ro/probe") +
                               "' 2>/dev/null; then exit " + std::to_string(NOT_READ_ONLY) +
                               "; fi; exec \"$0\" \"$@\"";
    std::vector<std::string> args = c.args;
    const std::string image = dir.File("FLASH.IMG");
    if (c.output)
        args.push_back(image);
    const ProcessResult run = RunVodraUnder(
        {"unshare", "-m", "--propagation", "private", "sh", "-c", script}, dir, args, {{1, seen}});
    if (run.exitCode == NOT_READ_ONLY)
        GTEST_SKIP() << "the bind mount did not become read-only";
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.outContains), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("could not be accessed"), std::string::npos) << run.out;
    if (c.output) {
        EXPECT_TRUE(fs::exists(image));
        EXPECT_TRUE(fs::exists(image + ".sha256"));
    }
    EXPECT_EQ(Sha256(disk), before);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ReadOnlySourceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
