// The tool's own mount of DSK1:'s volume behind "\Hard Disk\": against volumes made by
// mkfs.fat and filled by mtools, and against in-memory volumes with damaged chains.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/byte_order.h"
#include "disk/disk_device.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "platform/host.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/process.h"

namespace {

// In sectors, so the volume begins at byte 32 * 512 = 16384. The sfdisk, mkfs.fat and dd command
// lines below spell out the same 32 and must change with it.
constexpr u32 PARTITION_START = 32;
// The suffix mtools takes after an image name for the byte offset of the volume, here "@@16384".
const std::string IMAGE_OFFSET = "@@" + std::to_string(PARTITION_START * 512);
const wchar_t LONG_PATH[] = L"\\Hard Disk\\Program Files\\Long Settings Name.txt";
const char MTOOLS_LONG_PATH[] = "::/Program Files/Long Settings Name.txt";
constexpr u32 FILE_BYTES = 5000;  // three clusters of 2048 bytes

// i * 7 repeats every 256 bytes, so without i >> 9 all sectors would be alike and a read from the
// wrong one would pass. With it, byte 0 is seed and byte 512 is seed + 1.
std::vector<u8> Pattern(u32 size, u8 seed) {
    std::vector<u8> bytes(size);
    for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7 + seed + (i >> 9));
    return bytes;
}

// A 16 MiB disk image file with one FAT16 partition at sector 32, made by sfdisk
// and mkfs.fat, that serves as DSK1: while the test runs.
class OwnMountTest : public ::testing::Test {
  protected:
    // Builds the disk with outside tools and points the host at it last. A skip or a failed
    // assertion returns early and leaves active_ false, so TearDown knows that the environment was
    // not changed.
    void SetUp() override {
        for (const char* tool : {"truncate", "sfdisk", "mkfs.fat", "mcopy", "mmd", "mtype",
                                 "mattrib", "fsck.fat", "dd"}) {
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        disk_ = dir_.File("disk.img");
        // The volume is formatted inside the whole-disk image; -h records the 32 sectors in front
        // of it as hidden sectors, in agreement with the partition table.
        ASSERT_EQ(
            RunShell("truncate -s 16M '" + disk_ + "' && echo 'start=32, type=e' | sfdisk -q '" +
                     disk_ + "' && mkfs.fat -F 16 --offset=32 -h 32 '" + disk_ + "' >/dev/null"),
            0);
        content_ = Pattern(FILE_BYTES, 3);
        WriteBytes(dir_.File("long.bin"), content_);
        ASSERT_EQ(Mtools({"mmd", "-i", disk_ + IMAGE_OFFSET, "::/Program Files"}).exitCode, 0);
        ASSERT_EQ(
            Mtools({"mcopy", "-i", disk_ + IMAGE_OFFSET, dir_.File("long.bin"), MTOOLS_LONG_PATH})
                .exitCode,
            0);

        // The old value is copied into old_ before setenv, which may invalidate the pointer getenv
        // returned. hadOld_ keeps an unset variable apart from an empty one.
        const char* old = getenv("VODRA_DSK1");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("VODRA_DSK1", disk_.c_str(), 1);
        active_ = true;
    }

    void TearDown() override {
        if (!active_)
            return;
        Host().disks.MountStore(1);  // every store starts on line; leave it so
        if (hadOld_) {
            setenv("VODRA_DSK1", old_.c_str(), 1);
        } else {
            unsetenv("VODRA_DSK1");
        }
    }

    // MTOOLS_SKIP_CHECK turns off the sanity checks by which mtools may reject a volume's
    // geometry.
    ProcessResult Mtools(const std::vector<std::string>& argv) {
        ProcessOptions options;
        options.env["MTOOLS_SKIP_CHECK"] = "1";
        return RunProcess(argv, options);
    }

    std::string Mtype(const char* path) {
        return Mtools({"mtype", "-i", disk_ + IMAGE_OFFSET, path}).out;
    }

    // The attribute letters mattrib shows before the file name.
    std::string Mattrib(const char* path) {
        std::string out = Mtools({"mattrib", "-i", disk_ + IMAGE_OFFSET, path}).out;
        return out.substr(0, out.find("::"));
    }

    // fsck.fat gets the volume as a file of its own, since it expects the boot sector at the
    // start: dd drops the first 32 blocks of 512 bytes. With -n it only reports, and a nonzero
    // exit code means it found errors.
    void ExpectCleanVolume() {
        const std::string part = dir_.File("part.img");
        ASSERT_EQ(RunShell("dd if='" + disk_ + "' of='" + part + "' skip=32 status=none"), 0);
        ProcessResult check = RunProcess({"fsck.fat", "-n", part});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    }

    TempDir dir_;
    std::string disk_;
    std::vector<u8> content_;
    bool active_ = false;
    bool hadOld_ = false;
    std::string old_;
};

// Takes the length from the vector, so zero bytes in the pattern don't cut the text that is
// compared with mtype's output.
std::string AsString(const std::vector<u8>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(OwnMountTest, FindsAFileInAFolderByLongOrShortNameInAnyCase) {
    for (const wchar_t* path : {LONG_PATH, L"\\hard disk\\PROGRAM FILES\\long settings NAME.TXT",
                                L"\\Hard Disk\\PROGRA~1\\longse~1.txt"}) {
        std::unique_ptr<File> file = Host().files.OpenFile(path, FileMode::Read);
        ASSERT_NE(file, nullptr) << "path " << path;
        // Asks for 100 bytes more than the file holds, so the read has to stop at the file size
        // and not at the end of the last cluster, which is only partly used (5000 - 2 * 2048 = 904
        // bytes).
        std::vector<u8> read(FILE_BYTES + 100);
        EXPECT_EQ(file->Read(read.data(), 1, read.size()), FILE_BYTES);
        read.resize(FILE_BYTES);
        EXPECT_EQ(read, content_);
        EXPECT_TRUE(file->Close());
    }
    // A name without its extension is no match, and neither is a file looked for in the root when
    // it lies in a folder.
    EXPECT_EQ(
        Host().files.OpenFile(L"\\Hard Disk\\Program Files\\Long Settings Name", FileMode::Read),
        nullptr);
    EXPECT_EQ(Host().files.OpenFile(L"\\Hard Disk\\Long Settings Name.txt", FileMode::Read),
              nullptr);
}

// A short name beyond ASCII is looked up as the code page 437 name mtools stored,
// the short name beside a long one too: \x90COLEL~1.TXT for "Ecole longue.txt" with an
// acute E.
TEST_F(OwnMountTest, FindsAShortNameInItsCodePage) {
    const std::string host = dir_.File(
        "\xc3\x89"
        "cole longue.txt");
    WriteBytes(host, content_);
    ProcessOptions options;
    options.env["MTOOLS_SKIP_CHECK"] = "1";
    // Makes mcopy read the host's file name as UTF-8 whatever locale the tests run in; the Mtools
    // helper doesn't set this, so the process is run directly.
    options.env["LC_ALL"] = "C.UTF-8";
    ASSERT_EQ(RunProcess({"mcopy", "-i", disk_ + IMAGE_OFFSET, host, "::/"}, options).exitCode, 0);
    for (const wchar_t* path :
         {L"\\Hard Disk\\\u00C9cole longue.txt", L"\\Hard Disk\\\u00C9COLEL~1.TXT"}) {
        std::unique_ptr<File> file = Host().files.OpenFile(path, FileMode::Read);
        ASSERT_NE(file, nullptr) << "path " << path;
        std::vector<u8> read(FILE_BYTES);
        EXPECT_EQ(file->Read(read.data(), 1, read.size()), FILE_BYTES);
        EXPECT_EQ(read, content_);
        EXPECT_TRUE(file->Close());
    }
}

TEST_F(OwnMountTest, SeeksReadsAndWritesInPlaceAcrossSectorsAndClusters) {
    std::unique_ptr<File> file = Host().files.OpenFile(LONG_PATH, FileMode::Update);
    ASSERT_NE(file, nullptr);
    // The 16 bytes from 2040 to 2055 straddle the cluster boundary at 2048, eight on each side.
    // They are read as one element of 16, hence the result 1.
    ASSERT_TRUE(file->Seek(2040, SEEK_SET));
    u8 part[16] = {};
    ASSERT_EQ(file->Read(part, 16, 1), 1u);
    EXPECT_EQ(0, std::memcmp(part, content_.data() + 2040, 16));
    EXPECT_EQ(file->Tell(), 2056);

    // From inside one sector of the first cluster to inside the third cluster.
    const std::vector<u8> patch = Pattern(2500, 99);
    // Goes back from 2056 to 1500, so the write covers bytes 1500 to 3999: it begins 476 bytes
    // into sector 2 of the file, crosses the cluster boundary at 2048 and ends inside sector 7.
    // Partly covered sectors must keep their other bytes.
    ASSERT_TRUE(file->Seek(-2056 + 1500, SEEK_CUR));
    ASSERT_EQ(file->Write(patch.data(), patch.size(), 1), 1u);
    EXPECT_EQ(file->Tell(), 4000);
    ASSERT_TRUE(file->Seek(0, SEEK_END));
    EXPECT_EQ(file->Tell(), static_cast<i64>(FILE_BYTES));
    EXPECT_EQ(file->Read(part, 1, sizeof part), 0u);
    EXPECT_TRUE(file->Flush());
    EXPECT_TRUE(file->Close());

    std::vector<u8> expected = content_;
    std::memcpy(expected.data() + 1500, patch.data(), patch.size());
    // mtype reads the image independently of the mount, so this shows that the data reached the
    // disk at the right place.
    EXPECT_EQ(Mtype(MTOOLS_LONG_PATH), AsString(expected));
    ExpectCleanVolume();
}

TEST_F(OwnMountTest, NeverGrowsOrCreatesAFile) {
    std::unique_ptr<File> file = Host().files.OpenFile(LONG_PATH, FileMode::Update);
    ASSERT_NE(file, nullptr);
    const std::vector<u8> tail = Pattern(20, 1);
    ASSERT_TRUE(file->Seek(FILE_BYTES - 10, SEEK_SET));
    // Writing 20 bytes at 4990 would end at 5010, beyond the file's 5000. The whole write is
    // refused with 0, not cut to the 10 bytes that fit.
    EXPECT_EQ(file->Write(tail.data(), 1, tail.size()), 0u);
    // Seeks again so that the next write doesn't depend on where the refused one left the
    // position. These 10 bytes end exactly at the file's end and are accepted.
    ASSERT_TRUE(file->Seek(FILE_BYTES - 10, SEEK_SET));
    EXPECT_EQ(file->Write(tail.data(), 1, 10), 10u);
    EXPECT_TRUE(file->Close());

    std::vector<u8> expected = content_;
    std::memcpy(expected.data() + FILE_BYTES - 10, tail.data(), 10);
    EXPECT_EQ(Mtype(MTOOLS_LONG_PATH), AsString(expected));

    EXPECT_EQ(Host().files.OpenFile(L"\\Hard Disk\\NEW.TXT", FileMode::Create), nullptr);
    // Create is refused for an existing file too, and must not truncate it first; the mtype check
    // after it compares the full contents.
    EXPECT_EQ(Host().files.OpenFile(LONG_PATH, FileMode::Create), nullptr);
    EXPECT_EQ(Mtype(MTOOLS_LONG_PATH), AsString(expected));
    EXPECT_NE(Mtools({"mtype", "-i", disk_ + IMAGE_OFFSET, "::/NEW.TXT"}).exitCode, 0);
    ExpectCleanVolume();
}

TEST_F(OwnMountTest, SetsAttributesOnTheDiskAndKeepsAReadOnlyFileFromUpdate) {
    EXPECT_EQ(Host().files.Attributes(LONG_PATH), (FileAttributes{FileKind::File, FILE_ARCHIVE}));
    ASSERT_TRUE(Host().files.SetAttributes(LONG_PATH, FILE_READ_ONLY | FILE_HIDDEN | FILE_ARCHIVE));
    EXPECT_EQ(Host().files.Attributes(LONG_PATH),
              (FileAttributes{FileKind::File, FILE_READ_ONLY | FILE_HIDDEN | FILE_ARCHIVE}));
    // mattrib reads the directory entry from the image, so the attributes are shown to be on the
    // disk and not just remembered by the mount.
    const std::string letters = Mattrib(MTOOLS_LONG_PATH);
    EXPECT_NE(letters.find('R'), std::string::npos) << letters;
    EXPECT_NE(letters.find('H'), std::string::npos) << letters;
    EXPECT_NE(letters.find('A'), std::string::npos) << letters;

    // The read-only attribute blocks Update but not Read. A file opened inside an expectation is a
    // temporary, destroyed at the end of that statement, so none is left open for the next step.
    EXPECT_EQ(Host().files.OpenFile(LONG_PATH, FileMode::Update), nullptr);
    EXPECT_NE(Host().files.OpenFile(LONG_PATH, FileMode::Read), nullptr);

    ASSERT_TRUE(Host().files.SetAttributes(LONG_PATH, 0));
    EXPECT_EQ(Host().files.Attributes(LONG_PATH), (FileAttributes{FileKind::File, 0}));
    EXPECT_EQ(Mattrib(MTOOLS_LONG_PATH).find_first_not_of(' '), std::string::npos);
    EXPECT_NE(Host().files.OpenFile(LONG_PATH, FileMode::Update), nullptr);

    // A folder is told by its kind; the directory bit doesn't appear among the attribute flags.
    // Opening one as a file fails.
    EXPECT_EQ(Host().files.Attributes(L"\\Hard Disk\\Program Files"),
              (FileAttributes{FileKind::Folder, 0}));
    EXPECT_EQ(Host().files.OpenFile(L"\\Hard Disk\\Program Files", FileMode::Read), nullptr);
    EXPECT_FALSE(Host().files.Attributes(L"\\Hard Disk\\Nothing Here").Exists());
    EXPECT_FALSE(Host().files.SetAttributes(L"\\Hard Disk\\Nothing Here", 0));
    ExpectCleanVolume();
}

TEST_F(OwnMountTest, NoFileWhileTheStoreIsDismountedAndTheDiskAsItIsAfterMount) {
    ConsoleReporter console;
    DiskDevice device(console);
    ASSERT_TRUE(device.Open(1));
    // Opened before the dismount on purpose: a file already open has to stop reading and writing
    // as well, not only new lookups by path.
    std::unique_ptr<File> open = Host().files.OpenFile(LONG_PATH, FileMode::Update);
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(device.Dismount());

    EXPECT_EQ(Host().files.OpenFile(LONG_PATH, FileMode::Read), nullptr);
    EXPECT_FALSE(Host().files.Attributes(LONG_PATH).Exists());
    EXPECT_FALSE(Host().files.SetAttributes(LONG_PATH, FILE_READ_ONLY));
    u8 byte = 0;
    EXPECT_EQ(open->Read(&byte, 1, 1), 0u);
    EXPECT_EQ(open->Write(&byte, 1, 1), 0u);
    open->Close();

    // What happens to the disk while the store is off line is what a mount finds.
    const std::vector<u8> replaced = Pattern(700, 42);
    // 700 bytes replace 5000, so a size, cluster chain or sector kept from before the dismount
    // would show up in the read after the mount.
    WriteBytes(dir_.File("new.bin"), replaced);
    ASSERT_EQ(
        Mtools({"mcopy", "-o", "-i", disk_ + IMAGE_OFFSET, dir_.File("new.bin"), MTOOLS_LONG_PATH})
            .exitCode,
        0);
    ASSERT_TRUE(device.Mount());

    std::unique_ptr<File> file = Host().files.OpenFile(LONG_PATH, FileMode::Read);
    ASSERT_NE(file, nullptr);
    std::vector<u8> read(FILE_BYTES);
    // Shrinks the buffer to what was read, so the comparison checks the new length as well as the
    // bytes.
    read.resize(file->Read(read.data(), 1, read.size()));
    EXPECT_EQ(read, replaced);
    EXPECT_TRUE(file->Close());
    EXPECT_TRUE(device.Close());
}

// ---- Damaged volumes, in memory ------------------------------------------------

struct DamageCase {
    const char* name;
    u16 secondEntry;  // what the FAT entry of the file's first cluster is set to
    bool opens;
};

// googletest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnMountDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(OwnMountDamageTest, RefusesAChainThatLoopsLeavesTheFatOrIsTooShort) {
    const DamageCase& c = GetParam();
    VolumeShape shape;
    // The file takes clusters 2, 3 and 4; the FAT has room for far fewer than 0xFFF0.
    std::vector<u8> bytes = BuildFatDisk(shape, DirNode("", {FileNode("DATA.BIN", 1500, 5)}));
    ASSERT_FALSE(bytes.empty());
    const FatLayout layout = LayoutOf(shape);
    // A FAT16 entry is two bytes and the file starts at cluster 2, so its entry lies 2 * 2 = 4
    // bytes into the FAT.
    StoreLe16(bytes.data() + layout.dwFirstFatSector * 512 + 2 * 2, c.secondEntry);

    FakePlatform host;
    host.disks[1] = MakeFakeDisk(shape.dwDiskSectors);
    host.disks[1].data = bytes;
    std::unique_ptr<File> file = Host().files.OpenFile(L"\\Hard Disk\\DATA.BIN", FileMode::Read);
    EXPECT_EQ(file != nullptr, c.opens);
    if (file != nullptr)
        file->Close();
    // Holds for both outcomes: a refused open must release the device it used to read the chain,
    // just as closing an opened file does.
    EXPECT_EQ(host.openDevices, 0);
}

// The intact row sets the entry to 3, the next cluster of the chain, and shows that the volume
// opens when the link is good. 0xFFFF ends the chain after one cluster of 512 bytes, too few for
// the file's 1500.
INSTANTIATE_TEST_SUITE_P(Chains, OwnMountDamageTest,
                         ::testing::Values(DamageCase{"intact", 3, true},
                                           DamageCase{"loops", 2, false},
                                           DamageCase{"leaves_the_fat", 0xFFF0, false},
                                           DamageCase{"shorter_than_the_size", 0xFFFF, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OwnMountFake, ReleasesTheDeviceWhenTheFileIsClosedAndFailsWithTheDisk) {
    VolumeShape shape;
    std::vector<u8> bytes = BuildFatDisk(shape, DirNode("", {FileNode("DATA.BIN", 1500, 5)}));
    ASSERT_FALSE(bytes.empty());
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(shape.dwDiskSectors);
    host.disks[1].data = bytes;

    std::unique_ptr<File> file = Host().files.OpenFile(L"\\Hard Disk\\data.bin", FileMode::Update);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(host.openDevices, 1);
    // The second cluster's sector fails: the read stops at the first cluster's end.
    host.disks[1].failReadAt = LayoutOf(shape).dwFirstDataSector + 1;
    std::vector<u8> read(1500);
    // A failed read returns the bytes that came before the failure, here the first cluster's 512,
    // and not 0 for the whole request.
    EXPECT_EQ(file->Read(read.data(), 1, read.size()), 512u);
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(host.openDevices, 0);
    // Opening for Update, reading and closing must not write to the disk when nothing was written
    // to the file.
    EXPECT_EQ(host.disks[1].writes, 0);
}

}  // namespace
