// The KRV capture: the image layout checked byte for byte on small built volumes,
// progress on the console and to a window, every failure leaving the live disk and
// an existing image of the same name as they were, damaged and unsuitable volumes
// refused, and real peers: a volume made by mkfs.fat and mcopy captured, read back
// with mtools and fsck.fat, and restored onto a smaller and a larger disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "capture/image_ini.h"
#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "format/mbr.h"
#include "resources/resources.h"
#include "restore/restore.h"
#include "support/damage.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/fat_disk.h"
#include "support/jobs.h"
#include "support/process.h"

namespace {

// The unit in which the tests turn sector numbers into byte offsets, for the built disks and for
// the image file alike. A volume that declares 1024-byte sectors is one of the refusal cases
// further down.
constexpr u32 SECTOR = 512;
// The source volumes have clusters of 2 sectors, the smallest a restore lays out.
constexpr u8 SOURCE_SECTORS_PER_CLUSTER = 2;
// 2 * 512 = 1024 bytes, so one cluster holds 32 directory entries of 32 bytes. The folder tests
// pick their file counts around that limit.
constexpr u32 CLUSTER = SOURCE_SECTORS_PER_CLUSTER * SECTOR;
// The header is a prefix of the file and not part of the disk layout, so image sector n starts at
// byte 512 + n * 512.
constexpr size_t BODY_OFFSET = IMAGE_HEADER_SIZE;                       // image sector 0
// 512 + 32 * 512: the boot sector has a fixed place in the image, whatever sector the source
// partition starts at.
constexpr size_t BOOT_OFFSET = BODY_OFFSET + KRV_BOOT_SECTOR * SECTOR;  // 16896
// A non-zero handle makes the reporter send its texts to a window. KrvCapture::Capture passes 0 by
// default, which leaves them on the console.
constexpr WindowHandle CALLER_WINDOW = 9;
constexpr wchar_t COPY_FAILED[] = L"ERROR: An error occurred, copy failed...\r\n";
constexpr wchar_t MOUNT_FAILED[] = L"***ERROR*** Couldn't mount source volume...\r\n";
// Tests that expect a failure write this to the image path before the capture and compare the file
// with it afterwards, so a failure that truncated or replaced the file would show.
const std::string OLD_IMAGE = "an earlier image that a failed capture must leave alone";
// The digest of ImageBytesStayAsRecorded's image, as the capture wrote it when its
// areas went to the file out of order.
const std::string KRV_RECORDED_SHA256 =
    "ad766adc7eb69e6689355772339425670b6396b6511a6ef79a63f0f268f91efc";
// 50 bytes without the terminating null, so the file fits in one cluster. The 16-character date is
// overwritten in place by the capture, which keeps the length and the KRVBIOS line where they are.
const char INI_TEXT[] = "[Image]\r\nModDate=01/02/2003 04:05\r\nKRVBIOS=B52H8\r\n";

// The overload with an error code is used so that a path that can't be examined counts as absent
// instead of throwing out of the test.
bool Exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The search resumes one character after each hit, not after the whole match, so overlapping
// matches would be counted separately: "aa" is found twice in "aaa".
size_t Count(const std::wstring& text, const std::wstring& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- A platform whose image files can be watched and made to fail ---------------

struct WriteRecord {
    // The file position taken just before the write, counted from the start of the file with its
    // header.
    i64 offset;
    // The size that was asked for. A write that is made to fail is recorded with its full size
    // too.
    size_t bytes;
};

// The defaults inject nothing: a file position is never negative, so -1 lies in no write. Each
// test sets the one fault it wants before it starts the capture.
struct FileFaults {
    i64 failWriteAt = -1;  // a write that covers this byte of a created file fails
    bool failFlush = false;
    bool failClose = false;
    bool failReplace = false;
};

// Passes calls through to a real file while noting each write and injecting the chosen faults. It
// keeps a reference to the faults and a pointer to the record list, both owned by the platform, so
// the platform has to outlive the files it hands out.
class WatchedFile : public File {
  public:
    WatchedFile(std::unique_ptr<File> inner, const FileFaults& faults,
                std::vector<WriteRecord>* writes)
        : inner_(std::move(inner)), faults_(faults), writes_(writes) {}
    size_t Read(void* buffer, size_t size, size_t count) override {
        return inner_->Read(buffer, size, count);
    }
    size_t Write(const void* buffer, size_t size, size_t count) override {
        // The position must be read before the inner write moves it, because both the record and
        // the fault check need the start of the range.
        const i64 at = inner_->Tell();
        const size_t bytes = size * count;
        writes_->push_back({at, bytes});
        // The range is half open. A write of 1024 bytes at 512 covers bytes 512 to 1535, so a
        // fault at 1535 fails it and one at 1536 does not. On a hit nothing reaches the inner file
        // and 0 items are reported, as a full disk would do.
        if (faults_.failWriteAt >= at && faults_.failWriteAt < at + static_cast<i64>(bytes))
            return 0;
        return inner_->Write(buffer, size, count);
    }
    bool Seek(i64 offset, int whence) override { return inner_->Seek(offset, whence); }
    i64 Tell() override { return inner_->Tell(); }
    // The inner flush runs first, so the bytes really go out and only the reported result is
    // turned into a failure.
    bool Flush() override { return inner_->Flush() && !faults_.failFlush; }
    // The inner file is closed even when a failure is to be reported. Otherwise the handle would
    // stay open, and the checks on what remains on disk would run against a file still in use.
    bool Close() override {
        const bool ok = inner_->Close();
        return ok && !faults_.failClose;
    }

  private:
    std::unique_ptr<File> inner_;
    const FileFaults& faults_;
    std::vector<WriteRecord>* writes_;
};

// Extends the fake platform in three places: created files are wrapped in WatchedFile, the final
// replace can be refused, and the clock stands still. Devices and file reads behave as in the base
// class.
class CapturePlatform : public FakePlatform {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        std::unique_ptr<File> file = FakePlatform::OpenFile(path, mode);
        // Files opened in another mode are returned bare, so the write list and the faults concern
        // nothing but files the capture creates. A failed open is passed on as null and not
        // wrapped.
        if (file == nullptr || mode != FileMode::Create)
            return file;
        return std::make_unique<WatchedFile>(std::move(file), faults, &writes);
    }
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override {
        // The fault is tested first, so with failReplace set the base class is not called and the
        // file at the target name is left as it was.
        return !faults.failReplace && FakePlatform::ReplaceFile(from, to);
    }
    SystemTime Now() override { return clock; }

    FileFaults faults;
    std::vector<WriteRecord> writes;  // every write to a created file
    // A fixed time makes the stamp in the image's IMAGE.INI predictable: this value becomes
    // "03/04/2031 05:06", the seconds being dropped. The recorded digest of a whole image depends
    // on it as well.
    SystemTime clock{.wYear = 2031, .wMonth = 3, .wDay = 4, .wHour = 5, .wMinute = 6, .wSecond = 7};
};

// ---- The source volume ------------------------------------------------------------

// 16384 sectors of 2-sector clusters: about 8,100 clusters, FAT16 by count.
VolumeShape SourceShape() {
    VolumeShape shape;
    // 16384 / 2 = 8192 is the upper limit for the clusters, and the FATs, root folder and reserved
    // sectors take some of it. The result must stay at 4085 or more, because below that count a
    // volume is FAT12.
    shape.dwDiskSectors = 16384;
    shape.bySectorsPerCluster = SOURCE_SECTORS_PER_CLUSTER;
    return shape;
}

// A built FAT16 disk and where its areas lie.
using SourceVolume = FatFixture;

SourceVolume BuildSource(const FsNode& root, const VolumeShape& shape = SourceShape()) {
    SourceVolume volume = BuildFatFixture(root, shape);
    // An EXPECT is used because the ASSERT macros return without a value and can't stand in a
    // function that returns one. A tree that does not fit is reported here, but the caller goes on
    // with the empty volume.
    EXPECT_FALSE(volume.disk.empty()) << "the tree does not fit the volume";
    return volume;
}

std::vector<u8> Text(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

// IMAGE.INI, the profile folder and a small tree: what every capture meets.
FsNode TypicalTree() {
    // The order of the entries matters, because the image hands out clusters in tree order.
    // IMAGE.INI takes cluster 2, the profile folder is left out, and A.BIN with its 2000 bytes
    // takes clusters 3 and 4. Several damage and fault cases rely on A.BIN having two clusters and
    // on B holding the two folders D and F.
    return DirNode(
        "", {FileNode("IMAGE.INI", Text(INI_TEXT)),
             DirNode("Documents and Settings",
                     {DirNode("Default User", {FileNode("NTUSER.DAT", 3000, 1)})}),
             FileNode("A.BIN", 2000, 2),
             DirNode("B", {FileNode("C.BIN", 700, 3), DirNode("D", {FileNode("E.BIN", 1500, 4)}),
                           DirNode("F", {})}),
             FileNode("LAST.BIN", 600, 5)});
}

// ---- The image ------------------------------------------------------------------

// An image file, its areas found from its boot sector the way the restore finds them.
using ImageView = MemoryVolume;

ImageView ImageOf(std::vector<u8> file) {
    // The two offsets tell the reader where sector 0 of the image lies and where its boot sector
    // is. The remaining areas follow from the fields of that boot sector, so a wrong boot sector
    // makes the view invalid or moves what the tests look at.
    return MediumVolume(std::move(file), BODY_OFFSET, BOOT_OFFSET);
}

bool SameBytes(const u8* a, const u8* b, size_t n) {
    // There is no bounds check: the caller must make sure that both sides hold n bytes.
    return std::memcmp(a, b, n) == 0;
}

// The entry as the source holds it, apart from the first cluster.
void ExpectCopiedEntry(const u8* image, const u8* source, u16 firstCluster) {
    // The bytes before the first-cluster field hold the name, attributes and times, and must be
    // carried over unchanged.
    EXPECT_TRUE(SameBytes(image, source, DIR_FIRST_CLUSTER));
    EXPECT_EQ(EntryFirstCluster(image), firstCluster);
    // Sizes are compared for files alone. A folder's entry in the image holds its length in bytes
    // where the source normally has 0, and the tests check that value themselves.
    if ((source[DIR_ATTR] & ATTR_DIRECTORY) == 0) {
        EXPECT_EQ(EntryFileSize(image), EntryFileSize(source));
    }
}

// Checks the "." and ".." entries the image gives a folder. They are generated and not copied, so
// their times must be zero, and their cluster numbers must be those of the image and not of the
// source. For a folder in the root the parent is 0, as FAT prescribes.
void ExpectDotEntries(const ImageView& image, u16 cluster, u16 parent) {
    const u8* dot = image.Slot(cluster, 0);
    const u8* dotdot = image.Slot(cluster, 1);
    EXPECT_TRUE(SameBytes(dot, reinterpret_cast<const u8*>(".          "), 11));
    EXPECT_TRUE(SameBytes(dotdot, reinterpret_cast<const u8*>("..         "), 11));
    for (const u8* e : {dot, dotdot}) {
        EXPECT_EQ(e[DIR_ATTR], ATTR_DIRECTORY);
        EXPECT_EQ(EntryFileSize(e), 0u);
        // Byte 11 is the attribute checked above, so the range begins behind it and ends where the
        // first cluster is stored.
        for (u32 i = 12; i < DIR_FIRST_CLUSTER; ++i) EXPECT_EQ(e[i], 0) << i;
    }
    EXPECT_EQ(EntryFirstCluster(dot), cluster);
    EXPECT_EQ(EntryFirstCluster(dotdot), parent);
}

// Runs a capture in memory. A test builds a volume, puts it on the fake disk with Use, calls
// Capture, and then reads the image back through Image or checks a failure with
// ExpectFailedCapture. The built volume stays in the test as the reference, while the capture
// works on the copy held by host.
class KrvCapture : public ::testing::Test {
  protected:
    // The disk's bytes are copied, so a change made to the volume afterwards does not reach the
    // device. Damage the volume before this call, or assign the data again as the walk failure
    // cases do. Settings on host.disks[1], such as a read fault, must come after it, because the
    // whole disk object is replaced here.
    void Use(const SourceVolume& volume) {
        FakeDisk disk = MakeFakeDisk(volume.shape.dwDiskSectors);
        disk.data = volume.disk;
        disk.info.heads = 16;
        host.disks[1] = std::move(disk);
    }
    // Gives 0 on success and -1 on failure. A null list makes the capture use its default BIOS
    // codes. The wide file name is kept in a local variable because the job is given a bare
    // pointer to its characters, which must stay valid until the capture returns.
    int Capture(const char* targetBios = nullptr, WindowHandle window = 0) {
        const std::wstring file = FromUtf8(imagePath);
        return CaptureKrvImage(*MakeReporter(window), JobOn(file.c_str()), targetBios);
    }
    // The file is read anew at each call, so a test that looks at many places keeps one view
    // instead of calling this repeatedly.
    ImageView Image() const { return ImageOf(ReadBytes(imagePath)); }
    const std::vector<u8>& Disk() { return host.disks[1].data; }
    bool Dismounted() const {
        for (const std::string& e : host.events) {
            // With a start position of 0, rfind can match at the beginning only, so this is a
            // prefix test. "mount DSK1:" does not satisfy it.
            if (e.rfind("dismount", 0) == 0)
                return true;
        }
        return false;
    }
    // A failed capture: one message, the old image untouched, nothing new left, the
    // store mounted again if it was taken off line, the source as it was.
    void ExpectFailedCapture(const std::vector<u8>& sourceBefore, const wchar_t* message) {
        // The caller must have written OLD_IMAGE to the image path and taken sourceBefore after
        // Use. Counting the message exactly once also catches a failure that is reported at two
        // levels.
        EXPECT_EQ(Count(host.console, message), 1u) << ToUtf8(host.console);
        EXPECT_EQ(ReadBytes(imagePath), Text(OLD_IMAGE));
        EXPECT_FALSE(Exists(imagePath + ".partial"));
        // A failure found before the store was taken off line has no mount to expect. Once a
        // dismount was recorded, the mount has to be the last event, so nothing may be done to the
        // store after it is back.
        if (Dismounted()) {
            ASSERT_FALSE(host.events.empty());
            EXPECT_EQ(host.events.back(), "mount DSK1:");
        }
        EXPECT_TRUE(Disk() == sourceBefore) << "the source volume was changed";
        // The closing text must not appear for a capture that failed, since an operator would take
        // it for success.
        EXPECT_EQ(host.console.find(L"100% completed."), std::wstring::npos);
    }

    // The members are built in this order: imagePath is made from dir, so it has to be declared
    // after it.
    CapturePlatform host;
    TempDir dir;
    const std::string imagePath = dir.File("flash.krv");
};

// ---- Layout -------------------------------------------------------------------------

TEST_F(KrvCapture, OneFileOfThreeClustersFillsClustersTwoToFour) {
    // 3 * 1024 - 7 = 3065 bytes need three clusters, with the last one 7 bytes short of full.
    SourceVolume source = BuildSource(DirNode("", {FileNode("DATA.BIN", 3 * CLUSTER - 7, 9)}));
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    u32 templateBytes = 0;
    const u8* mbr = LoadBinaryResource(IDR_MBR_TEMPLATE, &templateBytes);
    ASSERT_NE(mbr, nullptr);
    // Image sector 0 comes from the program's built-in MBR template and not from the source disk,
    // whereas the boot sector is the source's own.
    EXPECT_TRUE(SameBytes(&image.disk[BODY_OFFSET], mbr, SECTOR));
    EXPECT_TRUE(SameBytes(&image.disk[BOOT_OFFSET], source.Boot(), SECTOR));

    // The first two FAT entries are reserved: the media byte with its upper bits set, and an end
    // mark. Then cluster 2 leads to 3, 3 leads to 4, and 4 ends the chain. The loop expects 0 for
    // each entry beyond the list, in both copies of the FAT.
    const std::vector<u16> head = {0xFFF8, 0xFFFF, 3, 4, 0xFFFF};
    for (u32 copy = 0; copy < 2; ++copy) {
        for (u32 i = 0; i < image.FatEntries(); ++i) {
            EXPECT_EQ(image.Fat(copy, i), i < head.size() ? head[i] : 0) << copy << ":" << i;
        }
    }
    ExpectCopiedEntry(image.RootSlot(0), source.RootSlot(0), 2);
    for (int slot = 1; slot < source.shape.wRootEntries; ++slot)
        EXPECT_EQ(image.RootSlot(slot)[0], 0) << slot;
    // Just the file's 3065 bytes are compared. What fills the rest of the last cluster is not part
    // of the file and is left open here.
    EXPECT_TRUE(SameBytes(image.Cluster(2), source.Cluster(2), 3 * CLUSTER - 7));
    // Nothing follows the file's last cluster.
    EXPECT_EQ(image.disk.size(), image.ClusterOffset(4) + image.ClusterBytes());
}

TEST_F(KrvCapture, EntriesGetRunsInTreeOrderAndTheRootIsPacked) {
    // GONE.TXT takes slot 0 and cluster 2 of the source and is then deleted, so every
    // other entry moves down one slot and one cluster in the image.
    SourceVolume source = BuildSource(
        DirNode("", {FileNode("GONE.TXT", 100, 1), FileNode("A.BIN", 2 * CLUSTER, 2),
                     DirNode("B", {FileNode("C.BIN", CLUSTER, 3)}), FileNode("D.BIN", 10, 4)}));
    // The deletion comes after the build, so the gap it leaves is real: A.BIN still starts at
    // cluster 3 in the source and must start at 2 in the image.
    source.Delete(source.Find("GONE.TXT"));
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    ExpectCopiedEntry(image.RootSlot(0), source.Find("A.BIN"), 2);
    ExpectCopiedEntry(image.RootSlot(1), source.Find("B"), 4);
    // Three entries of 32 bytes: ".", ".." and C.BIN.
    EXPECT_EQ(EntryFileSize(image.RootSlot(1)), 96u);
    ExpectCopiedEntry(image.RootSlot(2), source.Find("D.BIN"), 6);
    EXPECT_EQ(image.RootSlot(3)[0], 0);

    // Runs are handed out depth first. A.BIN gets 2 and 3, folder B gets 4, its file C.BIN gets 5,
    // and only then does D.BIN in the root get 6. Cluster 7 stays free.
    const std::vector<u16> head = {0xFFF8, 0xFFFF, 3, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0};
    for (u32 i = 0; i < head.size(); ++i) EXPECT_EQ(image.Fat(0, i), head[i]) << i;

    ExpectDotEntries(image, 4, 0);
    ExpectCopiedEntry(image.Slot(4, 2), source.Find("B/C.BIN"), 5);
    // Slots 0 to 2 are in use, and the other 29 of the cluster's 32 must be zero so that a reader
    // finds the end of the folder.
    for (int slot = 3; slot < 32; ++slot) EXPECT_EQ(image.Slot(4, slot)[0], 0) << slot;

    EXPECT_TRUE(SameBytes(image.Cluster(2), source.Cluster(EntryFirstCluster(source.Find("A.BIN"))),
                          2 * CLUSTER));
    EXPECT_TRUE(SameBytes(image.Cluster(5),
                          source.Cluster(EntryFirstCluster(source.Find("B/C.BIN"))), CLUSTER));
    EXPECT_TRUE(
        SameBytes(image.Cluster(6), source.Cluster(EntryFirstCluster(source.Find("D.BIN"))), 10));
}

TEST_F(KrvCapture, EmptyFoldersGetOneClusterAndEmptyFilesNone) {
    SourceVolume source =
        BuildSource(DirNode("", {FileNode("EMPTY.TXT", {}), DirNode("E", {}),
                                 DirNode("P", {DirNode("Q", {})}), FileNode("X.BIN", 1, 7)}));
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    // An empty file has first cluster 0 and takes no number from the sequence, so folder E, the
    // next entry, gets cluster 2.
    ExpectCopiedEntry(image.RootSlot(0), source.Find("EMPTY.TXT"), 0);
    ExpectCopiedEntry(image.RootSlot(1), source.Find("E"), 2);
    // A folder without entries still counts its two dot entries: 2 * 32 = 64 bytes.
    EXPECT_EQ(EntryFileSize(image.RootSlot(1)), 64u);
    ExpectDotEntries(image, 2, 0);
    EXPECT_EQ(image.Slot(2, 2)[0], 0);
    ExpectCopiedEntry(image.RootSlot(2), source.Find("P"), 3);
    EXPECT_EQ(EntryFileSize(image.RootSlot(2)), 96u);
    ExpectCopiedEntry(image.Slot(3, 2), source.Find("P/Q"), 4);
    EXPECT_EQ(EntryFileSize(image.Slot(3, 2)), 64u);
    // Q lies in P and not in the root, so its ".." must name P's cluster in the image, which is 3.
    ExpectDotEntries(image, 4, 3);
    ExpectCopiedEntry(image.RootSlot(3), source.Find("X.BIN"), 5);
    // Clusters 2 to 5 belong to E, P, Q and X.BIN, one each, so each is the end of its own chain.
    for (u16 c = 2; c <= 5; ++c) EXPECT_EQ(image.Fat(0, c), 0xFFFF) << c;
    EXPECT_EQ(image.Fat(0, 6), 0);
}

TEST_F(KrvCapture, LongNamesStayInFrontOfTheirShortEntries) {
    SourceVolume source = BuildSource(
        DirNode("", {FileNode("A long file name.txt", 100, 1),
                     DirNode("Another Folder", {FileNode("inner long name.dat", 600, 2)})}));
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    // 20 and 14 characters: two long-name entries each, then the short entry.
    for (int slot = 0; slot < 2; ++slot)
        EXPECT_TRUE(SameBytes(image.RootSlot(slot), source.RootSlot(slot), DIR_ENTRY_SIZE)) << slot;
    ExpectCopiedEntry(image.RootSlot(2), source.RootSlot(2), 2);
    for (int slot = 3; slot < 5; ++slot)
        EXPECT_TRUE(SameBytes(image.RootSlot(slot), source.RootSlot(slot), DIR_ENTRY_SIZE)) << slot;
    ExpectCopiedEntry(image.RootSlot(5), source.RootSlot(5), 3);
    // Byte 13 of a long-name entry holds the checksum of the short name it belongs to. If the
    // short name had been altered, or the entries had been put in front of another one, readers
    // would drop the long name.
    EXPECT_EQ(image.RootSlot(1)[13], ShortNameChecksum(image.RootSlot(2)));

    // The source folder is read straight from its cluster. Slots 0 and 1 are its dot entries, 2
    // and 3 the long name, and 4 the short entry. In the image the folder is cluster 3 and its
    // file cluster 4.
    const u8* inner = source.Cluster(EntryFirstCluster(source.RootSlot(5)));
    for (int slot = 2; slot < 4; ++slot)
        EXPECT_TRUE(SameBytes(image.Slot(3, slot), inner + slot * DIR_ENTRY_SIZE, DIR_ENTRY_SIZE));
    ExpectCopiedEntry(image.Slot(3, 4), inner + 4 * DIR_ENTRY_SIZE, 4);
    EXPECT_EQ(EntryFileSize(image.RootSlot(5)), 5u * DIR_ENTRY_SIZE);
}

TEST_F(KrvCapture, FolderWithEverySlotUsedIsComplete) {
    // ".", ".." and 30 files fill the one 1024-byte cluster: no end entry follows.
    std::vector<FsNode> files;
    // Numbering from 10 keeps the names at two digits, F10 to F39. They are valid short names, so
    // each file takes exactly one slot.
    for (int i = 0; i < 30; ++i)
        files.push_back(FileNode(std::string("F") + std::to_string(10 + i) + ".TXT", 5, 1));
    SourceVolume source =
        BuildSource(DirNode("", {DirNode("FULL", files), FileNode("Z.BIN", 3, 2)}));
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    EXPECT_EQ(EntryFileSize(image.RootSlot(0)), 32u * DIR_ENTRY_SIZE);
    // 32 entries * 32 bytes = 1024, exactly one cluster. A second one added for an end entry would
    // show here and would move each file behind it by one.
    EXPECT_EQ(image.Fat(0, 2), 0xFFFF);
    ExpectDotEntries(image, 2, 0);
    for (int i = 0; i < 30; ++i) {
        // The folder has cluster 2, so its 30 files take 3 to 32 and Z.BIN after them takes 33.
        ExpectCopiedEntry(image.Slot(2, 2 + i),
                          source.Find("FULL/F" + std::to_string(10 + i) + ".TXT"),
                          static_cast<u16>(3 + i));
    }
    ExpectCopiedEntry(image.RootSlot(1), source.Find("Z.BIN"), 33);
}

TEST_F(KrvCapture, FolderWithDeletedEntriesGetsOnlyTheClustersItNeeds) {
    std::vector<FsNode> files;
    // 40 files and two dot entries make 42 * 32 = 1344 bytes, which is more than one cluster. The
    // files are empty, so they add no clusters of their own and cluster 3 of the image must be
    // free.
    for (int i = 0; i < 40; ++i)
        files.push_back(FileNode(std::string("F") + std::to_string(10 + i) + ".TXT", {}));
    SourceVolume source = BuildSource(DirNode("", {DirNode("MANY", files)}));
    for (int i = 0; i < 30; ++i)
        source.Delete(source.Find("MANY/F" + std::to_string(10 + i) + ".TXT"));
    ASSERT_NE(source.Fat(2), FAT_END);  // the source folder has two clusters
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    // 10 remaining files and two dot entries: 12 * 32 = 384 bytes, which fit in one cluster
    // although the source folder uses two.
    EXPECT_EQ(EntryFileSize(image.RootSlot(0)), 12u * DIR_ENTRY_SIZE);
    EXPECT_EQ(image.Fat(0, 2), 0xFFFF);
    EXPECT_EQ(image.Fat(0, 3), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(image.Slot(2, 2 + i)[0], static_cast<u8>('F')) << i;
}

TEST_F(KrvCapture, FolderWithoutDotEntriesStillHoldsAllItsEntries) {
    // The image gives the folder "." and ".." of its own; its size and run must count
    // them, or the last two entries would lie beyond the length the restore reads.
    std::vector<FsNode> files;
    // 31 files need 992 bytes and would fit in one cluster. With the two dot entries they need 33
    // * 32 = 1056 bytes and therefore two.
    for (int i = 0; i < 31; ++i)
        files.push_back(FileNode(std::string("F") + std::to_string(10 + i) + ".TXT", 4, 1));
    SourceVolume source = BuildSource(DirNode("", {DirNode("NODOTS", files)}));
    u8* folder = source.Cluster(EntryFirstCluster(source.Find("NODOTS")));
    const u32 bytes = 2 * source.ClusterBytes();
    // Moves the entries over "." and ".." and clears the two slots this frees at the end. The
    // folder then starts with F10.TXT. The two clusters are handled as one block, which works
    // because the builder placed them next to each other.
    std::memmove(folder, folder + 2 * DIR_ENTRY_SIZE, bytes - 2 * DIR_ENTRY_SIZE);
    std::memset(folder + bytes - 2 * DIR_ENTRY_SIZE, 0, 2 * DIR_ENTRY_SIZE);
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    EXPECT_EQ(EntryFileSize(image.RootSlot(0)), 33u * DIR_ENTRY_SIZE);
    EXPECT_EQ(image.Fat(0, 2), 3);
    EXPECT_EQ(image.Fat(0, 3), 0xFFFF);
    ExpectDotEntries(image, 2, 0);
    for (int i = 0; i < 31; ++i) {
        // The address is counted from the start of cluster 2 across the cluster border: the last
        // file, i = 30, is entry 32 and so the first one in cluster 3. The files' own clusters
        // begin at 4, behind the folder's two.
        const u8* e = image.Cluster(2) + (2 + i) * DIR_ENTRY_SIZE;
        EXPECT_TRUE(SameBytes(e, folder + i * DIR_ENTRY_SIZE, DIR_FIRST_CLUSTER)) << i;
        EXPECT_EQ(EntryFirstCluster(e), 4 + i) << i;
    }
}

TEST_F(KrvCapture, FolderRunLongerThanItsEntriesIsWrittenWhole) {
    // A size in the source folder's entry (FAT wants 0) makes its run longer than its
    // entries fill; the restore copies up to the end of the file and needs the run.
    SourceVolume source = BuildSource(DirNode("", {DirNode("E", {})}));
    // The size is set in the built volume before Use copies it. Find returns a pointer into the
    // volume's bytes, so the call changes the entry itself.
    SetEntryFileSize(source.Find("E"), 3 * CLUSTER);
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    // The source's 3072 bytes plus the 64 for the two dot entries make 3136, which needs four
    // clusters: 2 to 5.
    EXPECT_EQ(EntryFileSize(image.RootSlot(0)), 3 * CLUSTER + 64);
    const std::vector<u16> head = {0xFFF8, 0xFFFF, 3, 4, 5, 0xFFFF, 0};
    for (u32 i = 0; i < head.size(); ++i) EXPECT_EQ(image.Fat(0, i), head[i]) << i;
    ExpectDotEntries(image, 2, 0);
    ASSERT_EQ(image.disk.size(), image.ClusterOffset(5) + image.ClusterBytes());
    // Behind the two dot entries the run must be zero up to the end of the file. Left-over bytes
    // there would be read as folder entries by a restore that copies the whole run.
    for (size_t i = image.ClusterOffset(2) + 64; i < image.disk.size(); ++i)
        ASSERT_EQ(image.disk[i], 0) << i;
}

TEST_F(KrvCapture, FileWhoseChainEndsEarlyIsPaddedToItsSize) {
    SourceVolume source = BuildSource(
        DirNode("", {FileNode("CUT.BIN", 3 * CLUSTER, 1), FileNode("NEXT.BIN", 50, 2)}));
    const u16 first = EntryFirstCluster(source.Find("CUT.BIN"));
    // Frees the second and third cluster and ends the chain after the first. The entry still
    // claims 3072 bytes. An end mark that comes too early is accepted and padded, unlike a chain
    // that runs into a free cluster, which fails the capture.
    source.SetFat(static_cast<u16>(first + 1), FAT_FREE);
    source.SetFat(static_cast<u16>(first + 2), FAT_FREE);
    source.SetFat(first, FAT_END);
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    EXPECT_EQ(EntryFirstCluster(image.RootSlot(0)), 2);
    EXPECT_EQ(image.Fat(0, 2), 3);
    EXPECT_EQ(image.Fat(0, 3), 4);
    EXPECT_EQ(image.Fat(0, 4), 0xFFFF);
    EXPECT_TRUE(SameBytes(image.Cluster(2), source.Cluster(first), CLUSTER));
    const std::vector<u8> zeros(2 * CLUSTER, 0);
    // The two missing clusters are written as zeros and not skipped, so the image has a full run
    // for the size in the entry, and NEXT.BIN starts behind it at 5.
    EXPECT_TRUE(SameBytes(image.Cluster(3), zeros.data(), zeros.size()));
    EXPECT_EQ(EntryFirstCluster(image.RootSlot(1)), 5);
    EXPECT_TRUE(SameBytes(image.Cluster(5),
                          source.Cluster(EntryFirstCluster(source.Find("NEXT.BIN"))), 50));
}

TEST_F(KrvCapture, ProfileFolderIsLeftOutAndIniStampedOnlyInTheImage) {
    SourceVolume source = BuildSource(TypicalTree());
    Use(source);
    const std::vector<u8> before = Disk();
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    // The date is stamped into the copy of IMAGE.INI that goes to the image. The live disk must
    // keep the old one.
    EXPECT_TRUE(Disk() == before) << "the source volume was changed";
    EXPECT_TRUE(SameBytes(image.RootSlot(0), reinterpret_cast<const u8*>("IMAGE   INI"), 11));
    // One is subtracted so that the array's terminating null is not compared as part of the file.
    const std::string stamped(reinterpret_cast<const char*>(image.Cluster(2)), sizeof INI_TEXT - 1);
    EXPECT_EQ(stamped, "[Image]\r\nModDate=03/04/2031 05:06\r\nKRVBIOS=B52H8\r\n");
    // The profile folder's long name and short entry are gone; A.BIN follows IMAGE.INI.
    EXPECT_TRUE(SameBytes(image.RootSlot(1), reinterpret_cast<const u8*>("A       BIN"), 11));
    EXPECT_EQ(EntryFirstCluster(image.RootSlot(1)), 3);
    const std::vector<std::string> events = {"dismount DSK1:", "mount DSK1:"};
    std::vector<std::string> stores;
    for (const std::string& e : host.events) {
        // "mount" is also part of "dismount", so this one search keeps both kinds of event and
        // drops the rest. The comparison then requires exactly one of each, in that order.
        if (e.find("mount") != std::string::npos)
            stores.push_back(e);
    }
    EXPECT_EQ(stores, events);
}

TEST_F(KrvCapture, ExistingImageIsReplaced) {
    Use(BuildSource(TypicalTree()));
    WriteBytes(imagePath, Text(OLD_IMAGE));
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    // A valid view can't come from the old text, which is far too short to reach the boot sector's
    // offset, so the file was really replaced.
    EXPECT_TRUE(Image().Valid());
    EXPECT_FALSE(Exists(imagePath + ".partial"));
}

// ---- Header ---------------------------------------------------------------------

struct BiosCase {
    const char* name;
    // The list handed to the capture, while stored is what the header must hold afterwards. They
    // differ for a null and an empty list, which both bring in the default codes.
    const char* list;
    const char* stored;
};

class KrvCaptureHeader : public KrvCapture, public ::testing::WithParamInterface<BiosCase> {};

TEST_P(KrvCaptureHeader, HeaderDescribesTheImage) {
    const BiosCase& c = GetParam();
    SourceVolume source = BuildSource(TypicalTree());
    Use(source);
    ASSERT_EQ(Capture(c.list), 0) << ToUtf8(host.console);
    const std::vector<u8> file = ReadBytes(imagePath);
    ASSERT_GE(file.size(), IMAGE_HEADER_SIZE);
    EXPECT_EQ(file.size() % SECTOR, 0u);

    u8 sum = 0;
    // The header contains a checksum byte chosen so that its 512 bytes add up to 0 modulo 256.
    for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sum = static_cast<u8>(sum + file[i]);
    EXPECT_EQ(sum, 0);
    EXPECT_TRUE(SameBytes(&file[IH_SIGNATURE], reinterpret_cast<const u8*>("!ZQ_LMT_STAR"), 12));
    ImageHeader ih;
    ParseImageHeader(file.data(), &ih);
    EXPECT_EQ(ih.headerSize, 512);
    EXPECT_EQ(ih.sectorSize, 512);
    // The device: 16384 sectors, 16 heads, 63 sectors per track from the partition start.
    EXPECT_EQ(ih.sectorsPerTrack, 63);
    EXPECT_EQ(ih.heads, 16);
    // 16384 / 1008 = 16 whole cylinders. The field holds the highest cylinder number, counted from
    // 0, and therefore 15.
    EXPECT_EQ(ih.cylinders, 16384u / (16 * 63) - 1);
    // The sector count covers what follows the header, so the 512 header bytes are taken off
    // first.
    EXPECT_EQ(ih.sectorCount, (file.size() - 512) / 512);
    EXPECT_EQ(ih.constantA, 2);
    EXPECT_EQ(ih.constantB, 4);
    EXPECT_EQ(ih.imageKind, IMAGE_KRV);
    EXPECT_STREQ(ih.targetBIOS, c.stored);
}

const BiosCase kBiosCases[] = {
    {"ListGiven", "B52H8", "B52H8"},
    {"LongerList", "B52H8,B52H5,XYZ12", "B52H8,B52H5,XYZ12"},
    {"NoList", nullptr, "B52N7,B52H6,B52H5"},
    {"EmptyList", "", "B52N7,B52H6,B52H5"},
};

INSTANTIATE_TEST_SUITE_P(TargetBios, KrvCaptureHeader, ::testing::ValuesIn(kBiosCases),
                         [](const ::testing::TestParamInfo<BiosCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Progress -------------------------------------------------------------------

// The percentages of the console's "\r%d% completed." texts, in order.
std::vector<int> ConsolePercents(const std::wstring& console) {
    std::vector<int> percents;
    const std::wstring tail = L"% completed.";
    for (size_t at = console.find(tail); at != std::wstring::npos;
         at = console.find(tail, at + 1)) {
        size_t start = at;
        while (start > 0 && iswdigit(console[start - 1])) --start;
        // Each text has to begin with a carriage return, because that is what makes it overwrite
        // the one before it on the console line.
        EXPECT_TRUE(start > 0 && console[start - 1] == L'\r');
        percents.push_back(std::stoi(console.substr(start, at - start)));
    }
    return percents;
}

TEST_F(KrvCapture, ConsoleProgressStaysBelow100UntilTheEnd) {
    // The profile folder holds 30 clusters that are never copied. If the sizing pass included
    // them, the percentages before the last one would stop far too low. The check on rising values
    // alone would not show that.
    Use(BuildSource(
        DirNode("", {FileNode("F1.BIN", 10 * CLUSTER, 1), FileNode("F2.BIN", 20 * CLUSTER, 2),
                     DirNode("G", {FileNode("F3.BIN", 5 * CLUSTER, 3)}),
                     DirNode("Documents and Settings", {FileNode("X.BIN", 30 * CLUSTER, 4)})})));
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const size_t sizing = host.console.find(L"Sizing the source volume...\r\n");
    const size_t copying = host.console.find(L"Copying folder and data areas...\r\n");
    ASSERT_NE(sizing, std::wstring::npos);
    ASSERT_NE(copying, std::wstring::npos);
    EXPECT_LT(sizing, copying);
    EXPECT_GT(host.console.find(L"% completed."), copying);

    const std::vector<int> percents = ConsolePercents(host.console);
    ASSERT_GE(percents.size(), 3u);
    for (size_t i = 0; i + 1 < percents.size(); ++i) {
        // 100 is reserved for the closing message, since writing the FATs, root and header and
        // replacing the file can still fail after the last data was copied.
        EXPECT_LT(percents[i], 100);
        if (i > 0) {
            // Strictly greater: a percentage is printed when it changes and not once per batch.
            EXPECT_GT(percents[i], percents[i - 1]);
        }
    }
    EXPECT_EQ(percents.back(), 100);
    const std::wstring end = L"\r100% completed.\r\n";
    ASSERT_GE(host.console.size(), end.size());
    EXPECT_EQ(host.console.substr(host.console.size() - end.size()), end);
}

TEST_F(KrvCapture, VolumeOfEmptyFilesReportsOnlyTheFinal100) {
    Use(BuildSource(
        DirNode("", {FileNode("E1.TXT", {}), DirNode("SUB", {FileNode("E2.TXT", {})})})));
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    // With no file data there is nothing to measure progress against. The total is 0, and the
    // final 100 must be the one text that appears.
    EXPECT_EQ(ConsolePercents(host.console), std::vector<int>{100});
}

TEST_F(KrvCapture, ChainLongerThanItsFileKeepsProgressBelow100) {
    // The sizing pass counts the one cluster the size calls for, the copy follows
    // the chain through four.
    SourceVolume source = BuildSource(DirNode("", {FileNode("LONG.BIN", 100, 1)}));
    // Links 2 to 3, 3 to 4 and 4 to 5, and the next line ends the chain at 5. The file's 100 bytes
    // would need cluster 2 alone.
    for (u16 c = 2; c < 5; ++c) source.SetFat(c, static_cast<u16>(c + 1));
    source.SetFat(5, FAT_END);
    Use(source);
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    // Four clusters copied against one expected would come to 400 percent. The value is held at 99
    // until the capture is complete.
    EXPECT_EQ(ConsolePercents(host.console), (std::vector<int>{99, 100}));
    EXPECT_EQ(Image().Fat(0, 4), 5);
}

TEST_F(KrvCapture, WindowReceivesStatusAndProgress) {
    Use(BuildSource(
        DirNode("", {FileNode("F1.BIN", 10 * CLUSTER, 1), FileNode("F2.BIN", 20 * CLUSTER, 2),
                     DirNode("G", {FileNode("F3.BIN", 5 * CLUSTER, 3)})})));
    ASSERT_EQ(Capture(nullptr, CALLER_WINDOW), 0);
    const std::vector<std::string>& lines = host.callerLines[CALLER_WINDOW];
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "STATUS2 Copying volume to KRV file, one moment please...");
    std::vector<int> percents;
    for (const std::string& line : lines) {
        // "PROGRESS " is nine characters long, which is why the number is read from position 9.
        if (line.rfind("PROGRESS ", 0) == 0)
            percents.push_back(std::stoi(line.substr(9)));
    }
    ASSERT_GE(percents.size(), 2u);
    for (size_t i = 0; i + 1 < percents.size(); ++i) EXPECT_LT(percents[i], 100);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(lines.back(), "PROGRESS 100");
    // The fake platform records control characters as visible escapes, hence the doubled
    // backslashes in the expected text.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "STATUS Sizing the source volume...\\r\\n"),
              lines.end());
    EXPECT_EQ(host.console.find(L"completed."), std::wstring::npos);
}

TEST_F(KrvCapture, FileDataMoveInBatchesOf64Sectors) {
    VolumeShape shape;
    // 16800 / 4 gives at most 4200 clusters, enough to stay above the 4085 that FAT16 needs after
    // the other areas are taken off.
    shape.dwDiskSectors = 16800;
    shape.bySectorsPerCluster = 4;
    const u32 clusterBytes = 4 * SECTOR;
    Use(BuildSource(DirNode("", {FileNode("FORTY.BIN", 40 * clusterBytes, 3)}), shape));
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    const ImageView image = Image();
    ASSERT_TRUE(image.Valid());

    const i64 data = static_cast<i64>(image.ClusterOffset(2));
    std::vector<WriteRecord> batches;
    for (const WriteRecord& w : host.writes) {
        // Writes in front of cluster 2 belong to the header, boot sector, FATs and root folder and
        // are left out of the count.
        if (w.offset >= data)
            batches.push_back(w);
    }
    ASSERT_EQ(batches.size(), 3u);
    // 64 sectors are 16 clusters of 4 sectors. The 40 clusters are written as 16, 16 and 8, each
    // batch starting where the one before it ended.
    const size_t sizes[] = {16 * clusterBytes, 16 * clusterBytes, 8 * clusterBytes};
    i64 at = data;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batches[i].offset, at) << i;
        EXPECT_EQ(batches[i].bytes, sizes[i]) << i;
        at += static_cast<i64>(sizes[i]);
    }
}

// A tree of every kind of run the layout hands out: folders of several clusters
// (long names fill them), nested and empty folders, empty and multi-cluster files.
FsNode ManyRunsTree() {
    std::vector<FsNode> many;
    for (int i = 0; i < 40; ++i) {
        // The sizes run from 0 to 39 * 97 = 3783 bytes, so the files take from no cluster to four,
        // and each has its own fill pattern.
        many.push_back(FileNode("a file with a long name number " + std::to_string(i) + ".txt",
                                static_cast<u32>(i * 97), static_cast<u8>(i)));
    }
    return DirNode(
        "", {FileNode("IMAGE.INI", Text(INI_TEXT)), DirNode("MANY", std::move(many)),
             DirNode("Documents and Settings",
                     {DirNode("Default User", {FileNode("NTUSER.DAT", 3000, 1)})}),
             DirNode("DEEP", {DirNode("A", {DirNode("B", {FileNode("LARGE.BIN", 70000, 7)})}),
                              DirNode("EMPTY", {})}),
             FileNode("ZERO.LEN", 0, 0), FileNode("TAIL.BIN", 5000, 9)});
}

// The image's every byte as captures of this volume have always written it: the
// order in which the capture writes its areas must not change what they hold.
TEST_F(KrvCapture, ImageBytesStayAsRecorded) {
    // The digest can only repeat because each input is fixed: the tree, its fill patterns and the
    // time that CapturePlatform puts into IMAGE.INI. A change to one of them, or to the builder's
    // layout, changes the digest without any fault in the capture.
    Use(BuildSource(ManyRunsTree()));
    ASSERT_EQ(Capture(), 0) << ToUtf8(host.console);
    EXPECT_EQ(Sha256(imagePath), KRV_RECORDED_SHA256);
    // The capture leaves a second file beside the image. Its first 64 characters are the digest in
    // hexadecimal, and what follows them is not checked.
    const std::vector<u8> line = ReadBytes(imagePath + ".sha256");
    EXPECT_EQ(std::string(line.begin(), line.end()).substr(0, 64), KRV_RECORDED_SHA256);
}

// ---- Failures -------------------------------------------------------------------

TEST_F(KrvCapture, DeviceReadFailureMidCopyLeavesEverythingAsItWas) {
    SourceVolume source = BuildSource(TypicalTree());
    Use(source);
    // The sizing pass reads only folders; the copy fails on E.BIN's data.
    host.disks[1].failReadAt =
        ClusterOffset(source.shape, EntryFirstCluster(source.Find("B/D/E.BIN"))) / SECTOR;
    WriteBytes(imagePath, Text(OLD_IMAGE));
    const std::vector<u8> before = Disk();
    EXPECT_EQ(Capture(), -1);
    // Shows that the sizing pass got through and that the failure happened in the copy, after the
    // store was taken off line. ExpectFailedCapture then requires it to be mounted again.
    EXPECT_TRUE(Dismounted());
    ExpectFailedCapture(before, COPY_FAILED);
}

struct FileFaultCase {
    const char* name;
    // Gets the source volume as well, because the offset to fail at depends on where that volume's
    // areas lie.
    std::function<void(FileFaults*, const SourceVolume&)> arrange;
};

// Byte offsets in the image file of the volume's areas; the image keeps the source's
// positions behind the header.
i64 ImageOffset(u32 sector) {
    // The sector is widened before the multiplication so that the product is calculated in 64
    // bits.
    return static_cast<i64>(BODY_OFFSET) + static_cast<i64>(sector) * SECTOR;
}

const FileFaultCase kFileFaults[] = {
    {"DataWrite",
     [](FileFaults* f, const SourceVolume& s) {
         // The data area begins with cluster 2, and with 2 sectors per cluster this is the start
         // of cluster 3. In the image of TypicalTree that is A.BIN's data.
         f->failWriteAt = ImageOffset(s.layout.dwFirstDataSector + 2);
     }},
    {"MbrWrite", [](FileFaults* f, const SourceVolume&) { f->failWriteAt = ImageOffset(0); }},
    {"BootSectorWrite",
     [](FileFaults* f, const SourceVolume&) { f->failWriteAt = ImageOffset(KRV_BOOT_SECTOR); }},
    {"FirstFatWrite",
     [](FileFaults* f, const SourceVolume& s) {
         f->failWriteAt = ImageOffset(s.layout.dwFirstFatSector);
     }},
    {"SecondFatWrite",
     [](FileFaults* f, const SourceVolume& s) {
         // The second FAT directly follows the first, so its start is the first FAT's start plus
         // the length of one copy.
         f->failWriteAt = ImageOffset(s.layout.dwFirstFatSector + s.layout.dwSectorsPerFat);
     }},
    {"RootWrite",
     [](FileFaults* f, const SourceVolume& s) {
         f->failWriteAt = ImageOffset(s.layout.dwRootDirSector);
     }},
    {"HeaderWrite", [](FileFaults* f, const SourceVolume&) { f->failWriteAt = 0; }},
    {"Flush", [](FileFaults* f, const SourceVolume&) { f->failFlush = true; }},
    {"Close", [](FileFaults* f, const SourceVolume&) { f->failClose = true; }},
    {"Replace", [](FileFaults* f, const SourceVolume&) { f->failReplace = true; }},
};

class KrvCaptureFileFaults : public KrvCapture,
                             public ::testing::WithParamInterface<FileFaultCase> {};

TEST_P(KrvCaptureFileFaults, FailedImageWriteFailsTheCapture) {
    SourceVolume source = BuildSource(TypicalTree());
    Use(source);
    // The faults are set on the platform before the capture opens its file. WatchedFile looks at
    // them by reference at each call.
    GetParam().arrange(&host.faults, source);
    WriteBytes(imagePath, Text(OLD_IMAGE));
    const std::vector<u8> before = Disk();
    EXPECT_EQ(Capture(), -1);
    EXPECT_EQ(Count(host.console, COPY_FAILED), 1u) << ToUtf8(host.console);
    EXPECT_EQ(ReadBytes(imagePath), Text(OLD_IMAGE));
    EXPECT_FALSE(Exists(imagePath + ".partial"));
    EXPECT_TRUE(Disk() == before) << "the source volume was changed";
    ASSERT_FALSE(host.events.empty());
    // Each of these faults occurs after the store was dismounted, so unlike in ExpectFailedCapture
    // the mount is required without a condition.
    EXPECT_EQ(host.events.back(), "mount DSK1:");
}

INSTANTIATE_TEST_SUITE_P(ImageFile, KrvCaptureFileFaults, ::testing::ValuesIn(kFileFaults),
                         [](const ::testing::TestParamInfo<FileFaultCase>& info) {
                             return std::string(info.param.name);
                         });

struct DamageCase {
    const char* name;
    // Changes the volume in the test's hands, so it has to run before Use copies the bytes to the
    // device.
    std::function<void(SourceVolume*)> damage;
    bool foundBySizing;  // the sizing pass finds it, before the live disk is touched
};

// The sizing pass walks the folders but does not follow the chains of files. Damage to a folder's
// entry or chain is therefore found before the dismount, and damage to a file's chain only when
// its data is copied.
const DamageCase kDamage[] = {
    {"FileChainLoops",
     [](SourceVolume* s) {
         // A.BIN's 2000 bytes take two clusters; the second leads back to the first.
         const u16 first = EntryFirstCluster(s->Find("A.BIN"));
         s->SetFat(static_cast<u16>(first + 1), first);
     },
     false},
    {"FileChainLeavesTheFat",
     [](SourceVolume* s) {
         // 0xFFF0 is far above the volume's roughly 8,100 clusters and below the end marks, which
         // start at 0xFFF8. It is thus neither a usable cluster nor a proper end.
         s->SetFat(static_cast<u16>(EntryFirstCluster(s->Find("A.BIN")) + 1), 0xFFF0);
     },
     false},
    {"FileChainReachesAFreeCluster",
     [](SourceVolume* s) {
         // The chain runs into a free cluster where an end mark belongs. That is treated as
         // damage, while a proper end mark before the file's size is reached is padded with zeros.
         s->SetFat(static_cast<u16>(EntryFirstCluster(s->Find("A.BIN")) + 1), 0);
     },
     false},
    {"FolderPointsAtItsParent",
     [](SourceVolume* s) { SetEntryFirstCluster(s->Find("B/D"), EntryFirstCluster(s->Find("B"))); },
     true},
    // Each level would hold two ways back up: a walk that followed them would
    // double with every level.
    {"TwoFoldersPointAtTheirParent",
     [](SourceVolume* s) {
         const u16 parent = EntryFirstCluster(s->Find("B"));
         SetEntryFirstCluster(s->Find("B/D"), parent);
         SetEntryFirstCluster(s->Find("B/F"), parent);
     },
     true},
    {"FolderAtClusterZero", [](SourceVolume* s) { SetEntryFirstCluster(s->Find("B/D"), 0); }, true},
    {"FolderAtClusterOne", [](SourceVolume* s) { SetEntryFirstCluster(s->Find("B/D"), 1); }, true},
    {"FolderChainLeavesTheFat",
     [](SourceVolume* s) { s->SetFat(EntryFirstCluster(s->Find("B")), 0xFFF0); }, true},
    {"FolderChainLoops",
     [](SourceVolume* s) {
         const u16 first = EntryFirstCluster(s->Find("B"));
         // The folder's only cluster names itself as the next one, the shortest loop there can be.
         // A walk without a limit would never leave it.
         s->SetFat(first, first);
     },
     true},
};

class KrvCaptureDamage : public KrvCapture, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(KrvCaptureDamage, DamagedVolumeFailsWithoutChangingIt) {
    SourceVolume source = BuildSource(TypicalTree());
    GetParam().damage(&source);
    Use(source);
    WriteBytes(imagePath, Text(OLD_IMAGE));
    const std::vector<u8> before = Disk();
    EXPECT_EQ(Capture(), -1);
    // Separates the two stages: damage found by sizing must leave the store on line, and damage
    // found by the copy must come after the dismount.
    EXPECT_EQ(Dismounted(), !GetParam().foundBySizing);
    ExpectFailedCapture(before, COPY_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Volumes, KrvCaptureDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(KrvCapture, PathLongerThanTheWalkBufferFailsTheCapture) {
    const std::string name(60, 'n');
    FsNode leaf = FileNode("LEAF.TXT", 10, 1);
    // Builds the path from the inside out, wrapping the file in one folder after another. Five
    // names of 61 characters make 305, which is already over the limit of 255 without the
    // separators.
    for (int level = 0; level < 5; ++level) leaf = DirNode(name + std::to_string(level), {leaf});
    Use(BuildSource(DirNode("", {leaf})));
    WriteBytes(imagePath, Text(OLD_IMAGE));
    const std::vector<u8> before = Disk();
    EXPECT_EQ(Capture(), -1);
    // The sizing pass walks the same paths as the copy, so the length is noticed while the store
    // is still on line.
    EXPECT_FALSE(Dismounted());
    ExpectFailedCapture(before, COPY_FAILED);
}

// Each cause of a failed walk keeps the one copy-failed text and adds one debug line
// that names it.
struct WalkFailureCase {
    const char* name;
    std::function<SourceVolume()> build;
    // Runs after Use, because some cases set faults on the device or the platform. A case that
    // changes the volume must therefore assign its bytes to the fake disk again, or the capture
    // would read the undamaged copy.
    std::function<void(CapturePlatform*, SourceVolume*)> arrange;
    const wchar_t* debugLine;
};

SourceVolume DeepLongNameTree() {
    const std::string name(60, 'n');
    FsNode leaf = FileNode("LEAF.TXT", 10, 1);
    for (int level = 0; level < 5; ++level) leaf = DirNode(name + std::to_string(level), {leaf});
    return BuildSource(DirNode("", {leaf}));
}

const WalkFailureCase kWalkFailures[] = {
    {"PathOver255Characters", DeepLongNameTree, [](CapturePlatform*, SourceVolume*) {},
     L"***ERROR*** A path on the volume is longer than 255 characters.\n"},
    {"FileDataReadFails", [] { return BuildSource(TypicalTree()); },
     [](CapturePlatform* h, SourceVolume* s) {
         h->disks[1].failReadAt =
             ClusterOffset(s->shape, EntryFirstCluster(s->Find("B/D/E.BIN"))) / SECTOR;
     },
     L"***ERROR*** A cluster of a folder or file on the volume could not be read.\n"},
    {"FolderReadFails", [] { return BuildSource(TypicalTree()); },
     [](CapturePlatform* h, SourceVolume* s) {
         // This read belongs to a folder and so fails in the sizing pass, while the case before it
         // fails in the copy. Both must give the same cause.
         h->disks[1].failReadAt =
             ClusterOffset(s->shape, EntryFirstCluster(s->Find("B/D"))) / SECTOR;
     },
     L"***ERROR*** A cluster of a folder or file on the volume could not be read.\n"},
    {"FolderChainLoops", [] { return BuildSource(TypicalTree()); },
     [](CapturePlatform* h, SourceVolume* s) {
         const u16 first = EntryFirstCluster(s->Find("B"));
         s->SetFat(first, first);
         // The device still holds the copy that Use made before the FAT was changed, so the
         // damaged bytes are put in its place.
         h->disks[1].data = s->disk;
     },
     L"***ERROR*** A cluster chain on the volume loops or leaves the clusters in use.\n"},
    {"FileChainLeavesTheFat", [] { return BuildSource(TypicalTree()); },
     [](CapturePlatform* h, SourceVolume* s) {
         s->SetFat(static_cast<u16>(EntryFirstCluster(s->Find("A.BIN")) + 1), 0xFFF0);
         h->disks[1].data = s->disk;
     },
     L"***ERROR*** A cluster chain on the volume loops or leaves the clusters in use.\n"},
    {"FolderLeadsBackToItsParent", [] { return BuildSource(TypicalTree()); },
     [](CapturePlatform* h, SourceVolume* s) {
         SetEntryFirstCluster(s->Find("B/D"), EntryFirstCluster(s->Find("B")));
         h->disks[1].data = s->disk;
     },
     L"***ERROR*** A folder entry on the volume leads back into a folder that contains "
     L"it.\n"},
    {"ImageWriteFails", [] { return BuildSource(TypicalTree()); },
     [](CapturePlatform* h, SourceVolume* s) {
         h->faults.failWriteAt = ImageOffset(s->layout.dwFirstDataSector + 2);
     },
     L"***ERROR*** A write to the image failed.\n"},
};

class KrvCaptureWalkFailure : public KrvCapture,
                              public ::testing::WithParamInterface<WalkFailureCase> {};

TEST_P(KrvCaptureWalkFailure, CopyFailedTextIsFollowedByItsCause) {
    SourceVolume source = GetParam().build();
    Use(source);
    GetParam().arrange(&host, &source);
    WriteBytes(imagePath, Text(OLD_IMAGE));
    EXPECT_EQ(Capture(), -1);
    EXPECT_EQ(Count(host.console, COPY_FAILED), 1u) << ToUtf8(host.console);
    // The device's own line for a failed read comes before it; the cause is the last.
    const std::wstring line = GetParam().debugLine;
    EXPECT_EQ(Count(host.debug, line), 1u) << ToUtf8(host.debug);
    ASSERT_GE(host.debug.size(), line.size());
    // Compares the end of the debug output with the line. The cause has to be the last thing
    // written, so no later step may add a line of its own.
    EXPECT_EQ(host.debug.substr(host.debug.size() - line.size()), line) << ToUtf8(host.debug);
    EXPECT_EQ(ReadBytes(imagePath), Text(OLD_IMAGE));
}

INSTANTIATE_TEST_SUITE_P(Causes, KrvCaptureWalkFailure, ::testing::ValuesIn(kWalkFailures),
                         [](const ::testing::TestParamInfo<WalkFailureCase>& info) {
                             return std::string(info.param.name);
                         });

struct RefusalCase {
    const char* name;
    // Runs before the volume is built, and patch runs on the finished bytes. Patch is for values
    // the builder would not produce itself, such as a sector size of 1024.
    std::function<void(VolumeShape*)> shape;
    std::function<void(SourceVolume*)> patch;
    bool accepted;
};

// Pairs of cases mark the limits. The boot sector sits at image sector 32, so a FAT at 32 would
// collide with it and one at 33 is the first that fits. For the cluster size, 64 sectors are
// accepted and 128 are refused.
const RefusalCase kRefusals[] = {
    {"SectorsOf1024Bytes", [](VolumeShape*) {},
     [](SourceVolume* s) { StoreLe16(s->Boot() + BPB_BYTES_PER_SECTOR, 1024); }, false},
    {"FatAtSector32", [](VolumeShape* v) { v->dwPartitionStart = 31; }, [](SourceVolume*) {},
     false},
    {"FatAtSector33", [](VolumeShape* v) { v->dwPartitionStart = 32; }, [](SourceVolume*) {}, true},
    {"SectorsPerCluster128",
     [](VolumeShape* v) {
         // The disk grows with the cluster size so that the cluster count stays just under 4100.
         // This keeps the volume FAT16 and leaves the cluster size as the one thing that can be
         // refused.
         v->dwDiskSectors = 128 * 4100;
         v->bySectorsPerCluster = 128;
     },
     [](SourceVolume*) {}, false},
    {"SectorsPerCluster64",
     [](VolumeShape* v) {
         v->dwDiskSectors = 64 * 4100;
         v->bySectorsPerCluster = 64;
     },
     [](SourceVolume*) {}, true},
};

class KrvCaptureRefusal : public KrvCapture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(KrvCaptureRefusal, VolumeTheLayoutCannotCarryIsRefused) {
    const RefusalCase& c = GetParam();
    VolumeShape shape = SourceShape();
    c.shape(&shape);
    SourceVolume source = BuildSource(TypicalTree(), shape);
    c.patch(&source);
    Use(source);
    WriteBytes(imagePath, Text(OLD_IMAGE));
    const std::vector<u8> before = Disk();
    // Cases just inside a limit must succeed. They show that the refusals come from the limit
    // itself and not from something else in these volumes.
    if (c.accepted) {
        EXPECT_EQ(Capture(), 0) << ToUtf8(host.console);
        EXPECT_TRUE(Image().Valid());
        return;
    }
    EXPECT_EQ(Capture(), -1);
    // A refusal is decided from the boot sector, before sizing begins and before the store is
    // touched.
    EXPECT_FALSE(Dismounted());
    ExpectFailedCapture(before, MOUNT_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Volumes, KrvCaptureRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// No restore lays out clusters of 1 sector: the capture stops before it creates the
// image or touches the store, and points the operator to the flat capture.
TEST_F(KrvCapture, OneSectorClustersAreRefusedNamingTheFlatCapture) {
    VolumeShape shape;
    shape.bySectorsPerCluster = 1;
    SourceVolume source = BuildSource(TypicalTree(), shape);
    Use(source);
    WriteBytes(imagePath, Text(OLD_IMAGE));
    const std::vector<u8> before = Disk();
    EXPECT_EQ(Capture(), -1);
    EXPECT_FALSE(Dismounted());
    ExpectFailedCapture(before, MOUNT_FAILED);
    const std::wstring hint =
        L"***ERROR*** The volume has clusters of 1 sector, which no restore can lay out; "
        L"capture it with -flatcopy.\n";
    const size_t mountFailed = host.console.find(MOUNT_FAILED);
    EXPECT_EQ(Count(host.console, hint), 1u) << ToUtf8(host.console);
    // The hint follows the general message, so the operator reads what failed first and what to do
    // about it next.
    EXPECT_GT(host.console.find(hint), mountFailed) << ToUtf8(host.console);
    EXPECT_NE(host.debug.find(hint), std::wstring::npos) << ToUtf8(host.debug);
    EXPECT_EQ(host.console.find(L"Sizing the source volume"), std::wstring::npos);
}

TEST_F(KrvCapture, MissingDeviceFails) {
    // Use was not called, so the platform has no disk 1. The capture must fail before it creates a
    // file under either name.
    EXPECT_EQ(Capture(), -1);
    EXPECT_NE(host.console.find(L"ERROR: The target device could not be accessed."),
              std::wstring::npos);
    EXPECT_FALSE(Exists(imagePath));
    EXPECT_FALSE(Exists(imagePath + ".partial"));
}

// ---- Real peers ------------------------------------------------------------------

// Keeps an environment variable for the length of a test.

std::string Quoted(const std::string& text) {
    // Makes a path with spaces one word for the shell. The text itself must not contain a single
    // quote.
    return "'" + text + "'";
}

void WriteTreeFile(const std::string& path, const std::vector<u8>& bytes) {
    // WriteBytes needs the folder to be there, so the parents are created first. Folders that
    // already exist are no error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteBytes(path, bytes);
}

std::vector<u8> Pattern(size_t size, u32 seed) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<u8>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return bytes;
}

// Files on the host from which mcopy fills the volume: long names, a tree five
// levels deep, a folder whose one 4 KiB cluster is full, empty files and folders,
// a file of many batches, the profile folder and IMAGE.INI.
void MakeHostTree(const std::string& root) {
    WriteTreeFile(root + "/IMAGE.INI",
                  Text("[Image]\r\nModDate=01/02/2003 04:05\r\nKRVBIOS=B52H8,B52H5\r\n"));
    WriteTreeFile(root + "/A long file name for the root.txt", Pattern(5000, 1));
    WriteTreeFile(
        root + "/Level One Folder/Level Two/Level Three/Level Four/Level Five/deep file.bin",
        Pattern(9000, 2));
    WriteTreeFile(root + "/Level One Folder/Level Two/beside.txt", Pattern(10, 3));
    // 126 files and two dot entries make 128 * 32 = 4096 bytes, one full cluster. This holds only
    // while the names are plain upper-case short names such as F000.TXT, since a long-name entry
    // would take a slot more.
    for (int i = 0; i < 126; ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%03d.TXT", i);
        // Every third file is empty, so entries with and without clusters alternate within the
        // full folder.
        WriteTreeFile(root + "/FULL/" + name, Pattern(i % 3 == 0 ? 0 : 100 + i, 4 + i));
    }
    WriteTreeFile(root + "/EMPTY.TXT", {});
    std::filesystem::create_directories(root + "/Empty Folder");
    WriteTreeFile(root + "/BIG.BIN", Pattern(300000, 5));
    WriteTreeFile(root + "/Documents and Settings/Default User/NTUSER.DAT", Pattern(20000, 6));
    WriteTreeFile(root + "/Documents and Settings/All Users/Desktop/readme.txt", Pattern(700, 7));
}

constexpr u32 PEER_DISK_MIB = 32;
constexpr u32 PEER_PARTITION_START = 32;

// A disk of 32 MiB whose partition 1 starts at sector 32 and holds a FAT16 volume of
// 4 KiB clusters made by mkfs.fat and filled by mcopy.
bool MakePeerDisk(const std::string& disk, const std::string& tree) {
    // mkfs.fat takes the size in blocks of 1 KiB. The 32 sectors before the partition are 16 KiB,
    // so the volume is 32768 - 16 = 32752 blocks and ends with the disk file.
    const u32 kib = PEER_DISK_MIB * 1024 - PEER_PARTITION_START / 2;
    // Mtools takes a byte offset after "@@": 32 * 512 = 16384, the start of the partition.
    const std::string at = Quoted(disk + "@@" + std::to_string(PEER_PARTITION_START * SECTOR));
    // The commands are joined with &&, so the first one that fails ends the chain and the function
    // returns false. The disk file must exist before sfdisk writes its table, and mcopy needs the
    // finished file system.
    return RunShell("truncate -s " + std::to_string(PEER_DISK_MIB) + "M " + Quoted(disk) +
                    " && echo 'start=32, type=e' | sfdisk -q " + Quoted(disk) +
                    " >/dev/null 2>&1 && mkfs.fat -F 16 -s 8 --offset=32 -h 32 " + Quoted(disk) +
                    " " + std::to_string(kib) + " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i " +
                    at + " " + Quoted(tree) + "/* ::/") == 0;
}

ProcessOptions MtoolsEnv() {
    ProcessOptions options;
    // Turns off the geometry checks of mtools, which can reject a volume inside a larger file
    // although its file system is sound.
    options.env["MTOOLS_SKIP_CHECK"] = "1";
    return options;
}

// The volume's sectors from a byte offset of a file, cut or padded to the size its
// boot sector declares, in a file of its own for fsck.fat.
bool ExtractPartition(const std::vector<u8>& bytes, size_t offset, const std::string& out) {
    // The boot sector has to be inside the file before its sector count can be read.
    if (bytes.size() < offset + SECTOR)
        return false;
    const u32 sectors = FatDiskReader(BytesOfMemory(&bytes), offset).Boot().totalSectors;
    std::vector<u8> partition(bytes.begin() + static_cast<long>(offset), bytes.end());
    // A KRV image stops after its last used cluster, far short of the declared size, and fsck.fat
    // expects the whole volume. The padding stands for free clusters. On a restored disk the same
    // call cuts off what lies behind the partition.
    partition.resize(static_cast<size_t>(sectors) * SECTOR, 0);
    WriteBytes(out, partition);
    return true;
}

// Extracts the whole volume at file@@offset into out and compares it with the host
// tree: every file and folder but the profile folder, IMAGE.INI apart.
void ExpectSameTree(const std::string& file, size_t offset, const std::string& tree,
                    const std::string& out) {
    std::filesystem::create_directories(out);
    const std::string at = file + "@@" + std::to_string(offset);
    ProcessResult copy = RunProcess({"mcopy", "-s", "-n", "-i", at, "::*", out + "/"}, MtoolsEnv());
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
    // Checked on its own, because the diff below is told to ignore this folder.
    EXPECT_FALSE(Exists(out + "/Documents and Settings"));
    // The host tree still has the profile folder, and IMAGE.INI differs in its date, so both are
    // excluded. For the rest, diff reports a file or folder that is missing on either side as well
    // as changed bytes.
    ProcessResult diff =
        RunProcess({"diff", "-r", "-x", "IMAGE.INI", "-x", "Documents and Settings", tree, out});
    EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
}

// A KRV image keeps every subdirectory's length in its entry, where FAT wants 0.
// Clears them in the image's bytes, so that fsck.fat judges everything else.
void ClearFolderSizes(ImageView* image, size_t entriesOffset, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        // The bounds-checked access turns a wrong cluster number or length into an exception
        // instead of a write outside the image. The bytes are never resized during the walk, so
        // the pointer stays valid through the recursion.
        u8* e = &image->disk.at(entriesOffset + i * DIR_ENTRY_SIZE);
        if (e[DIR_NAME] == DIR_MARK_END)
            return;
        // Following a dot entry would lead back to the folder itself or its parent and never end.
        // Deleted entries, long-name parts and files have no folder length to clear.
        if (e[DIR_NAME] == DIR_MARK_DOT || e[DIR_NAME] == DIR_MARK_DELETED ||
            e[DIR_ATTR] == ATTR_LONG_NAME || (e[DIR_ATTR] & ATTR_DIRECTORY) == 0) {
            continue;
        }
        // The length must be read before it is cleared, because it is what bounds the walk through
        // the subfolder: 96 bytes, for example, give 3 entries.
        const u32 size = EntryFileSize(e);
        SetEntryFileSize(e, 0);
        // The entries are walked from the first cluster on without looking at the FAT. This works
        // because the image stores each folder as one unbroken run.
        ClearFolderSizes(image, image->ClusterOffset(EntryFirstCluster(e)), size / DIR_ENTRY_SIZE);
    }
}

void ExpectCleanFsck(const std::string& partition) {
    // With -n the check changes nothing, and an exit code of 0 means that it found no errors.
    ProcessResult fsck = RunProcess({"fsck.fat", "-n", "-v", partition});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
}

// Runs the capture on a disk made by other programs and lets other programs judge the result, so a
// mistake shared by the test builder and the capture can't hide.
class KrvCapturePeers : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool :
             {"sfdisk", "mkfs.fat", "mcopy", "mdir", "fsck.fat", "truncate", "diff"}) {
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is missing";
        }
        MakeHostTree(tree);
        ASSERT_TRUE(MakePeerDisk(disk, tree));
    }

    // Captures the disk through the Linux platform as DSK1:, with the KRVBIOS list of
    // its IMAGE.INI as the entry routine looks it up.
    int CaptureDisk() {
        // The variables point the program's first disk to the file and last until this function
        // returns. They therefore cover both the look-up of the BIOS list and the capture.
        ScopedEnv device("VODRA_DSK1", disk);
        ScopedEnv debug("VODRA_DEBUG_OUTPUT", dir.File("debug.log"));
        // The list is owned by this variable and handed on as a bare pointer, so it must live
        // until the capture has returned.
        const TargetBiosList list = GetTargetBIOSList(*MakeReporter(0), 1);
        const std::wstring file = FromUtf8(image);
        return CaptureKrvImage(*MakeReporter(0), JobOn(file.c_str()), list.get());
    }

    TempDir dir;
    const std::string tree = dir.File("tree");
    const std::string disk = dir.File("flash.img");
    const std::string image = dir.File("flash.krv");
};

TEST_F(KrvCapturePeers, MkfsVolumeIsCapturedForMtoolsAndFsck) {
    const std::string sourceHash = Sha256(disk);
    ASSERT_EQ(CaptureDisk(), 0);
    EXPECT_EQ(Sha256(disk), sourceHash) << "the source disk was changed";

    const std::vector<u8> bytes = ReadBytes(image);
    ImageHeader ih;
    ASSERT_GE(bytes.size(), BOOT_OFFSET + SECTOR);
    ParseImageHeader(bytes.data(), &ih);
    EXPECT_STREQ(ih.targetBIOS, "B52H8,B52H5");
    EXPECT_EQ(ih.imageKind, IMAGE_KRV);

    ProcessResult listing = RunProcess(
        {"mdir", "-/", "-b", "-i", image + "@@" + std::to_string(BOOT_OFFSET), "::"}, MtoolsEnv());
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_NE(listing.out.find(
                  "::/Level One Folder/Level Two/Level Three/Level Four/Level Five/deep file.bin"),
              std::string::npos)
        << listing.out;
    EXPECT_EQ(listing.out.find("Documents and Settings"), std::string::npos) << listing.out;

    // Works on a copy in memory. Clearing the folder lengths affects the extracted partition for
    // fsck.fat and not the image file, which mcopy reads as the capture wrote it.
    ImageView view = ImageOf(bytes);
    ASSERT_TRUE(view.Valid());
    ClearFolderSizes(&view, view.RootSlotOffset(0), view.areas.rootEntries);
    ASSERT_TRUE(ExtractPartition(view.disk, BOOT_OFFSET, dir.File("part.img")));
    ExpectCleanFsck(dir.File("part.img"));
    ExpectSameTree(image, BOOT_OFFSET, tree, dir.File("out"));

    // The image's IMAGE.INI carries the capture time in place of the old stamp.
    const std::vector<u8> ini = ReadBytes(dir.File("out/IMAGE.INI"));
    const std::vector<u8> old = ReadBytes(tree + "/IMAGE.INI");
    ASSERT_EQ(ini.size(), old.size());
    const std::string text(ini.begin(), ini.end());
    const size_t line = text.find("\nModDate=");
    ASSERT_NE(line, std::string::npos);
    // "\nModDate=" has 9 characters, so the 16 characters of the date begin 9 further on.
    // Searching with the line feed makes sure that the key stands at the start of a line.
    const size_t stamp = line + 9;
    for (size_t i = 0; i < ini.size(); ++i) {
        // Outside the 16 date characters the file must be the same byte for byte, and the equal
        // length checked above shows that nothing was moved.
        if (i < stamp || i >= stamp + 16) {
            EXPECT_EQ(ini[i], old[i]) << i;
        }
    }
    // The real clock is used here, so the test can require no more than that the old date is gone.
    EXPECT_NE(text.substr(stamp, 16), "01/02/2003 04:05");
}

TEST_F(KrvCapturePeers, CapturedImageRestoresOntoSmallerAndLargerDisks) {
    ASSERT_EQ(CaptureDisk(), 0);
    // An area without SMBIOS tables: the empty BIOS code, which every list holds.
    WriteBytes(dir.File("bios.bin"), std::vector<u8>(0x10000, 0));
    ScopedEnv bios("VODRA_BIOS_AREA", dir.File("bios.bin"));

    struct Target {
        const char* name;
        u32 cylinders;
    };
    // At 16 * 63 = 1008 sectors per cylinder the targets have 24 * 1008 = 24192 and 203 * 1008 =
    // 204624 sectors. The captured disk has 65536, so one is well below it and the other well
    // above.
    for (const Target& t : {Target{"smaller", 24}, Target{"larger", 203}}) {
        SCOPED_TRACE(t.name);
        // Each target gets a platform of its own, so the console text and the disk of the first
        // restore can't influence the second.
        FakePlatform host;
        FakeDisk target = MakeFakeDisk(t.cylinders * 16 * 63);
        target.info.heads = 16;
        target.info.sectorsPerTrack = 63;
        host.disks[1] = std::move(target);
        const std::wstring file = FromUtf8(image);
        ASSERT_EQ(RestoreKrvImage(*MakeReporter(0), JobOn(file.c_str())), 0)
            << ToUtf8(host.console);

        const std::vector<u8>& restored = host.disks[1].data;
        // The start is taken from the partition table the restore wrote, since it need not be the
        // captured disk's sector 32.
        const u32 start = PartitionStart(BytesOfMemory(&restored));
        const std::string name = dir.File(std::string(t.name) + ".img");
        WriteBytes(name, restored);
        ASSERT_TRUE(
            ExtractPartition(restored, static_cast<size_t>(start) * SECTOR, name + ".part"));
        ExpectCleanFsck(name + ".part");
        // The tree that comes back after capture and restore is compared with the host files that
        // mcopy read at the beginning, so both directions are covered by one comparison.
        ExpectSameTree(name, static_cast<size_t>(start) * SECTOR, tree,
                       dir.File(std::string(t.name) + ".out"));
    }
}

}  // namespace
