/*
 * Builds FAT disks in memory, mounts them and checks the directory walk, entry names and path
 * comparison against them. A test states a tree of nodes, has it laid out as disk bytes, often
 * overwrites directory slots or FAT entries by hand, and then walks with a visitor that records
 * what it is handed through the context pointer. Edits must come after the mount and before the
 * walk. Later tests damage chains and folders to see that the walk fails and names its cause, and
 * the last two exchange disks with the installed FAT tools.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "support/fat_builder.h"
#include "support/process.h"

namespace {

// A built disk together with its mounted volume, released when the object goes. Pass it by
// reference, as a copy would bring its own destructor call to ReleaseVolume. A failed build or
// mount shows only in mounted, so tests assert that first.
class Volume {
  public:
    Volume(const VolumeShape& shape, const FsNode& root) : shape(shape) {
        // The order matters: the bytes must exist before the disk is bound, and the disk must be
        // bound before the mount reads it. An empty byte vector means the build failed, and the
        // mount is then not tried.
        disk.bytes = BuildFatDisk(shape, root);
        BindMemoryDisk(&volume, &disk);
        mounted = !disk.bytes.empty() && MountVolume(&volume, sector0, boot) == 0;
    }
    ~Volume() { ReleaseVolume(&volume); }
    // Points straight into the disk bytes, so whatever a test writes here is what the next read of
    // that cluster returns. Root entries are edited through volume.pRootDir instead.
    u8* Cluster(u16 cluster) { return disk.bytes.data() + ClusterOffset(shape, cluster); }
    // The short entry of the root directory's child whose 8.3 bytes are name11.
    u8* RootEntry(const char* name11) {
        // Looks at every root slot without stopping at an end entry, and compares all 11 raw
        // bytes, so "D" has to be given with its ten blanks. The result is null when no slot
        // matches.
        for (int i = 0; i < volume.wRootEntries; ++i) {
            if (std::memcmp(EntryAt(volume.pRootDir, i), name11, 11) == 0) {
                return EntryAt(volume.pRootDir, i);
            }
        }
        return nullptr;
    }

    VolumeShape shape;
    // Stays bound to volume for the object's whole life, which is why setting dwFailSector after
    // the mount still makes later reads fail.
    MemoryDisk disk;
    FatVolume volume;
    u8 sector0[512];
    u8 boot[512];
    bool mounted = false;
};

// With the default 16 root entries a test can fill the whole root by hand, and a subdirectory
// outgrows its first cluster after 16 slots, two of them taken by "." and "..".
VolumeShape SmallShape(u16 rootEntries = 16) {
    VolumeShape shape;
    shape.dwDiskSectors = 4400;
    shape.bySectorsPerCluster = 1;  // 16 entries per directory cluster
    shape.wRootEntries = rootEntries;
    return shape;
}

// A name padded with blanks to the 11 bytes of an 8.3 entry.
std::string Pad11(std::string name) {
    // A longer name is cut to 11 bytes as well, so PutShort can copy 11 bytes from the result
    // without running past it.
    name.resize(11, ' ');
    return name;
}

// Writes a whole short entry over whatever the slot held. name11 must point at 11 readable bytes,
// since no terminator is looked for. The defaults give an empty file with no cluster.
void PutShort(u8* entry, const char* name11, u8 attr = 0x20, u16 cluster = 0, u32 size = 0) {
    std::memset(entry, 0, DIR_ENTRY_SIZE);
    std::memcpy(entry, name11, 11);
    entry[DIR_ATTR] = attr;
    SetEntryFirstCluster(entry, cluster);
    SetEntryFileSize(entry, size);
}

// The long-name entries of name at slot at and following, first stored first.
int PutLongRun(u8* entries, int at, const std::string& name, const char* shortName11) {
    std::vector<u16> units(name.begin(), name.end());
    // Rounds up to whole entries of 13 characters. For 35 characters that is (35 + 12) / 13 = 3;
    // one terminator makes 36 units, and three units of 0xFFFF fill the run to 39.
    const int n = static_cast<int>((units.size() + LFN_CHARS - 1) / LFN_CHARS);
    // A name that fills its last entry exactly gets no terminator, so "thirteen_char" takes one
    // entry with no zero in it. A reader has to end such a name itself.
    if (units.size() % LFN_CHARS != 0)
        units.push_back(0);
    units.resize(n * LFN_CHARS, 0xFFFF);
    // The short name serves only for the checksum here. The caller still has to put the short
    // entry in the slot right after the run, at plus the returned count.
    const u8 sum = ShortNameChecksum(reinterpret_cast<const u8*>(shortName11));
    // Pieces are stored last one first. With n = 3 and at = 4, slot 4 gets piece 3 with the
    // first-stored bit, slot 5 piece 2 and slot 6 piece 1, the start of the name.
    for (int k = n; k >= 1; --k) {
        const u8 seq = static_cast<u8>(k | (k == n ? LFN_FIRST_STORED : 0));
        FormatLongNameEntry(EntryAt(entries, at + n - k), seq, &units[(k - 1) * LFN_CHARS], sum);
    }
    return n;
}

// One call of the visitor as it was seen. The path is copied because the walk goes on changing its
// single path buffer; index is the slot in the buffer handed over, and run the number of long-name
// entries before the short one.
struct Visit {
    std::wstring path;
    int index;
    int run;
};

// Takes every visit, markers and the end entry included, and returns 0 so that the walk goes on.
// The context must be a vector of Visit.
int RecordVisit(FatVolume*, wchar_t* path, void* context, u8*, int index, int run) {
    static_cast<std::vector<Visit>*>(context)->push_back({path, index, run});
    return 0;
}

// The attribute is compared whole, not bit by bit, so an entry with 0x08 alone still counts as
// live. The long-name test catches stray pieces, which the walk hands over with a run of 0.
bool IsPassedOver(const u8* e) {
    return e[DIR_NAME] == DIR_MARK_END || e[DIR_NAME] == DIR_MARK_DOT ||
           e[DIR_NAME] == DIR_MARK_DELETED || e[DIR_ATTR] == ATTR_PASSED_OVER ||
           e[DIR_ATTR] == ATTR_LONG_NAME;
}

// A visitor as the tree operations are written: it records live entries (folders
// with a trailing backslash, files with their contents) and descends into folders
// whose first cluster is 2 or more.
struct Tree {
    // Grows in step with contents: CollectTree adds one element to both for an entry, so a
    // position found here is valid there.
    std::vector<std::wstring> paths;
    std::vector<std::vector<u8>> contents;  // by position in paths, empty for folders
};

// Gives the file's bytes, or an empty vector when the first cluster is below 2 or the chain cannot
// be counted or read. A read failure therefore shows in a test as contents that differ from the
// expected ones.
std::vector<u8> ReadFile(FatVolume* volume, const u8* entry) {
    std::vector<u8> data;
    u16 cluster = EntryFirstCluster(entry);
    if (cluster < 2)
        return data;
    // Counting first rejects a bad chain and gives the size of the buffer, so the reads below have
    // room for whole clusters.
    const int clusters = CountClusterChain(volume, cluster);
    if (clusters < 0)
        return data;
    data.resize(static_cast<size_t>(clusters) * volume->dwBytesPerCluster);
    u8* at = data.data();
    // ReadClusterChain moves cluster on to the next unread one and takes up to four per call. A
    // file of 9000 bytes in clusters of 1024 has nine, read as 4, 4 and 1.
    while (cluster < FAT_END_MIN) {
        const int read = ReadClusterChain(volume, at, &cluster, 4);
        if (read <= 0)
            return {};
        at += static_cast<size_t>(read) * volume->dwBytesPerCluster;
    }
    // The chain holds whole clusters, so the tail is cut: 700 bytes in a 1024-byte cluster shrink
    // from 1024 to 700. The minimum keeps an entry size larger than the chain from growing the
    // data.
    data.resize(std::min<size_t>(data.size(), EntryFileSize(entry)));
    return data;
}

int CollectTree(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index, int run) {
    Tree* tree = static_cast<Tree*>(context);
    // The short entry lies behind its long-name run, and it alone holds the attribute, cluster and
    // size. With a run of 0 this is the visited slot itself.
    const u8* e = EntryAt(entries, index + run);
    if (IsPassedOver(e))
        return 0;
    if ((e[DIR_ATTR] & ATTR_DIRECTORY) == 0) {
        tree->paths.push_back(path);
        tree->contents.push_back(ReadFile(volume, e));
        return 0;
    }
    // The folder is recorded before its children, which gives the parent-first order the tests
    // expect and leaves the folder in the list even if the walk below it fails.
    tree->paths.push_back(std::wstring(path) + L"\\");
    tree->contents.emplace_back();
    // WalkDirectory takes cluster 0 as the root, so descending on a 0 here would start the whole
    // volume again beneath this folder.
    if (EntryFirstCluster(e) < 2)
        return 0;
    // Uses the same path buffer, which already ends in this folder's name. A subdirectory walked
    // to its end gives 0, so the parent goes on; a failure below comes back as -1 and ends the
    // parent walk too.
    return WalkDirectory(volume, path, EntryFirstCluster(e), context, CollectTree);
}

// ---- The root directory ----------------------------------------------------

TEST(WalkRootTest, EndEntryInSlotZeroGivesOneVisit) {
    Volume v(SmallShape(), DirNode("", {}));
    ASSERT_TRUE(v.mounted);
    std::vector<Visit> visits;
    wchar_t path[PATH_CHARS] = {};
    // The end entry itself is handed to the visitor before the walk reports WALK_END, so an empty
    // root still gives one visit, with the path unchanged.
    EXPECT_EQ(WalkDirectory(&v.volume, path, 0, &visits, RecordVisit), WALK_END);
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].index, 0);
    EXPECT_EQ(visits[0].run, 0);
    EXPECT_EQ(visits[0].path, L"");
}

TEST(WalkRootTest, FullRootVisitsEverySlot) {
    std::vector<FsNode> files;
    for (int i = 0; i < 16; ++i)
        files.push_back(FileNode("F" + std::to_string(10 + i) + ".TXT", 10, 1));
    Volume v(SmallShape(16), DirNode("", files));
    ASSERT_TRUE(v.mounted);
    std::vector<Visit> visits;
    wchar_t path[PATH_CHARS] = {};
    // All 16 slots are taken and no end entry is met, so the result is 0 and not WALK_END.
    EXPECT_EQ(WalkDirectory(&v.volume, path, 0, &visits, RecordVisit), 0);
    ASSERT_EQ(visits.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(visits[i].index, i);
        EXPECT_EQ(visits[i].path, L"\\F" + std::to_wstring(10 + i) + L".TXT");
    }
}

TEST(WalkRootTest, LongNameRunIsOneVisit) {
    Volume v(SmallShape(), DirNode("", {}));
    ASSERT_TRUE(v.mounted);
    u8* root = v.volume.pRootDir;
    for (int i = 0; i < 4; ++i)
        PutShort(EntryAt(root, i), Pad11("FILE" + std::to_string(i) + "   TXT").c_str());
    const std::string longName = "A long name of thirty-five letters.";
    ASSERT_EQ(PutLongRun(root, 4, longName, "ALONGN~1   "), 3);
    PutShort(EntryAt(root, 7), "ALONGN~1   ");
    PutShort(EntryAt(root, 8), "LAST    TXT");

    std::vector<Visit> visits;
    wchar_t path[PATH_CHARS] = {};
    EXPECT_EQ(WalkDirectory(&v.volume, path, 0, &visits, RecordVisit), WALK_END);
    // Four files, the run with its short entry as one visit, LAST, and the end entry: 4 + 1 + 1 +
    // 1 = 7. Slots 5 to 7 belong to the visit at slot 4, so the next index is 8.
    ASSERT_EQ(visits.size(), 7u);
    EXPECT_EQ(visits[4].index, 4);
    EXPECT_EQ(visits[4].run, 3);
    EXPECT_EQ(visits[4].path, L"\\" + FromUtf8(longName));
    EXPECT_EQ(visits[5].index, 8);
    EXPECT_EQ(visits[5].path, L"\\LAST.TXT");
    EXPECT_EQ(visits[6].index, 9);  // the end entry
    // The walk takes off what it added, so the caller's buffer is empty again.
    EXPECT_EQ(path[0], 0);
}

TEST(WalkRootTest, MarkerEntriesKeepTheDirectoryPath) {
    Volume v(SmallShape(), DirNode("", {}));
    ASSERT_TRUE(v.mounted);
    u8* root = v.volume.pRootDir;
    PutShort(EntryAt(root, 0), "\xE5OLD    TXT");
    PutShort(EntryAt(root, 1), ".          ", ATTR_DIRECTORY);
    PutShort(EntryAt(root, 2), "..         ", ATTR_DIRECTORY);
    PutShort(EntryAt(root, 3), "SKIPPED    ", ATTR_PASSED_OVER);
    PutShort(EntryAt(root, 4), "MYLABEL    ", 0x08);  // a label alone is an ordinary entry
    u16 chars[LFN_CHARS] = {'x', 0};
    FormatLongNameEntry(EntryAt(root, 5), 0x01, chars, 0);  // a run without its first entry

    std::vector<Visit> visits;
    wchar_t path[PATH_CHARS] = L"\\DIR";
    EXPECT_EQ(WalkEntries(&v.volume, path, root, 16, &visits, nullptr, RecordVisit), WALK_END);
    // The first four slots and the end entry leave the path alone. The stray long-name piece in
    // slot 5 adds a backslash but no name.
    const std::vector<std::wstring> expected = {L"\\DIR",          L"\\DIR",   L"\\DIR", L"\\DIR",
                                                L"\\DIR\\MYLABEL", L"\\DIR\\", L"\\DIR"};
    ASSERT_EQ(visits.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(visits[i].path, expected[i]) << i;
        EXPECT_EQ(visits[i].run, 0);
    }
    EXPECT_EQ(std::wstring(path), L"\\DIR");
}

// Runs that cannot end inside the root are dropped, whatever their sequence byte says.
TEST(WalkRootTest, RunAtTheEndOfTheRootIsDropped) {
    // The low bits claim runs of 2, 15 and 1. Even a run of 1 starting in slot 15 needs its short
    // entry in slot 16, one past the root, so all three give the 15 files and no further visit.
    for (u8 seq : {0x42, 0x4F, 0x41}) {
        Volume v(SmallShape(), DirNode("", {}));
        ASSERT_TRUE(v.mounted);
        u8* root = v.volume.pRootDir;
        for (int i = 0; i < 15; ++i)
            PutShort(EntryAt(root, i),
                     Pad11(std::string("F") + std::to_string(10 + i) + "     BIN").c_str());
        u16 chars[LFN_CHARS] = {'a', 'b', 0};
        FormatLongNameEntry(EntryAt(root, 15), seq, chars, 0);

        std::vector<Visit> visits;
        wchar_t path[PATH_CHARS] = {};
        EXPECT_EQ(WalkDirectory(&v.volume, path, 0, &visits, RecordVisit), 0);
        EXPECT_EQ(visits.size(), 15u) << "sequence byte " << int(seq);
    }
}

// ---- Names -------------------------------------------------------------------

TEST(EntryNameTest, ThirteenCharacterNameEndsAtTheAddedTerminator) {
    u8 entries[3 * DIR_ENTRY_SIZE] = {};
    ASSERT_EQ(PutLongRun(entries, 0, "thirteen_char", "THIRTE~1   "), 1);
    PutShort(EntryAt(entries, 1), "THIRTE~1   ");
    wchar_t name[PATH_CHARS];
    // Filling the buffer with a visible character shows whether the terminator was really written:
    // the single entry holds 13 characters and no zero.
    std::wmemset(name, L'#', PATH_CHARS);
    int run = -1;
    ASSERT_EQ(GetEntryName(nullptr, entries, 3, 0, name, &run), name);
    EXPECT_EQ(run, 1);
    EXPECT_EQ(std::wstring(name), L"thirteen_char");
}

// One sequence byte and buffer size with the name and run that GetEntryName must give. A null name
// and an empty one are different results: null means no name could be formed, while a run of zero
// entries gives L"".
struct NameCase {
    const char* label;
    u8 seq;
    int count;            // entries in the buffer
    const wchar_t* name;  // nullptr: no name
    int run;
};

// A four-entry buffer: slot 0 carries the sequence byte, slots 1 and 2 more pieces.
const NameCase kNameCases[] = {
    {"run_of_two_with_short_entry", 0x42, 4, L"abcdefghijklmnopqrstuvwxyz", 2},
    {"run_reaching_the_last_slot", 0x43, 3, nullptr, 0},
    {"run_longer_than_the_buffer", 0x4F, 4, nullptr, 0},
    {"run_of_zero_entries", 0x40, 4, L"", 0},
    {"entry_without_first_bit", 0x02, 4, nullptr, 0},
};

class EntryNameCaseTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EntryNameCaseTest, NameStaysInsideTheBuffer) {
    const NameCase& c = GetParam();
    std::vector<u8> entries(c.count * DIR_ENTRY_SIZE);  // exact size: a sanitizer sees overreads
    u16 first[LFN_CHARS];
    u16 second[LFN_CHARS];
    // Slot 0 gets n to z and slot 1 gets a to m. Byte 0x42 claims two entries, so slot 1 is read
    // before slot 0 and the name is the alphabet in order, with the short entry in slot 2.
    for (u32 i = 0; i < LFN_CHARS; ++i) {
        first[i] = static_cast<u16>('n' + i);
        second[i] = static_cast<u16>('a' + i);
    }
    FormatLongNameEntry(EntryAt(entries.data(), 0), c.seq, first, 0);
    FormatLongNameEntry(EntryAt(entries.data(), 1), 0x01, second, 0);
    PutShort(EntryAt(entries.data(), 2), "SHORT   TXT");
    wchar_t name[PATH_CHARS];
    int run = -1;
    const wchar_t* got = GetEntryName(nullptr, entries.data(), c.count, 0, name, &run);
    // The run starts as -1 above, so this also shows that GetEntryName sets it when it returns no
    // name.
    EXPECT_EQ(run, c.run);
    if (c.name == nullptr) {
        EXPECT_EQ(got, nullptr);
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::wstring(got), c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, EntryNameCaseTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(EntryNameTest, ShortEntriesAndMarkers) {
    u8 entries[6 * DIR_ENTRY_SIZE] = {};
    PutShort(EntryAt(entries, 0), "README  TXT");
    PutShort(EntryAt(entries, 1), "..         ", ATTR_DIRECTORY);
    // The literal is split because E, A and D are hex digits and would otherwise be read as part
    // of the escape.
    PutShort(EntryAt(entries, 2),
             "\xE5"
             "EAD   TXT");
    PutShort(EntryAt(entries, 3), "LABEL      ", ATTR_PASSED_OVER);
    // A first byte of 0x05 is not the deleted mark, and it stays in the name as it is.
    PutShort(EntryAt(entries, 4), "\x05LOW    BIN");
    const std::pair<int, const wchar_t*> cases[] = {{0, L"README.TXT"},  {1, nullptr},
                                                    {2, nullptr},        {3, nullptr},
                                                    {4, L"\x05LOW.BIN"}, {5, nullptr}};
    for (const auto& [index, expected] : cases) {
        wchar_t name[PATH_CHARS];
        int run = -1;
        const wchar_t* got = GetEntryName(nullptr, entries, 6, index, name, &run);
        EXPECT_EQ(run, 0);
        if (expected == nullptr) {
            EXPECT_EQ(got, nullptr) << index;
        } else {
            ASSERT_NE(got, nullptr) << index;
            EXPECT_EQ(std::wstring(got), expected);
        }
    }
}

// Padding is cut from both parts, and the dot appears only when there is an extension. A blank
// inside the extension is kept, as in "d e", but an extension that begins with a blank counts as
// none, so " XY" leaves just "NAME".
TEST(FormatShortNameTest, CutsBlanksAndKeepsBytes) {
    const struct {
        const char* name8;
        const char* ext3;
        const char* expected;
    } cases[] = {
        {"README  ", "TXT", "README.TXT"},
        {"AUTOEXEC", "BAT", "AUTOEXEC.BAT"},
        {"WINDOWS ", "   ", "WINDOWS"},
        {"A       ", "B  ", "A.B"},
        {"DATA    ", "   ", "DATA"},
        {"\x05"
         "ABC    ",
         "d e",
         "\x05"
         "ABC.d e"},
        {"NAME    ", " XY", "NAME"},
    };
    for (const auto& c : cases) {
        char out[SHORT_NAME_BYTES] = {};
        FormatShortName(out, reinterpret_cast<const u8*>(c.name8),
                        reinterpret_cast<const u8*>(c.ext3));
        EXPECT_STREQ(out, c.expected);
    }
}

// The result is 0 for equal paths without regard to case, 1 when b lies below a, 2 when a lies
// below b, and -1 otherwise. Whole components count, so \A\B and \A\BC are unrelated though one
// text begins the other. Text before the first backslash is ignored.
TEST(ComparePathsTest, ComponentsAndCase) {
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        int expected;
    } cases[] = {
        {L"\\Documents and Settings", L"\\DOCUMENTS AND SETTINGS", 0},
        {L"\\Documents and Settings", L"\\Documents", -1},
        {L"\\Documents", L"\\Documents and Settings", -1},
        {L"\\A\\B", L"\\A", 2},
        {L"\\A", L"\\A\\B", 1},
        {L"\\AB\\C", L"\\AC\\C", -1},
        {L"\\a\\b\\c", L"\\A\\B\\C", 0},
        {L"\\A\\B\\C", L"\\A\\X\\C", -1},
        {L"\\A\\B", L"\\A\\BC", -1},
        {L"ignored\\A", L"\\a", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComparePaths(c.a, c.b), c.expected) << c.a << L" / " << c.b;
    }
}

// ---- Subdirectories ----------------------------------------------------------------

// "\D" with 20 files needs two clusters of 16 entries; its clusters are rewritten.
class SubdirTest : public ::testing::Test {
  protected:
    // The volume is built in the constructor, while the checks wait for SetUp, where a fatal
    // assertion can stop the test.
    SubdirTest() : v_(SmallShape(), Tree20()) {}
    static FsNode Tree20() {
        std::vector<FsNode> files;
        for (int i = 0; i < 20; ++i)
            files.push_back(FileNode(std::string("F") + std::to_string(10 + i), 0, 0));
        return DirNode("", {DirNode("D", files)});
    }
    void SetUp() override {
        ASSERT_TRUE(v_.mounted);
        u8* d = v_.RootEntry("D          ");
        ASSERT_NE(d, nullptr);
        first_ = EntryFirstCluster(d);
        u16 next = 0;
        ASSERT_EQ(GetFatEntry(&v_.volume, first_, &next), 0);
        // Slot and the memset treat the two clusters as one block of 32 entries, which holds only
        // if the second directly follows the first on the disk.
        ASSERT_EQ(next, first_ + 1);
        // Wipes the built entries, "." and ".." too. Slots a test leaves untouched are zero and so
        // act as end entries.
        std::memset(v_.Cluster(first_), 0, 2 * 512);
    }
    u8* Slot(int i) { return EntryAt(v_.Cluster(first_), i); }  // across both clusters

    Volume v_;
    u16 first_ = 0;
};

TEST_F(SubdirTest, RunAcrossTwoClustersIsCarried) {
    PutShort(Slot(0), ".          ", ATTR_DIRECTORY, first_);
    PutShort(Slot(1), "..         ", ATTR_DIRECTORY, 0);
    // Slots 2 to 13 fill up the first cluster so that the three-entry run takes slots 14, 15 and
    // 16 and its short entry lands in slot 17, in the second cluster.
    for (int i = 2; i < 14; ++i) PutShort(Slot(i), Pad11("G" + std::to_string(10 + i)).c_str());
    const std::string longName = "carried across the cluster edge";
    ASSERT_EQ(PutLongRun(v_.Cluster(first_), 14, longName, "CARRIE~1   "), 3);
    PutShort(Slot(17), "CARRIE~1   ");

    struct Seen {
        std::vector<Visit> visits;
        std::string shortOfRun;
    } seen;
    // The lambda captures nothing and gets its state through the context pointer, like the other
    // visitors here.
    const DirVisitor visitor = [](FatVolume*, wchar_t* path, void* context, u8* entries, int index,
                                  int run) {
        Seen* s = static_cast<Seen*>(context);
        s->visits.push_back({path, index, run});
        // Copies the entry at index + run to prove that the buffer handed over really holds the
        // short entry behind the joined run, not just the right count.
        if (run != 0)
            s->shortOfRun.assign(reinterpret_cast<char*>(EntryAt(entries, index + run)), 11);
        return 0;
    };
    wchar_t path[PATH_CHARS] = L"\\D";
    EXPECT_EQ(WalkDirectory(&v_.volume, path, first_, &seen, visitor), 0);
    ASSERT_EQ(seen.visits.size(), 14u + 2);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(seen.visits[i].index, i);
    // Slots 14 and 15 are put in front of the next cluster's entries, so the run starts at index 0
    // of the joined buffer, its short entry is index 3 and disk slot 18 is index 4.
    EXPECT_EQ(seen.visits[14].index, 0);
    EXPECT_EQ(seen.visits[14].run, 3);
    EXPECT_EQ(seen.visits[14].path, L"\\D\\" + FromUtf8(longName));
    EXPECT_EQ(seen.shortOfRun, "CARRIE~1   ");
    EXPECT_EQ(seen.visits[15].index, 4);  // the end entry behind the three carried ones
    EXPECT_EQ(std::wstring(path), L"\\D");
}

TEST_F(SubdirTest, FullDirectoryWithoutEndEntryIsWalkedToTheEndOfItsChain) {
    for (int i = 0; i < 32; ++i)
        PutShort(Slot(i), Pad11(std::string("H") + std::to_string(10 + i)).c_str());
    std::vector<Visit> visits;
    wchar_t path[PATH_CHARS] = {};
    // Nothing marks an end in the 32 slots, so the end of the chain stops the walk. The last file
    // is H41, from 10 + 31.
    EXPECT_EQ(WalkDirectory(&v_.volume, path, first_, &visits, RecordVisit), 0);
    ASSERT_EQ(visits.size(), 32u);
    EXPECT_EQ(visits[31].path, L"\\H41");
}

// A sequence byte claiming fifteen entries at a cluster's last slot is carried and
// read against the next cluster's entries only as far as they go.
TEST_F(SubdirTest, BadSequenceByteAtTheClusterEdgeStaysInsideTheBuffer) {
    for (int i = 0; i < 15; ++i) PutShort(Slot(i), Pad11("J" + std::to_string(10 + i)).c_str());
    u16 chars[LFN_CHARS] = {'z', 0};
    FormatLongNameEntry(Slot(15), 0x4F, chars, 0);
    for (int i = 16; i < 32; ++i) PutShort(Slot(i), Pad11("K" + std::to_string(10 + i)).c_str());
    std::vector<Visit> visits;
    wchar_t path[PATH_CHARS] = {};
    EXPECT_EQ(WalkDirectory(&v_.volume, path, first_, &visits, RecordVisit), 0);
    // Slot 15 is carried in front of 16 entries, making 17. The claimed run of 15 takes index 15
    // as its short entry, and one slot is left: index 16, disk slot 31, which is K41. That makes
    // two visits after the first 15.
    ASSERT_EQ(visits.size(), 15u + 2);
    EXPECT_EQ(visits[15].index, 0);
    EXPECT_EQ(visits[15].run, 15);
    EXPECT_EQ(visits[16].index, 16);
    EXPECT_EQ(visits[16].path, L"\\K41");
}

TEST(WalkTreeTest, NestedTreeWalksDepthFirstWithLongNames) {
    FsNode root = DirNode(
        "", {FileNode("README.TXT", 700, 1),
             DirNode("Program Files",
                     {DirNode("Vodra Imaging", {FileNode("a rather long file name.dat", 1500, 2)}),
                      FileNode("SHORT.BIN", 0, 0)}),
             DirNode("EMPTY", {}), FileNode("last one.txt", 10, 3)});
    VolumeShape shape = SmallShape(64);
    // The disk doubles along with the cluster size, so the number of clusters stays near that of
    // the small shape.
    shape.dwDiskSectors = 2 * 4400;
    shape.bySectorsPerCluster = 2;
    Volume v(shape, root);
    ASSERT_TRUE(v.mounted);
    Tree tree;
    wchar_t path[PATH_CHARS] = {};
    EXPECT_EQ(WalkDirectory(&v.volume, path, 0, &tree, CollectTree), WALK_END);
    const std::vector<std::wstring> expected = {
        L"\\README.TXT",
        L"\\Program Files\\",
        L"\\Program Files\\Vodra Imaging\\",
        L"\\Program Files\\Vodra Imaging\\a rather long file name.dat",
        L"\\Program Files\\SHORT.BIN",
        L"\\EMPTY\\",
        L"\\last one.txt",
    };
    EXPECT_EQ(tree.paths, expected);
    ASSERT_EQ(tree.contents.size(), expected.size());
    EXPECT_EQ(tree.contents[0], root.children[0].data);
    EXPECT_EQ(tree.contents[3], root.children[1].children[0].children[0].data);
    EXPECT_EQ(tree.contents[6], root.children[3].data);
}

// Two folder names that make a path of exactly 255 characters, and one more.
TEST(WalkTreeTest, PathsUpToTheBufferWalkAndLongerOnesFail) {
    for (int extra : {0, 1}) {
        const std::string inner(150, 'a');
        // The path is 1 + 150 + 1 + 103 = 255 characters, and one more makes 256, which no longer
        // fits with its terminator.
        const std::string file(103 + extra, 'b');
        Volume v(SmallShape(64), DirNode("", {DirNode(inner, {FileNode(file, 5, 1)})}));
        ASSERT_TRUE(v.mounted);
        Tree tree;
        wchar_t path[PATH_CHARS] = {};
        const int result = WalkDirectory(&v.volume, path, 0, &tree, CollectTree);
        if (extra == 0) {
            EXPECT_EQ(result, WALK_END);
            ASSERT_EQ(tree.paths.size(), 2u);
            EXPECT_EQ(tree.paths[1].size(), 255u);
        } else {
            EXPECT_EQ(result, -1);
            // The folder was recorded before the descent; the file inside it is what fails.
            EXPECT_EQ(tree.paths.size(), 1u);
        }
        EXPECT_EQ(path[0], 0);
    }
}

// ---- Damaged volumes: every walk ends, with -1 ------------------------------------

struct DamagedTree {
    const char* name;
    // Damages the volume of the tree below; returns the cluster to walk (0 = root).
    std::function<u16(Volume& v, u16 dir, u16 sub)> damage;
};

// Fills a whole cluster with entries that are passed over, leaving no end entry in it. The walk
// then has to follow the cluster's FAT entry, which is what the chain cases damage.
void FillDeleted(Volume& v, u16 cluster) {
    for (int i = 0; i < 16; ++i)
        PutShort(EntryAt(v.Cluster(cluster), i),
                 "\xE5"
                 "ONE    TXT");
}

const DamagedTree kDamagedTrees[] = {
    {"first_cluster_1", [](Volume&, u16, u16) -> u16 { return 1; }},
    {"first_cluster_past_fat",
     [](Volume& v, u16, u16) -> u16 { return static_cast<u16>(FatEntryCount(&v.volume)); }},
    {"chain_loops",
     [](Volume& v, u16 dir, u16) -> u16 {
         FillDeleted(v, dir);
         SetFatEntry(&v.volume, dir, dir);
         return dir;
     }},
    {"chain_points_at_0",
     [](Volume& v, u16 dir, u16) -> u16 {
         FillDeleted(v, dir);
         SetFatEntry(&v.volume, dir, 0);
         return dir;
     }},
    {"chain_points_at_1",
     [](Volume& v, u16 dir, u16) -> u16 {
         FillDeleted(v, dir);
         SetFatEntry(&v.volume, dir, 1);
         return dir;
     }},
    {"chain_points_past_fat",
     [](Volume& v, u16 dir, u16) -> u16 {
         FillDeleted(v, dir);
         // The test asserts that the FAT has fewer than 0xFFF0 entries. In FAT16 the end marks
         // start at 0xFFF8, so this value is a link to a cluster that does not exist, not an end.
         SetFatEntry(&v.volume, dir, 0xFFF0);
         return dir;
     }},
    // \D\SUB's first cluster is \D's: the walk meets \D again and again.
    {"folder_points_at_its_parent",
     [](Volume& v, u16 dir, u16) -> u16 {
         // Each round adds "\SUB" to the path. From the two characters of "\D" the 255-character
         // limit leaves room for at most 63 such levels, so the recursion has a bound.
         SetEntryFirstCluster(EntryAt(v.Cluster(dir), 3), dir);
         return 0;
     }},
    {"folder_points_at_itself",
     [](Volume& v, u16, u16 sub) -> u16 {
         // Slot 2 is the first one free behind "." and "..", so SUB now holds a folder that is SUB
         // itself.
         PutShort(EntryAt(v.Cluster(sub), 2), "AGAIN      ", ATTR_DIRECTORY, sub);
         return 0;
     }},
    {"subfolder_chain_loops",
     [](Volume& v, u16, u16 sub) -> u16 {
         // The walk starts at the root, so this failure arises two levels down and has to come
         // back through the visitor's result at both.
         FillDeleted(v, sub);
         SetFatEntry(&v.volume, sub, sub);
         return 0;
     }},
};

// Googletest finds this by argument lookup and prints the case by its name instead of the raw
// bytes of the struct. The other case types have one for the same reason.
void PrintTo(const DamagedTree& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class DamagedTreeTest : public ::testing::TestWithParam<DamagedTree> {};

TEST_P(DamagedTreeTest, WalkEndsWithFailure) {
    // \D holds ".", "..", A.TXT and SUB (slot 3); \D\SUB holds "." and "..".
    Volume v(SmallShape(),
             DirNode("", {DirNode("D", {FileNode("A.TXT", 10, 1), DirNode("SUB", {})})}));
    ASSERT_TRUE(v.mounted);
    ASSERT_LT(FatEntryCount(&v.volume), 0xFFF0u);
    const u16 dir = EntryFirstCluster(v.RootEntry("D          "));
    const u16 sub = EntryFirstCluster(EntryAt(v.Cluster(dir), 3));
    // The cases write to slot 3 by number, so the layout is checked before any of them runs.
    ASSERT_EQ(std::memcmp(EntryAt(v.Cluster(dir), 3), "SUB        ", 11), 0);

    const u16 start = GetParam().damage(v, dir, sub);
    Tree tree;
    wchar_t path[PATH_CHARS] = {};
    EXPECT_EQ(WalkDirectory(&v.volume, path, start, &tree, CollectTree), -1);
    // The path is put back even when the walk fails at depth.
    EXPECT_EQ(path[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Trees, DamagedTreeTest, ::testing::ValuesIn(kDamagedTrees),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WalkFailureTest, VisitorFailureAndStopEndTheWalk) {
    std::vector<FsNode> files;
    for (int i = 0; i < 5; ++i) files.push_back(FileNode("F" + std::to_string(i), 1, 1));
    Volume v(SmallShape(), DirNode("", {DirNode("D", files)}));
    ASSERT_TRUE(v.mounted);
    const u16 dir = EntryFirstCluster(v.RootEntry("D          "));
    // A negative answer, whatever its value, comes back as -1, while WALK_STOP comes back
    // unchanged.
    for (int answer : {-5, WALK_STOP}) {
        struct Ctx {
            int answer;
            int visits;
        } ctx{answer, 0};
        const DirVisitor visitor = [](FatVolume*, wchar_t*, void* context, u8*, int index, int) {
            Ctx* c = static_cast<Ctx*>(context);
            ++c->visits;
            // The slots are ".", "..", F0, F1 and so on, so index 3 is F1 and the visitor has been
            // called four times when it answers.
            return index == 3 ? c->answer : 0;
        };
        wchar_t path[PATH_CHARS] = {};
        EXPECT_EQ(WalkDirectory(&v.volume, path, dir, &ctx, visitor), answer < 0 ? -1 : WALK_STOP);
        EXPECT_EQ(ctx.visits, 4);
    }
    // Set after the walks that must succeed on the same volume. The sector is the folder's first,
    // so the read fails before there is anything to visit.
    v.disk.dwFailSector = ClusterToSector(&v.volume, dir);
    std::vector<Visit> visits;
    wchar_t path[PATH_CHARS] = {};
    EXPECT_EQ(WalkDirectory(&v.volume, path, dir, &visits, RecordVisit), -1);
    EXPECT_TRUE(visits.empty());
}

// The walk records the cause of its own failure; a visitor's failure is the
// visitor's to record, so the walk leaves the cause empty then.
struct WalkCauseCase {
    const char* name;
    // Arranges the failure on the tree below; returns the cluster to walk (0 = root).
    std::function<u16(Volume& v, u16 dir)> arrange;
    DirVisitor visitor;
    WalkFailure cause;
    // With PATH_CHARS - 4 characters used, three more fit before the terminator. "." and ".." add
    // nothing, but "\A.TXT" needs six, so the file is where the walk fails.
    int pathChars = 0;  // the walk starts in a folder of a path this long
};

int FailingVisitor(FatVolume*, wchar_t*, void*, u8*, int, int) {
    return -1;
}

const WalkCauseCase kWalkCauses[] = {
    {"path_too_long", [](Volume&, u16 dir) -> u16 { return dir; }, CollectTree,
     WalkFailure::PathTooLong, PATH_CHARS - 4},
    {"read_fails",
     [](Volume& v, u16 dir) -> u16 {
         v.disk.dwFailSector = ClusterToSector(&v.volume, dir);
         return dir;
     },
     CollectTree, WalkFailure::ReadFailed},
    {"chain_loops",
     [](Volume& v, u16 dir) -> u16 {
         FillDeleted(v, dir);
         SetFatEntry(&v.volume, dir, dir);
         return dir;
     },
     CollectTree, WalkFailure::BadChain},
    {"chain_points_past_fat",
     [](Volume& v, u16 dir) -> u16 {
         FillDeleted(v, dir);
         SetFatEntry(&v.volume, dir, 0xFFF0);
         return dir;
     },
     CollectTree, WalkFailure::BadChain},
    {"visitor_fails", [](Volume&, u16 dir) -> u16 { return dir; }, FailingVisitor,
     WalkFailure::None},
};

void PrintTo(const WalkCauseCase& c, std::ostream* os) {
    *os << c.name;
}

class WalkCauseTest : public ::testing::TestWithParam<WalkCauseCase> {};

TEST_P(WalkCauseTest, FailedWalkRecordsItsCause) {
    Volume v(SmallShape(), DirNode("", {DirNode("D", {FileNode("A.TXT", 10, 1)})}));
    ASSERT_TRUE(v.mounted);
    const u16 dir = EntryFirstCluster(v.RootEntry("D          "));
    const u16 start = GetParam().arrange(v, dir);
    Tree tree;
    wchar_t path[PATH_CHARS] = {};
    // The array starts zeroed, so the text is terminated wherever this loop stops, and a length of
    // 0 leaves the empty path.
    for (int i = 0; i < GetParam().pathChars; ++i) path[i] = i == 0 ? L'\\' : L'x';
    WalkFailure failure = WalkFailure::None;
    // The cause is an optional last argument; the other tests leave it out and look only at the
    // result.
    EXPECT_EQ(WalkDirectory(&v.volume, path, start, &tree, GetParam().visitor, &failure), -1);
    EXPECT_EQ(failure, GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(Causes, WalkCauseTest, ::testing::ValuesIn(kWalkCauses),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Real peers --------------------------------------------------------------------

bool HavePeers(std::initializer_list<const char*> tools, std::string* missing) {
    // Stops at the first tool not found and names it for the skip message. When all are present,
    // missing is left as it was.
    for (const char* tool : tools) {
        if (!HaveTool(tool)) {
            *missing = tool;
            return false;
        }
    }
    return true;
}

ProcessOptions MtoolsOptions() {
    ProcessOptions options;
    // Tells mtools to leave out its own checks of the disk geometry, which could refuse an image
    // for reasons that have nothing to do with the file system.
    options.env["MTOOLS_SKIP_CHECK"] = "1";
    return options;
}

// The builder's disks are what the FAT tools take for ordinary FAT16 volumes.
TEST(FatBuilderPeerTest, FsckAndMtoolsAcceptTheBuiltDisk) {
    std::string missing;
    if (!HavePeers({"fsck.fat", "mdir", "mtype"}, &missing))
        GTEST_SKIP() << missing << " is not installed";
    const FsNode root = DirNode(
        "", {FileNode("README.TXT", 700, 1),
             DirNode("Program Files",
                     {DirNode("Vodra Imaging", {FileNode("a rather long file name.dat", 3000, 2)}),
                      FileNode("SHORT.BIN", 0, 0)}),
             DirNode("EMPTY", {}), FileNode("thirteen_char", 13, 4)});
    VolumeShape shape;  // 8192 sectors of one sector per cluster: a FAT16 cluster count
    const std::vector<u8> disk = BuildFatDisk(shape, root);
    ASSERT_FALSE(disk.empty());
    TempDir dir;
    const std::string diskFile = dir.File("disk.img");
    const std::string partFile = dir.File("part.img");
    WriteBytes(diskFile, disk);
    // fsck.fat expects the file system at the start of its file, so the partition is cut out of
    // the disk. The mtools get the whole disk and a byte offset instead.
    WriteBytes(partFile, std::vector<u8>(disk.begin() + shape.dwPartitionStart * 512, disk.end()));

    // With -n the tool only checks and changes nothing; exit code 0 means it found no errors.
    const ProcessResult fsck = RunProcess({"fsck.fat", "-n", partFile});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;

    const std::string image = diskFile + "@@" + std::to_string(shape.dwPartitionStart * 512);
    const ProcessResult list = RunProcess({"mdir", "-/", "-b", "-i", image, "::"}, MtoolsOptions());
    ASSERT_EQ(list.exitCode, 0) << list.err;
    for (const char* path :
         {"::/README.TXT", "::/Program Files/", "::/Program Files/Vodra Imaging/",
          "::/Program Files/Vodra Imaging/a rather long file name.dat",
          "::/Program Files/SHORT.BIN", "::/EMPTY/", "::/thirteen_char"}) {
        // The line break in the search makes the path match up to the end of its line, so a folder
        // is not found merely as the beginning of a file's path.
        EXPECT_NE(list.out.find(std::string(path) + "\n"), std::string::npos) << path << "\n"
                                                                              << list.out;
    }
    const ProcessResult type = RunProcess(
        {"mtype", "-i", image, "::/Program Files/Vodra Imaging/a rather long file name.dat"},
        MtoolsOptions());
    ASSERT_EQ(type.exitCode, 0) << type.err;
    const std::vector<u8>& expected = root.children[1].children[0].children[0].data;
    EXPECT_EQ(std::vector<u8>(type.out.begin(), type.out.end()), expected);
}

// A volume made by mkfs.fat and filled by mcopy walks to the paths mcopy wrote.
TEST(FatPeerRoundTripTest, WalkOfAnMkfsVolumeFindsWhatMcopyPutThere) {
    std::string missing;
    if (!HavePeers({"mkfs.fat", "mcopy", "mmd"}, &missing))
        GTEST_SKIP() << missing << " is not installed";
    TempDir dir;
    const u32 start = 63;
    const u32 sectors = 16384;
    const std::string diskFile = dir.File("disk.img");
    // The file gets its full size before mkfs.fat runs, which is not asked to create it. That is
    // 63 sectors in front of the partition and 16384 in it.
    std::vector<u8> blank(static_cast<size_t>(start + sectors) * 512, 0);
    // Written before the format, which starts at sector 63 and so leaves the partition table in
    // place for the mount.
    WritePartitionEntry(blank.data(), start, sectors);
    WriteBytes(diskFile, blank);
    // The offset is given in sectors but the size in blocks of 1024 bytes, hence sectors / 2 =
    // 8192. Two sectors per cluster give about 8000 clusters, enough for FAT16, which needs at
    // least 4085.
    const ProcessResult mkfs =
        RunProcess({"mkfs.fat", "-F", "16", "-s", "2", "-h", std::to_string(start),
                    "--offset=" + std::to_string(start), diskFile, std::to_string(sectors / 2)});
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.err;

    struct Put {
        std::string path;  // from the root, "/"-separated; a trailing "/" makes a folder
        u32 size;
    };
    // Folders stand before what goes into them, because the commands run in this order and need
    // the parent to exist.
    const std::vector<Put> puts = {
        {"README.TXT", 100},
        {"Program Files/", 0},
        {"Program Files/Vodra Imaging/", 0},
        {"Program Files/Vodra Imaging/a very long name for a file in a folder.dat", 9000},
        {"Program Files/EMPTY.DAT", 0},
        {"Documents and Settings/", 0},
        {"Documents and Settings/thirteen_char", 2048},
        {"IMAGE.INI", 37},
    };
    const std::string image = diskFile + "@@" + std::to_string(start * 512);
    std::vector<std::wstring> expectedPaths;
    std::vector<std::vector<u8>> expectedData;
    for (size_t i = 0; i < puts.size(); ++i) {
        const Put& p = puts[i];
        std::wstring path = L"\\" + FromUtf8(p.path);
        // Turns the trailing "/" of a folder into the trailing backslash that CollectTree writes,
        // so both lists use one form.
        std::replace(path.begin(), path.end(), L'/', L'\\');
        expectedPaths.push_back(path);
        ProcessResult made;
        if (p.path.back() == '/') {
            made = RunProcess({"mmd", "-i", image, "::/" + p.path.substr(0, p.path.size() - 1)},
                              MtoolsOptions());
            expectedData.emplace_back();
        } else {
            const std::string local = dir.File("f" + std::to_string(i));
            // Borrows the builder's file contents for the given size; the index as last argument
            // varies the data between files.
            const std::vector<u8> data = FileNode("x", p.size, static_cast<u8>(i)).data;
            WriteBytes(local, data);
            made = RunProcess({"mcopy", "-i", image, local, "::/" + p.path}, MtoolsOptions());
            expectedData.push_back(data);
        }
        ASSERT_EQ(made.exitCode, 0) << p.path << ": " << made.err;
    }

    MemoryDisk disk;
    // Read after the last tool has run, since the walk sees only this copy of the image.
    disk.bytes = ReadBytes(diskFile);
    FatVolume volume;
    BindMemoryDisk(&volume, &disk);
    u8 sector0[512];
    u8 boot[512];
    ASSERT_EQ(MountVolume(&volume, sector0, boot), 0);
    EXPECT_EQ(volume.wSectorsPerCluster, 2);
    Tree tree;
    wchar_t path[PATH_CHARS] = {};
    EXPECT_EQ(WalkDirectory(&volume, path, 0, &tree, CollectTree), WALK_END);
    ReleaseVolume(&volume);

    const std::vector<std::wstring>& walked = tree.paths;
    std::vector<std::wstring> sortedExpected = expectedPaths;
    std::vector<std::wstring> sortedWalked = walked;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    std::sort(sortedWalked.begin(), sortedWalked.end());
    // Sorted copies are compared because the order of a walk follows the slots the tools chose.
    // The unsorted list is kept for finding contents by position.
    EXPECT_EQ(sortedWalked, sortedExpected);
    for (size_t i = 0; i < expectedPaths.size(); ++i) {
        const auto it = std::find(walked.begin(), walked.end(), expectedPaths[i]);
        // A missing path has already failed the comparison above, so it is passed over here
        // instead of indexing past the end.
        if (it == walked.end())
            continue;
        EXPECT_EQ(tree.contents[it - walked.begin()], expectedData[i]) << ToUtf8(expectedPaths[i]);
    }
}

}  // namespace
