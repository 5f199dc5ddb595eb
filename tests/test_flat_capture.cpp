#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/messages.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "fat/fat_volume.h"
#include "format/dir_entry.h"
#include "format/image_header.h"
#include "support/damage.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/fat_disk.h"
#include "support/jobs.h"
#include "support/process.h"

namespace {

constexpr u32 SECTOR = 512;
constexpr u32 HEADS = 4;
// The partition starts one track in, which is how the device layer finds the track.
constexpr u32 TRACK = 63;
// 4 * 63 = 252 sectors, which is the 00FC in the expected ReadSectors messages: the capture reads
// the disk one cylinder at a time.
constexpr u32 CYLINDER = HEADS * TRACK;
// With handle 0 the output is looked for in host.console. With the nonzero handle below it arrives
// as lines in host.callerLines under that handle, and the console stays empty.
constexpr WindowHandle CONSOLE = 0;
constexpr WindowHandle CALLER = 42;

// The count covers the whole disk, the track before the partition included. It is in sectors of
// the shape's own size, so a caller that changes wBytesPerSector must scale the count to keep the
// disk's size in bytes.
VolumeShape DiskShape(u32 sectors) {
    VolumeShape shape;
    shape.dwDiskSectors = sectors;
    shape.dwPartitionStart = TRACK;
    return shape;
}

// The tree has nested folders, long names and an empty file, so hiding it has to follow several
// directories and cluster chains and not just drop one entry in the root.
FsNode Profile() {
    return DirNode(
        "Documents and Settings",
        {DirNode("Default User", {DirNode("Application Data", {FileNode("secret key.txt", 900, 1)}),
                                  FileNode("NTUSER.DAT", 1800, 2)}),
         FileNode("empty.txt", std::vector<u8>{})});
}

std::vector<u8> IniText(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

// The profile folder, when given, comes last, so that the same volume built without
// it has the same layout for everything else.
FsNode Root(bool withProfile, const std::string& ini = "[Image]\r\nKRVBIOS=B52N7\r\n") {
    // Positions in this list matter: with an IMAGE.INI the Windows folder is child 1, and one test
    // reaches explorer.exe by that index.
    std::vector<FsNode> children = {
        DirNode("Windows", {FileNode("explorer.exe", 5000, 4), FileNode("WIN.INI", 10, 6)}),
        FileNode("README.TXT", 700, 7),
    };
    // An empty text means no IMAGE.INI at all, not an empty file.
    if (!ini.empty())
        children.insert(children.begin(), FileNode("IMAGE.INI", IniText(ini)));
    if (withProfile)
        children.push_back(Profile());
    return DirNode("", children);
}

// The sector count comes from the size of the bytes, rounded down, so bytes should be a whole
// number of sectors. The data is copied, which lets a test compare its own vector with the disk
// afterwards.
FakeDisk FakeOf(const std::vector<u8>& bytes, u32 bytesPerSector = SECTOR, u32 heads = HEADS) {
    FakeDisk disk = MakeFakeDisk(static_cast<u32>(bytes.size() / bytesPerSector), bytesPerSector);
    disk.data = bytes;
    disk.info.heads = heads;
    disk.info.sectorsPerTrack = TRACK;
    return disk;
}

std::vector<u8> Build(const VolumeShape& shape, const FsNode& root) {
    std::vector<u8> disk = BuildFatDisk(shape, root);
    // An ASSERT cannot be used in a function that returns a value, so a failed build is only
    // recorded here and the test goes on with an empty disk.
    EXPECT_FALSE(disk.empty());
    return disk;
}

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// The image must hold at least the header, or the range is invalid; callers check its size first.
std::vector<u8> Body(const std::vector<u8>& image) {
    return std::vector<u8>(image.begin() + IMAGE_HEADER_SIZE, image.end());
}

// A sealed flat header of the device's geometry for sectors sectors.
void ExpectFinalHeader(const std::vector<u8>& image, u32 sectors, u32 bytesPerSector, u32 track,
                       const char* targetBios, u32 heads = HEADS) {
    // The loop below reads the full header, so a short image has to stop here. The ASSERT leaves
    // only this helper, and the calling test continues.
    ASSERT_GE(image.size(), IMAGE_HEADER_SIZE);
    // The sum is kept in 8 bits and wraps at 256; a sealed header holds a checksum byte that
    // brings the total to zero.
    u8 sum = 0;
    for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sum = static_cast<u8>(sum + image[i]);
    EXPECT_EQ(sum, 0);
    ImageHeader h;
    ParseImageHeader(image.data(), &h);
    // Exactly 12 bytes are compared, without relying on a terminating null after the signature.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[IH_SIGNATURE]), 12), "!ZQ_LMT_STAR");
    EXPECT_EQ(h.headerSize, 512);
    EXPECT_EQ(h.sectorSize, bytesPerSector);
    EXPECT_EQ(h.sectorsPerTrack, track);
    EXPECT_EQ(h.heads, heads);
    // The division drops a partial cylinder, while sectorCount keeps the exact number of sectors.
    EXPECT_EQ(h.cylinders, sectors / (heads * track));
    EXPECT_EQ(h.sectorCount, sectors);
    EXPECT_EQ(h.constantA, 2);
    EXPECT_EQ(h.constantB, 0);
    EXPECT_STREQ(h.targetBIOS, targetBios);
    EXPECT_EQ(h.imageKind, IMAGE_FLAT);
}

// The body equals the source disk but for the profile folder: the FAT is that of the
// volume built without it, and every other byte that differs is the first byte of a
// directory entry, marked deleted, in the root or in a cluster the folder held.
void ExpectProfileHidden(const std::vector<u8>& source, const std::vector<u8>& body,
                         const std::vector<u8>& without, const VolumeShape& shape) {
    const FatAreas areas = AreasOf(shape);
    const FatDiskReader sourceVolume(BytesOfMemory(&source), areas);
    const FatDiskReader withoutVolume(BytesOfMemory(&without), areas);
    ASSERT_EQ(body.size(), source.size());
    const u64 fatStart = areas.FatOffset(0);
    const u64 rootStart = areas.RootOffset();
    const u64 dataStart = areas.DataOffset();
    EXPECT_TRUE(std::equal(body.begin() + static_cast<long>(fatStart),
                           body.begin() + static_cast<long>(rootStart),
                           without.begin() + static_cast<long>(fatStart)));
    int rootMarks = 0;
    int other = 0;
    for (u64 i = 0; i < source.size(); ++i) {
        if (body[i] == source[i] || (i >= fatStart && i < rootStart))
            continue;
        const bool mark = i % DIR_ENTRY_SIZE == 0 && body[i] == DIR_MARK_DELETED;
        if (mark && i >= rootStart && i < dataStart) {
            ++rootMarks;
            continue;
        }
        const u16 cluster = static_cast<u16>((i - dataStart) / areas.ClusterBytes() + 2);
        const bool freed =
            sourceVolume.FatValue(0, cluster) != 0 && withoutVolume.FatValue(0, cluster) == 0;
        if (!mark || i < dataStart || !freed)
            ++other;
    }
    // Its short entry and two long-name entries.
    EXPECT_EQ(rootMarks, 3);
    EXPECT_EQ(other, 0);
}

std::wstring Path(const std::string& path) {
    return FromUtf8(path);
}

// The main successful run: 33 cylinders of 252 sectors give 8316 sectors, and the image is those
// plus a 512-byte header.
TEST(FlatCaptureTest, CopiesEveryCylinderWithoutTheProfileFolder) {
    const VolumeShape shape = DiskShape(33 * CYLINDER);
    const std::vector<u8> source = Build(shape, Root(true));
    const std::vector<u8> without = Build(shape, Root(false));
    FakePlatform host;
    host.disks[1] = FakeOf(source);
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");

    // The wide string from Path is a temporary that lives until the end of this full expression,
    // so its pointer holds for the whole capture. A job stored in a variable beforehand could be
    // left with a dangling pointer unless it kept a copy.
    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 0)
        << ToUtf8(host.console);

    const std::vector<u8> bytes = ReadBytes(image);
    ASSERT_EQ(bytes.size(), 512u + 33 * CYLINDER * SECTOR);
    ExpectFinalHeader(bytes, 33 * CYLINDER, SECTOR, TRACK, "B52N7");
    ExpectProfileHidden(source, Body(bytes), without, shape);
    // The folder is hidden in the image only; the disk must not change by a single byte.
    EXPECT_EQ(host.disks[1].data, source);
    EXPECT_FALSE(Exists(image + ".partial"));
    // The order counts: the registry is flushed before the store is dismounted, and the store is
    // mounted again as the last step.
    EXPECT_EQ(host.events,
              (std::vector<std::string>{"flush-registry", "dismount DSK1:", "mount DSK1:"}));
    EXPECT_EQ(host.openDevices, 0);
    // 0000207C is 8316 in hexadecimal. Percentages are rounded down: one cylinder of 33 is 3.03
    // and shows as 3, two are 6.06 and show as 6.
    EXPECT_NE(host.console.find(L"Total sectors to be copied = 0000207C (0000207C)\n\n\rCapturing "
                                L"the image...\n\r0% completed.\r3% completed.\r6% completed."),
              std::wstring::npos)
        << ToUtf8(host.console);
    // After 32 of 33 cylinders the exact figure is 96.97, shown as 96 because it is cut and not
    // rounded.
    EXPECT_NE(host.console.find(L"\r96% completed.\r100% completed.Completed successfully! (0 "
                                L"seconds)\n\n"),
              std::wstring::npos)
        << ToUtf8(host.console);
}

// Independent FAT tools read the image here, so a mistake shared by the capture and the test's own
// volume builder can still be noticed.
TEST(FlatCaptureTest, PeersSeeASoundVolumeWithoutTheFolderInTheImage) {
    if (!HaveTool("mdir") || !HaveTool("mtype") || !HaveTool("fsck.fat"))
        GTEST_SKIP() << "mtools or dosfstools missing";
    const VolumeShape shape = DiskShape(33 * CYLINDER);
    const std::vector<u8> source = Build(shape, Root(true));
    FakePlatform host;
    host.disks[1] = FakeOf(source);
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");
    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 0)
        << ToUtf8(host.console);

    const std::vector<u8> bytes = ReadBytes(image);
    const std::string partition = dir.File("part.img");
    // The tools expect a bare volume, so the 512-byte header and the 63 sectors before the
    // partition are cut off, 32768 bytes in all.
    WriteBytes(partition, std::vector<u8>(bytes.begin() + 512 + TRACK * SECTOR, bytes.end()));
    ProcessOptions env;
    // Turns off mtools' own geometry checks, which can refuse an otherwise readable volume.
    env.env["MTOOLS_SKIP_CHECK"] = "1";
    ProcessResult listing = RunProcess({"mdir", "-/", "-b", "-i", partition, "::/"}, env);
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(listing.out.find("Documents"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("secret"), std::string::npos) << listing.out;
    // Child 1 is Windows, since IMAGE.INI is child 0, and its first file is explorer.exe. Building
    // the tree anew has to give the same file contents as the build that was captured.
    const std::vector<u8> explorer = Root(false).children[1].children[0].data;
    ProcessResult file = RunProcess({"mtype", "-i", partition, "::/Windows/explorer.exe"}, env);
    EXPECT_EQ(file.out, std::string(explorer.begin(), explorer.end()));
    // With -n fsck.fat changes nothing and only reports. Clusters still marked in use after the
    // folder's entry was gone would make it exit with a nonzero code.
    ProcessResult check = RunProcess({"fsck.fat", "-n", partition});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

// A clock at 5:06 on 4 March 2025.
class ClockPlatform : public FakePlatform {
  public:
    SystemTime Now() override {
        return SystemTime{
            .wYear = 2025, .wMonth = 3, .wDay = 4, .wHour = 5, .wMinute = 6, .wSecond = 7};
    }
};

// The date has the same 16-character form as the one the capture writes, so StampIn reads either
// of them.
constexpr char STAMPED_INI[] = "[Image]\r\nModDate=01/02/2023 10:20\r\nKRVBIOS=B52N7\r\n";

// The 16 characters after "ModDate=" in bytes.
std::string StampIn(const std::vector<u8>& bytes) {
    // The whole image is searched as text and the first match is used. The key is 8 characters
    // long, hence the step of 8; without a match the result is empty and the comparison in the
    // test fails.
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("ModDate=");
    return at == std::string::npos ? "" : text.substr(at + 8, 16);
}

// The stamp is renewed in the image alone: the disk must still equal the source, old date
// included.
TEST(FlatCaptureTest, TheImageCarriesTheCaptureTimeAndTheDiskItsOwnStamp) {
    const VolumeShape shape = DiskShape(20 * CYLINDER);
    const std::vector<u8> source = Build(shape, Root(true, STAMPED_INI));
    ClockPlatform host;
    host.disks[1] = FakeOf(source);
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");

    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 0)
        << ToUtf8(host.console);
    EXPECT_EQ(StampIn(ReadBytes(image)), "03/04/2025 05:06");
    EXPECT_EQ(host.disks[1].data, source);
}

struct BiosCase {
    const char* label;
    std::string ini;  // IMAGE.INI, or none
    const char* targetBios;
};

class FlatCaptureBiosTest : public ::testing::TestWithParam<BiosCase> {};

// The header's BIOS list is the KRVBIOS value word for word. A missing key, an empty value and a
// missing file all lead to the same default pair.
TEST_P(FlatCaptureBiosTest, TakesTheListFromImageIniOrTheDefault) {
    const BiosCase& c = GetParam();
    const VolumeShape shape = DiskShape(20 * CYLINDER);
    FakePlatform host;
    host.disks[1] = FakeOf(Build(shape, Root(false, c.ini)));
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");
    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 0)
        << ToUtf8(host.console);
    ExpectFinalHeader(ReadBytes(image), 20 * CYLINDER, SECTOR, TRACK, c.targetBios);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FlatCaptureBiosTest,
    ::testing::Values(BiosCase{"listed", "[Image]\r\nKRVBIOS=B52H8,B52N7\r\n", "B52H8,B52N7"},
                      BiosCase{"no_key", "[Image]\r\nOther=1\r\n", "B52H8,B52H5"},
                      BiosCase{"empty_value", "[Image]\r\nKRVBIOS=\r\n", "B52H8,B52H5"},
                      BiosCase{"no_image_ini", "", "B52H8,B52H5"}),
    [](const auto& info) { return std::string(info.param.label); });

// Seven whole cylinders of ten heads, as many as a FAT16 volume needs of clusters,
// holding the partition, and part of an eighth outside every partition, which is not
// captured.
constexpr u32 WIDE_HEADS = 10;
// 10 * 63 = 630 sectors, or 322560 bytes, the chunk size named in the expected write errors.
constexpr u32 WIDE_CYLINDER = WIDE_HEADS * TRACK;

// The partition table is written for 4410 sectors before 36 more are appended. The disk therefore
// has 4446 sectors, but its partition still ends at 4410.
std::vector<u8> SevenCylinders() {
    std::vector<u8> disk = Build(DiskShape(7 * WIDE_CYLINDER), Root(true));
    disk.resize(disk.size() + 36 * SECTOR, 0);
    return disk;
}

// Bytes from SevenCylinders need ten heads; with the default of four the cylinder size, and with
// it the progress steps and chunk sizes, would change.
FakeDisk SevenCylinderDisk(const std::vector<u8>& bytes) {
    return FakeOf(bytes, SECTOR, WIDE_HEADS);
}

// Each step is a seventh, rounded down: 2 * 100 / 7 = 28.57 shows as 28. The 36 sectors after the
// partition count neither for the progress nor for the image size.
TEST(FlatCaptureTest, ReportsTheProgressOfWholeCylindersOnTheConsole) {
    FakePlatform host;
    host.disks[1] = SevenCylinderDisk(SevenCylinders());
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");
    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 0)
        << ToUtf8(host.console);
    EXPECT_EQ(ReadBytes(image).size(), 512u + 7 * WIDE_CYLINDER * SECTOR);
    EXPECT_NE(host.console.find(L"\r0% completed.\r14% completed.\r28% completed.\r42% completed."
                                L"\r57% completed.\r71% completed.\r85% completed.\r100% "
                                L"completed.Completed successfully!"),
              std::wstring::npos)
        << ToUtf8(host.console);
}

// A window gets no line for 0 percent, unlike the console; its first progress line comes after the
// first cylinder.
TEST(FlatCaptureTest, SendsTheProgressToAWindow) {
    FakePlatform host;
    host.disks[1] = SevenCylinderDisk(SevenCylinders());
    TempDir dir;
    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CALLER), JobOn(Path(dir.File("FLASH.IMG")).c_str())),
              0);
    std::vector<std::string> progress;
    for (const std::string& line : host.callerLines[CALLER]) {
        if (line.rfind("PROGRESS ", 0) == 0)
            progress.push_back(line);
    }
    EXPECT_EQ(progress,
              (std::vector<std::string>{"PROGRESS 14", "PROGRESS 28", "PROGRESS 42", "PROGRESS 57",
                                        "PROGRESS 71", "PROGRESS 85", "PROGRESS 100"}));
    ASSERT_FALSE(host.callerLines[CALLER].empty());
    // The fake host records line breaks as a backslash and an n, so the expected text has them
    // escaped.
    EXPECT_EQ(host.callerLines[CALLER].back(), "STATUS Completed successfully! (0 seconds)\\n\\n");
    EXPECT_TRUE(host.console.empty()) << ToUtf8(host.console);
}

// The old file's 0x77 bytes would spoil the size or the header if the new image were mixed with
// them.
TEST(FlatCaptureTest, ReplacesAnExistingImageOfTheSameName) {
    FakePlatform host;
    host.disks[1] = SevenCylinderDisk(SevenCylinders());
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");
    WriteBytes(image, std::vector<u8>(5000, 0x77));
    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 0);
    const std::vector<u8> bytes = ReadBytes(image);
    ASSERT_EQ(bytes.size(), 512u + 7 * WIDE_CYLINDER * SECTOR);
    ExpectFinalHeader(bytes, 7 * WIDE_CYLINDER, SECTOR, TRACK, "B52N7", WIDE_HEADS);
}

// A failed capture: its result and message, no new image, the old one as it was,
// the disk as it was and its store mounted again.
struct FailCase {
    const char* label;
    bool withProfile;
    // Prepares the fault on the finished host. It runs before the test takes its reference copy,
    // so it may change the disk's bytes as well as set a failing sector.
    void (*arrange)(FakePlatform* host, const VolumeShape& shape);
    int result;
    // Each text must occur somewhere on the console; their order is not checked.
    std::vector<std::wstring> messages;
    const wchar_t* debugLine = nullptr;  // the cause on the debug output, when given
};

// The disk of a row as a fixture to damage; Put writes it back.
FatFixture FixtureOf(FakePlatform* h, const VolumeShape& s) {
    return FatFixtureOf(s, h->disks[1].data);
}

class FlatCaptureFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(FlatCaptureFailureTest, LeavesNoImageAndTheDiskAsItWas) {
    const FailCase& c = GetParam();
    const VolumeShape shape = DiskShape(33 * CYLINDER);
    const std::vector<u8> source = Build(shape, Root(c.withProfile));
    FakePlatform host;
    host.disks[1] = FakeOf(source);
    c.arrange(&host, shape);
    // Taken after arrange, because some rows damage the disk on purpose; a comparison with source
    // would then blame the capture for that damage.
    const std::vector<u8> before = host.disks[1].data;
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");
    // An older image under the target name. It must survive a failure at any stage, so the new
    // bytes cannot go to that name before the capture has succeeded.
    const std::vector<u8> old(3000, 0x5A);
    WriteBytes(image, old);

    EXPECT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), c.result);
    for (const std::wstring& message : c.messages)
        EXPECT_NE(host.console.find(message), std::wstring::npos) << ToUtf8(host.console);
    if (c.debugLine != nullptr) {
        EXPECT_NE(host.debug.find(c.debugLine), std::wstring::npos) << ToUtf8(host.debug);
    }
    EXPECT_EQ(host.console.find(L"Completed successfully"), std::wstring::npos);
    EXPECT_EQ(ReadBytes(image), old);
    EXPECT_FALSE(Exists(image + ".partial"));
    EXPECT_EQ(host.disks[1].data, before);
    // back() on an empty vector is undefined, so the test must stop here if nothing was recorded.
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back(), "mount DSK1:");
    EXPECT_EQ(host.openDevices, 0);
}

// The failing sector need not be the first of its read. Sector 6000 lies in cylinder 6000 / 252 =
// 23, whose read starts at 23 * 252 = 5796, or 000016A4. By then 23 of 33 cylinders are done,
// hence 69 percent.
INSTANTIATE_TEST_SUITE_P(
    Failures, FlatCaptureFailureTest,
    ::testing::Values(
        FailCase{
            "read_fails_in_the_middle",
            true,
            [](FakePlatform* h, const VolumeShape&) { h->disks[1].failReadAt = 6000; },
            3,
            {L"***ERROR*** ReadSectors(000016A4,00FC,...) failed!\n", L"\r69% completed."},
        },
        FailCase{
            "read_fails_in_the_first_cylinder",
            true,
            [](FakePlatform* h, const VolumeShape&) { h->disks[1].failReadAt = 250; },
            3,
            {L"***ERROR*** ReadSectors(00000000,00FC,...) failed!\n"},
        },
        FailCase{
            "volume_not_mountable",
            true,
            [](FakePlatform* h, const VolumeShape&) { h->disks[1].data[0x1C0] = 0x41; },
            5,
            {L"\r0% completed.***ERROR*** Open Volume failed!\n"},
        },
        FailCase{
            "profile_folder_cannot_be_read",
            true,
            [](FakePlatform* h, const VolumeShape& s) {
                // The folder is found by its short names, and the byte offset of its first cluster
                // divided by 512 gives the device sector to fail. The console gets the general
                // message and the debug output the cause.
                FatFixture f = FixtureOf(h, s);
                h->disks[1].failReadAt =
                    ClusterOffset(s, EntryFirstCluster(f.Find("DOCUME~1/DEFAUL~1"))) / SECTOR;
            },
            3,
            {L"***ERROR*** Couldn't hide the profile folder on the disk!\n"},
            L"***ERROR*** A cluster of a folder or file on the volume could not be read.\n",
        },
        FailCase{
            "profile_folder_chain_loops",
            true,
            [](FakePlatform* h, const VolumeShape& s) {
                FatFixture f = FixtureOf(h, s);
                const u16 first = EntryFirstCluster(f.Find("DOCUME~1/DEFAUL~1"));
                // The cluster's FAT entry now points to itself, so a walk along the chain never
                // reaches an end mark and has to be stopped by the engine's own check.
                f.SetFat(first, first);
                h->disks[1].data = f.disk;
            },
            3,
            {L"***ERROR*** Couldn't hide the profile folder on the disk!\n"},
            L"***ERROR*** A cluster chain on the volume loops or leaves the clusters in use.\n",
        }),
    [](const auto& info) { return std::string(info.param.label); });

// No disk is set up here. The capture ends with result 3 and a mount message on the debug output,
// and the events hold the registry flush alone, with neither a dismount nor a mount.
TEST(FlatCaptureTest, ADeviceThatCannotBeOpenedStillHasItsStoreMounted) {
    FakePlatform host;
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");
    EXPECT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 3);
    EXPECT_FALSE(Exists(image));
    EXPECT_NE(host.debug.find(L"***ERROR*** Failed to mount \"DSK255:\"!\n"), std::wstring::npos)
        << ToUtf8(host.debug);
    EXPECT_EQ(host.events, (std::vector<std::string>{"flush-registry"}));
}

// The folder of the image does not exist. The events lack a dismount, so the image file is opened
// before the store is taken offline; the mount at the end still happens.
TEST(FlatCaptureTest, AnImageThatCannotBeCreatedIsReported) {
    FakePlatform host;
    const std::vector<u8> source = SevenCylinders();
    host.disks[1] = SevenCylinderDisk(source);
    TempDir dir;
    const std::string image = dir.File("missing/FLASH.IMG");
    EXPECT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 3);
    EXPECT_NE(host.console.find(L"***ERROR*** Failed to open image file (" + Path(image) +
                                L") for write!\n"),
              std::wstring::npos)
        << ToUtf8(host.console);
    EXPECT_EQ(host.disks[1].data, source);
    EXPECT_EQ(host.events, (std::vector<std::string>{"flush-registry", "mount DSK1:"}));
}

// Image files whose transfers fail on request: the writeNumber-th write (from 0), or
// the headerWriteNumber-th write at the start of the file, writes nothing, and the
// seek back to the header or the closing flush can fail.
struct FileFaults {
    // Counting starts at 0, so the default of -1 never matches and means no fault.
    int writeNumber = -1;
    bool failHeaderSeek = false;
    bool failClose = false;
    bool full = false;  // the failed write found the medium full
    int headerWriteNumber = -1;
};

// Passes calls on to a real file apart from the chosen faults. It owns the inner file, and its
// counters run for the life of one opened file.
class FaultyFile : public File {
  public:
    FaultyFile(std::unique_ptr<File> inner, const FileFaults& faults)
        : inner_(std::move(inner)), faults_(faults) {}
    size_t Read(void* buffer, size_t size, size_t count) override {
        return inner_->Read(buffer, size, count);
    }
    size_t Write(const void* buffer, size_t size, size_t count) override {
        // The position has to be read before the write, which moves it.
        const bool atHeader = inner_->Tell() == 0;
        // When the first test matches, the second is skipped and headerWrites_ is not advanced, so
        // a row should set only one of the two numbers.
        if (writes_++ == faults_.writeNumber ||
            (atHeader && headerWrites_++ == faults_.headerWriteNumber)) {
            failed_ = true;
            return 0;
        }
        return inner_->Write(buffer, size, count);
    }
    // Once a write has failed this stays true, so the cause can still be asked for later in the
    // error handling.
    bool NoSpaceLeft() const override { return faults_.full && failed_; }
    bool Seek(i64 offset, int whence) override {
        // Only an absolute seek to offset 0 is refused; seeks to other positions go through even
        // with the fault set.
        const bool toHeader = offset == 0 && whence == SEEK_SET;
        return !(faults_.failHeaderSeek && toHeader) && inner_->Seek(offset, whence);
    }
    i64 Tell() override { return inner_->Tell(); }
    bool Flush() override { return !faults_.failClose && inner_->Flush(); }
    // The inner file is closed first and only then is the failure reported. With the operands
    // swapped, && would skip the close and leave the file open.
    bool Close() override { return inner_->Close() && !faults_.failClose; }

  private:
    std::unique_ptr<File> inner_;
    FileFaults faults_;
    int writes_ = 0;
    int headerWrites_ = 0;
    bool failed_ = false;
};

class FaultyFilePlatform : public FakePlatform {
  public:
    // Only files opened for creation get the faults, so reads of other files work as usual. The
    // faults are copied at this moment and must be set before the capture starts; a failed open is
    // passed on as null.
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        std::unique_ptr<File> file = FakePlatform::OpenFile(path, mode);
        if (!file || mode != FileMode::Create)
            return file;
        return std::make_unique<FaultyFile>(std::move(file), faults);
    }
    FileFaults faults;
};

struct FileCase {
    const char* label;
    // The rows give the fields in the order of FileFaults. {-1, false, false, false, 1} therefore
    // sets only headerWriteNumber and fails the final header, while {3, false, false, true} fails
    // the fourth write and reports a full medium.
    FileFaults faults;
    const wchar_t* message;
};

class FlatCaptureFileTest : public ::testing::TestWithParam<FileCase> {};

// Every row ends in result 3, whichever write, seek or flush failed, and the disk and the older
// image stay as they were.
TEST_P(FlatCaptureFileTest, AFailedImageWriteFailsTheCaptureAndKeepsTheOldImage) {
    const FileCase& c = GetParam();
    FaultyFilePlatform host;
    host.faults = c.faults;
    const std::vector<u8> source = SevenCylinders();
    host.disks[1] = SevenCylinderDisk(source);
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");
    const std::vector<u8> old(3000, 0x5A);
    WriteBytes(image, old);

    EXPECT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 3);
    EXPECT_NE(host.console.find(c.message), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_EQ(host.console.find(L"Completed successfully"), std::wstring::npos);
    EXPECT_EQ(ReadBytes(image), old);
    EXPECT_FALSE(Exists(image + ".partial"));
    EXPECT_EQ(host.disks[1].data, source);
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back(), "mount DSK1:");
}

// The provisional header is write 0; the chunks follow, each in as many writes as it has
// runs of sectors that are not zeros; the final header is the second write at the start.
INSTANTIATE_TEST_SUITE_P(
    Files, FlatCaptureFileTest,
    ::testing::Values(
        FileCase{"provisional_header",
                 {0, false, false},
                 L"***ERROR*** fwrite(pBuffer,512,1,ofp) failed!\n"},
        FileCase{"chunk", {3, false, false}, L"***ERROR*** fwrite(pBuffer,1,322560,ofp) failed!\n"},
        FileCase{"chunk_on_a_full_disk",
                 {3, false, false, true},
                 L"***ERROR*** fwrite(pBuffer,1,322560,ofp) failed!\n"
                 L"***ERROR*** No space left on the image's file system.\n"},
        FileCase{
            "seek_to_the_header", {-1, true, false}, L"***ERROR*** fseek(ofp, 0, 0) failed!\n"},
        FileCase{"final_header",
                 {-1, false, false, false, 1},
                 L"\r100% completed.***ERROR*** fwrite(pBuffer,512,1,ofp) failed!\n"},
        FileCase{"flush",
                 {-1, false, true},
                 L"\r100% completed.***ERROR*** fwrite(pBuffer,512,1,ofp) failed!\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// Pairs the sector size of the device with the one the volume is laid out in, and gives the result
// expected for the pair: 0 when they agree, 5 when they do not.
struct SectorCase {
    const char* label;
    u32 deviceBytes;
    u32 volumeBytes;
    int result;
};

class FlatCaptureSectorTest : public ::testing::TestWithParam<SectorCase> {};

// Without a readable partition table the device takes its track from the driver.
TEST_P(FlatCaptureSectorTest, CapturesAnySectorSizeWhoseVolumeMatches) {
    const SectorCase& c = GetParam();
    constexpr u32 DRIVER_TRACK = 16;
    constexpr u32 CYLINDERS = 160;  // FAT16 by its cluster count in either sector size
    const u32 deviceSectors = CYLINDERS * HEADS * DRIVER_TRACK;
    // Keeps the size in bytes equal whatever the volume's sectors are. The device has 160 * 4 * 16
    // = 10240 sectors; at 1024 bytes each that makes 20480 volume sectors of 512 bytes.
    VolumeShape shape = DiskShape(deviceSectors * c.deviceBytes / c.volumeBytes);
    shape.wBytesPerSector = static_cast<u16>(c.volumeBytes);
    // The list lookup reads 512-byte sectors only; these volumes carry no IMAGE.INI.
    const std::vector<u8> source = Build(shape, Root(true, ""));
    const std::vector<u8> without = Build(shape, Root(false, ""));
    FakePlatform host;
    host.disks[1] = FakeOf(source, c.deviceBytes);
    // FakeOf has set 63 sectors per track, so this has to come after it.
    host.disks[1].info.sectorsPerTrack = DRIVER_TRACK;
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");

    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), c.result)
        << ToUtf8(host.console);
    EXPECT_EQ(host.disks[1].data, source);
    // A mismatch ends in result 5 with no image file, and the checks further down would have
    // nothing to read.
    if (c.result != 0) {
        EXPECT_NE(host.console.find(L"***ERROR*** Open Volume failed!\n"), std::wstring::npos);
        EXPECT_FALSE(Exists(image));
        return;
    }
    const std::vector<u8> bytes = ReadBytes(image);
    ASSERT_EQ(bytes.size(), 512u + deviceSectors * c.deviceBytes);
    ExpectFinalHeader(bytes, deviceSectors, c.deviceBytes, DRIVER_TRACK, "B52H8,B52H5");
    ExpectProfileHidden(source, Body(bytes), without, shape);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlatCaptureSectorTest,
                         ::testing::Values(SectorCase{"s1024", 1024, 1024, 0},
                                           SectorCase{"s4096", 4096, 4096, 0},
                                           SectorCase{"volume_of_smaller_sectors", 1024, 512, 5},
                                           SectorCase{"volume_of_larger_sectors", 512, 1024, 5}),
                         [](const auto& info) { return std::string(info.param.label); });

// A volume laid out in 1024-byte sectors on a device of 512-byte sectors, with a
// copy of its boot sector where the device's partition starts: the engine mounts
// it, but every sector number it derives names other bytes of the device.
TEST(FlatCaptureTest, AVolumeOfOtherSectorsIsNotWrittenInTheWrongPlaces) {
    VolumeShape shape = DiskShape(4400);
    shape.wBytesPerSector = 1024;
    std::vector<u8> disk = Build(shape, Root(true, ""));
    // The volume's real boot sector is at 63 * 1024 = 64512, but the device looks for it at 63 *
    // 512 = 32256. The copy there lets the mount succeed and brings the mismatch to light only
    // later.
    std::copy_n(disk.begin() + TRACK * 1024, 512, disk.begin() + TRACK * 512);
    // Bytes of the gap before the partition that a FAT written there would cover.
    const FatLayout layout = LayoutOf(shape);
    // The device sector that the second FAT would be taken for: the partition start, one reserved
    // sector and the whole first FAT.
    const u32 secondCopy = TRACK + 1 + layout.dwSectorsPerFat;
    // A recognizable pattern in place of the gap's own bytes, so that a FAT written there would
    // show up when the disk is compared.
    std::fill_n(disk.begin() + secondCopy * 512, 512, 0xAB);
    // Makes sure the pattern lies wholly in the gap before byte 64512 and has not overwritten part
    // of the volume itself.
    ASSERT_LT((secondCopy + 1) * 512, TRACK * 1024);
    FakePlatform host;
    host.disks[1] = FakeOf(disk);
    TempDir dir;
    const std::string image = dir.File("FLASH.IMG");

    EXPECT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 5);
    EXPECT_NE(host.console.find(L"***ERROR*** Open Volume failed!\n"), std::wstring::npos);
    EXPECT_EQ(host.disks[1].data, disk);
    EXPECT_FALSE(Exists(image));
}

// A source volume made and filled by dosfstools and mtools.
TEST(FlatCaptureTest, CapturesAVolumeMadeByMkfsFat) {
    if (!HaveTool("mkfs.fat") || !HaveTool("mcopy") || !HaveTool("mmd") || !HaveTool("mdir") ||
        !HaveTool("fsck.fat")) {
        GTEST_SKIP() << "dosfstools or mtools missing";
    }
    TempDir dir;
    const u32 sectors = 33 * CYLINDER;
    // mkfs.fat takes the size in blocks of 1024 bytes, so the sector count has to be even: 8316 -
    // 63 = 8253 becomes 8252, passed as 4126 blocks.
    const u32 volumeSectors = (sectors - TRACK) / 2 * 2;
    std::vector<u8> disk(static_cast<size_t>(sectors) * SECTOR, 0);
    WritePartitionEntry(disk.data(), TRACK, sectors - TRACK);
    const std::string source = dir.File("disk.img");
    WriteBytes(source, disk);
    ASSERT_EQ(
        RunProcess({"mkfs.fat", "-F", "16", "-s", "1", "-h", std::to_string(TRACK),
                    "--offset=" + std::to_string(TRACK), source, std::to_string(volumeSectors / 2)})
            .exitCode,
        0);
    // mtools takes the place of a volume inside a file in bytes, 63 * 512 = 32256, whereas the
    // mkfs.fat option above counts sectors.
    const std::string at = source + "@@" + std::to_string(TRACK * SECTOR);
    ProcessOptions env;
    env.env["MTOOLS_SKIP_CHECK"] = "1";
    const std::string note = dir.File("note.txt");
    WriteBytes(note, std::vector<u8>(3000, 'n'));
    // The commands run in order, because a folder must exist before anything can be put in it.
    // Program Files is the control: it has to survive the capture that removes the profile folder.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"mmd", "-i", at, "::/Documents and Settings"},
             {"mmd", "-i", at, "::/Documents and Settings/Default User"},
             {"mmd", "-i", at, "::/Documents and Settings/Default User/My Documents"},
             {"mcopy", "-i", at, note,
              "::/Documents and Settings/Default User/My Documents/a b.txt"},
             {"mcopy", "-i", at, note, "::/Documents and Settings/profile.dat"},
             {"mmd", "-i", at, "::/Program Files"},
             {"mcopy", "-i", at, note, "::/Program Files/tool.exe"}}) {
        ProcessResult r = RunProcess(command, env);
        ASSERT_EQ(r.exitCode, 0) << command[0] << ": " << r.err;
    }
    // Read only after the tools have finished, so the fake disk holds the filled volume.
    const std::vector<u8> before = ReadBytes(source);
    FakePlatform host;
    host.disks[1] = FakeOf(before);
    const std::string image = dir.File("FLASH.IMG");
    ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 0)
        << ToUtf8(host.console);
    EXPECT_EQ(host.disks[1].data, before);

    const std::vector<u8> bytes = ReadBytes(image);
    // This volume has no IMAGE.INI, so the default list is expected.
    ExpectFinalHeader(bytes, sectors, SECTOR, TRACK, "B52H8,B52H5");
    const std::string partition = dir.File("part.img");
    WriteBytes(partition, std::vector<u8>(bytes.begin() + 512 + TRACK * SECTOR, bytes.end()));
    ProcessResult listing = RunProcess({"mdir", "-/", "-b", "-i", partition, "::/"}, env);
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(listing.out.find("Documents"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("tool.exe"), std::string::npos) << listing.out;
    ProcessResult check = RunProcess({"fsck.fat", "-n", partition});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace

namespace {

// A partition that ends in the last, partial cylinder is captured to its end; the
// header keeps the whole cylinders. Beyond the last partition nothing is captured,
// and a disk whose sector 0 holds no table is captured whole.
TEST(FlatCaptureExtentTest, CoversEverySectorUpToTheEndOfTheLastPartition) {
    struct Case {
        const char* name;
        bool partitionToTheEnd;
        bool signature;
        u32 sectors;  // captured
    } cases[] = {
        {"partition_in_the_partial_cylinder", true, true, 7 * WIDE_CYLINDER + 36},
        {"nothing_past_the_last_partition", false, true, 7 * WIDE_CYLINDER},
        {"no_table", false, false, 7 * WIDE_CYLINDER + 36},
    };
    for (const Case& c : cases) {
        std::vector<u8> disk = c.partitionToTheEnd
                                   ? Build(DiskShape(7 * WIDE_CYLINDER + 36), Root(true))
                                   : SevenCylinders();
        // Clears the signature at the end of sector 0, so its partition table no longer counts as
        // one.
        if (!c.signature) {
            disk[510] = 0;
            disk[511] = 0;
        }
        FakePlatform host;
        host.disks[1] = SevenCylinderDisk(disk);
        TempDir dir;
        const std::string image = dir.File("FLASH.IMG");
        ASSERT_EQ(CaptureFlatImage(*MakeReporter(CONSOLE), JobOn(Path(image).c_str())), 0)
            << c.name << ToUtf8(host.console);
        const std::vector<u8> bytes = ReadBytes(image);
        ASSERT_EQ(bytes.size(), 512u + c.sectors * SECTOR) << c.name;
        ImageHeader h;
        ParseImageHeader(bytes.data(), &h);
        EXPECT_EQ(h.sectorCount, c.sectors) << c.name;
        // 4446 / 630 and 4410 / 630 both give 7, so the cylinder count alone cannot tell the cases
        // apart; sectorCount does.
        EXPECT_EQ(h.cylinders, 7u) << c.name;
        // Compares the last 36 captured sectors with the same sectors of the disk. For 4446
        // sectors these are the partial cylinder from sector 4410 on, and for 4410 they are the
        // end of the seventh cylinder.
        EXPECT_TRUE(std::equal(bytes.end() - 36 * SECTOR, bytes.end(),
                               disk.begin() + (c.sectors - 36) * SECTOR))
            << c.name << ": the last sectors are not the disk's";
    }
}

}  // namespace
