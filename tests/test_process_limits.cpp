// The binary under the limits a shell may set (prlimit): a file size limit fails the
// write that reaches it instead of killing the run, and too few descriptors are named
// as the cause on the debug output, never taken for an image that fails its check.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fat_disk.h"
#include "support/process.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

namespace fs = std::filesystem;

const FatDiskShape kShape{32, 4, 32};

std::string TextOf(const std::vector<u8>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class ProcessLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = MissingFatTool();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing; the source disk is made by mkfs.fat";
        if (!HaveTool("prlimit"))
            GTEST_SKIP() << "prlimit is missing; the limits are set by it";
        WriteHostFile(dir_.File("tree/A.TXT"), TextBytes("a file\r\n"));
        WriteHostFile(dir_.File("tree/DATA.BIN"), std::vector<u8>(300000, 0x5C));
        ASSERT_EQ(MakeFatDisk(disk_, kShape, dir_.File("tree")), "");
    }

    std::string Debug() const {
        return fs::exists(dir_.File("debug.log")) ? TextOf(ReadBytes(dir_.File("debug.log"))) : "";
    }

    TempDir dir_;
    const std::string disk_ = dir_.File("disk.img");
    const std::string image_ = dir_.File("FLASH.IMG");
};

struct LimitedJob {
    const char* name;
    std::vector<std::string> args;  // the image's name follows
    bool restore;                   // onto DSK2:, from an image captured first
};

void PrintTo(const LimitedJob& j, std::ostream* os) {
    *os << j.name;
}

const LimitedJob kJobs[] = {
    {"KrvCapture", {"-imgcopy", "-norestart"}, false},
    {"FlatCapture", {"-flatcopy", "-norestart"}, false},
    {"FlatWrite", {"-y", "-nor", "-td:2", "-writeflat"}, true},
};

class FileSizeLimitTest : public ProcessLimitsTest,
                          public ::testing::WithParamInterface<LimitedJob> {};

// 256 KiB: less than either image or the disk, more than the program's own files.
TEST_P(FileSizeLimitTest, LimitFailsTheWriteWithItsCause) {
    const LimitedJob& job = GetParam();
    std::map<int, std::string> disks = {{1, disk_}};
    std::string image = image_;
    if (job.restore) {
        ASSERT_EQ(RunVodra(dir_, {"-flatcopy", "-norestart", image_}, {{1, disk_}}).exitCode, 0);
        disks[2] = dir_.File("target.img");
        WriteBytes(disks[2], std::vector<u8>(static_cast<size_t>(kShape.mib) << 20, 0xF6));
    }
    std::vector<std::string> args = {"-D"};
    args.insert(args.end(), job.args.begin(), job.args.end());
    args.push_back(job.restore ? image_ : dir_.File("NEW.IMG"));
    const ProcessResult run = RunVodraUnder({"prlimit", "--fsize=262144"}, dir_, args, disks);
    EXPECT_NE(run.exitCode, 128 + SIGXFSZ) << "killed by the limit";
    EXPECT_NE(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("ERROR"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find("Completed successfully"), std::string::npos) << run.out;
    if (job.restore) {
        // The write of the device names its error number: EFBIG.
        EXPECT_NE(Debug().find("(0000001B)"), std::string::npos) << Debug();
    } else {
        EXPECT_NE(Debug().find("File too large"), std::string::npos) << Debug();
        EXPECT_FALSE(fs::exists(dir_.File("NEW.IMG.partial")));
        EXPECT_FALSE(fs::exists(dir_.File("NEW.IMG")));
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, FileSizeLimitTest, ::testing::ValuesIn(kJobs),
                         [](const auto& info) { return std::string(info.param.name); });

// Every descriptor limit from one too few to open anything to enough for the whole
// restore: the run either restores the image or names the shortage on the debug
// output, and never says that the image fails its checksum.
TEST_F(ProcessLimitsTest, TooFewDescriptorsAreNamedNotTakenForAMismatch) {
    if (kSanitized)
        GTEST_SKIP() << "the address sanitizer's own start needs more descriptors than the "
                        "restore, so no limit fails the run after its debug output opened";
    ASSERT_EQ(RunVodra(dir_, {"-imgcopy", "-norestart", image_}, {{1, disk_}}).exitCode, 0);
    const std::string target = dir_.File("target.img");
    bool restored = false;
    bool named = false;
    for (int limit = 4; limit <= 12 && !restored; ++limit) {
        SCOPED_TRACE("descriptors " + std::to_string(limit));
        WriteBytes(target, std::vector<u8>(static_cast<size_t>(kShape.mib) << 20, 0xF6));
        fs::remove(dir_.File("debug.log"));
        const ProcessResult run =
            RunVodraUnder({"prlimit", "--nofile=" + std::to_string(limit)}, dir_,
                          {"-D", "-y", "-nor", "-td:2", image_}, {{2, target}});
        EXPECT_EQ(run.out.find("does not match its checksum"), std::string::npos) << run.out;
        if (run.exitCode == 0) {
            restored = true;
            continue;
        }
        EXPECT_EQ(run.out.find("Completed successfully"), std::string::npos) << run.out;
        // Below what the debug output's own file needs, nothing can be named.
        if (fs::exists(dir_.File("debug.log")) && !Debug().empty()) {
            // In words, or as the device's error number (EMFILE).
            const std::string debug = Debug();
            EXPECT_TRUE(debug.find("Too many open files") != std::string::npos ||
                        debug.find("(00000018)") != std::string::npos)
                << debug;
            named = true;
        }
    }
    EXPECT_TRUE(restored) << "no limit up to 12 descriptors let the restore run";
    EXPECT_TRUE(named) << "no failed run named its cause";
}

}  // namespace
