// Faults spread over the run of every job: a device sector that cannot be read or
// written, an image file whose medium fills up (with a short transfer or none) and
// an image file that ends early. Each job must fail with its own message and
// result; a capture must leave the source disk and an existing image of the same
// name as they were, with no half-written file behind; a write job must stop at the
// failing transfer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/image_header.h"
#include "format/mbr.h"
#include "restore/restore.h"
#include "support/damage.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/fat_disk.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

constexpr int WATCHDOG_SECONDS = 60;
constexpr u32 SECTOR = 512;
constexpr u8 STALE = 0xF6;
const char INI_TEXT[] = "[Image]\r\nModDate=01/02/2003 04:05\r\nKRVBIOS=B52H8\r\n";
const std::string OLD_IMAGE = "an earlier image that a failed capture must leave alone";

constexpr wchar_t KRV_COPY_FAILED[] = L"ERROR: An error occurred, copy failed...\r\n";
constexpr wchar_t KRV_NOT_MOUNTED[] = L"***ERROR*** Couldn't mount source volume...\r\n";
constexpr wchar_t FLAT_NOT_MOUNTED[] = L"***ERROR*** Open Volume failed!\n";
constexpr wchar_t FLAT_NOT_HIDDEN[] =
    L"***ERROR*** Couldn't hide the profile folder on the disk!\n";
constexpr wchar_t FLAT_HEADER_WRITE[] = L"***ERROR*** fwrite(pBuffer,512,1,ofp) failed!\n";
constexpr wchar_t WRITE_DISK_FAILED[] = L"***ERROR*** Error writing to the disk device!\n";
constexpr wchar_t READ_IMG_FAILED[] = L"***ERROR*** Error reading the IMG file!\n";
constexpr wchar_t HEADER_READ_FAILED[] = L"***ERROR*** read failed while testing for header!\n";
constexpr wchar_t NO_MBR[] = L"***ERROR*** Couldn't read IMG MBR!\n";
constexpr wchar_t MBR_WRITE[] = L"***ERROR*** Couldn't write MBR to disk.\n";
constexpr wchar_t PBR_WRITE[] = L"***ERROR*** Couldn't write PBR to target disk.\n";
constexpr wchar_t COPY_WRITE[] = L"***ERROR*** error while writing data to target disk....\n";
constexpr wchar_t COPY_READ[] = L"***ERROR*** error while reading data area from IMG file....\n";
constexpr wchar_t FIXUP_FAILED[] = L"***ERROR*** error while updating FATs and directories....\n";
constexpr wchar_t FAT_WRITE[] = L"***ERROR*** While writing fixed up FAT";
// Stands for the flat capture's chunk messages, whose numbers the test fills in.
constexpr wchar_t CHUNK_READ[] = L"<chunk read>";
constexpr wchar_t CHUNK_WRITE[] = L"<chunk write>";

bool Exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::vector<u8> Text(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

// ---- Fixtures ---------------------------------------------------------------------

// The capture source: 36 cylinders of 4 x 63 sectors, with a file large enough for
// several transfer batches. The KRV capture's volume has clusters of 2 sectors (about
// 4,470 clusters, FAT16), the smallest a restore lays out; the flat capture's keeps
// clusters of 1 sector.
constexpr u32 SOURCE_HEADS = 4;
constexpr u32 SOURCE_TRACK = 63;
constexpr u32 SOURCE_CYLINDER = SOURCE_HEADS * SOURCE_TRACK;
constexpr u32 SOURCE_SECTORS = 36 * SOURCE_CYLINDER;

FatFixture SourceDisk(u8 sectorsPerCluster) {
    VolumeShape shape;
    shape.dwDiskSectors = SOURCE_SECTORS;
    shape.dwPartitionStart = SOURCE_TRACK;
    shape.bySectorsPerCluster = sectorsPerCluster;
    return BuildFatFixture(
        DirNode("", {FileNode("IMAGE.INI", Text(INI_TEXT)), FileNode("A.BIN", 2000, 1),
                     FileNode("BIG.BIN", 100000, 2),
                     DirNode("B", {FileNode("C.BIN", 700, 3),
                                   DirNode("D", {FileNode("E.BIN", 1500, 4)})}),
                     DirNode("Documents and Settings",
                             {DirNode("Default User", {FileNode("NTUSER.DAT", 3000, 5)})}),
                     FileNode("LAST.BIN", 600, 6)}),
        shape);
}

// The flat write's image: a header and 1000 sectors, for a target of 1008 sectors
// with one sector per track and one head.
constexpr u32 FLAT_BODY_SECTORS = 1000;
constexpr u32 FLAT_TARGET_SECTORS = 1008;
constexpr u32 FLAT_CHUNK = 32;

std::vector<u8> FlatImageBytes() {
    std::vector<u8> bytes = MakeHeader(IMAGE_FLAT, FLAT_BODY_SECTORS, "B52H8,B52H5");
    const std::vector<u8> body = PatternSectors(FLAT_BODY_SECTORS, 3);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// The KRV restore's image, onto a target of 150 x 4 x 32 sectors. BIG.BIN comes
// after every folder, so that the dry run over the image's tree never reads it.
KrvImage RestoreImage() {
    KrvNode root;
    root.isDirectory = true;
    root.children = {
        KrvFile("ONE.BIN", PatternBytes(100, 1)),
        KrvFolder("DIR", {KrvFolder("SUB", {KrvFile("X.TXT", PatternBytes(50, 2))})}),
        KrvFile("TWO.BIN", PatternBytes(3000, 3)),
        KrvFile("BIG.BIN", PatternBytes(200000, 4)),
    };
    return BuildKrvImage(root, {});
}

FakeDisk StaleTarget(u32 cylinders, u32 heads, u32 track) {
    FakeDisk disk = MakeFakeDisk(cylinders * heads * track);
    disk.info.heads = heads;
    disk.info.sectorsPerTrack = track;
    std::fill(disk.data.begin(), disk.data.end(), STALE);
    return disk;
}

// ---- Where a fault lies ---------------------------------------------------------

enum class Job { FlatWrite, KrvRestore, FlatCapture, KrvCapture };
enum class Fault { DeviceRead, DeviceWrite, FileWrite, FileRead };

// A place named by what it holds, resolved against the job's fixture.
enum class Place {
    Sector,           // value: a sector of the disk
    Mbr,              // sector 0
    BootSector,       // the partition's first sector
    LastReserved,     // the target's last reserved sector (restore)
    Fat,              // FAT copy value + 1, its second sector (captures: copy 1)
    RootDirectory,    // the root directory's first sector + value
    ClusterOf,        // cluster number value of the chain of path (-1: the last)
    CopySector,       // restore: the per-mille value of the copied data area
    ImageBytes,       // an offset of the image file: value bytes
    ImagePerMille,    // an offset of the image file: value per mille of its length
    ImageFromEnd,     // an offset of the image file: its length - value
    ImageRootSector,  // restore: the image's root directory, value bytes into it
};

struct FaultCase {
    const char* name;
    Job job;
    Fault fault;
    Place place;
    i64 value;
    const char* path;    // ClusterOf
    int occurrence;      // DeviceWrite: the transfer covering the sector that fails (0: first)
    bool shortTransfer;  // FileWrite
    int result;
    const wchar_t* message;
    bool touchesDisk;  // a write job: the disk is written before the fault
};

FaultCase Capture(const char* name, Job job, Fault fault, Place place, i64 value, const char* path,
                  int result, const wchar_t* message, bool shortTransfer = true) {
    return {name, job, fault, place, value, path, 0, shortTransfer, result, message, false};
}
FaultCase Write(const char* name, Job job, Fault fault, Place place, i64 value, int occurrence,
                int result, const wchar_t* message, bool touchesDisk) {
    return {name,       job,  fault,  place,   value,      nullptr,
            occurrence, true, result, message, touchesDisk};
}

constexpr Job FLAT_W = Job::FlatWrite;
constexpr Job KRV_R = Job::KrvRestore;
constexpr Job FLAT_C = Job::FlatCapture;
constexpr Job KRV_C = Job::KrvCapture;
constexpr Fault DEV_R = Fault::DeviceRead;
constexpr Fault DEV_W = Fault::DeviceWrite;
constexpr Fault FILE_W = Fault::FileWrite;
constexpr Fault FILE_R = Fault::FileRead;

const FaultCase kCases[] = {
    // Flat write: the device fails at sectors across the body; the image file ends
    // inside the header, inside the first chunk, in the middle and at its last byte.
    Write("Sector0", FLAT_W, DEV_W, Place::Sector, 0, 0, 4, WRITE_DISK_FAILED, false),
    // The disk's own sector 0 loses its signature before the first chunk.
    Write("Sector31", FLAT_W, DEV_W, Place::Sector, 31, 0, 4, WRITE_DISK_FAILED, true),
    // The image's sector 0 goes on the disk after every other.
    Write("FinalSector0", FLAT_W, DEV_W, Place::Sector, 0, 1, 4, WRITE_DISK_FAILED, true),
    Write("Sector32", FLAT_W, DEV_W, Place::Sector, 32, 0, 4, WRITE_DISK_FAILED, true),
    Write("Sector333", FLAT_W, DEV_W, Place::Sector, 333, 0, 4, WRITE_DISK_FAILED, true),
    Write("Sector640", FLAT_W, DEV_W, Place::Sector, 640, 0, 4, WRITE_DISK_FAILED, true),
    Write("Sector999", FLAT_W, DEV_W, Place::Sector, 999, 0, 4, WRITE_DISK_FAILED, true),
    Write("FileEndsInTheHeader", FLAT_W, FILE_R, Place::ImageBytes, 100, 0, 3, HEADER_READ_FAILED,
          false),
    Write("FileEndsInChunk0", FLAT_W, FILE_R, Place::ImageBytes, 512 + 7 * 512 + 10, 0, 4,
          READ_IMG_FAILED, true),
    Write("FileEndsHalfway", FLAT_W, FILE_R, Place::ImagePerMille, 500, 0, 4, READ_IMG_FAILED,
          true),
    Write("FileEndsAtItsLastByte", FLAT_W, FILE_R, Place::ImageFromEnd, 1, 0, 4, READ_IMG_FAILED,
          true),

    // KRV restore: every write of the run, the read of the disk's MBR, and the image
    // file ending before and after the disk is touched. The MBR is written twice:
    // first without its signature, and last with its final contents.
    Write("MbrWrite", KRV_R, DEV_W, Place::Mbr, 0, 0, -1, MBR_WRITE, false),
    Write("FinalMbrWrite", KRV_R, DEV_W, Place::Mbr, 0, 1, -1, MBR_WRITE, true),
    Write("BootSectorWrite", KRV_R, DEV_W, Place::BootSector, 0, 0, -1, PBR_WRITE, true),
    Write("ReservedSectorWrite", KRV_R, DEV_W, Place::LastReserved, 0, 0, -1, PBR_WRITE, true),
    Write("FirstCopyChunk", KRV_R, DEV_W, Place::CopySector, 0, 0, -1, COPY_WRITE, true),
    Write("MiddleCopyChunk", KRV_R, DEV_W, Place::CopySector, 500, 0, -1, COPY_WRITE, true),
    Write("LastCopyChunk", KRV_R, DEV_W, Place::CopySector, 999, 0, -1, COPY_WRITE, true),
    Write("RootWrite", KRV_R, DEV_W, Place::RootDirectory, 0, 0, -1, FIXUP_FAILED, true),
    Write("FirstFatWrite", KRV_R, DEV_W, Place::Fat, 0, 0, -1, FAT_WRITE, true),
    Write("SecondFatWrite", KRV_R, DEV_W, Place::Fat, 1, 0, -1, FAT_WRITE, true),
    Write("MbrRead", KRV_R, DEV_R, Place::Mbr, 0, 0, -1, MBR_WRITE, false),
    Write("FileEndsInTheHeader", KRV_R, FILE_R, Place::ImageBytes, 100, 0, -1, HEADER_READ_FAILED,
          false),
    Write("FileEndsInTheMbr", KRV_R, FILE_R, Place::ImageBytes, 600, 0, -1, NO_MBR, false),
    Write("FileEndsInTheRoot", KRV_R, FILE_R, Place::ImageRootSector, 100, 0, -1, FIXUP_FAILED,
          false),
    Write("FileEndsInTheData", KRV_R, FILE_R, Place::ImagePerMille, 700, 0, -1, COPY_READ, true),
    Write("FileEndsAtItsLastByte", KRV_R, FILE_R, Place::ImageFromEnd, 1, 0, -1, COPY_READ, true),

    // Flat capture: reads across the whole disk, the system areas first.
    Capture("Mbr", FLAT_C, DEV_R, Place::Mbr, 0, nullptr, 5, FLAT_NOT_MOUNTED),
    Capture("BootSector", FLAT_C, DEV_R, Place::BootSector, 0, nullptr, 5, FLAT_NOT_MOUNTED),
    Capture("Fat", FLAT_C, DEV_R, Place::Fat, 0, nullptr, 5, FLAT_NOT_MOUNTED),
    Capture("RootDirectory", FLAT_C, DEV_R, Place::RootDirectory, 1, nullptr, 5, FLAT_NOT_MOUNTED),
    Capture("ProfileFolder", FLAT_C, DEV_R, Place::ClusterOf, 0, "DOCUME~1", 3, FLAT_NOT_HIDDEN),
    Capture("ImageIni", FLAT_C, DEV_R, Place::ClusterOf, 0, "IMAGE.INI", 3, CHUNK_READ),
    Capture("BigFileMiddle", FLAT_C, DEV_R, Place::ClusterOf, 100, "BIG.BIN", 3, CHUNK_READ),
    Capture("LastFile", FLAT_C, DEV_R, Place::ClusterOf, -1, "LAST.BIN", 3, CHUNK_READ),
    Capture("FreeSpace", FLAT_C, DEV_R, Place::Sector, 2500, nullptr, 3, CHUNK_READ),
    Capture("LastSector", FLAT_C, DEV_R, Place::Sector, SOURCE_SECTORS - 1, nullptr, 3, CHUNK_READ),
    // Flat capture: the image's medium fills up.
    Capture("FullBeforeTheHeader", FLAT_C, FILE_W, Place::ImageBytes, 0, nullptr, 3,
            FLAT_HEADER_WRITE),
    Capture("FullInTheHeader", FLAT_C, FILE_W, Place::ImageBytes, 100, nullptr, 3,
            FLAT_HEADER_WRITE),
    Capture("FullAtAQuarter", FLAT_C, FILE_W, Place::ImagePerMille, 250, nullptr, 3, CHUNK_WRITE),
    Capture("FullHalfway", FLAT_C, FILE_W, Place::ImagePerMille, 500, nullptr, 3, CHUNK_WRITE),
    Capture("FullHalfwayNothingWritten", FLAT_C, FILE_W, Place::ImagePerMille, 500, nullptr, 3,
            CHUNK_WRITE, false),
    Capture("FullOneByteShort", FLAT_C, FILE_W, Place::ImageFromEnd, 1, nullptr, 3, CHUNK_WRITE),

    // KRV capture: reads at the mount, in the sizing pass, in the copy; data that
    // the copy never reads (free space, the hidden profile folder's files).
    Capture("Mbr", KRV_C, DEV_R, Place::Mbr, 0, nullptr, -1, KRV_NOT_MOUNTED),
    Capture("BootSector", KRV_C, DEV_R, Place::BootSector, 0, nullptr, -1, KRV_NOT_MOUNTED),
    Capture("Fat", KRV_C, DEV_R, Place::Fat, 0, nullptr, -1, KRV_NOT_MOUNTED),
    Capture("RootDirectory", KRV_C, DEV_R, Place::RootDirectory, 1, nullptr, -1, KRV_NOT_MOUNTED),
    Capture("Folder", KRV_C, DEV_R, Place::ClusterOf, 0, "B/D", -1, KRV_COPY_FAILED),
    Capture("ProfileFolder", KRV_C, DEV_R, Place::ClusterOf, 0, "DOCUME~1", -1, KRV_COPY_FAILED),
    Capture("ImageIni", KRV_C, DEV_R, Place::ClusterOf, 0, "IMAGE.INI", -1, KRV_COPY_FAILED),
    Capture("FirstFile", KRV_C, DEV_R, Place::ClusterOf, 0, "A.BIN", -1, KRV_COPY_FAILED),
    // BIG.BIN: 98 clusters, read in batches of 32 (64 sectors); cluster 40 is in the second.
    Capture("BigFileSecondBatch", KRV_C, DEV_R, Place::ClusterOf, 40, "BIG.BIN", -1,
            KRV_COPY_FAILED),
    Capture("BigFileLastBatch", KRV_C, DEV_R, Place::ClusterOf, -1, "BIG.BIN", -1, KRV_COPY_FAILED),
    Capture("NestedFile", KRV_C, DEV_R, Place::ClusterOf, 1, "B/D/E.BIN", -1, KRV_COPY_FAILED),
    Capture("LastFile", KRV_C, DEV_R, Place::ClusterOf, -1, "LAST.BIN", -1, KRV_COPY_FAILED),
    Capture("FreeSpaceIsNeverRead", KRV_C, DEV_R, Place::Sector, 2500, nullptr, 0, nullptr),
    Capture("HiddenFileIsNeverRead", KRV_C, DEV_R, Place::ClusterOf, 0,
            "DOCUME~1/DEFAUL~1/NTUSER.DAT", 0, nullptr),
    // KRV capture: the image's medium fills up.
    Capture("FullAtOnce", KRV_C, FILE_W, Place::ImageBytes, 0, nullptr, -1, KRV_COPY_FAILED),
    Capture("FullInTheMbr", KRV_C, FILE_W, Place::ImageBytes, 600, nullptr, -1, KRV_COPY_FAILED),
    Capture("FullAtAQuarter", KRV_C, FILE_W, Place::ImagePerMille, 250, nullptr, -1,
            KRV_COPY_FAILED),
    Capture("FullHalfway", KRV_C, FILE_W, Place::ImagePerMille, 500, nullptr, -1, KRV_COPY_FAILED),
    Capture("FullHalfwayNothingWritten", KRV_C, FILE_W, Place::ImagePerMille, 500, nullptr, -1,
            KRV_COPY_FAILED, false),
    Capture("FullOneByteShort", KRV_C, FILE_W, Place::ImageFromEnd, 1, nullptr, -1,
            KRV_COPY_FAILED),
};

const char* JobName(Job job) {
    switch (job) {
        case Job::FlatWrite:
            return "FlatWrite";
        case Job::KrvRestore:
            return "KrvRestore";
        case Job::FlatCapture:
            return "FlatCapture";
        case Job::KrvCapture:
            return "KrvCapture";
    }
    return "";
}

std::string Describe(const FaultCase& c) {
    return std::string(JobName(c.job)) + "_" + c.name;
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) {
    return Describe(info.param);
}

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << JobName(c.job) << "/" << c.name;
}

// ---- The platform -----------------------------------------------------------------

// Image files fill up or end early (FaultyFilePlatform); a chosen write covering a
// sector fails only at its given occurrence (the fault wrapper of the fake disk), so
// that a sector written twice (a directory copied, then fixed up) can fail the
// second time.
using FaultHost = FaultyFilePlatform;

bool Dismounted(const FakePlatform& host) {
    return std::any_of(host.events.begin(), host.events.end(),
                       [](const std::string& e) { return e.rfind("dismount", 0) == 0; });
}

class FaultInjection : public ::testing::TestWithParam<FaultCase> {
  protected:
    int RunJob(Job job) {
        const std::wstring name = FromUtf8(image);
        int result = 0x7FFF;
        RunWithWatchdog(Describe(GetParam()), WATCHDOG_SECONDS, [&] {
            switch (job) {
                case Job::FlatWrite:
                    result = WriteFlatImage(*MakeReporter(0), JobOn(name.c_str()));
                    break;
                case Job::KrvRestore:
                    result = RestoreKrvImage(*MakeReporter(0), JobOn(name.c_str()));
                    break;
                case Job::FlatCapture:
                    result = CaptureFlatImage(*MakeReporter(0), JobOn(name.c_str()));
                    break;
                case Job::KrvCapture:
                    result = CaptureKrvImage(*MakeReporter(0), JobOn(name.c_str()), nullptr);
                    break;
            }
        });
        return result;
    }

    TempDir dir;
    ScopedEmptyBiosArea biosArea{dir};
    const std::string image = dir.File("flash.img");

  private:
};

// The sector a place names on a capture's source disk.
i64 SourceSector(FatFixture& f, const FaultCase& c) {
    switch (c.place) {
        case Place::Sector:
            return c.value;
        case Place::Mbr:
            return 0;
        case Place::BootSector:
            return f.shape.dwPartitionStart;
        case Place::Fat:
            return f.layout.dwFirstFatSector + c.value * f.layout.dwSectorsPerFat + 1;
        case Place::RootDirectory:
            return f.layout.dwRootDirSector + c.value;
        case Place::ClusterOf: {
            const u8* e = f.Find(c.path);
            EXPECT_NE(e, nullptr) << c.path;
            if (e == nullptr)
                return -1;
            const std::vector<u16> chain = f.Chain(EntryFirstCluster(e));
            EXPECT_FALSE(chain.empty()) << c.path;
            if (chain.empty())
                return -1;
            const u16 cluster = c.value < 0 ? chain.back() : chain.at(static_cast<size_t>(c.value));
            return static_cast<i64>(ClusterOffset(f.shape, cluster) / SECTOR);
        }
        default:
            ADD_FAILURE() << "not a source place";
            return -1;
    }
}

i64 FileOffset(const FaultCase& c, i64 length, i64 imageRootSector) {
    switch (c.place) {
        case Place::ImageBytes:
            return c.value;
        case Place::ImagePerMille:
            return length * c.value / 1000;
        case Place::ImageFromEnd:
            return length - c.value;
        case Place::ImageRootSector:
            return imageRootSector * SECTOR + c.value;
        default:
            ADD_FAILURE() << "not a file place";
            return -1;
    }
}

TEST_P(FaultInjection, FailsWithItsOwnMessageAndLeavesNothingHalfDone) {
    const FaultCase& c = GetParam();
    FaultHost host;

    if (c.job == Job::FlatCapture || c.job == Job::KrvCapture) {
        FatFixture source = SourceDisk(c.job == Job::KrvCapture ? 2 : 1);
        ASSERT_FALSE(source.disk.empty());
        i64 imageLength = 0;
        if (c.fault == Fault::FileWrite) {
            if (c.job == Job::FlatCapture) {
                imageLength = IMAGE_HEADER_SIZE + static_cast<i64>(SOURCE_SECTORS) * SECTOR;
            } else {
                // The length of a good image of the same disk.
                FakePlatform reference;
                reference.disks[1] = FakeDiskOf(source.disk, SOURCE_HEADS, SOURCE_TRACK);
                const std::wstring name = FromUtf8(dir.File("reference.krv"));
                ASSERT_EQ(CaptureKrvImage(*MakeReporter(0), JobOn(name.c_str()), nullptr), 0);
                imageLength = static_cast<i64>(ReadBytes(dir.File("reference.krv")).size());
            }
            SetHost(&host.Services());  // the reference platform put the Linux host back
        }
        host.disks[1] = FakeDiskOf(source.disk, SOURCE_HEADS, SOURCE_TRACK);
        i64 sector = -1;
        if (c.fault == Fault::DeviceRead) {
            sector = SourceSector(source, c);
            ASSERT_GE(sector, 0);
            host.disks[1].failReadAt = sector;
        } else {
            host.plan.capacity = FileOffset(c, imageLength, 0);
            host.plan.shortTransfer = c.shortTransfer;
        }
        WriteBytes(image, Text(OLD_IMAGE));
        const std::vector<u8> before = host.disks[1].data;

        const int result = RunJob(c.job);

        EXPECT_EQ(result, c.result) << ToUtf8(host.console);
        std::wstring message = c.message != nullptr ? c.message : L"";
        const u32 chunkStart =
            static_cast<u32>(sector < 0 ? 0 : sector / SOURCE_CYLINDER) * SOURCE_CYLINDER;
        if (message == CHUNK_READ) {
            message = FormatText(L"***ERROR*** ReadSectors(%08lX,%04X,...) failed!\n",
                                 static_cast<unsigned long>(chunkStart), SOURCE_CYLINDER);
        } else if (message == CHUNK_WRITE) {
            message = FormatText(L"***ERROR*** fwrite(pBuffer,1,%ld,ofp) failed!\n",
                                 static_cast<long>(SOURCE_CYLINDER * SECTOR));
        }
        if (!message.empty()) {
            EXPECT_NE(host.console.find(message), std::wstring::npos)
                << "expected: " << ToUtf8(message) << "\nconsole: " << ToUtf8(host.console);
        }
        if (c.fault == Fault::FileWrite) {
            EXPECT_GT(host.failedTransfers, 0) << "the fault was never reached";
        }
        EXPECT_TRUE(host.disks[1].data == before) << "the source disk was changed";
        EXPECT_FALSE(Exists(image + ".partial")) << "a half-written image was left";
        if (result == 0) {
            const std::vector<u8> written = ReadBytes(image);
            ASSERT_GT(written.size(), IMAGE_HEADER_SIZE);
            EXPECT_EQ(std::memcmp(&written[IH_SIGNATURE], IMAGE_SIGNATURE, 12), 0);
        } else {
            EXPECT_EQ(ReadBytes(image), Text(OLD_IMAGE)) << "the existing image was changed";
            EXPECT_EQ(host.console.find(L"Completed successfully"), std::wstring::npos);
        }
        if (Dismounted(host)) {
            EXPECT_EQ(host.events.back(), "mount DSK1:");
        }
        EXPECT_EQ(host.openDevices, 0);
        return;
    }

    // The write jobs.
    std::vector<u8> file;
    i64 imageRootSector = 0;
    u32 sector = 0;
    if (c.job == Job::FlatWrite) {
        file = FlatImageBytes();
        host.disks[1] = StaleTarget(FLAT_TARGET_SECTORS, 1, 1);
        if (c.fault == Fault::DeviceWrite)
            sector = static_cast<u32>(c.value);
    } else {
        KrvImage krv = RestoreImage();
        ASSERT_TRUE(krv.ok);
        file = krv.bytes;
        imageRootSector = krv.headerSectors + krv.rootDirSector;
        // Where the restore puts things on this target, from a good run.
        FakePlatform reference;
        reference.disks[1] = StaleTarget(150, 4, 32);
        WriteBytes(image, file);
        const std::wstring name = FromUtf8(image);
        ASSERT_EQ(RestoreKrvImage(*MakeReporter(0), JobOn(name.c_str())), 0)
            << ToUtf8(reference.console);
        const DiskBytes written = BytesOfMemory(&reference.disks[1].data);
        const u32 start = PartitionStart(written);
        const FatDiskReader volume(written, static_cast<u64>(start) * SECTOR);
        const u32 reserved = volume.Boot().reservedSectors;
        const u32 fatSectors = volume.Boot().sectorsPerFat;
        const u32 firstFat = static_cast<u32>(volume.Areas().fatOffset / SECTOR);
        const u32 root = static_cast<u32>(volume.Areas().RootOffset() / SECTOR);
        const u32 copySectors = static_cast<u32>(file.size() / SECTOR - imageRootSector);
        switch (c.place) {
            case Place::Mbr:
                sector = 0;
                break;
            case Place::BootSector:
                sector = start;
                break;
            case Place::LastReserved:
                ASSERT_GT(reserved, 1u) << "the layout has no reserved sector behind the boot";
                sector = start + reserved - 1;
                break;
            case Place::Fat:
                sector = firstFat + static_cast<u32>(c.value) * fatSectors;
                break;
            case Place::RootDirectory:
                sector = root + static_cast<u32>(c.value);
                break;
            case Place::CopySector: {
                // The copy leaves the directories to the fix-up; the data area's first
                // cluster holds the first file.
                const u32 rootSectors = volume.Boot().rootEntries * 32 / SECTOR;
                const u32 dataSectors = copySectors - rootSectors;
                sector = root + rootSectors + static_cast<u32>((dataSectors - 1) * c.value / 999);
                break;
            }
            default:
                break;
        }
        host.disks[1] = StaleTarget(150, 4, 32);
    }
    SetHost(&host.Services());  // a reference platform put the Linux host back
    WriteBytes(image, file);
    if (c.fault == Fault::DeviceWrite) {
        host.disks[1].failWriteAt = sector;
        host.disks[1].failWriteOccurrence = c.occurrence;
    } else if (c.fault == Fault::DeviceRead) {
        host.disks[1].failReadAt = sector;
    } else {
        host.plan.readLimit = FileOffset(c, static_cast<i64>(file.size()), imageRootSector);
    }
    const std::vector<u8> before = host.disks[1].data;

    const int result = RunJob(c.job);

    EXPECT_EQ(result, c.result) << ToUtf8(host.console);
    EXPECT_NE(host.console.find(c.message), std::wstring::npos)
        << "expected: " << ToUtf8(c.message) << "\nconsole: " << ToUtf8(host.console);
    EXPECT_EQ(host.console.find(L"completed successfully"), std::wstring::npos);
    EXPECT_EQ(host.console.find(L"Completed successfully"), std::wstring::npos);
    EXPECT_EQ(host.openDevices, 0);
    if (c.fault == Fault::DeviceWrite) {
        EXPECT_EQ(host.disks[1].log.failedWrites, 1) << "the fault was never reached";
    } else if (c.fault == Fault::FileRead) {
        EXPECT_GT(host.failedTransfers, 0) << "the fault was never reached";
    }
    const bool written = host.disks[1].data != before;
    EXPECT_EQ(written, c.touchesDisk);
    if (c.job == Job::KrvRestore) {
        // Mounted again on every path; untouched when refused before the first write.
        ASSERT_FALSE(host.events.empty());
        EXPECT_EQ(host.events.back(), "mount DSK1:");
        EXPECT_EQ(Dismounted(host), c.touchesDisk || c.fault != Fault::FileRead);
        return;
    }
    // The flat write stops at the failing chunk: the body up to it is on the disk
    // behind the disk's own sector 0 without its signature, nothing from it on.
    u64 failedChunk = 0;
    if (c.fault == Fault::DeviceWrite) {
        failedChunk = sector / FLAT_CHUNK * FLAT_CHUNK;
    } else if (host.plan.readLimit >= static_cast<i64>(IMAGE_HEADER_SIZE)) {
        failedChunk = static_cast<u64>(host.plan.readLimit - IMAGE_HEADER_SIZE) / SECTOR /
                      FLAT_CHUNK * FLAT_CHUNK;
    }
    if (c.name == std::string("FinalSector0"))
        failedChunk = FLAT_BODY_SECTORS;
    std::vector<u8> expected = before;
    if (c.touchesDisk) {
        expected[MBR_SIGNATURE] = 0;
        expected[MBR_SIGNATURE + 1] = 0;
    }
    if (failedChunk > 1) {
        std::copy(file.begin() + IMAGE_HEADER_SIZE + SECTOR,
                  file.begin() + IMAGE_HEADER_SIZE + static_cast<long>(failedChunk * SECTOR),
                  expected.begin() + SECTOR);
    }
    EXPECT_TRUE(host.disks[1].data == expected)
        << "not the body before the failing chunk behind an unsigned sector 0";
}

INSTANTIATE_TEST_SUITE_P(Spread, FaultInjection, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
