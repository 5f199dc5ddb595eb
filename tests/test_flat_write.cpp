#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/image_header.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/process.h"

namespace {

// One sector per track and one head: every sector of the disk is usable.
void SetTrackPerSector(FakeDisk* disk) {
    disk->info.heads = 1;
    disk->info.sectorsPerTrack = 1;
}

FakeDisk UsableDisk(u32 sectors) {
    FakeDisk disk = MakeFakeDisk(sectors);
    SetTrackPerSector(&disk);
    return disk;
}

// Takes the first vector by value, so appending changes a private copy and the caller's header or
// body can be used again for another case.
std::vector<u8> Join(std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A sealed flat header for count sectors of bytesPerSector bytes.
std::vector<u8> HeaderOfSectors(u16 bytesPerSector, u32 count) {
    std::vector<u8> header = MakeHeader(IMAGE_FLAT, count, "");
    StoreLe16(&header[IH_SECTOR_SIZE], bytesPerSector);
    SealImageHeader(header.data());
    return header;
}

// One row of the table. Rows are filled by position, so a field added or moved here has to be
// added or moved in each row of Cases() too.
struct FlatCase {
    const char* name;
    std::vector<u8> file;
    // Tells an empty file from a missing one: both rows have an empty file vector, but with false
    // nothing is written at the path.
    bool fileExists;
    // Counted in units of bytesPerSector, whereas the image bodies are built from 512-byte
    // sectors.
    u32 diskSectors;
    u32 bytesPerSector;
    // In this table 0 means written, 4 means the image was refused for its content or size, and 3
    // means it could not be opened or read.
    int result;
    const wchar_t* message;        // expected somewhere in the console output
    std::vector<u8> expectedBody;  // written from sector 0 on success
    // True in the rows that succeed and false in those that fail: a refusal has to come before the
    // volume is dismounted.
    bool dismounted;
};

class FlatWriteTest : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatWriteTest, WritesOrRefuses) {
    const FlatCase& c = GetParam();
    // The fake is not passed to WriteFlatImage, yet it collects what the call does, so it has to
    // exist before the call and outlive the checks.
    FakePlatform host;
    FakeDisk disk = MakeFakeDisk(c.diskSectors, c.bytesPerSector);
    SetTrackPerSector(&disk);
    // Fills the disk with bytes 0xE0 to 0xE6 in a cycle of 7. Since 512 leaves a remainder of 1
    // when divided by 7, neighbouring 512-byte sectors start at different points of the cycle, so
    // old data moved by a sector shows up as a difference.
    for (size_t i = 0; i < disk.data.size(); ++i) disk.data[i] = static_cast<u8>(0xE0 + i % 7);
    const std::vector<u8> before = disk.data;
    // The platform gets its own copy. The results must therefore be read from host.disks[1], as
    // the local disk does not change.
    host.disks[1] = disk;
    TempDir dir;
    std::string path = dir.File("flat.img");
    if (c.fileExists)
        WriteBytes(path, c.file);

    int result = WriteFlatImage(*MakeReporter(0), JobOn(FromUtf8(path).c_str()));
    EXPECT_EQ(result, c.result);
    EXPECT_NE(host.console.find(c.message), std::wstring::npos) << ToUtf8(host.console);
    const std::vector<u8>& after = host.disks[1].data;
    if (c.result == 0) {
        // Has to stop the test on failure, because the std::equal calls below take no end for
        // their second range and would read past the disk data.
        ASSERT_LE(c.expectedBody.size(), after.size());
        EXPECT_TRUE(std::equal(c.expectedBody.begin(), c.expectedBody.end(), after.begin()));
        // Everything behind the body must keep its old bytes. For header_only the body is empty,
        // so this compares the whole disk.
        EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(c.expectedBody.size()),
                               after.end(),
                               before.begin() + static_cast<long>(c.expectedBody.size())));
        EXPECT_EQ(host.slept, 2000u);
    } else {
        EXPECT_EQ(after, before);
        EXPECT_EQ(host.slept, 0u);
    }
    // The dismount has to be the first recorded event, not just one of them; the empty check keeps
    // events[0] valid when a refusal recorded nothing.
    bool dismounted = !host.events.empty() && host.events[0] == "dismount DSK1:";
    EXPECT_EQ(dismounted, c.dismounted);
    // No mount may be recorded on any path, successful or refused.
    for (const std::string& e : host.events) EXPECT_NE(e, "mount DSK1:");
    EXPECT_EQ(host.openDevices, 0);
}

std::vector<FlatCase> Cases() {
    std::vector<u8> body = PatternSectors(40);
    std::vector<u8> withHeader = Join(MakeHeader(IMAGE_FLAT, 40, "B52H8,B52H5"), body);
    std::vector<u8> invalid = withHeader;
    invalid[200] ^= 0x10;
    std::vector<u8> shortBody = Join(MakeHeader(IMAGE_FLAT, 41, ""), body);
    std::vector<u8> unsealed = withHeader;
    StoreLe32(&unsealed[32], 0);
    unsealed[511] = 0;
    std::vector<u8> krv = Join(MakeHeader(IMAGE_KRV, 40, ""), body);
    return {
        {"headerless", body, true, 100, 512, 0,
         L"WARNING: Header signature not present, assuming NOHEADER!", body, true},
        {"with_header", withHeader, true, 100, 512, 0,
         L"Operation completed successfully in 0 seconds!\n", body, true},
        {"krv_kind_written_flat", krv, true, 100, 512, 0,
         L"Performing FLATCOPY to target device...", body, true},
        {"exact_fit", body, true, 40, 512, 0, L"100% completed.", body, true},
        // Nothing to write: a success would leave the disk as it was.
        {"header_only",
         MakeHeader(IMAGE_FLAT, 0, ""),
         true,
         10,
         512,
         4,
         L"holds no sectors to write!\n",
         {},
         false},
        {"one_sector_too_many",
         body,
         true,
         39,
         512,
         4,
         L"***ERROR*** The target disk is too small!\n",
         {},
         false},
        {"invalid_header",
         invalid,
         true,
         100,
         512,
         4,
         L"***ERROR*** Invalid image file!\n",
         {},
         false},
        {"unfinished_capture",
         unsealed,
         true,
         100,
         512,
         4,
         L"***ERROR*** Invalid image file!\n",
         {},
         false},
        {"body_shorter_than_header_says",
         shortBody,
         true,
         100,
         512,
         4,
         L"***ERROR*** Invalid image file!\n",
         {},
         false},
        {"length_not_multiple",
         std::vector<u8>(body.begin(), body.end() - 1),
         true,
         100,
         512,
         4,
         L"***ERROR*** Flat file length does not match sector size!\n",
         {},
         false},
        {"sectors_of_1024", body, true, 100, 1024, 0, L"Operation completed successfully", body,
         true},
        // A flat capture of a 4 KiB-sector disk: the 512-byte header and whole sectors.
        {"header_and_sectors_of_4096", Join(HeaderOfSectors(4096, 5), body), true, 10, 4096, 0,
         L"Operation completed successfully", body, true},
        // The header's sector size must be the disk's, whatever the lengths allow: every
        // position the image holds counts in its own sectors.
        {"sectors_of_512_onto_a_disk_of_4096",
         withHeader,
         true,
         10,
         4096,
         4,
         L"***ERROR*** DSK1: has sectors of 4096 bytes, the image sectors of 512 bytes!\n",
         {},
         false},
        {"sectors_of_4096_onto_a_disk_of_512",
         Join(HeaderOfSectors(4096, 5), body),
         true,
         100,
         512,
         4,
         L"***ERROR*** DSK1: has sectors of 512 bytes, the image sectors of 4096 bytes!\n",
         {},
         false},
        {"headerless_body_not_whole_sectors_of_4096",
         PatternSectors(9),
         true,
         10,
         4096,
         4,
         L"***ERROR*** Flat file length does not match sector size!\n",
         {},
         false},
        {"empty_file",
         {},
         true,
         100,
         512,
         3,
         L"***ERROR*** read failed while testing for header!\n",
         {},
         false},
        {"missing_file",
         {},
         false,
         100,
         512,
         3,
         L"***ERROR*** Failed to open image file (",
         {},
         false},
    };
}

// The row name becomes part of the test name, so it must be unique and use just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FlatWriteTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlatWriteProgressTest, ThirtyThreeSectorsReport96Then100) {
    FakePlatform host;
    host.disks[1] = UsableDisk(64);
    TempDir dir;
    WriteBytes(dir.File("img"), PatternSectors(33));
    ASSERT_EQ(WriteFlatImage(*MakeReporter(0), JobOn(FromUtf8(dir.File("img")).c_str())), 0);
    // 32 of 33 sectors is 96.97 percent, cut down to 96. The text is matched as one run, so the
    // carriage returns, the order and the missing line break after "100% completed." are all part
    // of the expectation.
    EXPECT_NE(host.console.find(L"Performing FLATCOPY to target device...\r96% completed.\r100% "
                                L"completed.Operation completed successfully in 0 seconds!\n"),
              std::wstring::npos)
        << ToUtf8(host.console);
}

TEST(FlatWriteProgressTest, DebugFlagAddsTheSectorCountLine) {
    for (bool debug : {false, true}) {
        FakePlatform host;
        host.disks[1] = UsableDisk(64);
        TempDir dir;
        WriteBytes(dir.File("img"), PatternSectors(33));
        // Kept in a named variable because options lives beyond this statement; the buffer of a
        // temporary would be gone by the time of the call.
        const std::wstring image = FromUtf8(dir.File("img"));
        JobOptions options = JobOn(image.c_str());
        options.debug = debug;
        ASSERT_EQ(WriteFlatImage(*MakeReporter(0), options), 0);
        // Both counts are hexadecimal: 0x21 is the 33 sectors of the image and 0x40 the 64 of the
        // disk.
        const std::wstring line = L"Total sectors to be copied = 00000021 (00000040)\n\n";
        // Comparing the search result with debug tests both directions: the line must appear with
        // the flag and be absent without it.
        EXPECT_EQ(host.console.find(L"Performing FLATCOPY to target device..." + line) !=
                      std::wstring::npos,
                  debug)
            << ToUtf8(host.console);
    }
}

TEST(FlatWriteProgressTest, WindowReceivesProgressMessages) {
    FakePlatform host;
    host.disks[1] = UsableDisk(64);
    TempDir dir;
    WriteBytes(dir.File("img"), PatternSectors(33));
    ASSERT_EQ(WriteFlatImage(*MakeReporter(7), JobOn(FromUtf8(dir.File("img")).c_str())), 0);
    // Compares the complete list, so an extra, missing or reordered message fails. The line break
    // at the end of the last status arrives as a backslash and an n, not as a real newline.
    EXPECT_EQ(host.callerLines[7],
              (std::vector<std::string>{
                  "STATUS WARNING: Header signature not present, assuming "
                  "NOHEADER!",
                  "STATUS Performing FLATCOPY to target device...", "PROGRESS 96", "PROGRESS 100",
                  "STATUS Operation completed successfully in 0 seconds!\\n"}));
}

TEST(FlatWriteFaultTest, FailuresDuringTheCopy) {
    struct Case {
        i64 failWriteAt;
        bool deviceMissing;
        int result;
        const wchar_t* message;
    };
    const Case cases[] = {
        {0, false, 4, L"***ERROR*** Error writing to the disk device!\n"},
        {40, false, 4, L"***ERROR*** Error writing to the disk device!\n"},
        {-1, true, 3, L""},
    };
    for (const Case& c : cases) {
        FakePlatform host;
        if (!c.deviceMissing)
            host.disks[1] = UsableDisk(100);
        // Indexing entry 1 here happens for the missing device as well, so the clear below has to
        // come after it.
        host.disks[1].failWriteAt = c.failWriteAt;
        if (c.deviceMissing)
            host.disks.clear();
        TempDir dir;
        WriteBytes(dir.File("img"), PatternSectors(50));
        EXPECT_EQ(WriteFlatImage(*MakeReporter(0), JobOn(FromUtf8(dir.File("img")).c_str())),
                  c.result);
        EXPECT_NE(host.console.find(c.message), std::wstring::npos);
        // A copy that failed must not also announce success.
        EXPECT_EQ(host.console.find(L"Operation completed"), std::wstring::npos);
    }
}

// The binary against a file-backed DSK1: and, where the machine has one, a loop device.
class FlatWriteBinaryTest : public ::testing::Test {
  protected:
    ProcessResult Run(const std::string& disk, const std::string& image) {
        ProcessOptions options;
        options.env["VODRA_DSK1"] = disk + ",heads=1,sectors=1";
        options.env["VODRA_NO_PAUSE"] = "1";
        options.env["VODRA_DEBUG_OUTPUT"] = dir_.File("debug.log");
        options.unsetEnv = {"VODRA_RESET"};
        return RunProcess({VodraBinary(), "-writeflat", "-y", "-norestart", image}, options);
    }
    TempDir dir_;
};

TEST_F(FlatWriteBinaryTest, WritesFilesByteForByte) {
    std::vector<u8> body = PatternSectors(300, 3);
    struct Case {
        const char* name;
        std::vector<u8> image;
    };
    // Both images must give the same disk content. If the header were copied along, the body would
    // sit 512 bytes too far and the comparison would fail.
    const Case cases[] = {{"bare", body}, {"header", Join(MakeHeader(IMAGE_FLAT, 300, ""), body)}};
    for (const Case& c : cases) {
        std::string disk = dir_.File(std::string("disk-") + c.name);
        WriteBytes(disk, std::vector<u8>(400 * 512, 0xCC));
        std::string image = dir_.File(std::string(c.name) + ".img");
        WriteBytes(image, c.image);
        ProcessResult r = Run(disk, image);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        std::vector<u8> after = ReadBytes(disk);
        // The backing file must keep its size of 204800 bytes, and stopping here keeps the index
        // 300 * 512 below within range.
        ASSERT_EQ(after.size(), 400u * 512);
        EXPECT_TRUE(std::equal(body.begin(), body.end(), after.begin())) << c.name;
        // First byte after the 300 written sectors; it must still hold the filler.
        EXPECT_EQ(after[300 * 512], 0xCC);
        EXPECT_NE(r.out.find("100% completed."), std::string::npos);
    }
}

TEST_F(FlatWriteBinaryTest, RefusalsLeaveTheDiskUntouched) {
    struct Case {
        const char* name;
        std::vector<u8> image;
        u32 diskSectors;
        int exitCode;
        const char* message;
    };
    std::vector<u8> body = PatternSectors(64);
    std::vector<u8> invalid = Join(MakeHeader(IMAGE_FLAT, 64, ""), body);
    invalid[20] ^= 0xFF;
    // 1000 bytes are one 512-byte sector and 488 bytes over, and 64 sectors miss a 63-sector disk
    // by one. The exit code 4 matches what WriteFlatImage returns for such refusals.
    const Case cases[] = {
        {"invalid_header", invalid, 100, 4, "***ERROR*** Invalid image file!\n"},
        {"wrong_length", std::vector<u8>(body.begin(), body.begin() + 1000), 100, 4,
         "***ERROR*** Flat file length does not match sector size!\n"},
        {"too_small", body, 63, 4, "***ERROR*** The target disk is too small!\n"},
    };
    for (const Case& c : cases) {
        std::string disk = dir_.File(std::string("disk-") + c.name);
        WriteBytes(disk, std::vector<u8>(c.diskSectors * 512, 0x3C));
        // The digest is taken before the run and compared afterwards, so a change to any byte of
        // the disk file is noticed.
        std::string before = Sha256(disk);
        std::string image = dir_.File(std::string(c.name) + ".img");
        WriteBytes(image, c.image);
        ProcessResult r = Run(disk, image);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(Sha256(disk), before) << c.name;
        EXPECT_EQ(r.out.find("The system will now be rebooted"), std::string::npos);
    }
}

TEST_F(FlatWriteBinaryTest, LoopBlockDevice) {
    if (geteuid() != 0 || !HaveTool("losetup"))
        GTEST_SKIP() << "needs root and losetup";
    std::string backing = dir_.File("loop-backing");
    WriteBytes(backing, std::vector<u8>(2048 * 512, 0));
    ProcessResult attach = RunProcess({"losetup", "--find", "--show", backing});
    // Being root with the tool installed does not guarantee a loop device, for instance inside a
    // container, so a failed attach skips the test instead of failing it.
    if (attach.exitCode != 0 || attach.out.empty()) {
        GTEST_SKIP() << "no loop device on this machine: " << attach.err;
    }
    // losetup prints the device path followed by a newline, which must not end up in the disk
    // setting.
    std::string loop = attach.out.substr(0, attach.out.find('\n'));
    std::vector<u8> body = PatternSectors(1000, 9);
    std::string image = dir_.File("loop.img");
    WriteBytes(image, Join(MakeHeader(IMAGE_FLAT, 1000, ""), body));
    ProcessResult r = Run(loop, image);
    // Detaches before any check, so the device is released whatever the run returned.
    RunProcess({"losetup", "-d", loop});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<u8> after = ReadBytes(backing);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), after.begin()));
}

// The device's last, partial cylinder receives an image as well: the size test
// counts every sector the device has.
TEST(FlatWriteSizeTest, AnImageReachesPastTheLastWholeCylinder) {
    struct Case {
        u32 imageSectors;
        // The disk has three whole cylinders, 96 sectors, and 4 more. An image of 100 must fit,
        // which a limit of 96 would refuse, and 101 is one too many.
        int result;
    } cases[] = {{100, 0}, {101, 4}};
    for (const Case& c : cases) {
        FakePlatform host;
        FakeDisk disk = MakeFakeDisk(100);
        disk.info.heads = 4;
        disk.info.sectorsPerTrack = 8;  // cylinders of 32 sectors: 96 of them whole
        host.disks[1] = disk;
        TempDir dir;
        const std::string path = dir.File("flat.img");
        const std::vector<u8> body = PatternSectors(c.imageSectors);
        WriteBytes(path, body);
        EXPECT_EQ(WriteFlatImage(*MakeReporter(0), JobOn(FromUtf8(path).c_str())), c.result)
            << c.imageSectors << ToUtf8(host.console);
        // A 100-sector image covers the whole disk, so the data can be compared in full. After a
        // refusal the local disk serves as the untouched original.
        if (c.result == 0)
            EXPECT_EQ(host.disks[1].data, body);
        else
            EXPECT_EQ(host.disks[1].data, disk.data);
    }
}

}  // namespace
