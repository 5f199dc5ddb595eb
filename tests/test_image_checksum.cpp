// Checksum files beside an image: the sha256sum line read and written, and the
// restore and the flat write checking an image against it before they write.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/text_format.h"
#include "digest/sha256_file.h"
#include "format/image_header.h"
#include "restore/image_review.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

// 64 digits for 32 bytes: the same 16 digits four times over, so the parsed digest repeats every 8
// bytes.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHexUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

struct LineCase {
    const char* name;
    std::string text;
    bool valid;
};

class ChecksumLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ChecksumLineTest, AcceptsOnlyOneLineOfSha256sum) {
    const LineCase& c = GetParam();
    Sha256Digest digest;
    // The verdict is asserted first, and the digest is looked at for accepted lines only; nothing
    // is expected of it after a refusal.
    ASSERT_EQ(ParseChecksumLine(c.text, &digest), c.valid);
    if (c.valid) {
        // Byte i has to equal expected[i % 8]: byte 9, for instance, is again 0x23. A parser that
        // swapped the two digits of a byte would give 0x32 there.
        const u8 expected[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        for (size_t i = 0; i < SHA256_BYTES; ++i) EXPECT_EQ(digest.bytes[i], expected[i % 8]) << i;
    }
}

// Built from kHex, which has to stay defined above: globals of one source file are initialised in
// the order of their definitions. A leading backslash marks an escaped name, in which a doubled
// backslash and \n are accepted here, while \t and a lone backslash at the end are refused.
const LineCase kLines[] = {
    {"text_mode", kHex + "  FLASH.IMG\n", true},
    {"binary_mode", kHex + " *FLASH.IMG\n", true},
    {"upper_case_digits", kHexUpper + "  FLASH.IMG\n", true},
    {"no_final_line_feed", kHex + "  FLASH.IMG", true},
    {"name_with_blanks", kHex + "  my flash image.krv\n", true},
    {"escaped_name", "\\" + kHex + "  a\\\\b\\nc\n", true},
    {"empty", "", false},
    {"digits_only", kHex + "\n", false},
    {"one_digit_short", kHex.substr(1) + "  FLASH.IMG\n", false},
    {"one_digit_more", kHex + "0  FLASH.IMG\n", false},
    {"not_hex", "g" + kHex.substr(1) + "  FLASH.IMG\n", false},
    {"one_blank", kHex + " FLASH.IMG\n", false},
    {"tab", kHex + "\tFLASH.IMG\n", false},
    {"no_name", kHex + "  \n", false},
    {"second_line", kHex + "  FLASH.IMG\n" + kHex + "  OTHER.IMG\n", false},
    {"empty_line_after", kHex + "  FLASH.IMG\n\n", false},
    {"bsd_style", "SHA256 (FLASH.IMG) = " + kHex + "\n", false},
    {"unknown_escape", "\\" + kHex + "  a\\tb\n", false},
    {"escape_at_end", "\\" + kHex + "  ab\\\n", false},
    {"nul_in_name", kHex + "  FLASH" + std::string(1, '\0') + ".IMG\n", false},
};

INSTANTIATE_TEST_SUITE_P(Lines, ChecksumLineTest, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// The line written for a file is what sha256sum itself checks, escaped names too.
TEST(ChecksumFileTest, WrittenLineIsCheckedBySha256sum) {
    // The expected line comes from the real tool, so without it there is nothing to compare with.
    if (!HaveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum missing";
    FakePlatform host;
    TempDir dir;
    // The second name holds a backslash, which makes sha256sum escape the name and put a backslash
    // before the digest.
    for (const char* text : {"flash.img", "back\\slash.img"}) {
        const std::string name = text;
        const std::string path = dir.File(name);
        // 2100 sectors of 512 bytes are 1,075,200 bytes, 26,624 more than 1 MiB.
        WriteBytes(path, PatternSectors(2100, 3));  // more than one chunk of the hash
        std::unique_ptr<File> file = Host().files.OpenFile(FromUtf8(path).c_str(), FileMode::Read);
        ASSERT_TRUE(file);
        Sha256Digest digest;
        ASSERT_TRUE(HashWholeFile(*file, &digest));
        const std::string line = FormatChecksumLine(digest, ChecksumName(FromUtf8(path).c_str()));
        // Byte for byte what sha256sum writes for the file in its folder.
        ProcessResult own =
            RunProcess({"sh", "-c", "cd \"$1\" && sha256sum \"$2\"", "sh", dir.path(), name});
        // Folder and name reached the shell as $1 and $2 and not as script text, so the backslash
        // in the name came through unchanged.
        EXPECT_EQ(line, own.out);
        Sha256Digest parsed;
        ASSERT_TRUE(ParseChecksumLine(line, &parsed));
        EXPECT_EQ(parsed, digest);
        const std::wstring sumFile = ChecksumFileName(FromUtf8(path).c_str());
        ASSERT_TRUE(WriteFileDurably(sumFile.c_str(), line));
        // --status leaves the exit code as the only answer, and --strict turns a badly formed line
        // into a failure as well. The command runs in the image's folder because the line names
        // the file without a path.
        EXPECT_EQ(RunShell("cd '" + dir.path() + "' && sha256sum --status --strict -c '" +
                           ToUtf8(sumFile) + "'"),
                  0)
            << line;
    }
}

TEST(ChecksumFileTest, ReadTellsAbsentUnreadableAndTooLargeApart) {
    FakePlatform host;
    TempDir dir;
    const std::wstring name = FromUtf8(dir.File("x.img.sha256"));
    std::string text;
    EXPECT_EQ(ReadSmallFile(name.c_str(), CHECKSUM_FILE_MAX_BYTES, &text), SmallFileState::Absent);
    ASSERT_EQ(mkdir(dir.File("x.img.sha256").c_str(), 0700), 0);
    EXPECT_EQ(ReadSmallFile(name.c_str(), CHECKSUM_FILE_MAX_BYTES, &text),
              SmallFileState::Unreadable);
    rmdir(dir.File("x.img.sha256").c_str());
    // A link whose target is gone is no missing file.
    ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("x.img.sha256").c_str()), 0);
    EXPECT_EQ(ReadSmallFile(name.c_str(), CHECKSUM_FILE_MAX_BYTES, &text),
              SmallFileState::Unreadable);
    unlink(dir.File("x.img.sha256").c_str());
    const std::string line = kHex + "  x.img\n";
    WriteBytes(dir.File("x.img.sha256"), std::vector<u8>(line.begin(), line.end()));
    EXPECT_EQ(ReadSmallFile(name.c_str(), CHECKSUM_FILE_MAX_BYTES, &text), SmallFileState::Read);
    EXPECT_EQ(text, line);
    // A line longer than any name can be is not read to its end.
    const std::string huge = kHex + "  " + std::string(CHECKSUM_FILE_MAX_BYTES, 'n') + "\n";
    WriteBytes(dir.File("x.img.sha256"), std::vector<u8>(huge.begin(), huge.end()));
    EXPECT_EQ(ReadSmallFile(name.c_str(), CHECKSUM_FILE_MAX_BYTES, &text),
              SmallFileState::TooLarge);
}

// ---- The jobs that write a disk ----------------------------------------------

enum class Job { KrvRestore, FlatWrite, FlatKindRestore };
// State of the .sha256 file beside the image when the job runs for the second time. BodyChanged
// has a correct checksum file but an image altered after it was written.
enum class Sum { None, Matching, BodyChanged, Malformed, Folder };

struct JobCase {
    const char* name;
    Job job;
    int refusal;  // the job's result when it refuses the image
};

struct SumCase {
    const char* name;
    Sum sum;
};

// GoogleTest finds PrintTo through the type's namespace and then shows the case by its name in
// messages instead of dumping its bytes.
void PrintTo(const JobCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const SumCase& c, std::ostream* os) {
    *os << c.name;
}

// Fills the target disk before both runs of a test, so that they start from the same content and
// their results can be compared byte for byte.
constexpr u8 STALE = 0xF6;

class ImageChecksumTest : public ::testing::TestWithParam<std::tuple<JobCase, SumCase>> {
  protected:
    void SetUp() override {
        const JobCase& job = std::get<0>(GetParam());
        if (job.job == Job::KrvRestore) {
            KrvImage image = BuildKrvImage(SmallKrvTree(), {});
            ASSERT_TRUE(image.ok);
            bytes_ = image.bytes;
            // A byte of TWO.BIN's data: no check of the layout can see it.
            changeAt_ = image.ClusterOffset(image.Entry("\\TWO.BIN").firstCluster) + 10;
        } else {
            bytes_ = MakeHeader(IMAGE_FLAT, 300, "");
            const std::vector<u8> body = PatternSectors(300, 9);
            bytes_.insert(bytes_.end(), body.begin(), body.end());
            changeAt_ = bytes_.size() - 100;
        }
        FakeDisk disk = MakeFakeDisk(150, 4, 32);
        std::fill(disk.data.begin(), disk.data.end(), STALE);
        host_.disks[1] = disk;
        image_ = dir_.File("image.img");
        WriteBytes(image_, bytes_);
    }

    // The checksum line of the image as it is now.
    void WriteChecksum() {
        // Hashes the file on disk and not bytes_, so a change has to be written out before it
        // counts. A failed ASSERT in here ends this helper only; the test that called it goes on.
        std::unique_ptr<File> file =
            Host().files.OpenFile(FromUtf8(image_).c_str(), FileMode::Read);
        ASSERT_TRUE(file);
        Sha256Digest digest;
        ASSERT_TRUE(HashWholeFile(*file, &digest));
        const std::string line = FormatChecksumLine(digest, "image.img");
        WriteBytes(image_ + ".sha256", std::vector<u8>(line.begin(), line.end()));
    }

    // Runs the job without a checksum file into *restored, then makes the disk stale
    // again and forgets what the run showed.
    void RestoreThenStale(std::vector<u8>* restored) {
        ASSERT_EQ(Run(), 0) << ToUtf8(host_.console);
        *restored = host_.disks[1].data;
        std::fill(host_.disks[1].data.begin(), host_.disks[1].data.end(), STALE);
        host_.disks[1].writes = 0;
        host_.console.clear();
        host_.debug.clear();
        host_.events.clear();
    }

    // Gives the image the checksum file of the case (and, for BodyChanged, a changed
    // body).
    void Arrange(Sum sum) {
        switch (sum) {
            case Sum::None:
                break;
            case Sum::Matching:
                WriteChecksum();
                break;
            case Sum::BodyChanged:
                WriteChecksum();
                bytes_[changeAt_] ^= 0x01;
                WriteBytes(image_, bytes_);
                break;
            case Sum::Malformed:
                WriteBytes(image_ + ".sha256", {'n', 'o', 't', ' ', 'a', ' ', 's', 'u', 'm', '\n'});
                break;
            case Sum::Folder:
                ASSERT_EQ(mkdir((image_ + ".sha256").c_str(), 0700), 0);
                break;
        }
    }

    int Run(bool checkFirst = false) {
        const std::wstring path = FromUtf8(image_);
        JobOptions options = JobOn(path.c_str());
        options.checkFirst = checkFirst;
        return std::get<0>(GetParam()).job == Job::FlatWrite
                   ? WriteFlatImage(*MakeReporter(0), options)
                   : RestoreKrvImage(*MakeReporter(0), options);
    }

    bool Dismounted() const {
        for (const std::string& e : host_.events) {
            // rfind with position 0 can match at the start only, so this asks whether the event
            // begins with "dismount".
            if (e.rfind("dismount", 0) == 0)
                return true;
        }
        return false;
    }

    // Members are built in this order and destroyed in reverse: bios_ is given dir_, so dir_ has
    // to be declared before it.
    FakePlatform host_;
    TempDir dir_;
    ScopedEmptyBiosArea bios_{dir_};
    std::vector<u8> bytes_;
    // Offset in bytes_ of the byte that the BodyChanged case flips; SetUp picks it in file data,
    // out of reach of the layout checks.
    size_t changeAt_ = 0;
    std::string image_;
};

TEST_P(ImageChecksumTest, ChecksBeforeTheFirstWrite) {
    const JobCase& job = std::get<0>(GetParam());
    const Sum sum = std::get<1>(GetParam()).sum;
    // What the job writes from the image without any checksum file.
    std::vector<u8> restored;
    ASSERT_NO_FATAL_FAILURE(RestoreThenStale(&restored));

    ASSERT_NO_FATAL_FAILURE(Arrange(sum));
    const std::vector<u8> before = host_.disks[1].data;
    const int result = Run(true);
    const bool checked = sum != Sum::None;
    EXPECT_EQ(host_.console.find(L"Checking the image...") != std::wstring::npos, checked)
        << ToUtf8(host_.console);
    if (sum == Sum::None || sum == Sum::Matching) {
        EXPECT_EQ(result, 0) << ToUtf8(host_.console);
        EXPECT_EQ(host_.disks[1].data, restored);
        return;
    }
    EXPECT_EQ(result, job.refusal);
    EXPECT_NE(host_.console.find(L"***ERROR*** The image does not match its checksum file!\n"),
              std::wstring::npos)
        << ToUtf8(host_.console);
    EXPECT_EQ(host_.disks[1].writes, 0);
    EXPECT_EQ(host_.disks[1].data, before);
    EXPECT_FALSE(Dismounted());
    const wchar_t* cause = sum == Sum::Malformed ? L"is not one line of sha256sum"
                           : sum == Sum::Folder  ? L"cannot be read"
                                                 : nullptr;
    if (cause != nullptr) {
        EXPECT_NE(host_.debug.find(cause), std::wstring::npos) << ToUtf8(host_.debug);
    }
    if (sum == Sum::BodyChanged) {
        // The changed image passes every other check: the checksum alone refused it.
        ASSERT_EQ(remove((image_ + ".sha256").c_str()), 0);
        EXPECT_EQ(Run(true), 0) << ToUtf8(host_.console);
    }
}

// Without -checkfirst the image is checked in the copy's own pass: a matching image is
// written as without a checksum file, one that does not match is written without the
// boot signature and the run fails with the texts and result of the check, and a
// checksum file that says nothing still refuses the image before the first write.
TEST_P(ImageChecksumTest, ChecksInTheCopysPass) {
    const JobCase& job = std::get<0>(GetParam());
    const Sum sum = std::get<1>(GetParam()).sum;
    std::vector<u8> restored;
    ASSERT_NO_FATAL_FAILURE(RestoreThenStale(&restored));

    const std::vector<u8> good = bytes_;
    ASSERT_NO_FATAL_FAILURE(Arrange(sum));
    const std::vector<u8> before = host_.disks[1].data;
    const int result = Run();
    // The copy's own pass: no pass of its own for the check.
    EXPECT_EQ(host_.console.find(L"Checking the image...") != std::wstring::npos,
              sum == Sum::Malformed || sum == Sum::Folder)
        << ToUtf8(host_.console);
    if (sum == Sum::None || sum == Sum::Matching) {
        EXPECT_EQ(result, 0) << ToUtf8(host_.console);
        EXPECT_EQ(host_.disks[1].data, restored);
        return;
    }
    EXPECT_EQ(result, job.refusal);
    const size_t mismatch =
        host_.console.find(L"***ERROR*** The image does not match its checksum file!\n");
    ASSERT_NE(mismatch, std::wstring::npos) << ToUtf8(host_.console);
    const size_t unusable =
        host_.console.find(L"***ERROR*** DSK1: holds no usable volume now; run the restore again!");
    if (sum != Sum::BodyChanged) {
        EXPECT_EQ(unusable, std::wstring::npos) << ToUtf8(host_.console);
        EXPECT_EQ(host_.disks[1].writes, 0);
        EXPECT_EQ(host_.disks[1].data, before);
        EXPECT_FALSE(Dismounted());
        return;
    }
    EXPECT_NE(unusable, std::wstring::npos) << ToUtf8(host_.console);
    EXPECT_GT(unusable, mismatch);
    EXPECT_FALSE(host_.disks[1].data[510] == 0x55 && host_.disks[1].data[511] == 0xAA)
        << "the boot signature of an image that did not match";
    // Sector 0 is not the one the image gives it: the boot block is written last.
    EXPECT_FALSE(std::equal(restored.begin(), restored.begin() + 512, host_.disks[1].data.begin()));
    // The good image with its checksum makes the disk whole.
    WriteBytes(image_, good);
    host_.console.clear();
    EXPECT_EQ(Run(), 0) << ToUtf8(host_.console);
    EXPECT_EQ(host_.disks[1].data, restored);
}

// A flat image is refused with 4 by either function, a KRV image with -1: the code goes with the
// kind of image, not with the function called.
const JobCase kJobs[] = {
    {"KrvRestore", Job::KrvRestore, -1},
    {"FlatWrite", Job::FlatWrite, 4},
    {"FlatKindRestore", Job::FlatKindRestore, 4},
};
const SumCase kSums[] = {
    {"None", Sum::None},           {"Matching", Sum::Matching}, {"BodyChanged", Sum::BodyChanged},
    {"Malformed", Sum::Malformed}, {"Folder", Sum::Folder},
};

// Each of the 3 jobs meets each of the 5 checksum states, which makes 15 tests with names such as
// KrvRestore_BodyChanged.
INSTANTIATE_TEST_SUITE_P(Jobs, ImageChecksumTest,
                         ::testing::Combine(::testing::ValuesIn(kJobs), ::testing::ValuesIn(kSums)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The inspection judges an image with a checksum file as the restore does, and the
// extraction writes nothing from an image the checksum refuses.
TEST(ImageChecksumInspectTest, InspectionAndExtractionCheckTheImage) {
    FakePlatform host;
    TempDir dir;
    KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(krv.ok);
    const std::string image = dir.File("image.krv");
    const std::wstring path = FromUtf8(image);
    WriteBytes(image, krv.bytes);
    std::unique_ptr<File> file = Host().files.OpenFile(path.c_str(), FileMode::Read);
    ASSERT_TRUE(file);
    Sha256Digest digest;
    ASSERT_TRUE(HashWholeFile(*file, &digest));
    // Closed here because the loop below writes the same path again.
    file->Close();
    const std::string line = FormatChecksumLine(digest, "image.krv");
    WriteBytes(image + ".sha256", std::vector<u8>(line.begin(), line.end()));

    int n = 0;
    // The checksum file stays the same in both rounds, and each round starts from a fresh copy of
    // the image, so the flipped byte is the only difference between them.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed" : "matching");
        std::vector<u8> bytes = krv.bytes;
        if (changed)
            bytes[krv.ClusterOffset(krv.Entry("\\TWO.BIN").firstCluster) + 10] ^= 0x01;
        WriteBytes(image, bytes);
        JobOptions options = JobOn(path.c_str());
        ImageInspection inspection;
        EXPECT_EQ(InspectImage(*MakeReporter(0), options, &inspection), changed ? -1 : 0);
        EXPECT_EQ(inspection.restorable, !changed);
        if (changed) {
            EXPECT_EQ(inspection.refusal, TextId::ImageChecksumMismatch);
        }
        // A new folder name per round, out0 and then out1: the folder made in the matching round
        // cannot hide a missing or unwanted one in the next.
        const std::string folder = dir.File("out" + std::to_string(n++));
        const std::wstring folderPath = FromUtf8(folder);
        // The option is a bare pointer, so folderPath has to live until ExtractImage returns.
        options.extractFolder = folderPath.c_str();
        EXPECT_EQ(ExtractImage(*MakeReporter(0), options), changed ? -1 : 0)
            << ToUtf8(host.console);
        struct stat st;
        // A refused image must not even leave an empty folder behind.
        EXPECT_EQ(stat(folder.c_str(), &st) == 0, !changed);
    }
    EXPECT_NE(host.console.find(L"***ERROR*** The image does not match its checksum file!\n"),
              std::wstring::npos)
        << ToUtf8(host.console);
}

// A flat image of 2.5 MiB (the hash reads it in chunks of 1 MiB) with its checksum file
// in dir, and DSK1: a disk of one-sector tracks to write it onto; the image's path.
std::string CheckedImageOnDisk(FakePlatform& host, const TempDir& dir) {
    FakeDisk disk = MakeFakeDisk(6000);
    disk.info.heads = 1;
    disk.info.sectorsPerTrack = 1;
    host.disks[1] = disk;
    const std::string image = dir.File("img");
    WriteBytes(image, PatternSectors(5120));
    const std::string line = Sha256(image) + "  img\n";
    WriteBytes(image + ".sha256", std::vector<u8>(line.begin(), line.end()));
    return image;
}

// The check reports as the copy does: its status text and the rising percentages.
TEST(ImageChecksumProgressTest, CallerSeesTheCheckAndItsProgress) {
    if (!HaveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum missing";
    FakePlatform host;
    TempDir dir;
    const std::string image = CheckedImageOnDisk(host, dir);
    const std::wstring path = FromUtf8(image);
    JobOptions options = JobOn(path.c_str());
    options.checkFirst = true;
    ASSERT_EQ(WriteFlatImage(*MakeReporter(7), options), 0);
    const std::vector<std::string>& lines = host.callerLines[7];
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{
                  "STATUS WARNING: Header signature not present, assuming NOHEADER!",
                  "STATUS Performing FLATCOPY to target device...", "STATUS Checking the image...",
                  "PROGRESS 40", "PROGRESS 80", "PROGRESS 100"}));
    EXPECT_EQ(lines.back(), "STATUS Operation completed successfully in 0 seconds!\\n");
}

// Checked in the copy's pass, the caller sees one pass: the copy's percentages, rising
// once to 100, and no status of a check of its own.
TEST(ImageChecksumProgressTest, CallerSeesOnePass) {
    if (!HaveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum missing";
    FakePlatform host;
    TempDir dir;
    const std::string image = CheckedImageOnDisk(host, dir);
    ASSERT_EQ(WriteFlatImage(*MakeReporter(7), JobOn(FromUtf8(image).c_str())), 0);
    const std::vector<std::string>& lines = host.callerLines[7];
    int last = 0;
    int hundreds = 0;
    for (const std::string& l : lines) {
        EXPECT_NE(l, "STATUS Checking the image...");
        if (l.rfind("PROGRESS ", 0) != 0)
            continue;
        const int percent = std::stoi(l.substr(9));
        EXPECT_GT(percent, last) << l;
        last = percent;
        hundreds += percent == 100 ? 1 : 0;
    }
    EXPECT_EQ(hundreds, 1);
    EXPECT_EQ(lines.back(), "STATUS Operation completed successfully in 0 seconds!\\n");
}

}  // namespace
