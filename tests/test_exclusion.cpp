#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "capture/exclusion.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "support/damage.h"
#include "support/fat_builder.h"
#include "support/fat_disk.h"
#include "support/process.h"

namespace {

constexpr char PROFILE[] = "Documents and Settings";
constexpr u32 SECTOR = 512;

// A disk that can fail one chosen write, counted from 0, and then works again.
struct FlakyDisk : MemoryDisk {
    int nFailWrite = -1;
    int nWrites = 0;
};

int FlakyWrite(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bytes) {
    FlakyDisk* disk = static_cast<FlakyDisk*>(static_cast<MemoryDisk*>(volume->pOwner));
    if (disk->nWrites++ == disk->nFailWrite)
        return -1;
    return MemoryWriteSectors(volume, first, count, buffer, bytes);
}

class Mounted {
  public:
    explicit Mounted(std::vector<u8> bytes, u32 sectorBytes = SECTOR) {
        disk.bytes = std::move(bytes);
        disk.dwSectorBytes = sectorBytes;
        BindMemoryDisk(&volume, &disk);
        volume.pfnWriteSectors = FlakyWrite;
    }
    ~Mounted() { ReleaseVolume(&volume); }
    bool Mount() { return MountVolume(&volume, sector0, boot) == 0; }

    FlakyDisk disk;
    FatVolume volume;
    u8 sector0[512] = {};
    u8 boot[512] = {};
};

// Three levels of folders with long names, an empty file, files of several
// clusters and a folder of two clusters.
FsNode ProfileTree(const std::string& name = PROFILE) {
    std::vector<FsNode> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(FileNode(std::string("F") + std::to_string(i) + ".DAT", 40, 1));
    return DirNode(name,
                   {
                       DirNode("Default User",
                               {
                                   DirNode("Application Data",
                                           {
                                               DirNode("Microsoft Settings",
                                                       {FileNode("Deep Long Name.txt", 1500, 3)}),
                                               FileNode("empty file.txt", std::vector<u8>{}),
                                           }),
                                   FileNode("NTUSER.DAT", 2000, 5),
                               }),
                       DirNode("ALLUSERS", many),
                       FileNode("profile.ini", 100, 9),
                   });
}

// The profile folder, when given, comes last: the builder places it behind the
// rest, so a volume built without it has the same layout for everything else.
FsNode RootWith(std::vector<FsNode> extra) {
    std::vector<FsNode> children = {
        FileNode("IMAGE.INI", 60, 2),
        DirNode("Windows", {FileNode("explorer.exe", 3000, 4), FileNode("WIN.INI", 10, 6)}),
        FileNode("README.TXT", 700, 7),
    };
    for (FsNode& node : extra) children.push_back(std::move(node));
    return DirNode("", children);
}

std::vector<u8> Build(const VolumeShape& shape, const FsNode& root) {
    std::vector<u8> disk = BuildFatDisk(shape, root);
    EXPECT_FALSE(disk.empty());
    return disk;
}

std::vector<u8> Slice(const std::vector<u8>& disk, u64 firstSector, u64 sectors) {
    return std::vector<u8>(disk.begin() + static_cast<long>(firstSector * SECTOR),
                           disk.begin() + static_cast<long>((firstSector + sectors) * SECTOR));
}

// The FAT region (every copy) of a disk.
std::vector<u8> FatRegion(const std::vector<u8>& disk, const FatLayout& layout) {
    return Slice(disk, layout.dwFirstFatSector, layout.dwRootDirSector - layout.dwFirstFatSector);
}

// The volume of a built disk of shape, read along its areas.
FatDiskReader ReaderOf(const std::vector<u8>& disk, const VolumeShape& shape) {
    return FatDiskReader(BytesOfMemory(&disk), AreasOf(shape));
}

// Directory clusters of the tree below the root, followed on the disk along its FAT.
std::set<u16> DirClusters(const std::vector<u8>& disk, const VolumeShape& shape) {
    const FatDiskReader reader = ReaderOf(disk, shape);
    std::set<u16> out;
    for (const auto& [path, entry] : reader.Tree()) {
        if (entry.IsDir()) {
            for (u16 c : reader.Chain(entry.firstCluster)) out.insert(c);
        }
    }
    return out;
}

// Checks a disk with the profile folder hidden against the disk it came from and
// the same volume built without the folder: the FAT equals the latter's in every
// copy, the root differs by the folder's entries marked deleted, every entry of the
// folder's directory clusters is marked, and nothing else changed.
void ExpectHidden(const std::vector<u8>& source, const std::vector<u8>& hidden,
                  const std::vector<u8>& without, const VolumeShape& shape, int rootEntries) {
    const FatLayout layout = LayoutOf(shape);
    ASSERT_EQ(hidden.size(), source.size());
    EXPECT_EQ(FatRegion(hidden, layout), FatRegion(without, layout));

    const FatDiskReader built = ReaderOf(without, shape);
    std::set<u16> profileDirs;
    for (u16 c : DirClusters(source, shape)) {
        if (built.FatValue(0, c) == FAT_FREE)
            profileDirs.insert(c);
    }
    ASSERT_FALSE(profileDirs.empty());

    int rootMarks = 0;
    int other = 0;
    const u64 fatStart = layout.dwFirstFatSector * SECTOR;
    const u64 rootStart = layout.dwRootDirSector * SECTOR;
    const u64 dataStart = layout.dwFirstDataSector * SECTOR;
    for (u64 i = 0; i < source.size(); ++i) {
        if (source[i] == hidden[i] || (i >= fatStart && i < rootStart))
            continue;
        const bool mark = i % DIR_ENTRY_SIZE == 0 && hidden[i] == DIR_MARK_DELETED;
        if (mark && i >= rootStart && i < dataStart) {
            ++rootMarks;
        } else if (mark && i >= dataStart) {
            const u16 cluster =
                static_cast<u16>((i - dataStart) / (shape.bySectorsPerCluster * SECTOR) + 2);
            if (profileDirs.count(cluster) == 0)
                ++other;
        } else {
            ++other;
        }
    }
    EXPECT_EQ(rootMarks, rootEntries);
    EXPECT_EQ(other, 0);
    for (u16 c : profileDirs) {
        const u8* entries = &hidden[ClusterOffset(shape, c)];
        for (u32 k = 0; k < shape.bySectorsPerCluster * SECTOR / 32 &&
                        source[ClusterOffset(shape, c) + 32 * k] != 0;
             ++k) {
            EXPECT_EQ(entries[32 * k], DIR_MARK_DELETED) << "cluster " << c << " entry " << k;
        }
    }
}

TEST(ExclusionTest, HidesTheWholeTreeAndChangesNothingElse) {
    VolumeShape shape;
    const std::vector<u8> source = Build(shape, RootWith({ProfileTree()}));
    const std::vector<u8> without = Build(shape, RootWith({}));
    Mounted m(source);
    ASSERT_TRUE(m.Mount());

    ASSERT_EQ(ExcludeProfileFolder(&m.volume), 0);
    // "Documents and Settings" has two long-name entries before its short entry.
    ExpectHidden(source, m.disk.bytes, without, shape, 3);
}

TEST(ExclusionTest, PeersNoLongerSeeTheFolderAndFindTheVolumeSound) {
    if (!HaveTool("mdir") || !HaveTool("fsck.fat"))
        GTEST_SKIP() << "mtools or dosfstools missing";
    VolumeShape shape;
    const std::vector<u8> source = Build(shape, RootWith({ProfileTree()}));
    Mounted m(source);
    ASSERT_TRUE(m.Mount());
    ASSERT_EQ(ExcludeProfileFolder(&m.volume), 0);

    TempDir dir;
    const std::string partition = dir.File("part.img");
    WriteBytes(partition, Slice(m.disk.bytes, shape.dwPartitionStart,
                                shape.dwDiskSectors - shape.dwPartitionStart));
    ProcessOptions env;
    env.env["MTOOLS_SKIP_CHECK"] = "1";
    ProcessResult listing = RunProcess({"mdir", "-/", "-b", "-i", partition, "::/"}, env);
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(listing.out.find("Documents"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("explorer.exe"), std::string::npos) << listing.out;
    ProcessResult check = RunProcess({"fsck.fat", "-n", partition});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

TEST(ExclusionTest, AVolumeWithoutTheFolderIsNotWritten) {
    VolumeShape shape;
    const std::vector<u8> source = Build(shape, RootWith({}));
    Mounted m(source);
    ASSERT_TRUE(m.Mount());

    ASSERT_EQ(ExcludeProfileFolder(&m.volume), 0);
    EXPECT_EQ(m.disk.nWrites, 0);
    EXPECT_EQ(m.disk.bytes, source);
}

struct NameCase {
    const char* label;
    std::string name;
    bool isFolder;
    bool hidden;
    int rootEntries;  // the entry and its long-name run
};

class ExclusionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExclusionNameTest, HidesOnlyTheTargetInAnyLetterCase) {
    const NameCase& c = GetParam();
    VolumeShape shape;
    FsNode target = c.isFolder ? ProfileTree(c.name) : FileNode(c.name, 1300, 8);
    const std::vector<u8> source = Build(shape, RootWith({target}));
    const std::vector<u8> without = Build(shape, RootWith({}));
    Mounted m(source);
    ASSERT_TRUE(m.Mount());

    ASSERT_EQ(ExcludeProfileFolder(&m.volume), 0);
    if (!c.hidden) {
        EXPECT_EQ(m.disk.bytes, source);
    } else if (c.isFolder) {
        ExpectHidden(source, m.disk.bytes, without, shape, c.rootEntries);
    } else {
        const FatLayout layout = LayoutOf(shape);
        EXPECT_EQ(FatRegion(m.disk.bytes, layout), FatRegion(without, layout));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ExclusionNameTest,
    ::testing::Values(NameCase{"capitals", "DOCUMENTS AND SETTINGS", true, true, 3},
                      NameCase{"lower_case", "documents and settings", true, true, 3},
                      NameCase{"longer_name", "Documents and Settings2", true, false, 0},
                      NameCase{"shorter_name", "Documents", true, false, 0},
                      NameCase{"root_file_of_that_name", PROFILE, false, true, 3}),
    [](const auto& info) { return std::string(info.param.label); });

class ExclusionFatCopiesTest : public ::testing::TestWithParam<int> {};

// On a volume with one FAT the sectors behind it hold the root directory; with
// three, the third copy must be kept like the other two.
TEST_P(ExclusionFatCopiesTest, WritesEveryCopyTheBootSectorDeclaresAndNoOther) {
    VolumeShape shape;
    shape.byFatCount = static_cast<u8>(GetParam());
    const std::vector<u8> source = Build(shape, RootWith({ProfileTree()}));
    const std::vector<u8> without = Build(shape, RootWith({}));
    Mounted m(source);
    ASSERT_TRUE(m.Mount());

    ASSERT_EQ(ExcludeProfileFolder(&m.volume), 0);
    ExpectHidden(source, m.disk.bytes, without, shape, 3);
}

INSTANTIATE_TEST_SUITE_P(Copies, ExclusionFatCopiesTest, ::testing::Values(1, 2, 3));

TEST(ExclusionTest, AFailedWriteAnywhereEndsTheExclusionWithItsCause) {
    VolumeShape shape;
    const std::vector<u8> source = Build(shape, RootWith({ProfileTree()}));
    int writes = 0;
    {
        Mounted dry(source);
        ASSERT_TRUE(dry.Mount());
        ASSERT_EQ(ExcludeProfileFolder(&dry.volume), 0);
        writes = dry.disk.nWrites;
    }
    // Directory clusters, the root and two FAT copies.
    ASSERT_GT(writes, 3);
    for (int k = 0; k < writes; ++k) {
        SCOPED_TRACE(k);
        Mounted m(source);
        ASSERT_TRUE(m.Mount());
        m.disk.nFailWrite = k;
        WalkFailure failure = WalkFailure::None;
        EXPECT_EQ(ExcludeProfileFolder(&m.volume, &failure), -1);
        EXPECT_EQ(failure, WalkFailure::DiskWriteFailed);
    }
}

// Offset in the disk of entry slot of the first cluster of the folder that the
// root entry at rootSlot names.
u64 SlotOf(const std::vector<u8>& disk, const VolumeShape& shape, int rootSlot, int slot) {
    const FatDiskReader reader = ReaderOf(disk, shape);
    const u64 entry = reader.Areas().RootOffset() + 32u * rootSlot;
    return reader.ClusterOffset(EntryFirstCluster(&disk[entry])) + 32u * slot;
}

u16 FatOf(const std::vector<u8>& disk, const VolumeShape& shape, u16 cluster) {
    return ReaderOf(disk, shape).FatValue(0, cluster);
}

void SetFat(std::vector<u8>* disk, const VolumeShape& shape, u16 cluster, u16 value) {
    const FatDiskReader reader = ReaderOf(*disk, shape);
    for (u32 k = 0; k < reader.FatCount(); ++k)
        StoreLe16(&(*disk)[reader.FatEntryOffset(k, cluster)], value);
}

// Root slot of the short entry of "PROFILE" below: IMAGE.INI, Windows (2 slots),
// README.TXT, then the folder.
constexpr int PROFILE_SLOT = 4;
// In the folder: ".", "..", then A, B and C.
constexpr int SLOT_A = 2;
constexpr int SLOT_B = 3;
constexpr int SLOT_C = 4;

FsNode SmallProfile() {
    return DirNode("PROFILE",
                   {DirNode("A", {FileNode("A1.TXT", 10, 1), FileNode("A2.TXT", 20, 2)}),
                    DirNode("B", {FileNode("B1.TXT", 10, 3)}), FileNode("C.BIN", 1600, 4)});
}

TEST(ExclusionTest, DirectoriesThatShareAClusterAreBothHidden) {
    VolumeShape shape;
    std::vector<u8> source = Build(shape, RootWith({SmallProfile()}));
    // B's entry names A's cluster too.
    const u64 a = SlotOf(source, shape, PROFILE_SLOT, SLOT_A);
    const u64 b = SlotOf(source, shape, PROFILE_SLOT, SLOT_B);
    SetEntryFirstCluster(&source[b], EntryFirstCluster(&source[a]));
    Mounted m(source);
    ASSERT_TRUE(m.Mount());

    ASSERT_GE(ExcludeFolder(&m.volume, L"\\PROFILE"), 0);
    EXPECT_EQ(m.disk.bytes[ClusterOffset(shape, EntryFirstCluster(&source[a])) + 64],
              DIR_MARK_DELETED);
}

// Sets *context when the walk meets a live entry that it names as the profile folder.
int MeetsProfile(FatVolume*, wchar_t* path, void* context, u8* entries, int index, int runLength) {
    const u8* e = EntryAt(entries, index + runLength);
    if (IsLiveEntry(ClassifyDirEntry(e)) && ComparePaths(L"\\Documents and Settings", path) == 0)
        *static_cast<bool*>(context) = true;
    return 0;
}

bool RootWalkMeetsProfile(FatVolume* volume) {
    bool met = false;
    wchar_t path[PATH_CHARS] = {};
    WalkDirectory(volume, path, 0, &met, MeetsProfile);
    return met;
}

// Root slots: IMAGE.INI 0, Windows 1-2, README.TXT 3, then the profile folder's run
// 4-5 and short entry 6. README.TXT's slot becomes a long-name entry that claims six
// entries; the five behind it are cleared, so the first of them is an end marker,
// and README.TXT's entry ends the run at slot 9. The profile folder moves to 10-12,
// behind the run, where every walk of the entries (the copy's too) meets it.
TEST(ExclusionTest, AnEndMarkerThatADamagedRunSwallowsDoesNotEndTheSearch) {
    VolumeShape shape;
    std::vector<u8> source = Build(shape, RootWith({ProfileTree()}));
    u8* root = &source[LayoutOf(shape).dwRootDirSector * SECTOR];
    auto slot = [root](int k) { return root + k * DIR_ENTRY_SIZE; };
    std::memcpy(slot(10), slot(4), 3 * DIR_ENTRY_SIZE);
    std::memcpy(slot(9), slot(3), DIR_ENTRY_SIZE);
    std::memset(slot(4), 0, 5 * DIR_ENTRY_SIZE);
    const u16 chars[LFN_CHARS] = {'r',    'u',    'n',    0,      0xFFFF, 0xFFFF, 0xFFFF,
                                  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    FormatLongNameEntry(slot(3), LFN_FIRST_STORED | 6, chars, 0);
    Mounted m(source);
    ASSERT_TRUE(m.Mount());
    ASSERT_TRUE(RootWalkMeetsProfile(&m.volume)) << "the fixture hides the folder already";

    ASSERT_EQ(ExcludeProfileFolder(&m.volume), 0);
    EXPECT_FALSE(RootWalkMeetsProfile(&m.volume));
    Mounted again(m.disk.bytes);
    ASSERT_TRUE(again.Mount());
    EXPECT_FALSE(RootWalkMeetsProfile(&again.volume)) << "the disk still shows the folder";
}

// A damaged tree inside the folder: the exclusion ends with a failure.
struct DamageCase {
    const char* label;
    void (*damage)(std::vector<u8>* disk, const VolumeShape& shape);
};

class ExclusionDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ExclusionDamageTest, EndsWithAFailure) {
    VolumeShape shape;
    shape.dwDiskSectors = 4400;
    std::vector<u8> source = Build(shape, RootWith({SmallProfile()}));
    GetParam().damage(&source, shape);
    Mounted m(source);
    ASSERT_TRUE(m.Mount());

    EXPECT_EQ(ExcludeFolder(&m.volume, L"\\PROFILE"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ExclusionDamageTest,
    ::testing::Values(
        DamageCase{"first_cluster_past_the_fat",
                   [](std::vector<u8>* d, const VolumeShape& s) {
                       SetEntryFirstCluster(&(*d)[SlotOf(*d, s, PROFILE_SLOT, SLOT_C)], 0xF000);
                   }},
        DamageCase{"chain_points_past_the_fat",
                   [](std::vector<u8>* d, const VolumeShape& s) {
                       const u16 c = EntryFirstCluster(&(*d)[SlotOf(*d, s, PROFILE_SLOT, SLOT_C)]);
                       SetFat(d, s, static_cast<u16>(c + 1), 0xFFF0);
                   }},
        DamageCase{"file_chain_loops",
                   [](std::vector<u8>* d, const VolumeShape& s) {
                       const u16 c = EntryFirstCluster(&(*d)[SlotOf(*d, s, PROFILE_SLOT, SLOT_C)]);
                       SetFat(d, s, static_cast<u16>(c + 3), c);
                   }},
        DamageCase{"directory_chain_loops",
                   [](std::vector<u8>* d, const VolumeShape& s) {
                       const u16 c = EntryFirstCluster(&(*d)[SlotOf(*d, s, PROFILE_SLOT, SLOT_A)]);
                       SetFat(d, s, c, c);
                   }},
        DamageCase{"directory_names_its_parent",
                   [](std::vector<u8>* d, const VolumeShape& s) {
                       const u64 self = SlotOf(*d, s, PROFILE_SLOT, 0);
                       const u64 a = SlotOf(*d, s, PROFILE_SLOT, SLOT_A);
                       const u16 inner = EntryFirstCluster(&(*d)[a]);
                       // A's first file becomes a folder that is the profile folder.
                       u8* e = &(*d)[ClusterOffset(s, inner) + 64];
                       e[DIR_ATTR] = ATTR_DIRECTORY;
                       SetEntryFirstCluster(e, EntryFirstCluster(&(*d)[self]));
                   }},
        DamageCase{"directory_names_itself",
                   [](std::vector<u8>* d, const VolumeShape& s) {
                       u8* e = &(*d)[SlotOf(*d, s, PROFILE_SLOT, SLOT_C)];
                       e[DIR_ATTR] = ATTR_DIRECTORY;
                       SetEntryFirstCluster(
                           e, EntryFirstCluster(&(*d)[SlotOf(*d, s, PROFILE_SLOT, 0)]));
                   }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ExclusionTest, AFolderTooDeepToWalkIsRefused) {
    VolumeShape shape;
    shape.dwDiskSectors = 4400;
    FsNode deep = FileNode("LAST.TXT", 10, 1);
    for (int level = 0; level < 140; ++level) deep = DirNode("D", {deep});
    const std::vector<u8> source = Build(shape, RootWith({DirNode("PROFILE", {deep})}));
    Mounted m(source);
    ASSERT_TRUE(m.Mount());

    EXPECT_EQ(ExcludeFolder(&m.volume, L"\\PROFILE"), -1);
}

TEST(ExclusionTest, AnEntryWithoutClustersReleasesNothing) {
    VolumeShape shape;
    std::vector<u8> source = Build(shape, RootWith({SmallProfile()}));
    // A folder entry of cluster 0 would name the root; of cluster 1, the FAT's own entry.
    SetEntryFirstCluster(&source[SlotOf(source, shape, PROFILE_SLOT, SLOT_B)], 0);
    u8* c = &source[SlotOf(source, shape, PROFILE_SLOT, SLOT_C)];
    c[DIR_ATTR] = ATTR_DIRECTORY;
    SetEntryFirstCluster(c, 1);
    Mounted m(source);
    ASSERT_TRUE(m.Mount());

    ASSERT_GE(ExcludeFolder(&m.volume, L"\\PROFILE"), 0);
    EXPECT_EQ(FatOf(m.disk.bytes, shape, 0), FatOf(source, shape, 0));
    EXPECT_EQ(FatOf(m.disk.bytes, shape, 1), FatOf(source, shape, 1));
}

}  // namespace
