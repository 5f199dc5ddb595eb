// A FIFO given by name where the restore reads a file (the image, its checksum file)
// is refused at once: the open never waits for a writer that may never come.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fat_disk.h"
#include "support/process.h"

namespace {

struct FifoCase {
    const char* name;
    const char* fifo;  // which of the image's names is the FIFO
    const char* outContains;
};

void PrintTo(const FifoCase& c, std::ostream* os) {
    *os << c.name;
}

const FifoCase kFifos[] = {
    {"Image", "", "***ERROR*** Failed to open image file ("},
    {"ChecksumFile", ".sha256", "Checking the image..."},
};

class FifoNameTest : public ::testing::TestWithParam<FifoCase> {};

TEST_P(FifoNameTest, RefusedWithoutWaiting) {
    const std::string missing = MissingFatTool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is missing; the source disk is made by mkfs.fat";
    const FifoCase& c = GetParam();
    TempDir dir;
    WriteHostFile(dir.File("tree/A.TXT"), TextBytes("a file\r\n"));
    const std::string disk = dir.File("disk.img");
    ASSERT_EQ(MakeFatDisk(disk, FatDiskShape{32, 4, 32}, dir.File("tree")), "");
    const std::string image = dir.File("FLASH.IMG");
    ASSERT_EQ(RunVodra(dir, {"-imgcopy", "-norestart", image}, {{1, disk}}).exitCode, 0);
    const std::string fifo = image + c.fifo;
    ASSERT_EQ(std::remove(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string target = dir.File("target.img");
    WriteBytes(target, std::vector<u8>(32u << 20, 0xF6));
    const std::string before = Sha256(target);

    // Nothing ever writes the FIFO: a run that waits for a writer is ended by the
    // harness's own limit, by SIGKILL.
    const ProcessResult run = RunVodra(dir, {"-y", "-nor", "-td:2", image}, {{2, target}});
    EXPECT_NE(run.exitCode, 128 + SIGKILL) << "the run waited in open()";
    EXPECT_NE(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find(c.outContains), std::string::npos) << run.out;
    EXPECT_EQ(Sha256(target), before);
}

INSTANTIATE_TEST_SUITE_P(Names, FifoNameTest, ::testing::ValuesIn(kFifos),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
