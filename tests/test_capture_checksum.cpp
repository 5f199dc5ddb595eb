// The checksum file beside a captured image, and flat images with holes: the binary
// on mkfs.fat disks judged by sha256sum and stat, and the steps that put an image and
// its checksum file in place failing one at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "support/fake_platform.h"
#include "support/fat_disk.h"
#include "support/jobs.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr u8 STALE = 0xF6;
const FatDiskShape kShape{32, 4, 32};

void WriteStaleDisk(const std::string& path, u32 mib) {
    WriteBytes(path, std::vector<u8>(static_cast<size_t>(mib) << 20, STALE));
}

struct CaptureCase {
    const char* name;
    const char* option;
    int refusal;  // the restore's result for a changed image, as an exit code
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

const CaptureCase kCaptures[] = {
    {"Krv", "-imgcopy", 255},
    {"Flat", "-flatcopy", 4},
};

class CaptureChecksumTest : public ::testing::TestWithParam<CaptureCase> {
  protected:
    void SetUp() override {
        const std::string missing = MissingFatTool();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing; the source disks are made by sfdisk, "
                         << "dosfstools and mtools";
        WriteHostFile(dir_.File("tree/IMAGE.INI"), TextBytes("[Image]\r\nVersion=3.03.000\r\n"));
        WriteHostFile(dir_.File("tree/Program Files/app.bin"), std::vector<u8>(70000, 0x3C));
        WriteHostFile(dir_.File("tree/Windows/boot.ini"), TextBytes("boot\r\n"));
        ASSERT_EQ(MakeFatDisk(source_, kShape, dir_.File("tree")), "");
    }

    TempDir dir_;
    const std::string source_ = dir_.File("source.img");
    const std::string image_ = dir_.File("flash image.img");
};

// The checksum line names the image without its folder and is what sha256sum checks;
// the restore checks it, and a byte changed in the image's body is refused before the
// target is touched.
TEST_P(CaptureChecksumTest, ChecksumFileRoundTrip) {
    const CaptureCase& c = GetParam();
    ProcessResult capture = RunVodra(dir_, {c.option, "-norestart", image_}, {{1, source_}});
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    const std::vector<u8> line = ReadBytes(image_ + ".sha256");
    EXPECT_EQ(std::string(line.begin(), line.end()), Sha256(image_) + "  flash image.img\n");
    EXPECT_FALSE(fs::exists(image_ + ".partial"));
    EXPECT_FALSE(fs::exists(image_ + ".sha256.partial"));
    if (HaveTool("sha256sum")) {
        EXPECT_EQ(RunShell("cd '" + dir_.path() +
                           "' && sha256sum --strict --status -c "
                           "'flash image.img.sha256'"),
                  0);
    }

    const std::string target = dir_.File("target.img");
    WriteStaleDisk(target, 64);
    ProcessResult restore =
        RunVodra(dir_, {"-y", "-nor", "-td:2", "-checkfirst", image_}, {{2, target}});
    EXPECT_EQ(restore.exitCode, 0) << restore.out;
    EXPECT_NE(restore.out.find("Checking the image..."), std::string::npos) << restore.out;

    // The last byte of the image: file data or free space, which no other check reads.
    std::vector<u8> bytes = ReadBytes(image_);
    bytes.back() ^= 0x40;
    WriteBytes(image_, bytes);
    WriteStaleDisk(target, 64);
    const std::string before = Sha256(target);
    restore = RunVodra(dir_, {"-y", "-nor", "-td:2", "-checkfirst", image_}, {{2, target}});
    EXPECT_EQ(restore.exitCode, c.refusal) << restore.out;
    EXPECT_NE(restore.out.find("Checking the image..."), std::string::npos) << restore.out;
    EXPECT_NE(restore.out.find("***ERROR*** The image does not match its checksum file!\n"),
              std::string::npos)
        << restore.out;
    EXPECT_EQ(Sha256(target), before);
}

std::string TextOf(const std::vector<u8>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// "-" as the output: standard output carries the image's bytes alone, the same bytes
// a file gets; the texts go to standard error, the digest to the debug output and
// the caller; no file is made. DSK2: is captured, which gets no time stamp, so that
// both captures hold the same bytes.
TEST_P(CaptureChecksumTest, StandardOutputTakesTheImageAlone) {
    const CaptureCase& c = GetParam();
    ProcessResult file = RunVodra(dir_, {c.option, "-nor", "-td:2", image_}, {{2, source_}});
    ASSERT_EQ(file.exitCode, 0) << file.out << file.err;
    const std::string digest = Sha256(image_);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fs::remove(dir_.File("debug.log"));
    ProcessResult stream =
        RunVodra(dir_, {c.option, "-nor", "-td:2", "-pm:" + std::to_string(fds[1]), "-"},
                 {{2, source_}}, {fds[1]});
    close(fds[1]);
    std::string lines;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) lines.append(buf, size_t(n));
    close(fds[0]);
    ASSERT_EQ(stream.exitCode, 0) << stream.err;
    EXPECT_TRUE(stream.out == TextOf(ReadBytes(image_))) << "standard output is not the image";
    EXPECT_NE(lines.find("STATUS sha256 " + digest + "\\r\\n\n"), std::string::npos) << lines;
    EXPECT_NE(TextOf(ReadBytes(dir_.File("debug.log"))).find("sha256 " + digest),
              std::string::npos);
    for (const char* name : {"-", "-.partial", "-.sha256", "-.sha256.partial"}) {
        EXPECT_FALSE(fs::exists(name)) << name;
        EXPECT_FALSE(fs::exists(dir_.File(name))) << name;
    }

    // Without a caller the console's texts are on standard error.
    stream = RunVodra(dir_, {c.option, "-nor", "-td:2", "-"}, {{2, source_}});
    ASSERT_EQ(stream.exitCode, 0) << stream.err;
    EXPECT_TRUE(stream.out == TextOf(ReadBytes(image_)));
    const std::string banner = file.out.substr(0, file.out.find('\n'));
    EXPECT_FALSE(banner.empty());
    EXPECT_NE(stream.err.find(banner), std::string::npos) << stream.err;
}

// A reader that goes away before the end fails the capture: no success is reported
// for an image the reader never had.
TEST_P(CaptureChecksumTest, StandardOutputClosedEarlyFailsTheCapture) {
    const CaptureCase& c = GetParam();
    const std::string rc = dir_.File("rc");
    const std::string command = "{ VODRA_NO_PAUSE=1 VODRA_DSK2='" + source_ + "' '" +
                                VodraBinary() + "' " + c.option + " -nor -td:2 - 2>'" +
                                dir_.File("err") + "'; echo $? >'" + rc +
                                "'; } | head -c 100 >/dev/null";
    ASSERT_EQ(RunShell(command), 0);
    const std::string code = TextOf(ReadBytes(rc));
    EXPECT_NE(code, "0\n");
    EXPECT_EQ(TextOf(ReadBytes(dir_.File("err"))).find("successfully"), std::string::npos);
}

// Without -checkfirst a byte changed in the captured image is found in the copy's pass:
// the restore fails and takes the disk's boot signature, and the image put right
// restores it whole again.
TEST_P(CaptureChecksumTest, ChangedImageLeavesNoBootSignature) {
    const CaptureCase& c = GetParam();
    ProcessResult capture = RunVodra(dir_, {c.option, "-norestart", image_}, {{1, source_}});
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    const std::string target = dir_.File("target.img");
    WriteStaleDisk(target, 64);
    ProcessResult restore = RunVodra(dir_, {"-y", "-nor", "-td:2", image_}, {{2, target}});
    ASSERT_EQ(restore.exitCode, 0) << restore.out;
    const std::string whole = Sha256(target);
    ASSERT_EQ(LoadLe16(&ReadBytes(target)[510]), 0xAA55);

    std::vector<u8> bytes = ReadBytes(image_);
    bytes.back() ^= 0x40;
    WriteBytes(image_, bytes);
    restore = RunVodra(dir_, {"-y", "-nor", "-td:2", image_}, {{2, target}});
    EXPECT_EQ(restore.exitCode, c.refusal) << restore.out;
    EXPECT_NE(restore.out.find("***ERROR*** The image does not match its checksum file!\n"),
              std::string::npos)
        << restore.out;
    EXPECT_NE(LoadLe16(&ReadBytes(target)[510]), 0xAA55) << restore.out;

    bytes.back() ^= 0x40;
    WriteBytes(image_, bytes);
    restore = RunVodra(dir_, {"-y", "-nor", "-td:2", image_}, {{2, target}});
    EXPECT_EQ(restore.exitCode, 0) << restore.out;
    EXPECT_EQ(LoadLe16(&ReadBytes(target)[510]), 0xAA55);
    if (c.option == std::string("-flatcopy")) {
        EXPECT_EQ(Sha256(target), whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureChecksumTest, ::testing::ValuesIn(kCaptures),
                         [](const auto& info) { return std::string(info.param.name); });

class SparseFlatTest : public CaptureChecksumTest {};

// A 32 MiB disk that holds a few files takes a few blocks of the host, reads back as
// the disk, and is written back whole: the zeros go over whatever the target held.
TEST_F(SparseFlatTest, ZeroSectorsAreHolesAndReadBackAsTheDisk) {
    ProcessResult capture = RunVodra(dir_, {"-flatcopy", "-norestart", image_}, {{1, source_}});
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    const std::vector<u8> disk = ReadBytes(source_);
    const std::vector<u8> image = ReadBytes(image_);
    ASSERT_EQ(image.size(), 512 + disk.size());
    EXPECT_TRUE(std::equal(disk.begin(), disk.end(), image.begin() + 512));
    struct stat st;
    ASSERT_EQ(stat(image_.c_str(), &st), 0);
    const u64 allocated = static_cast<u64>(st.st_blocks) * 512;
    // The volume's FATs, root directory and files: well below a tenth of the disk.
    EXPECT_LT(allocated, disk.size() / 10) << allocated << " bytes allocated";

    const std::string target = dir_.File("target.img");
    WriteStaleDisk(target, kShape.mib);
    ProcessResult write =
        RunVodra(dir_, {"-writeflat", "-y", "-nor", "-td:2", image_}, {{2, target}});
    ASSERT_EQ(write.exitCode, 0) << write.out;
    EXPECT_EQ(ReadBytes(target), disk);
}

// ---- The steps that put an image in place, failing ---------------------------------

enum class Step { CreateChecksum, RenameImage, RenameChecksum };

struct StepCase {
    const char* name;
    Step step;
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

// Files whose one step fails: creating the partial checksum file, or the first or the
// second rename.
class FailingStepPlatform : public FakePlatform {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        const std::wstring name(path);
        if (step == Step::CreateChecksum && mode == FileMode::Create && name.size() > 15 &&
            name.substr(name.size() - 15) == L".sha256.partial") {
            return nullptr;
        }
        return FakePlatform::OpenFile(path, mode);
    }
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override {
        ++renames;
        if ((step == Step::RenameImage && renames == 1) ||
            (step == Step::RenameChecksum && renames == 2)) {
            return false;
        }
        return FakePlatform::ReplaceFile(from, to);
    }
    Step step = Step::CreateChecksum;
    int renames = 0;
};

class PutInPlaceTest : public ::testing::TestWithParam<std::tuple<CaptureCase, StepCase>> {};

TEST_P(PutInPlaceTest, FailedStepLeavesNoChecksumForTheWrongImage) {
    const std::string missing = MissingFatTool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is missing; the source disk is made by mkfs.fat";
    const CaptureCase& capture = std::get<0>(GetParam());
    const Step step = std::get<1>(GetParam()).step;
    TempDir dir;
    WriteHostFile(dir.File("tree/A.TXT"), TextBytes("a file\r\n"));
    const std::string disk = dir.File("disk.img");
    ASSERT_EQ(MakeFatDisk(disk, kShape, dir.File("tree")), "");
    const std::string image = dir.File("FLASH.IMG");
    const std::vector<u8> oldImage(4096, 0x5A);
    const std::vector<u8> oldSum = TextBytes(std::string(64, '0') + "  FLASH.IMG\n");
    WriteBytes(image, oldImage);
    WriteBytes(image + ".sha256", oldSum);

    FailingStepPlatform host;
    host.step = step;
    FakeDisk source = MakeFakeDisk(kShape.mib << 11);
    source.data = ReadBytes(disk);
    host.disks[1] = source;
    const std::wstring path = FromUtf8(image);
    const JobOptions options = JobOn(path.c_str());
    const int result = std::string(capture.option) == "-imgcopy"
                           ? CaptureKrvImage(*MakeReporter(0), options, nullptr)
                           : CaptureFlatImage(*MakeReporter(0), options);
    EXPECT_NE(result, 0);
    EXPECT_FALSE(fs::exists(image + ".partial"));
    EXPECT_FALSE(fs::exists(image + ".sha256.partial"));
    if (step == Step::RenameChecksum) {
        // The new image is in place without its checksum file, and the capture says so.
        EXPECT_NE(ReadBytes(image), oldImage);
        EXPECT_FALSE(fs::exists(image + ".sha256"));
        EXPECT_NE(host.console.find(L"is in place, but its checksum file could not be written"),
                  std::wstring::npos)
            << ToUtf8(host.console);
    } else if (step == Step::RenameImage) {
        // The older checksum file went before the image's rename was tried.
        EXPECT_EQ(ReadBytes(image), oldImage);
        EXPECT_FALSE(fs::exists(image + ".sha256"));
    } else {
        EXPECT_EQ(ReadBytes(image), oldImage);
        EXPECT_EQ(ReadBytes(image + ".sha256"), oldSum);
    }
    EXPECT_EQ(host.console.find(L"Completed successfully"), std::wstring::npos)
        << ToUtf8(host.console);
}

const StepCase kSteps[] = {
    {"CreateChecksum", Step::CreateChecksum},
    {"RenameImage", Step::RenameImage},
    {"RenameChecksum", Step::RenameChecksum},
};

INSTANTIATE_TEST_SUITE_P(Steps, PutInPlaceTest,
                         ::testing::Combine(::testing::ValuesIn(kCaptures),
                                            ::testing::ValuesIn(kSteps)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Each rename and unlink of a capture in turn killed (SIGKILL, as at a power cut) or
// failed (EIO) by strace: the image's name holds the older image or the whole new
// one, a checksum file beside it is the one for it or absent, and a capture that
// failed is not reported as a success.
struct KillPoint {
    const char* name;
    const char* calls;   // the system calls counted
    int when;            // the one of them that is hit
    const char* action;  // what strace does to it
};

void PrintTo(const KillPoint& k, std::ostream* os) {
    *os << k.name;
}

const KillPoint kKillPoints[] = {
    {"FirstRenameKilled", "rename,renameat,renameat2", 1, "signal=SIGKILL"},
    {"FirstRenameFails", "rename,renameat,renameat2", 1, "error=EIO"},
    {"SecondRenameKilled", "rename,renameat,renameat2", 2, "signal=SIGKILL"},
    {"SecondRenameFails", "rename,renameat,renameat2", 2, "error=EIO"},
    {"FirstUnlinkKilled", "unlink,unlinkat", 1, "signal=SIGKILL"},
    {"FirstUnlinkFails", "unlink,unlinkat", 1, "error=EIO"},
};

class KillPointTest : public ::testing::TestWithParam<std::tuple<CaptureCase, KillPoint>> {};

TEST_P(KillPointTest, NameHoldsOneImageAndNoChecksumThatRefusesIt) {
    const std::string missing = MissingFatTool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is missing; the source disk is made by mkfs.fat";
    if (!HaveTool("strace") || !HaveTool("sha256sum"))
        GTEST_SKIP() << "strace or sha256sum is missing; the kill points are set by strace";
    const CaptureCase& capture = std::get<0>(GetParam());
    const KillPoint& point = std::get<1>(GetParam());
    TempDir dir;
    WriteHostFile(dir.File("tree/A.TXT"), TextBytes("a file\r\n"));
    const std::string disk = dir.File("disk.img");
    ASSERT_EQ(MakeFatDisk(disk, kShape, dir.File("tree")), "");
    const std::string image = dir.File("FLASH.IMG");
    const std::vector<u8> oldImage = TextBytes("an older image");
    WriteBytes(image, oldImage);
    ASSERT_EQ(RunShell("cd '" + dir.path() + "' && sha256sum FLASH.IMG > FLASH.IMG.sha256"), 0);

    const std::string inject = "inject=" + std::string(point.calls) + ":" + point.action +
                               ":when=" + std::to_string(point.when);
    const ProcessResult run =
        RunVodraUnder({"strace", "-f", "-qq", "-o", "/dev/null", "-e", inject}, dir,
                      {capture.option, "-norestart", image}, {{1, disk}});
    const bool older = ReadBytes(image) == oldImage;
    if (fs::exists(image + ".sha256")) {
        EXPECT_EQ(RunShell("cd '" + dir.path() + "' && sha256sum --status -c FLASH.IMG.sha256"), 0)
            << "the checksum file refuses the image of its name; exit " << run.exitCode;
    } else if (!older) {
        // A new image without its checksum: whole, as its capture ends only after it.
        EXPECT_GT(fs::file_size(image), oldImage.size());
    }
    if (run.exitCode == 0) {
        EXPECT_FALSE(older);
        EXPECT_TRUE(fs::exists(image + ".sha256"));
    } else if (run.exitCode != 128 + SIGKILL && !older) {
        EXPECT_NE(run.out.find("is in place, but its checksum file could not be written"),
                  std::string::npos)
            << run.out;
    }
    if (run.exitCode != 0) {
        EXPECT_EQ(run.out.find("Completed successfully"), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Points, KillPointTest,
                         ::testing::Combine(::testing::ValuesIn(kCaptures),
                                            ::testing::ValuesIn(kKillPoints)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
