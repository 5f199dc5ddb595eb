// Damaged inputs for every job that reads a disk or an image: small valid fixtures
// (a FAT16 disk, a KRV image, a flat image) with one field broken, each run under a
// watchdog. A refusal is a failure result with a clear message that leaves the
// source disk, or the target disk, as it was and no image file behind; a damage
// that a job carries by design is named as such and must leave the source as it was.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "app/texts.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "capture/image_ini.h"
#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "format/mbr.h"
#include "restore/image_review.h"
#include "restore/restore.h"
#include "support/damage.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

constexpr int WATCHDOG_SECONDS = 30;
constexpr u8 STALE = 0xF6;  // what a restore target holds before the run
constexpr char PROFILE_NAME[] = "DOCUME~1";
const char INI_TEXT[] = "[Image]\r\nModDate=01/02/2003 04:05\r\nKRVBIOS=B52H8\r\n";

// Messages of the jobs.
constexpr wchar_t KRV_COPY_FAILED[] = L"ERROR: An error occurred, copy failed...\r\n";
constexpr wchar_t KRV_NOT_MOUNTED[] = L"***ERROR*** Couldn't mount source volume...\r\n";
constexpr wchar_t KRV_DONE[] = L"100% completed.";
constexpr wchar_t FLAT_NOT_MOUNTED[] = L"***ERROR*** Open Volume failed!\n";
constexpr wchar_t FLAT_NOT_HIDDEN[] =
    L"***ERROR*** Couldn't hide the profile folder on the disk!\n";
constexpr wchar_t FLAT_DONE[] = L"Completed successfully!";
constexpr wchar_t INVALID_IMAGE[] = L"***ERROR*** Invalid image file!\n";
constexpr wchar_t INVALID_IMAGE_CR[] = L"***ERROR*** Invalid image file!\r\n";
constexpr wchar_t HEADER_READ_FAILED[] = L"***ERROR*** read failed while testing for header!\n";
constexpr wchar_t BAD_MBR[] = L"***ERROR*** invalid settings in image file MBR.\r\n";
constexpr wchar_t NO_PBR[] = L"***ERROR*** Couldn't read IMG PBR!\n";
constexpr wchar_t RESTORE_TOO_SMALL[] = L"***ERROR*** FATAL: Target disk is too small.\r\n";
constexpr wchar_t FIXUP_FAILED[] = L"***ERROR*** error while updating FATs and directories....\n";
constexpr wchar_t RESTORE_DONE[] = L"Completed successfully!";
constexpr wchar_t FLAT_LENGTH[] = L"***ERROR*** Flat file length does not match sector size!\n";
constexpr wchar_t FLAT_TOO_SMALL[] = L"***ERROR*** The target disk is too small!\n";
constexpr wchar_t FLAT_WRITTEN[] = L"Operation completed successfully";

// ---- Fixtures ---------------------------------------------------------------------

std::vector<u8> Text(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

// The source disk: 36 cylinders of 4 x 63 sectors, two sectors per cluster (about
// 4,470 clusters: FAT16, and a cluster size a restore lays out). Root slots:
// IMAGE.INI 0, A.BIN 1, the long name's run 2-3 and its short entry 4, B 5,
// LAST.BIN 6, the profile folder's run 7-8 and short entry 9.
VolumeShape SourceShape() {
    VolumeShape shape;
    shape.dwDiskSectors = 36 * 4 * 63;
    shape.dwPartitionStart = 63;
    shape.bySectorsPerCluster = 2;
    return shape;
}

std::vector<FsNode> SourceChildren() {
    return {FileNode("IMAGE.INI", Text(INI_TEXT)),
            FileNode("A.BIN", 2000, 1),
            FileNode("A long file name.txt", 100, 2),
            DirNode("B", {FileNode("C.BIN", 700, 3), DirNode("D", {FileNode("E.BIN", 1500, 4)})}),
            FileNode("LAST.BIN", 600, 5),
            DirNode("Documents and Settings",
                    {DirNode("Default User", {FileNode("NTUSER.DAT", 3000, 6)})})};
}

FsNode SourceTree() {
    return DirNode("", SourceChildren());
}

// The same tree with a file whose path is longer than a walk's path buffer.
FsNode DeepTree() {
    FsNode leaf = FileNode("LEAF.TXT", 10, 7);
    for (int level = 0; level < 5; ++level)
        leaf = DirNode(std::string(60, 'n') + std::to_string(level), {leaf});
    std::vector<FsNode> children = SourceChildren();
    children.push_back(leaf);
    return DirNode("", children);
}

// The KRV image: clusters from 2 are ONE.BIN, DIR, DIR\SUB, DIR\SUB\X.TXT, TWO.BIN.
KrvNode ImageTree() {
    return SmallKrvTree();
}

// The restore target: 150 x 4 x 32 sectors.
constexpr u32 TARGET_CYLINDERS = 150;
constexpr u32 TARGET_HEADS = 4;
constexpr u32 TARGET_TRACK = 32;
constexpr u32 TARGET_SECTORS = TARGET_CYLINDERS * TARGET_HEADS * TARGET_TRACK;

// The flat image: a header and 64 sectors, for a target of 64 sectors.
constexpr u32 FLAT_SECTORS = 64;

std::vector<u8> FlatImage(u32 sectors) {
    std::vector<u8> bytes = MakeHeader(IMAGE_FLAT, sectors, "B52H8,B52H5");
    const std::vector<u8> body = PatternSectors(sectors, 9);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

void Reseal(std::vector<u8>* bytes) {
    (*bytes)[IH_CHECKSUM] = 0;
    SealImageHeader(bytes->data());
}

// ---- Damage to the source disk -------------------------------------------------

u8* Entry(FatFixture& f, const char* path) {
    u8* e = f.Find(path);
    EXPECT_NE(e, nullptr) << path;
    static u8 scratch[DIR_ENTRY_SIZE];
    return e != nullptr ? e : scratch;
}

u16 FirstCluster(FatFixture& f, const char* path) {
    return EntryFirstCluster(Entry(f, path));
}

// The first long-name entry of the run in front of a root short entry.
u8* RunStart(FatFixture& f, const char* path, int runLength) {
    const int slot = f.RootSlotOf(Entry(f, path));
    EXPECT_GE(slot, runLength) << path;
    return f.RootSlot(slot < runLength ? 0 : slot - runLength);
}

// count long-name entries whose first claims a run of claimed entries.
void PutLongNameRun(u8* entries, int count, int claimed) {
    const u16 chars[LFN_CHARS] = {'x', 'y', 'z', 'x', 'y', 'z', 'x', 'y', 'z', 'x', 'y', 'z', 'x'};
    for (int k = 0; k < count; ++k) {
        const u8 seq = static_cast<u8>(k == 0 ? LFN_FIRST_STORED | claimed : claimed - k);
        FormatLongNameEntry(entries + k * DIR_ENTRY_SIZE, seq, chars, 0x5A);
    }
}

void MarkDeleted(u8* entries, int count) {
    for (int k = 0; k < count; ++k) {
        u8* e = entries + k * DIR_ENTRY_SIZE;
        std::memset(e, 0, DIR_ENTRY_SIZE);
        std::memcpy(e, "GONE    TXT", 11);
        e[DIR_NAME] = DIR_MARK_DELETED;
    }
}

void ZeroPartitionEntry(FatFixture& f) {
    std::memset(f.Mbr() + MBR_PART1, 0, 16);
}
void PartitionStartPastTheDevice(FatFixture& f) {
    StoreLe32(f.Mbr() + MBR_PART1_LBA, f.shape.dwDiskSectors + 1000);
}
void BytesPerSectorZero(FatFixture& f) {
    StoreLe16(f.Boot() + BPB_BYTES_PER_SECTOR, 0);
}
void BytesPerSectorOdd(FatFixture& f) {
    StoreLe16(f.Boot() + BPB_BYTES_PER_SECTOR, 513);
}
void SectorsPerClusterZero(FatFixture& f) {
    f.Boot()[BPB_SECTORS_PER_CLUSTER] = 0;
}
void NoFat(FatFixture& f) {
    f.Boot()[BPB_FAT_COUNT] = 0;
}
void FatSizeZero(FatFixture& f) {
    StoreLe16(f.Boot() + BPB_SECTORS_PER_FAT, 0);
}
// 65535 entries: a root directory of 4096 sectors on a disk of 4032.
void RootEntriesAbsurd(FatFixture& f) {
    StoreLe16(f.Boot() + BPB_ROOT_ENTRIES, 0xFFFF);
}

void FileChainLoops(FatFixture& f) {
    const std::vector<u16> chain = f.Chain(FirstCluster(f, "A.BIN"));
    f.SetFat(chain.back(), chain.front());
}
void FileChainReachesClusterZero(FatFixture& f) {
    f.SetFat(f.Chain(FirstCluster(f, "A.BIN"))[1], 0);
}
void FileChainReachesClusterOne(FatFixture& f) {
    f.SetFat(f.Chain(FirstCluster(f, "A.BIN"))[1], 1);
}
void FileChainLeavesTheFat(FatFixture& f) {
    f.SetFat(f.Chain(FirstCluster(f, "A.BIN"))[1], 0xFFF0);
}
// A.BIN's second cluster leads into C.BIN's chain: both files own C.BIN's clusters.
void FileChainCrossesAnotherFile(FatFixture& f) {
    f.SetFat(f.Chain(FirstCluster(f, "A.BIN"))[1], FirstCluster(f, "B/C.BIN"));
}
void ProfileChainLoops(FatFixture& f) {
    const std::vector<u16> chain = f.Chain(FirstCluster(f, "DOCUME~1/DEFAUL~1/NTUSER.DAT"));
    f.SetFat(chain.back(), chain.front());
}
// The end of NTUSER.DAT's chain leads into LAST.BIN's: hiding the profile folder
// releases clusters that LAST.BIN still owns.
void ProfileChainCrossesAFile(FatFixture& f) {
    const std::vector<u16> chain = f.Chain(FirstCluster(f, "DOCUME~1/DEFAUL~1/NTUSER.DAT"));
    f.SetFat(chain.back(), FirstCluster(f, "LAST.BIN"));
}
void IniChainLoops(FatFixture& f) {
    const u16 first = FirstCluster(f, "IMAGE.INI");
    f.SetFat(first, first);
}
void IniChainLeavesTheFat(FatFixture& f) {
    f.SetFat(FirstCluster(f, "IMAGE.INI"), 0xFFF0);
}

void FolderPointsAtItsParent(FatFixture& f) {
    SetEntryFirstCluster(Entry(f, "B/D"), FirstCluster(f, "B"));
}
void FolderAtClusterZero(FatFixture& f) {
    SetEntryFirstCluster(Entry(f, "B/D"), 0);
}
void ProfileFolderPointsAtItsParent(FatFixture& f) {
    SetEntryFirstCluster(Entry(f, "DOCUME~1/DEFAUL~1"), FirstCluster(f, "DOCUME~1"));
}
void ProfileFolderAtClusterZero(FatFixture& f) {
    SetEntryFirstCluster(Entry(f, "DOCUME~1/DEFAUL~1"), 0);
}

// "A long file name.txt" has two long-name entries, stored 0x42, 0x01.
void SequenceByteWithoutFirstBit(FatFixture& f) {
    RunStart(f, "ALONGF~1.TXT", 2)[DIR_NAME] = 0x02;
}
// A run of 15 claimed: it swallows every entry behind it, the profile folder's too.
void SequenceByteClaimsFifteen(FatFixture& f) {
    RunStart(f, "ALONGF~1.TXT", 2)[DIR_NAME] = LFN_FIRST_STORED | 0x0F;
}
// Deleted entries up to the last two slots of the root, which begin a run of three
// whose short entry would lie past the root.
void RunEndsAtTheEndOfTheRoot(FatFixture& f) {
    const int used = 10;
    const int slots = f.shape.wRootEntries;
    MarkDeleted(f.RootSlot(used), slots - 2 - used);
    PutLongNameRun(f.RootSlot(slots - 2), 2, 3);
}
// The same at the end of the one cluster of folder B (".", "..", C.BIN, D).
void RunEndsAtTheEndOfAFolder(FatFixture& f) {
    u8* cluster = f.Cluster(FirstCluster(f, "B"));
    const int slots = static_cast<int>(f.ClusterBytes() / DIR_ENTRY_SIZE);
    MarkDeleted(cluster + 4 * DIR_ENTRY_SIZE, slots - 2 - 4);
    PutLongNameRun(cluster + (slots - 2) * DIR_ENTRY_SIZE, 2, 3);
}
// A claim of fifteen entries near the end of the root, with the profile folder's
// entries moved behind it: a run that cannot end inside the root, followed by
// entries of every kind.
void RunNearTheEndOfTheRootBeforeTheProfile(FatFixture& f) {
    const int slots = f.shape.wRootEntries;
    const int profile = f.RootSlotOf(Entry(f, "DOCUME~1")) - 2;
    u8 moved[3 * DIR_ENTRY_SIZE];
    std::memcpy(moved, f.RootSlot(profile), sizeof moved);
    MarkDeleted(f.RootSlot(profile), slots - profile);
    PutLongNameRun(f.RootSlot(slots - 12), 1, 15);
    std::memcpy(f.RootSlot(slots - 7), moved, sizeof moved);
}
void NoDamage(FatFixture&) {}

// ---- Damage to a KRV image -----------------------------------------------------

void SetField16(KrvImage& i, const char* path, u32 field, u16 value) {
    StoreLe16(i.bytes.data() + i.Entry(path).offset + field, value);
}
void SetField32(KrvImage& i, const char* path, u32 field, u32 value) {
    StoreLe32(i.bytes.data() + i.Entry(path).offset + field, value);
}
u8* ImageBoot(KrvImage& i) {
    return i.bytes.data() + i.BootSectorOffset();
}

void KrvShort(KrvImage& i) {
    i.bytes.resize(i.bytes.size() - 512);
}
void KrvEmpty(KrvImage& i) {
    i.bytes.clear();
}
void KrvNotWholeSectors(KrvImage& i) {
    i.bytes.resize(i.bytes.size() - 200);
}
// A sealed header that claims more sectors than the file holds.
void KrvSectorCountPastTheFile(KrvImage& i) {
    StoreLe32(i.bytes.data() + IH_SECTOR_COUNT, LoadLe32(i.bytes.data() + IH_SECTOR_COUNT) + 1);
    i.Reseal();
}
void KrvFlippedHeaderByte(KrvImage& i) {
    i.bytes[IH_SECTOR_COUNT + 5] ^= 0x01;
}
// Without the signature the header is taken as the image's MBR, which has no
// active partition.
void KrvFlippedSignatureByte(KrvImage& i) {
    i.bytes[IH_SIGNATURE + 3] ^= 0x20;
}
// The body is not covered by the header's sum: the header stays valid.
void KrvPartitionStartPastTheFile(KrvImage& i) {
    StoreLe32(i.bytes.data() + i.SectorOffset(0) + MBR_PART1_LBA, 0x00100000);
}
void KrvFatPastTheFile(KrvImage& i) {
    StoreLe16(ImageBoot(i) + BPB_RESERVED_SECTORS, 0xF000);
}
void KrvHiddenSectorsPastTheFile(KrvImage& i) {
    StoreLe32(ImageBoot(i) + BPB_HIDDEN_SECTORS, 0xF000);
}
void KrvBytesPerSectorZero(KrvImage& i) {
    StoreLe16(ImageBoot(i) + BPB_BYTES_PER_SECTOR, 0);
}
void KrvBytesPerSectorOdd(KrvImage& i) {
    StoreLe16(ImageBoot(i) + BPB_BYTES_PER_SECTOR, 513);
}
void KrvSectorsPerClusterZero(KrvImage& i) {
    ImageBoot(i)[BPB_SECTORS_PER_CLUSTER] = 0;
}
void KrvNoFat(KrvImage& i) {
    ImageBoot(i)[BPB_FAT_COUNT] = 0;
}
void KrvFatSizeZero(KrvImage& i) {
    StoreLe16(ImageBoot(i) + BPB_SECTORS_PER_FAT, 0);
}
void KrvRootEntriesZero(KrvImage& i) {
    StoreLe16(ImageBoot(i) + BPB_ROOT_ENTRIES, 0);
}
// The first FAT sector falls on the boot sector itself.
void KrvReservedSectorsZero(KrvImage& i) {
    StoreLe16(ImageBoot(i) + BPB_RESERVED_SECTORS, 0);
}
void KrvRootEntriesAbsurd(KrvImage& i) {
    StoreLe16(ImageBoot(i) + BPB_ROOT_ENTRIES, 0xFFFF);
}
// More sectors than the target holds, declared in a resealed header.
void KrvLargerThanTheTarget(KrvImage& i) {
    const u32 sectors = TARGET_SECTORS + 100;
    i.bytes.resize(static_cast<size_t>(sectors + 1) * 512, 0);
    StoreLe32(i.bytes.data() + IH_SECTOR_COUNT, sectors);
    i.Reseal();
}
void KrvFirstClusterPastTheTargetFat(KrvImage& i) {
    SetField16(i, "\\TWO.BIN", DIR_FIRST_CLUSTER, 0xFFF0);
}
void KrvRunPastTheTargetFat(KrvImage& i) {
    SetField32(i, "\\TWO.BIN", DIR_FILE_SIZE, 0x7FFFFFFF);
}
void KrvRunsCross(KrvImage& i) {
    SetField16(i, "\\TWO.BIN", DIR_FIRST_CLUSTER, i.Entry("\\ONE.BIN").firstCluster);
}
void KrvFirstClusterOne(KrvImage& i) {
    SetField16(i, "\\ONE.BIN", DIR_FIRST_CLUSTER, 1);
}
// X.TXT becomes a folder whose run is that of DIR, two levels up.
void KrvFolderPointsAtAnAncestor(KrvImage& i) {
    i.bytes[i.Entry("\\DIR\\SUB\\X.TXT").offset + DIR_ATTR] = ATTR_DIRECTORY;
    SetField16(i, "\\DIR\\SUB\\X.TXT", DIR_FIRST_CLUSTER, i.Entry("\\DIR").firstCluster);
    SetField32(i, "\\DIR\\SUB\\X.TXT", DIR_FILE_SIZE, 96);
}
void KrvFolderAtClusterZero(KrvImage& i) {
    SetField16(i, "\\DIR\\SUB", DIR_FIRST_CLUSTER, 0);
}
void KrvFolderPastTheFile(KrvImage& i) {
    SetField32(i, "\\DIR", DIR_FILE_SIZE, 64 * 2048);
}

// ---- Damage to a flat image ----------------------------------------------------

void FlatShort(std::vector<u8>& b) {
    b.resize(b.size() - 512);
}
void FlatEmpty(std::vector<u8>& b) {
    b.clear();
}
void FlatNotWholeSectors(std::vector<u8>& b) {
    b.resize(300);
}
void FlatFlippedHeaderByte(std::vector<u8>& b) {
    b[IH_TARGET_BIOS + 3] ^= 0x01;
}
void FlatHeaderSizeWrong(std::vector<u8>& b) {
    StoreLe16(b.data() + IH_HEADER_SIZE, 0x0201);
    Reseal(&b);
}
void FlatSectorCountPastTheFile(std::vector<u8>& b) {
    StoreLe32(b.data() + IH_SECTOR_COUNT, FLAT_SECTORS + 1);
    Reseal(&b);
}
void FlatLargerThanTheTarget(std::vector<u8>& b) {
    b = FlatImage(FLAT_SECTORS + 1);
}

// ---- The table --------------------------------------------------------------------

enum class Job { KrvCapture, FlatCapture, BiosList, KrvRestore, FlatWrite };

const char* JobName(Job job) {
    switch (job) {
        case Job::KrvCapture:
            return "KrvCapture";
        case Job::FlatCapture:
            return "FlatCapture";
        case Job::BiosList:
            return "BiosList";
        case Job::KrvRestore:
            return "KrvRestore";
        case Job::FlatWrite:
            return "FlatWrite";
    }
    return "";
}

bool IsCapture(Job job) {
    return job == Job::KrvCapture || job == Job::FlatCapture;
}

// BiosList results: 0 the volume's list "B52H8", -1 no list.
constexpr int LISTED = 0;
constexpr int NO_LIST = -1;

struct DamageCase {
    const char* klass;
    const char* name;
    Job job;
    void (*disk)(FatFixture&);       // the captures and the BIOS list
    void (*krv)(KrvImage&);          // the KRV restore
    void (*flat)(std::vector<u8>&);  // the flat write
    int result;                      // the job's result
    const wchar_t* message;          // in the console output; nullptr: none checked
    FsNode (*tree)() = SourceTree;   // the source disk's tree
};

DamageCase Disk(const char* klass, const char* name, Job job, void (*damage)(FatFixture&),
                int result, const wchar_t* message, FsNode (*tree)() = SourceTree) {
    return {klass, name, job, damage, nullptr, nullptr, result, message, tree};
}
DamageCase Krv(const char* klass, const char* name, void (*damage)(KrvImage&), int result,
               const wchar_t* message) {
    return {klass, name, Job::KrvRestore, nullptr, damage, nullptr, result, message};
}
DamageCase Flat(const char* klass, const char* name, void (*damage)(std::vector<u8>&), int result,
                const wchar_t* message) {
    return {klass, name, Job::FlatWrite, nullptr, nullptr, damage, result, message};
}

constexpr Job KRV = Job::KrvCapture;
constexpr Job FLAT = Job::FlatCapture;
constexpr Job BIOS = Job::BiosList;

const DamageCase kCases[] = {
    // The partition table: no volume can be found.
    Disk("Mbr", "EntryZeroed", KRV, ZeroPartitionEntry, -1, KRV_NOT_MOUNTED),
    Disk("Mbr", "EntryZeroed", FLAT, ZeroPartitionEntry, 5, FLAT_NOT_MOUNTED),
    Disk("Mbr", "EntryZeroed", BIOS, ZeroPartitionEntry, NO_LIST, nullptr),
    Disk("Mbr", "StartPastTheDevice", KRV, PartitionStartPastTheDevice, -1, KRV_NOT_MOUNTED),
    Disk("Mbr", "StartPastTheDevice", FLAT, PartitionStartPastTheDevice, 5, FLAT_NOT_MOUNTED),
    Disk("Mbr", "StartPastTheDevice", BIOS, PartitionStartPastTheDevice, NO_LIST, nullptr),

    // The boot sector: the volume is refused at the mount.
    Disk("BootSector", "BytesPerSectorZero", KRV, BytesPerSectorZero, -1, KRV_NOT_MOUNTED),
    Disk("BootSector", "BytesPerSectorZero", FLAT, BytesPerSectorZero, 5, FLAT_NOT_MOUNTED),
    Disk("BootSector", "BytesPerSectorZero", BIOS, BytesPerSectorZero, NO_LIST, nullptr),
    Disk("BootSector", "BytesPerSectorOdd", KRV, BytesPerSectorOdd, -1, KRV_NOT_MOUNTED),
    Disk("BootSector", "BytesPerSectorOdd", FLAT, BytesPerSectorOdd, 5, FLAT_NOT_MOUNTED),
    Disk("BootSector", "BytesPerSectorOdd", BIOS, BytesPerSectorOdd, NO_LIST, nullptr),
    Disk("BootSector", "SectorsPerClusterZero", KRV, SectorsPerClusterZero, -1, KRV_NOT_MOUNTED),
    Disk("BootSector", "SectorsPerClusterZero", FLAT, SectorsPerClusterZero, 5, FLAT_NOT_MOUNTED),
    Disk("BootSector", "SectorsPerClusterZero", BIOS, SectorsPerClusterZero, NO_LIST, nullptr),
    Disk("BootSector", "NoFat", KRV, NoFat, -1, KRV_NOT_MOUNTED),
    Disk("BootSector", "NoFat", FLAT, NoFat, 5, FLAT_NOT_MOUNTED),
    Disk("BootSector", "NoFat", BIOS, NoFat, NO_LIST, nullptr),
    Disk("BootSector", "FatSizeZero", KRV, FatSizeZero, -1, KRV_NOT_MOUNTED),
    Disk("BootSector", "FatSizeZero", FLAT, FatSizeZero, 5, FLAT_NOT_MOUNTED),
    Disk("BootSector", "FatSizeZero", BIOS, FatSizeZero, NO_LIST, nullptr),
    Disk("BootSector", "RootEntriesAbsurd", KRV, RootEntriesAbsurd, -1, KRV_NOT_MOUNTED),
    Disk("BootSector", "RootEntriesAbsurd", FLAT, RootEntriesAbsurd, 5, FLAT_NOT_MOUNTED),
    Disk("BootSector", "RootEntriesAbsurd", BIOS, RootEntriesAbsurd, NO_LIST, nullptr),

    // FAT chains. The KRV capture follows every chain and refuses a damaged one; the
    // flat capture copies sectors and follows only the chains it hides, so a damaged
    // file outside the profile folder is carried as it is (by design), as is a
    // profile file whose chain runs into LAST.BIN's: the image then shows LAST.BIN's
    // clusters free. A cross-linked file is a valid chain: the KRV capture gives
    // each file a run of its own (by design).
    Disk("FatChain", "Loops", KRV, FileChainLoops, -1, KRV_COPY_FAILED),
    Disk("FatChain", "Loops", FLAT, FileChainLoops, 0, FLAT_DONE),
    Disk("FatChain", "Loops", BIOS, FileChainLoops, LISTED, nullptr),
    Disk("FatChain", "ReachesClusterZero", KRV, FileChainReachesClusterZero, -1, KRV_COPY_FAILED),
    Disk("FatChain", "ReachesClusterZero", FLAT, FileChainReachesClusterZero, 0, FLAT_DONE),
    Disk("FatChain", "ReachesClusterOne", KRV, FileChainReachesClusterOne, -1, KRV_COPY_FAILED),
    Disk("FatChain", "ReachesClusterOne", FLAT, FileChainReachesClusterOne, 0, FLAT_DONE),
    Disk("FatChain", "LeavesTheFat", KRV, FileChainLeavesTheFat, -1, KRV_COPY_FAILED),
    Disk("FatChain", "LeavesTheFat", FLAT, FileChainLeavesTheFat, 0, FLAT_DONE),
    Disk("FatChain", "CrossesAnotherFile", KRV, FileChainCrossesAnotherFile, 0, KRV_DONE),
    Disk("FatChain", "CrossesAnotherFile", FLAT, FileChainCrossesAnotherFile, 0, FLAT_DONE),
    Disk("FatChain", "ProfileChainLoops", KRV, ProfileChainLoops, -1, KRV_COPY_FAILED),
    Disk("FatChain", "ProfileChainLoops", FLAT, ProfileChainLoops, 3, FLAT_NOT_HIDDEN),
    Disk("FatChain", "ProfileChainCrossesAFile", KRV, ProfileChainCrossesAFile, -1,
         KRV_COPY_FAILED),
    Disk("FatChain", "ProfileChainCrossesAFile", FLAT, ProfileChainCrossesAFile, 0, FLAT_DONE),
    Disk("FatChain", "IniChainLoops", KRV, IniChainLoops, -1, KRV_COPY_FAILED),
    Disk("FatChain", "IniChainLoops", FLAT, IniChainLoops, 0, FLAT_DONE),
    Disk("FatChain", "IniChainLoops", BIOS, IniChainLoops, NO_LIST, nullptr),
    Disk("FatChain", "IniChainLeavesTheFat", BIOS, IniChainLeavesTheFat, NO_LIST, nullptr),

    // Folders that lead back into the tree. The KRV capture's sizing pass refuses
    // them before the live disk is touched; the flat capture minds only those it
    // hides, and a profile subfolder at cluster 0 owns nothing to hide.
    Disk("Directory", "PointsAtItsParent", KRV, FolderPointsAtItsParent, -1, KRV_COPY_FAILED),
    Disk("Directory", "PointsAtItsParent", FLAT, FolderPointsAtItsParent, 0, FLAT_DONE),
    Disk("Directory", "AtClusterZero", KRV, FolderAtClusterZero, -1, KRV_COPY_FAILED),
    Disk("Directory", "AtClusterZero", FLAT, FolderAtClusterZero, 0, FLAT_DONE),
    Disk("Directory", "ProfilePointsAtItsParent", KRV, ProfileFolderPointsAtItsParent, -1,
         KRV_COPY_FAILED),
    Disk("Directory", "ProfilePointsAtItsParent", FLAT, ProfileFolderPointsAtItsParent, 3,
         FLAT_NOT_HIDDEN),
    Disk("Directory", "ProfileAtClusterZero", KRV, ProfileFolderAtClusterZero, -1, KRV_COPY_FAILED),
    Disk("Directory", "ProfileAtClusterZero", FLAT, ProfileFolderAtClusterZero, 0, FLAT_DONE),

    // Long names. A bad sequence byte only changes which names are read (by design):
    // a run that claims more entries than it has swallows those behind it, which are
    // still copied, and the profile folder among them is still hidden. A run cut off
    // by the end of its directory is dropped. A path too long for the walk fails the
    // KRV capture; the flat capture walks only the root.
    Disk("LongName", "SequenceByteWithoutFirstBit", KRV, SequenceByteWithoutFirstBit, 0, KRV_DONE),
    Disk("LongName", "SequenceByteWithoutFirstBit", FLAT, SequenceByteWithoutFirstBit, 0,
         FLAT_DONE),
    Disk("LongName", "SequenceByteClaimsFifteen", KRV, SequenceByteClaimsFifteen, 0, KRV_DONE),
    Disk("LongName", "SequenceByteClaimsFifteen", FLAT, SequenceByteClaimsFifteen, 0, FLAT_DONE),
    Disk("LongName", "SequenceByteClaimsFifteen", BIOS, SequenceByteClaimsFifteen, LISTED, nullptr),
    Disk("LongName", "RunNearTheEndOfTheRootBeforeTheProfile", KRV,
         RunNearTheEndOfTheRootBeforeTheProfile, 0, KRV_DONE),
    Disk("LongName", "RunNearTheEndOfTheRootBeforeTheProfile", FLAT,
         RunNearTheEndOfTheRootBeforeTheProfile, 0, FLAT_DONE),
    Disk("LongName", "RunEndsAtTheEndOfTheRoot", KRV, RunEndsAtTheEndOfTheRoot, 0, KRV_DONE),
    Disk("LongName", "RunEndsAtTheEndOfTheRoot", FLAT, RunEndsAtTheEndOfTheRoot, 0, FLAT_DONE),
    Disk("LongName", "RunEndsAtTheEndOfTheRoot", BIOS, RunEndsAtTheEndOfTheRoot, LISTED, nullptr),
    Disk("LongName", "RunEndsAtTheEndOfAFolder", KRV, RunEndsAtTheEndOfAFolder, 0, KRV_DONE),
    Disk("LongName", "PathLongerThan256", KRV, NoDamage, -1, KRV_COPY_FAILED, DeepTree),
    Disk("LongName", "PathLongerThan256", FLAT, NoDamage, 0, FLAT_DONE, DeepTree),

    // KRV images.
    Krv("ImageFile", "Short", KrvShort, -1, INVALID_IMAGE_CR),
    Krv("ImageFile", "Empty", KrvEmpty, -1, HEADER_READ_FAILED),
    Krv("ImageFile", "NotWholeSectors", KrvNotWholeSectors, -1, INVALID_IMAGE_CR),
    Krv("ImageFile", "SectorCountPastTheFile", KrvSectorCountPastTheFile, -1, INVALID_IMAGE_CR),
    Krv("ImageFile", "FlippedHeaderByte", KrvFlippedHeaderByte, -1, INVALID_IMAGE),
    Krv("ImageFile", "FlippedSignatureByte", KrvFlippedSignatureByte, -1, BAD_MBR),
    Krv("ImageFile", "PartitionStartPastTheFile", KrvPartitionStartPastTheFile, -1, NO_PBR),
    Krv("ImageFile", "FatPastTheFile", KrvFatPastTheFile, -1, INVALID_IMAGE_CR),
    Krv("ImageFile", "HiddenSectorsPastTheFile", KrvHiddenSectorsPastTheFile, -1, INVALID_IMAGE_CR),
    Krv("ImageFile", "LargerThanTheTarget", KrvLargerThanTheTarget, -1, RESTORE_TOO_SMALL),
    Krv("BootSector", "ImageBytesPerSectorZero", KrvBytesPerSectorZero, -1, INVALID_IMAGE_CR),
    Krv("BootSector", "ImageBytesPerSectorOdd", KrvBytesPerSectorOdd, -1, INVALID_IMAGE_CR),
    Krv("BootSector", "ImageSectorsPerClusterZero", KrvSectorsPerClusterZero, -1, INVALID_IMAGE_CR),
    Krv("BootSector", "ImageNoFat", KrvNoFat, -1, INVALID_IMAGE_CR),
    Krv("BootSector", "ImageFatSizeZero", KrvFatSizeZero, -1, INVALID_IMAGE_CR),
    Krv("BootSector", "ImageRootEntriesZero", KrvRootEntriesZero, -1, INVALID_IMAGE_CR),
    Krv("BootSector", "ImageReservedSectorsZero", KrvReservedSectorsZero, -1, INVALID_IMAGE_CR),
    Krv("BootSector", "ImageRootEntriesAbsurd", KrvRootEntriesAbsurd, -1, INVALID_IMAGE_CR),
    Krv("ImageTree", "FirstClusterPastTheTargetFat", KrvFirstClusterPastTheTargetFat, -1,
        FIXUP_FAILED),
    Krv("ImageTree", "RunPastTheTargetFat", KrvRunPastTheTargetFat, -1, FIXUP_FAILED),
    Krv("ImageTree", "RunsCross", KrvRunsCross, -1, FIXUP_FAILED),
    Krv("ImageTree", "FirstClusterOne", KrvFirstClusterOne, -1, FIXUP_FAILED),
    Krv("ImageTree", "FolderPointsAtAnAncestor", KrvFolderPointsAtAnAncestor, -1, FIXUP_FAILED),
    Krv("ImageTree", "FolderAtClusterZero", KrvFolderAtClusterZero, -1, FIXUP_FAILED),
    Krv("ImageTree", "FolderPastTheFile", KrvFolderPastTheFile, -1, FIXUP_FAILED),

    // Flat images.
    Flat("ImageFile", "FlatShort", FlatShort, 4, INVALID_IMAGE),
    Flat("ImageFile", "FlatEmpty", FlatEmpty, 3, HEADER_READ_FAILED),
    Flat("ImageFile", "FlatNotWholeSectors", FlatNotWholeSectors, 4, FLAT_LENGTH),
    Flat("ImageFile", "FlatFlippedHeaderByte", FlatFlippedHeaderByte, 4, INVALID_IMAGE),
    Flat("ImageFile", "FlatHeaderSizeWrong", FlatHeaderSizeWrong, 4, INVALID_IMAGE),
    Flat("ImageFile", "FlatSectorCountPastTheFile", FlatSectorCountPastTheFile, 4, INVALID_IMAGE),
    Flat("ImageFile", "FlatLargerThanTheTarget", FlatLargerThanTheTarget, 4, FLAT_TOO_SMALL),
};

std::string Describe(const DamageCase& c) {
    return std::string(c.klass) + "_" + c.name + "_" + JobName(c.job);
}

std::string CaseName(const ::testing::TestParamInfo<DamageCase>& info) {
    return Describe(info.param);
}

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.klass << "/" << c.name << "/" << JobName(c.job);
}

bool Exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

class DamagedInput : public ::testing::TestWithParam<DamageCase> {
  protected:
    FakePlatform host;
    TempDir dir;
    ScopedEmptyBiosArea biosArea{dir};
    const std::string image = dir.File("flash.img");

  private:
};

TEST_P(DamagedInput, FailsCleanlyOrIsCarriedAsDesigned) {
    const DamageCase& c = GetParam();
    const std::wstring imageName = FromUtf8(image);
    std::vector<u8> before;
    int result = 0x7FFF;
    FatFixture source;

    if (c.disk != nullptr) {
        source = BuildFatFixture(c.tree(), SourceShape());
        ASSERT_FALSE(source.disk.empty());
        c.disk(source);
        host.disks[1] = FakeDiskOf(source.disk, 4, 63);
    } else if (c.krv != nullptr) {
        KrvImage krv = BuildKrvImage(ImageTree(), {});
        ASSERT_TRUE(krv.ok);
        c.krv(krv);
        ASSERT_TRUE(krv.WriteTo(image));
        FakeDisk target = MakeFakeDisk(TARGET_SECTORS);
        target.info.heads = TARGET_HEADS;
        target.info.sectorsPerTrack = TARGET_TRACK;
        std::fill(target.data.begin(), target.data.end(), STALE);
        host.disks[1] = std::move(target);
    } else {
        std::vector<u8> flat = FlatImage(FLAT_SECTORS);
        c.flat(flat);
        WriteBytes(image, flat);
        FakeDisk target = MakeFakeDisk(FLAT_SECTORS);
        target.info.heads = 1;
        target.info.sectorsPerTrack = 1;
        std::fill(target.data.begin(), target.data.end(), STALE);
        host.disks[1] = std::move(target);
    }
    before = host.disks[1].data;

    RunWithWatchdog(Describe(c), WATCHDOG_SECONDS, [&] {
        switch (c.job) {
            case Job::KrvCapture:
                result = CaptureKrvImage(*MakeReporter(0), JobOn(imageName.c_str()), nullptr);
                break;
            case Job::FlatCapture:
                result = CaptureFlatImage(*MakeReporter(0), JobOn(imageName.c_str()));
                break;
            case Job::BiosList: {
                const TargetBiosList list = GetTargetBIOSList(*MakeReporter(0), 1);
                result = !list ? NO_LIST : std::strcmp(list.get(), "B52H8") == 0 ? LISTED : 1;
                break;
            }
            case Job::KrvRestore:
                result = RestoreKrvImage(*MakeReporter(0), JobOn(imageName.c_str()));
                break;
            case Job::FlatWrite:
                result = WriteFlatImage(*MakeReporter(0), JobOn(imageName.c_str()));
                break;
        }
    });

    EXPECT_EQ(result, c.result) << ToUtf8(host.console);
    if (c.message != nullptr) {
        EXPECT_NE(host.console.find(c.message), std::wstring::npos)
            << "expected: " << ToUtf8(c.message) << "\nconsole: " << ToUtf8(host.console);
    }
    EXPECT_EQ(host.openDevices, 0);

    if (c.job == Job::KrvRestore || c.job == Job::FlatWrite) {
        // Refused before the first write: the target is as it was.
        EXPECT_EQ(host.disks[1].writes, 0);
        EXPECT_TRUE(host.disks[1].data == before) << "the target disk was changed";
        EXPECT_EQ(host.console.find(c.job == Job::KrvRestore ? RESTORE_DONE : FLAT_WRITTEN),
                  std::wstring::npos);
        return;
    }

    // A capture or the BIOS lookup leaves the source as it was, on every path.
    EXPECT_TRUE(host.disks[1].data == before) << "the source disk was changed";
    if (!IsCapture(c.job))
        return;
    EXPECT_FALSE(Exists(image + ".partial"));
    if (c.result != 0) {
        EXPECT_FALSE(Exists(image)) << "a failed capture left an image";
        return;
    }
    // Carried: the image holds every live entry of the source but the profile
    // folder. Both kinds keep the source volume's positions behind the header.
    const std::vector<u8> file = ReadBytes(image);
    ASSERT_GT(file.size(), IMAGE_HEADER_SIZE);
    const std::vector<u8> body(file.begin() + IMAGE_HEADER_SIZE, file.end());
    std::set<std::string> expected = LiveShortPaths(before, source);
    ASSERT_TRUE(expected.count(PROFILE_NAME) == 1) << "the fixture has no profile folder";
    std::erase_if(expected, [](const std::string& p) { return p.rfind(PROFILE_NAME, 0) == 0; });
    EXPECT_EQ(LiveShortPaths(body, source), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedInput, ::testing::ValuesIn(kCases), CaseName);

}  // namespace

namespace {

// ---- The damaged images, inspected and extracted ------------------------------------

// Refusals that only a target disk decides: an inspection, which has none, finds
// these images restorable. (A run of 2 GiB, past the target's FAT, is past every
// FAT16 volume's too, and refused.)
// A first cluster past the target's FAT is no longer among them: the image's own FAT
// holds no chain there, which refuses the image whatever the target.
bool DecidedByTheTarget(const DamageCase& c) {
    const std::string name = c.name;
    return name == "LargerThanTheTarget" || name == "FlatLargerThanTheTarget";
}

// The restore's text for a damage: its own length test comes before the flat write's.
const wchar_t* RestoreMessage(const DamageCase& c) {
    return c.message == FLAT_LENGTH ? INVALID_IMAGE_CR : c.message;
}

std::vector<DamageCase> ImageCases() {
    std::vector<DamageCase> cases;
    for (const DamageCase& c : kCases) {
        if (c.krv != nullptr || c.flat != nullptr)
            cases.push_back(c);
    }
    return cases;
}

class DamagedImageInspection : public ::testing::TestWithParam<DamageCase> {
  protected:
    FakePlatform host;
    TempDir dir;
    const std::string image = dir.File("flash.img");
    const std::string folder = dir.File("tree");
};

TEST_P(DamagedImageInspection, RefusedWithTheRestoreTextAndNothingWritten) {
    const DamageCase& c = GetParam();
    if (c.krv != nullptr) {
        KrvImage krv = BuildKrvImage(ImageTree(), {});
        ASSERT_TRUE(krv.ok);
        c.krv(krv);
        ASSERT_TRUE(krv.WriteTo(image));
    } else {
        std::vector<u8> flat = FlatImage(FLAT_SECTORS);
        c.flat(flat);
        WriteBytes(image, flat);
    }
    const std::string before = Sha256(image);
    const std::wstring imageName = FromUtf8(image);
    const std::wstring folderName = FromUtf8(folder);
    JobOptions options = JobOn(imageName.c_str());
    options.extractFolder = folderName.c_str();

    ImageInspection inspection;
    int inspected = 0x7FFF, extracted = 0x7FFF;
    RunWithWatchdog(Describe(c), WATCHDOG_SECONDS, [&] {
        inspected = InspectImage(*MakeReporter(0), options, &inspection);
        extracted = ExtractImage(*MakeReporter(0), options);
    });

    EXPECT_EQ(host.openDevices, 0);
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(Sha256(image), before);
    if (DecidedByTheTarget(c)) {
        EXPECT_EQ(inspected, 0) << ToUtf8(host.console);
        EXPECT_TRUE(inspection.restorable);
        return;
    }
    EXPECT_EQ(inspected, -1);
    EXPECT_FALSE(inspection.restorable);
    EXPECT_STREQ(TextFormat(inspection.refusal), RestoreMessage(c));
    EXPECT_NE(host.console.find(RestoreMessage(c)), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_EQ(extracted, -1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "the extraction left something beside the image";
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedImageInspection, ::testing::ValuesIn(ImageCases()),
                         CaseName);

}  // namespace
