// The KRV restore end to end: fixture images restored onto in-memory targets of
// several sizes, checked by fsck.fat and mtools on the restored partition, and every
// refusal checked to leave the target untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/fat_disk.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

// Being neither 0 nor 0xFFFF, the fill shows up wherever the restore leaves something unwritten: a
// stale FAT entry reads 0xF6F6, which the chain checks below accept neither as an end mark nor as
// a free cluster.
constexpr u8 STALE = 0xF6;  // what a target holds before the restore

// A 64 KB BIOS area with one SMBIOS entry point and a type-0 structure whose version
// string is the given text; nullptr gives an area without SMBIOS.
std::vector<u8> BiosArea(const char* version) {
    // The area stands for the physical range from 0xF0000, so an address is turned into an index
    // by subtracting 0xF0000. It is zero-filled, which means an area returned early has no anchor
    // string to find.
    std::vector<u8> area(0x10000, 0);
    if (version == nullptr)
        return area;
    // The entry point begins at a multiple of 16, since a search for the anchor advances in steps
    // of 16 bytes.
    u8* ep = &area[0x0100];
    memcpy(ep, "_SM_", 4);
    ep[5] = 0x1F;
    ep[6] = 2;
    ep[7] = 3;
    memcpy(ep + 0x10, "_DMI_", 5);
    // The structure table's physical address: 0xF1000 - 0xF0000 = 0x1000, the index the table is
    // copied to at the end. Both places must change together.
    StoreLe32(ep + 0x18, 0xF1000);
    // Two structures follow: the type-1 one and the BIOS one.
    StoreLe16(ep + 0x1C, 2);
    u8 sum = 0;
    // The inner checksum has to come first. Its byte at 0x15 lies inside the 0x1F bytes summed for
    // the outer checksum, so storing it later would spoil the outer sum. Each checksum byte is the
    // negated sum of the others, which makes its range add up to 0 modulo 256.
    for (int i = 0x10; i < 0x1F; ++i) sum = static_cast<u8>(sum + ep[i]);
    ep[0x15] = static_cast<u8>(-sum);
    sum = 0;
    for (int i = 0; i < 0x1F; ++i) sum = static_cast<u8>(sum + ep[i]);
    ep[4] = static_cast<u8>(-sum);

    // A type-1 structure first, so the lookup must skip one; then the BIOS structure.
    std::vector<u8> table = {1, 8, 0, 0, 1, 2, 3, 4};
    for (char ch : std::string("Maker")) table.push_back(static_cast<u8>(ch));
    // One zero ends the string "Maker", the second ends the structure's string set. The next
    // structure is found by that pair, as the length byte covers just the 8 fixed bytes.
    table.insert(table.end(), {0, 0});
    // Strings are referred to by number, counted from 1, and 0 means there is no string. An empty
    // version therefore gets index 0 instead of 2.
    std::vector<u8> bios = {0, 0x12, 1, 0, 1, static_cast<u8>(*version ? 2 : 0), 0, 0xE0, 3, 0};
    // The fixed part must be as long as its length byte says (0x12), because the strings are
    // looked for right behind it.
    bios.resize(0x12, 0);
    table.insert(table.end(), bios.begin(), bios.end());
    for (const char* s : {"Vendor", version, "01/01/2020"}) {
        // An empty string would store a lone zero right after the previous string's end, and a
        // reader would take that for the end of the string set.
        if (*s == 0)
            continue;
        table.insert(table.end(), s, s + strlen(s));
        table.push_back(0);
    }
    table.push_back(0);
    memcpy(&area[0x1000], table.data(), table.size());
    return area;
}

// Makes path comparisons ignore case, as FAT names do. The cast to unsigned char matters because
// tolower is undefined for negative values, which a plain char above 0x7F can have.
std::string ToLower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// A fingerprint of the whole disk, so a test can prove that nothing changed without keeping a
// second copy. std::hash values are comparable within one run of the program, so don't store them
// as expected constants.
size_t DiskHash(const FakeDisk& disk) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(disk.data.data()), disk.data.size()));
}

// The fixture tree: files of 0, 1 and several clusters, nested folders, an empty
// folder, a long name whose entries cross a directory cluster boundary, and a
// folder whose every slot is used.
KrvNode FixtureTree(u32 sectorsPerCluster) {
    // Sizes are derived from the image's cluster, not the target's, so that the boundary cases
    // fall exactly on the image's cluster edges. With 4 sectors a cluster has 2,048 bytes and 64
    // directory slots of 32 bytes.
    const u32 clusterBytes = sectorsPerCluster * 512;
    const u32 slots = clusterBytes / 32;
    std::vector<KrvNode> wide;
    // ".", "..", fillers, then a long name of four entries that begins two slots
    // before the end of the first cluster.
    for (u32 i = 0; i + 4 < slots; ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%03u.TXT", i);
        // One filler in ten has data. The folder thus mixes entries whose first cluster must be
        // renumbered with entries of empty files, whose first cluster is 0 and must stay so.
        wide.push_back(KrvFile(name, i % 10 == 0 ? PatternBytes(10 + i, i) : std::vector<u8>{}));
    }
    // With 64 slots, the two dot entries and 60 fillers take slots 0 to 61. The 40-character name
    // needs four entries of 13 characters: two in slots 62 and 63, two in the next cluster,
    // followed there by the short entry.
    wide.push_back(
        KrvFile("LONGNA~1.TXT", PatternBytes(700, 77), "A long file name that spans clusters.txt"));
    std::vector<KrvNode> full;
    // With 64 slots this makes 62 files, which together with "." and ".." fill the cluster. No
    // zero entry marks the end, so whoever walks the folder has to stop at the end of its
    // clusters.
    for (u32 i = 0; i + 2 < slots; ++i) {
        char name[16];
        snprintf(name, sizeof name, "E%03u", i);
        full.push_back(KrvFile(name, {}));
    }
    KrvNode root;
    root.isDirectory = true;
    // The sizes sit around cluster edges: EXACT.BIN fills one cluster and must not get a second,
    // MANY.BIN ends inside its sixth, and the single extra byte of LONGRO~1.TXT needs a third.
    // EMPTY.TXT comes first because the root check looks for its name.
    root.children = {
        KrvFile("EMPTY.TXT", {}),
        KrvFile("ONE.BIN", PatternBytes(100, 1)),
        KrvFile("EXACT.BIN", PatternBytes(clusterBytes, 2)),
        KrvFile("MANY.BIN", PatternBytes(5 * clusterBytes + 300, 3)),
        KrvFolder(
            "DOCS",
            {KrvFile("README.TXT", PatternBytes(1000, 4)),
             KrvFolder("NESTED", {KrvFolder("DEEP", {KrvFile("LEAF.DAT", PatternBytes(3000, 5))}),
                                  KrvFolder("EMPTYDIR", {})})},
            "Documents Folder"),
        KrvFolder("WIDE", wide),
        KrvFolder("FULL", full),
        KrvFile("LONGRO~1.TXT", PatternBytes(2 * clusterBytes + 1, 6), "Long Name Root File.txt"),
        KrvFile("LAST.BIN", PatternBytes(4097, 7)),
    };
    return root;
}

// Display paths ("/Documents Folder/README.TXT") of every file and folder, with the
// contents of the files.
void Expected(const KrvNode& dir, const std::string& path,
              std::map<std::string, const KrvNode*>* out) {
    // The map stores pointers into the tree, so the tree must outlive it and must not gain or lose
    // children while the map is in use. The starting folder itself gets no entry.
    for (const KrvNode& child : dir.children) {
        std::string p = path + "/" + (child.longName.empty() ? child.name : child.longName);
        (*out)[ToLower(p)] = &child;
        if (child.isDirectory)
            Expected(child, p, out);
    }
}

// The same paths, each with the path mtools gives it on the host ("/Documents
// Folder/README.TXT"): short names in upper case and long names as written.
void HostPaths(const KrvNode& dir, const std::string& path, const std::string& hostPath,
               std::map<std::string, std::string>* out) {
    // The lower-case keys are built just as Expected builds them, so a key from one map finds its
    // partner in the other. The value keeps the exact spelling, which a case-sensitive host file
    // system needs to open the file.
    for (const KrvNode& child : dir.children) {
        const std::string& shown = child.longName.empty() ? child.name : child.longName;
        const std::string p = path + "/" + shown;
        const std::string h = hostPath + "/" + shown;
        out->emplace(ToLower(p), h);
        if (child.isDirectory)
            HostPaths(child, p, h, out);
    }
}

// Shared ground for the in-process tests: a fake platform, a temporary folder and a made-up BIOS
// area reached through an environment variable. Usual order: put a disk in slot 1 with Target,
// build and perhaps damage an image, call Restore, then look at the disk, the console text and the
// event list in host.
class KrvRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old value is copied into a string at once, because the pointer from getenv may
        // become invalid when SetBios calls setenv. The flag keeps "not set" apart from "set to an
        // empty text", so TearDown can bring back either state.
        const char* old = getenv("VODRA_BIOS_AREA");
        hadBiosArea_ = old != nullptr;
        if (old != nullptr)
            oldBiosArea_ = old;
        // The version most tests run with; images built with the default options accept it. A test
        // that needs another one calls SetBios again, which overwrites the same file.
        SetBios("B52N7 1.00");
    }
    void TearDown() override {
        if (hadBiosArea_) {
            setenv("VODRA_BIOS_AREA", oldBiosArea_.c_str(), 1);
        } else {
            unsetenv("VODRA_BIOS_AREA");
        }
    }

    void SetBios(const char* version) {
        WriteBytes(dir.File("bios.bin"), BiosArea(version));
        setenv("VODRA_BIOS_AREA", dir.File("bios.bin").c_str(), 1);
    }

    // Places a stale disk in slot 1, the slot Restore aims at, and returns a reference to the
    // stored disk, so a test can arm failures before the restore and read the result afterwards.
    // The number of sectors per track is also where the tests expect the partition to start.
    FakeDisk& Target(u32 cylinders, u32 heads, u32 sectorsPerTrack) {
        FakeDisk disk = MakeFakeDisk(cylinders * heads * sectorsPerTrack);
        disk.info.heads = heads;
        disk.info.sectorsPerTrack = sectorsPerTrack;
        std::fill(disk.data.begin(), disk.data.end(), STALE);
        host.disks[1] = std::move(disk);
        return host.disks[1];
    }

    // Writes the image to a file on each call, so changes a test made to image.bytes take effect.
    // Returns 0 on success and -1 on refusal or failure. The optional files replace the code of
    // the MBR and of the partition boot sector.
    int Restore(const KrvImage& image, const wchar_t* mbrFile = nullptr,
                const wchar_t* pbrFile = nullptr) {
        EXPECT_TRUE(image.ok);
        EXPECT_TRUE(image.WriteTo(dir.File("image.krv")));
        // Kept in a named string so that the pointer handed to JobOn stays valid until the restore
        // returns.
        std::wstring path = FromUtf8(dir.File("image.krv"));
        return RestoreKrvImage(*MakeReporter(0), JobOn(path.c_str(), 1, mbrFile, pbrFile));
    }

    // Tells whether the restore got as far as releasing the target. Refusals must come before that
    // point, write failures after it.
    bool Dismounted() const {
        // rfind with position 0 looks at the start of the text alone, so this is a prefix test;
        // "mount" events do not match it.
        for (const std::string& e : host.events) {
            if (e.rfind("dismount", 0) == 0)
                return true;
        }
        return false;
    }

    FakePlatform host;
    TempDir dir;

  private:
    bool hadBiosArea_ = false;
    // Has a meaning just when hadBiosArea_ is true.
    std::string oldBiosArea_;
};

// ---- Successful restores ----------------------------------------------------

struct TargetCase {
    const char* name;
    u32 cylinders, heads, sectorsPerTrack;
    u8 imageSpc;
    u8 numFats;
    u32 targetSpc;      // what the layout must choose
    bool stepDown;      // the volume ends before the disk
    u32 bulkBytes = 0;  // a file of this size joins the tree
    // Where the partition starts inside the image. The partition on the target starts at the track
    // size, whatever this says.
    u32 partitionStart = 32;
    bool withHeader = true;
    // A folder of this many empty files and three with data behind them joins the tree.
    u32 folderFiles = 0;
};

const TargetCase kTargets[] = {
    {"Row1Ratio4", 150, 4, 32, 8, 2, 2, false},
    {"Row2Ratio1", 100, 16, 63, 4, 2, 4, false},
    {"Row2Ratio4", 100, 16, 63, 16, 2, 4, false},
    {"StepDownToRow1", 40, 16, 63, 2, 2, 2, true},
    {"OneFat", 150, 4, 32, 4, 1, 2, false},
    {"ThreeFatsStepDown", 40, 16, 63, 2, 3, 2, true},
    // The step-down's 262,144 sectors would hold 65,528 clusters: the volume is the
    // largest of 4-sector clusters, 32 + 0xFFF6 x 4 sectors.
    {"StepDownToTheLargestVolume", 1025, 8, 32, 4, 2, 4, true},
    // 36,000 sectors of data do not fit row 1's 32,680 sectors: the volume takes the
    // whole disk of 40,320.
    {"DataBeyondTheRowTakesTheWholeDisk", 40, 16, 63, 2, 2, 2, false, 35000 * 512},
    // A bare disk image whose partition starts past sector 65535.
    {"BareImagePastSector65535", 100, 16, 63, 4, 2, 4, false, 0, 65600, false},
    // A directory of more than a megabyte, longer than the restore copies at a time:
    // the entries behind its first megabyte are renumbered too.
    {"FolderOfMoreThanAMegabyte", 100, 16, 63, 16, 2, 4, false, 0, 32, true, 33000},
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure
// message would show the struct as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class KrvRestoreTargets : public KrvRestore, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(KrvRestoreTargets, RestoredVolumeMatchesTheTree) {
    const TargetCase& c = GetParam();
    KrvImageOptions options;
    options.sectorsPerCluster = c.imageSpc;
    options.numFats = c.numFats;
    options.partitionStart = c.partitionStart;
    options.withHeader = c.withHeader;
    KrvNode tree = FixtureTree(c.imageSpc);
    if (c.bulkBytes != 0)
        tree.children.push_back(KrvFile("BULK.BIN", PatternBytes(c.bulkBytes, 11)));
    if (c.folderFiles != 0) {
        std::vector<KrvNode> files;
        for (u32 i = 0; i < c.folderFiles; ++i) {
            char name[16];
            snprintf(name, sizeof name, "E%05u.TXT", i);
            files.push_back(KrvFile(name, {}));
        }
        for (u32 i = 0; i < 3; ++i) {
            char name[16];
            snprintf(name, sizeof name, "DATA%u.BIN", i);
            files.push_back(KrvFile(name, PatternBytes(20000 + i, 20 + i)));
        }
        tree.children.push_back(KrvFolder("MANYFILE", files));
    }
    KrvImage image = BuildKrvImage(tree, options);
    FakeDisk& disk = Target(c.cylinders, c.heads, c.sectorsPerTrack);

    ASSERT_EQ(Restore(image), 0) << ToUtf8(host.console);
    EXPECT_NE(host.console.find(L"Completed successfully! ("), std::wstring::npos);
    EXPECT_NE(host.console.find(L"\r100% completed."), std::wstring::npos);
    EXPECT_EQ(host.console.find(L"\r0% completed."), std::wstring::npos);
    EXPECT_NE(host.console.find(L"\r                     \r"), std::wstring::npos);
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back(), "mount DSK1:");

    const u8* mbr = disk.data.data();
    const DiskBytes written = BytesOfMemory(&disk.data);
    const u32 start = PartitionStart(written);
    const u32 length = PartitionLength(written);
    EXPECT_EQ(start, c.sectorsPerTrack);
    EXPECT_EQ(mbr[0x1BE], 0x80);
    EXPECT_EQ(mbr[0x1C2], 0x0E);  // the template's type
    const u64 diskSectors = static_cast<u64>(c.cylinders) * c.heads * c.sectorsPerTrack;
    EXPECT_EQ(start + length < diskSectors, c.stepDown);
    const FatDiskReader volume(written, static_cast<u64>(start) * 512);
    ASSERT_EQ(volume.Boot().sectorsPerCluster, c.targetSpc);
    const u32 ratio = c.imageSpc / c.targetSpc;
    ASSERT_EQ(volume.Boot().fatCount, c.numFats);
    const u32 rootSector = static_cast<u32>(volume.Areas().RootOffset() / 512);
    const u32 dataSector = rootSector + 32;

    // Every FAT copy the boot sector declares holds the same, fresh FAT.
    const std::vector<u8> fat = volume.Fat(0);
    EXPECT_EQ(volume.FatValue(0, 0), 0xFFF8);
    EXPECT_EQ(volume.FatValue(0, 1), 0xFFFF);
    for (u32 k = 1; k < c.numFats; ++k) EXPECT_EQ(volume.Fat(k), fat) << k;
    // The root lies right behind the last copy, and starts with the first entry.
    EXPECT_EQ(memcmp(mbr + static_cast<size_t>(rootSector) * 512, "EMPTY   TXT", 11), 0);

    // Entries: clusters renumbered by the ratio, chains as consecutive runs, and every
    // directory's size field 0. The copy keeps each entry at its offset behind the root.
    const size_t imageRoot = image.SectorOffset(image.rootDirSector);
    for (const auto& [path, info] : image.entries) {
        const u8* e = mbr + static_cast<size_t>(rootSector) * 512 + (info.offset - imageRoot);
        const u32 first = LoadLe16(e + 26);
        if (info.firstCluster == 0) {
            EXPECT_EQ(first, 0u) << path;
        } else {
            EXPECT_EQ(first, (info.firstCluster - 2u) * ratio + 2u) << path;
            u32 run = std::max<u32>(1, (info.size + c.targetSpc * 512 - 1) / (c.targetSpc * 512));
            for (u32 i = 0; i + 1 < run; ++i)
                EXPECT_EQ(volume.FatValue(0, static_cast<u16>(first + i)), first + i + 1);
            EXPECT_EQ(volume.FatValue(0, static_cast<u16>(first + run - 1)), 0xFFFF) << path;
        }
        if (info.isDirectory) {
            EXPECT_EQ(LoadLe32(e + 28), 0u) << path;
            const u8* dot =
                mbr + (static_cast<size_t>(dataSector) + (first - 2) * c.targetSpc) * 512;
            EXPECT_EQ(LoadLe16(dot + 26), first) << path;
        }
    }

    if (!HaveTool("fsck.fat") || !HaveTool("mdir") || !HaveTool("mcopy")) {
        GTEST_SKIP() << "fsck.fat or mtools missing; the on-disk checks above ran";
    }
    std::vector<u8> partition(disk.data.begin() + static_cast<size_t>(start) * 512,
                              disk.data.begin() + static_cast<size_t>(start + length) * 512);
    WriteBytes(dir.File("part.img"), partition);
    // fsck.fat checks volumes of one or two FATs only.
    if (c.numFats <= 2) {
        ProcessResult fsck = RunProcess({"fsck.fat", "-n", "-v", dir.File("part.img")});
        EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
        EXPECT_EQ(fsck.out.find("differ"), std::string::npos) << fsck.out;
    }

    WriteBytes(dir.File("target.img"), disk.data);
    const std::string at = dir.File("target.img") + "@@" + std::to_string(start * 512ull);
    ProcessOptions env;
    env.env["MTOOLS_SKIP_CHECK"] = "1";
    ProcessResult listing = RunProcess({"mdir", "-/", "-b", "-a", "-i", at, "::"}, env);
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    std::map<std::string, const KrvNode*> expected;
    Expected(tree, "", &expected);
    std::set<std::string> listed;
    size_t from = 0;
    while (from < listing.out.size()) {
        size_t end = listing.out.find('\n', from);
        std::string line = listing.out.substr(from, end - from);
        from = end == std::string::npos ? listing.out.size() : end + 1;
        if (line.rfind("::", 0) != 0)
            continue;
        line = line.substr(2);
        if (!line.empty() && line.back() == '/')
            line.pop_back();
        listed.insert(ToLower(line));
    }
    std::set<std::string> wanted;
    for (const auto& [p, node] : expected) wanted.insert(p);
    EXPECT_EQ(listed, wanted);

    const std::string out = dir.File("out");
    ASSERT_EQ(RunShell("mkdir '" + out + "'"), 0);
    ProcessResult copy = RunProcess({"mcopy", "-s", "-n", "-i", at, "::*", out + "/"}, env);
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
    std::map<std::string, std::string> hostPaths;
    HostPaths(tree, "", out, &hostPaths);
    for (const auto& [p, node] : expected) {
        if (node->isDirectory)
            continue;
        EXPECT_EQ(ReadBytes(hostPaths[p]), node->data) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, KrvRestoreTargets, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KrvRestore, FullRootWithoutEndEntryAndThirdFatIsRewritten) {
    KrvImageOptions options;
    options.sectorsPerCluster = 4;
    options.numFats = 3;
    options.rootEntries = 16;
    KrvNode root;
    root.isDirectory = true;
    for (int i = 0; i < 14; ++i) {
        root.children.push_back(KrvFile("R" + std::to_string(i) + ".BIN", PatternBytes(600, i)));
    }
    root.children.push_back(KrvFolder("SUB", {KrvFile("IN.TXT", PatternBytes(20, 99))}));
    root.children.push_back(KrvFile("Z.BIN", PatternBytes(3000, 100)));
    KrvImage image = BuildKrvImage(root, options);
    ASSERT_TRUE(image.ok);
    FakeDisk& disk = Target(100, 16, 63);
    ASSERT_EQ(Restore(image), 0) << ToUtf8(host.console);

    const FatDiskReader volume(BytesOfMemory(&disk.data), 63 * 512);
    for (u32 k = 1; k < 3; ++k) EXPECT_EQ(volume.Fat(k), volume.Fat(0)) << k;
    // The 16th root entry is the last file, 3000 bytes in two 2048-byte clusters.
    const u8* rootDir = disk.data.data() + volume.Areas().RootOffset();
    EXPECT_EQ(memcmp(rootDir + 15 * 32, "Z       BIN", 11), 0);
    u16 z = LoadLe16(rootDir + 15 * 32 + 26);
    EXPECT_EQ(volume.FatValue(0, z), z + 1);
    EXPECT_EQ(volume.FatValue(0, static_cast<u16>(z + 1)), 0xFFFF);
    if (!HaveTool("mtype"))
        GTEST_SKIP() << "mtools missing";
    ProcessOptions env;
    env.env["MTOOLS_SKIP_CHECK"] = "1";
    WriteBytes(dir.File("target.img"), disk.data);
    ProcessResult z3 = RunProcess(
        {"mtype", "-i", dir.File("target.img") + "@@" + std::to_string(63 * 512), "::/Z.BIN"}, env);
    ASSERT_EQ(z3.exitCode, 0) << z3.err;
    std::vector<u8> want = PatternBytes(3000, 100);
    EXPECT_EQ(z3.out, std::string(want.begin(), want.end()));
}

TEST_F(KrvRestore, HeaderlessImageSkipsTheBiosCheck) {
    // No header means no BIOS list, so a version other than the usual one must not stop the
    // restore. The image is accepted with a warning instead.
    SetBios("Q99X1");
    KrvImageOptions options;
    options.withHeader = false;
    KrvImage image = BuildKrvImage(FixtureTree(4), options);
    Target(100, 16, 63);
    EXPECT_EQ(Restore(image), 0) << ToUtf8(host.console);
    EXPECT_NE(host.console.find(L"WARNING: Header signature not present, assuming NOHEADER!"),
              std::wstring::npos);
}

TEST_F(KrvRestore, MbrCodeFileForcesTypeAndKeepsThePartitionTable) {
    // The whole file is 0x90 apart from one byte, so each byte on the disk shows where it came
    // from: 0x90 from the file, something else from the restore.
    std::vector<u8> code(512, 0x90);
    code[0x1BE] = 0x00;  // a table in the file must not reach the disk
    WriteBytes(dir.File("mbr.bin"), code);
    KrvImage image = BuildKrvImage(FixtureTree(4), {});
    // The image asks for type 0x06. The disk ends up with 0x0E, which proves that using a code
    // file overrides the image's type.
    image.bytes[image.SectorOffset(0) + 0x1C2] = 0x06;
    FakeDisk& disk = Target(100, 16, 63);
    std::wstring mbr = FromUtf8(dir.File("mbr.bin"));
    ASSERT_EQ(Restore(image, mbr.c_str()), 0) << ToUtf8(host.console);
    EXPECT_EQ(disk.data[0], 0x90);
    // 0x1BD is the last byte of code and 0x1BE the first of the partition table: the file's bytes
    // stop exactly between them. The signature at 0x1FE is not taken from the file either, as that
    // holds 0x90 there.
    EXPECT_EQ(disk.data[0x1BD], 0x90);
    EXPECT_EQ(disk.data[0x1BE], 0x80);
    EXPECT_EQ(disk.data[0x1C2], 0x0E);
    EXPECT_EQ(disk.data[0x1FE], 0x55);
}

TEST_F(KrvRestore, FlatKindIsHandedToTheFlatWrite) {
    KrvImageOptions options;
    options.imageKind = IMAGE_FLAT;
    KrvImage image = BuildKrvImage(FixtureTree(4), options);
    FakeDisk& disk = Target(100, 16, 63);
    ASSERT_EQ(Restore(image), 0) << ToUtf8(host.console);
    EXPECT_NE(host.console.find(L"Performing FLATCOPY to target device..."), std::wstring::npos);
    // A flat image goes to the disk from sector 0 as it is, without its 512-byte header and with
    // no new layout or renumbering.
    EXPECT_TRUE(std::equal(image.bytes.begin() + 512, image.bytes.end(), disk.data.begin()));
    // A flat write ends without the mount event that closes the restore of a partitioned image.
    for (const std::string& e : host.events) EXPECT_NE(e, "mount DSK1:");
}

// ---- The BIOS check ---------------------------------------------------------

TEST_F(KrvRestore, DebugFlagShowsWhatTheBiosCheckCompared) {
    // The version has text behind a blank, so the debug line also shows what was really compared:
    // "B52H6", cut at the first blank.
    SetBios("B52H6 REV 1.2");
    KrvImageOptions options;
    options.targetBIOS = "B52N7,B52H6";
    KrvImage image = BuildKrvImage(FixtureTree(4), options);
    ASSERT_TRUE(image.WriteTo(dir.File("image.krv")));
    const std::wstring path = FromUtf8(dir.File("image.krv"));
    // Each round gets a new disk and an empty console, otherwise the text of one could satisfy the
    // check of the other. The job is built by hand because Restore offers no debug option.
    for (bool debug : {false, true}) {
        Target(100, 16, 63);
        host.console.clear();
        JobOptions job = JobOn(path.c_str());
        job.debug = debug;
        EXPECT_EQ(RestoreKrvImage(*MakeReporter(0), job), 0) << ToUtf8(host.console);
        const size_t check = host.console.find(L"BIOS = (B52H6), ih.targetBIOS = B52N7,B52H6\n");
        const size_t table = host.console.find(L"wStructCount = ");
        EXPECT_EQ(check != std::wstring::npos, debug) << ToUtf8(host.console);
        EXPECT_EQ(table != std::wstring::npos, debug);
        if (debug) {
            // The SMBIOS data has to be read before its version can be compared, so its output
            // comes first.
            EXPECT_LT(table, check);
        }
    }
}

struct BiosCase {
    const char* name;
    const char* bios;  // nullptr: no SMBIOS data
    // The families the image accepts, separated by commas; empty stands for B52N7 alone.
    const char* list;
    bool accepted;
};

// Together the cases fix the rule: cut the version at the first blank, ignore case, and accept it
// if it occurs anywhere in the list as plain text. That is why "H8,B5" matches across the comma of
// "B52H8,B52H5", and why "B52N" from "B52N 7" matches B52N7. A missing or empty version is
// accepted.
const BiosCase kBiosCases[] = {
    {"EmptyListMeansB52N7", "B52N7", "", true},
    {"EmptyListRefusesOthers", "B52H5", "", false},
    {"FamilyCodeCutAtBlank", "B52H6 REV 1.2", "B52N7,B52H6,B52H5", true},
    {"LowerCaseList", "B52H5", "b52h8,b52h5", true},
    {"LowerCaseBios", "b52h5", "B52H8,B52H5", true},
    {"SubstringAcrossComma", "H8,B5", "B52H8,B52H5", true},
    {"PartOfAFamilyCode", "B52N 7", "B52N7", true},
    {"NotListed", "B52H8 1.0", "B52N7,B52H6,B52H5", false},
    {"NoSmbiosAcceptsAll", nullptr, "B52H8", true},
    {"EmptyVersionAcceptsAll", "", "B52H8", true},
};

void PrintTo(const BiosCase& c, std::ostream* os) {
    *os << c.name;
}

class KrvRestoreBios : public KrvRestore, public ::testing::WithParamInterface<BiosCase> {};

TEST_P(KrvRestoreBios, AcceptsOnlyListedFamilies) {
    const BiosCase& c = GetParam();
    SetBios(c.bios);
    KrvImageOptions options;
    options.targetBIOS = c.list;
    KrvNode root;
    root.isDirectory = true;
    root.children = {KrvFile("A.TXT", PatternBytes(10, 1))};
    KrvImage image = BuildKrvImage(root, options);
    FakeDisk& disk = Target(150, 4, 32);
    const size_t before = DiskHash(disk);
    int result = Restore(image);
    const bool refused =
        host.console.find(L"***ERROR*** The system is not supported by the image!\n") !=
        std::wstring::npos;
    EXPECT_EQ(result, c.accepted ? 0 : -1) << ToUtf8(host.console);
    EXPECT_EQ(refused, !c.accepted);
    if (!c.accepted) {
        // The two checks complement each other: the hash sees changed bytes, and the write counter
        // sees a write that happens to store what was already there.
        EXPECT_EQ(DiskHash(disk), before);
        EXPECT_EQ(disk.writes, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KrvRestoreBios, ::testing::ValuesIn(kBiosCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals: nothing written --------------------------------------------

// A tree whose clusters 2.. are: ONE (1), DIR (1), DIR\SUB (1), DIR\SUB\X (1), TWO (2).
KrvNode SmallTree() {
    // Clusters are handed out in that order, so ONE.BIN has cluster 2, DIR 3, SUB 4, X.TXT 5 and
    // TWO.BIN 6 and 7. The damage functions below rely on these runs being separate.
    return SmallKrvTree();
}

// Patches a 16-bit field of the directory entry for the given path; at offset 26 lies the first
// cluster. The 32-bit variant is used for the size at offset 28. Both change the image's bytes in
// place, and the path is written with backslashes.
void SetEntryField16(KrvImage& image, const std::string& path, u32 field, u16 value) {
    StoreLe16(image.bytes.data() + image.Entry(path).offset + field, value);
}
void SetEntryField32(KrvImage& image, const std::string& path, u32 field, u32 value) {
    StoreLe32(image.bytes.data() + image.Entry(path).offset + field, value);
}

struct RefusalCase {
    const char* name;
    u32 cylinders, heads, sectorsPerTrack;
    u8 imageSpc;
    // Applied to the finished image before it is written to a file. It may leave the image
    // untouched when the target or the tree alone is the reason to refuse.
    std::function<void(KrvImage&)> damage;
    // Searched for in the console text, line ending included. The ending matters: a bad header sum
    // ends its "Invalid image file!" with \n, while the size and boot sector checks end theirs
    // with \r\n, so a case notices when another check answers.
    const wchar_t* message;
    std::function<KrvNode()> tree = SmallTree;
};

const RefusalCase kRefusals[] = {
    {"BadHeaderSum", 150, 4, 32, 4, [](KrvImage& i) { i.bytes[100] ^= 1; },
     L"***ERROR*** Invalid image file!\n"},
    {"SizeNotMultipleOf512", 150, 4, 32, 4,
     [](KrvImage& i) { i.bytes.resize(i.bytes.size() + 100); },
     L"***ERROR*** Invalid image file!\r\n"},
    {"FileShorterThanSectorCount", 150, 4, 32, 4,
     [](KrvImage& i) { i.bytes.resize(i.bytes.size() - 512); },
     L"***ERROR*** Invalid image file!\r\n"},
    {"HeaderSectorSize1024", 150, 4, 32, 4,
     [](KrvImage& i) {
         StoreLe16(i.bytes.data() + IH_SECTOR_SIZE, 1024);
         i.Reseal();
     },
     L"***ERROR*** Invalid image file!\r\n"},
    {"BiosNotInList", 150, 4, 32, 4,
     [](KrvImage& i) {
         memset(i.bytes.data() + IH_TARGET_BIOS, 0, 256);
         memcpy(i.bytes.data() + IH_TARGET_BIOS, "B52H8", 5);
         i.Reseal();
     },
     L"***ERROR*** The system is not supported by the image!\n"},
    {"MbrNotActive", 150, 4, 32, 4, [](KrvImage& i) { i.bytes[i.SectorOffset(0) + 0x1BE] = 0; },
     L"***ERROR*** invalid settings in image file MBR.\r\n"},
    {"SectorsPerCluster1", 150, 4, 32, 4,
     [](KrvImage& i) { i.bytes[i.BootSectorOffset() + 0x0D] = 1; },
     L"***ERROR*** Invalid image file!\r\n"},
    {"SectorsPerCluster6", 150, 4, 32, 4,
     [](KrvImage& i) { i.bytes[i.BootSectorOffset() + 0x0D] = 6; },
     L"***ERROR*** Invalid image file!\r\n"},
    {"BytesPerSector256", 150, 4, 32, 4,
     [](KrvImage& i) { StoreLe16(i.bytes.data() + i.BootSectorOffset() + 0x0B, 256); },
     L"***ERROR*** Invalid image file!\r\n"},
    {"NoFat", 150, 4, 32, 4, [](KrvImage& i) { i.bytes[i.BootSectorOffset() + 0x10] = 0; },
     L"***ERROR*** Invalid image file!\r\n"},
    {"TargetOf8400Sectors", 100, 4, 21, 4, [](KrvImage&) {},
     L"***ERROR*** Target disk is too small.\n"},
    // A track of 2,048 sectors (a disk laid out for 1 MiB partitions) and one head: the
    // 40,960 sectors step down to row 1, whose 32,680 sectors leave the data no room,
    // and then take the whole disk, whose root lies at 2,208. 40,556 image sectors
    // fit the disk but not the partition.
    {"DataLargerThanTheLargestPartition", 20, 1, 2048, 2, [](KrvImage&) {},
     L"***ERROR*** FATAL: Target disk is too small.\r\n",
     [] {
         KrvNode root;
         root.isDirectory = true;
         root.children = {KrvFile("BIG.BIN", PatternBytes(40000 * 512, 9))};
         return root;
     }},
    {"FirstClusterPastTargetFat", 150, 4, 32, 4,
     [](KrvImage& i) { SetEntryField16(i, "\\TWO.BIN", 26, 0xFFF0); },
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"RunPastTargetFat", 150, 4, 32, 4,
     [](KrvImage& i) { SetEntryField32(i, "\\TWO.BIN", 28, 0x7FFFFFFF); },
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"FirstClusterOne", 150, 4, 32, 4, [](KrvImage& i) { SetEntryField16(i, "\\ONE.BIN", 26, 1); },
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"RunsOverlap", 150, 4, 32, 4,
     [](KrvImage& i) { SetEntryField16(i, "\\TWO.BIN", 26, i.Entry("\\ONE.BIN").firstCluster); },
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"DirectoryPointsAtAncestor", 150, 4, 32, 4,
     [](KrvImage& i) {
         // DIR\SUB\X becomes a folder whose run is DIR's own.
         i.bytes[i.Entry("\\DIR\\SUB\\X.TXT").offset + 11] = 0x10;
         SetEntryField16(i, "\\DIR\\SUB\\X.TXT", 26, i.Entry("\\DIR").firstCluster);
         SetEntryField32(i, "\\DIR\\SUB\\X.TXT", 28, 96);
     },
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"DeeperThanAnyCapture", 150, 4, 32, 4, [](KrvImage&) {},
     L"***ERROR*** error while updating FATs and directories....\n",
     [] {
         KrvNode level = KrvFolder("L", {KrvFile("BOTTOM.TXT", PatternBytes(5, 5))});
         for (int i = 0; i < 128; ++i) level = KrvFolder("L", {level});
         KrvNode root;
         root.isDirectory = true;
         root.children = {level};
         return root;
     }},
    {"DirectoryPastEndOfFile", 150, 4, 32, 4,
     [](KrvImage& i) { SetEntryField32(i, "\\DIR", 28, 64 * 2048); },
     L"***ERROR*** error while updating FATs and directories....\n"},
    // Trees that are not laid out as a capture lays them: restored, they would be
    // volumes with free clusters inside files and folders.
    {"FileWithSizeAndNoCluster", 150, 4, 32, 4,
     [](KrvImage& i) { SetEntryField16(i, "\\ONE.BIN", 26, 0); },
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"FolderWithoutSize", 150, 4, 32, 4, [](KrvImage& i) { SetEntryField32(i, "\\DIR", 28, 0); },
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"RunNotOneChainInTheImageFat", 150, 4, 32, 4,
     [](KrvImage& i) {
         const u16 first = i.Entry("\\TWO.BIN").firstCluster;
         for (u32 copy = 0; copy < 2; ++copy)
             StoreLe16(i.bytes.data() + i.FatOffset(copy) + 2 * size_t{first}, 0xFFFF);
     },
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"FolderNamedDotDot", 150, 4, 32, 4,
     [](KrvImage& i) { memcpy(i.bytes.data() + i.Entry("\\DIR").offset, "..         ", 11); },
     L"***ERROR*** error while updating FATs and directories....\n"},
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class KrvRestoreRefusals : public KrvRestore, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(KrvRestoreRefusals, LeaveTheTargetUntouched) {
    const RefusalCase& c = GetParam();
    KrvImageOptions options;
    options.sectorsPerCluster = c.imageSpc;
    KrvImage image = BuildKrvImage(c.tree(), options);
    ASSERT_TRUE(image.ok);
    // Comes after the check of image.ok, so a tree that could not be built is not mistaken for a
    // refusal.
    c.damage(image);
    FakeDisk& disk = Target(c.cylinders, c.heads, c.sectorsPerTrack);
    const size_t before = DiskHash(disk);

    EXPECT_EQ(Restore(image), -1);
    EXPECT_NE(host.console.find(c.message), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_EQ(host.console.find(L"Completed successfully!"), std::wstring::npos);
    EXPECT_EQ(disk.writes, 0);
    EXPECT_EQ(DiskHash(disk), before);
    // The target was not even released, yet the mount event still comes last and no device stays
    // open: a refusal goes through the same closing steps as a finished restore.
    EXPECT_FALSE(Dismounted());
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back(), "mount DSK1:");
    EXPECT_EQ(host.openDevices, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, KrvRestoreRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KrvRestore, TreeOf128LevelsIsRestored) {
    KrvNode level = KrvFolder("L", {KrvFile("BOTTOM.TXT", PatternBytes(5, 5))});
    // One folder and 127 around it: 128 levels, the deepest tree that is accepted.
    for (int i = 0; i < 127; ++i) level = KrvFolder("L", {level});
    KrvNode root;
    root.isDirectory = true;
    root.children = {level};
    Target(150, 4, 32);
    EXPECT_EQ(Restore(BuildKrvImage(root, {})), 0) << ToUtf8(host.console);
}

// The image's sectors are the layout's 512 bytes; a disk of other sectors is the
// reason for the refusal, and the text names it, before anything is written.
TEST_F(KrvRestore, RefusesDeviceSectorsOtherThan512) {
    const KrvImage image = BuildKrvImage(SmallTree(), {});
    for (const u32 bytesPerSector : {1024u, 4096u}) {
        SCOPED_TRACE(bytesPerSector);
        host.console.clear();
        FakeDisk disk = MakeFakeDisk(9600, bytesPerSector);
        disk.info.heads = 4;
        disk.info.sectorsPerTrack = 32;
        host.disks[1] = disk;
        EXPECT_EQ(Restore(image), -1);
        const std::wstring expected = L"***ERROR*** DSK1: has sectors of " +
                                      std::to_wstring(bytesPerSector) +
                                      L" bytes, the image sectors of 512 bytes!\n";
        EXPECT_NE(host.console.find(expected), std::wstring::npos) << ToUtf8(host.console);
        EXPECT_EQ(host.console.find(L"Invalid image file"), std::wstring::npos);
        EXPECT_EQ(host.disks[1].writes, 0);
        EXPECT_FALSE(Dismounted());
    }
}

TEST_F(KrvRestore, RefusesMissingCodeFilesBeforeWriting) {
    KrvImage image = BuildKrvImage(SmallTree(), {});
    FakeDisk& disk = Target(150, 4, 32);
    std::wstring missing = FromUtf8(dir.File("missing.bin"));
    // The code files are read before the target is touched. Both calls share one disk and one
    // console, which works because the two messages differ and the write counter must still be 0
    // after both.
    EXPECT_EQ(Restore(image, missing.c_str(), nullptr), -1);
    EXPECT_NE(host.console.find(L"***ERROR*** Couldn't read MBR code block from file.\n"),
              std::wstring::npos);
    EXPECT_EQ(Restore(image, nullptr, missing.c_str()), -1);
    EXPECT_NE(host.console.find(L"***ERROR*** Couldn't read BOOTSECTOR code block from file.\n"),
              std::wstring::npos);
    EXPECT_EQ(disk.writes, 0);
    EXPECT_FALSE(Dismounted());
}

TEST_F(KrvRestore, MissingDeviceAndMissingFile) {
    KrvImage image = BuildKrvImage(SmallTree(), {});
    // No disk has been placed yet, so the device is missing although the image is good. Below it
    // is the other way round: the disk is there and the file is not.
    EXPECT_EQ(Restore(image), -1);
    EXPECT_NE(host.console.find(L"ERROR: The target device could not be accessed."),
              std::wstring::npos);
    Target(150, 4, 32);
    std::wstring missing = FromUtf8(dir.File("nothing.krv"));
    EXPECT_EQ(RestoreKrvImage(*MakeReporter(0), JobOn(missing.c_str())), -1);
    EXPECT_NE(
        host.console.find(L"***ERROR*** Failed to open image file (" + missing + L") for read!\n"),
        std::wstring::npos);
    EXPECT_EQ(host.openDevices, 0);
}

// ---- Failures while writing -------------------------------------------------

struct IoFailureCase {
    const char* name;
    // True makes reading the sector fail, false writing it.
    bool read;
    // The failing sector, from the layout of SmallTree at 4 sectors per cluster on
    // 150 x 4 x 32: partition at 32, 4 reserved sectors, FATs of 38 sectors from 36,
    // root at 112, data at 144.
    u32 sector;
    // A part of the expected text; for the FAT failures it stops before the end of the message.
    const wchar_t* message;
};

// The sectors follow from the layout: the second FAT is at 36 + 38 = 74, the root at 74 + 38 = 112
// and the data at 112 + 32 = 144. Each case hits the first sector of its structure.
const IoFailureCase kIoFailures[] = {
    {"MbrWrite", false, 0, L"***ERROR*** Couldn't write MBR to disk.\n"},
    {"BootSectorWrite", false, 32, L"***ERROR*** Couldn't write PBR to target disk.\n"},
    {"CopyWrite", false, 144, L"***ERROR*** error while writing data to target disk....\n"},
    // The directories are read from the image and written once, by the fix-up.
    {"DirectoryWrite", false, 112, L"***ERROR*** error while updating FATs and directories....\n"},
    // The disk's MBR loses its signature first: a disk that cannot give it is not touched.
    {"MbrRead", true, 0, L"***ERROR*** Couldn't write MBR to disk.\n"},
    {"FirstFatWrite", false, 36, L"***ERROR*** While writing fixed up FAT"},
    {"SecondFatWrite", false, 74, L"***ERROR*** While writing fixed up FAT"},
};

void PrintTo(const IoFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class KrvRestoreIo : public KrvRestore, public ::testing::WithParamInterface<IoFailureCase> {};

TEST_P(KrvRestoreIo, FailsWithItsMessageAndMountsAgain) {
    const IoFailureCase& c = GetParam();
    KrvImage image = BuildKrvImage(SmallTree(), {});
    // The failure is armed on the disk in the slot before the restore starts, and it is tied to a
    // sector number rather than to a count of accesses.
    FakeDisk& disk = Target(150, 4, 32);
    (c.read ? disk.failReadAt : disk.failWriteAt) = c.sector;
    EXPECT_EQ(Restore(image), -1);
    EXPECT_NE(host.console.find(c.message), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_EQ(host.console.find(L"Completed successfully!"), std::wstring::npos);
    // Unlike a refusal, the failure comes after the target was released. The disk must still be
    // mounted again and closed.
    EXPECT_TRUE(Dismounted());
    EXPECT_EQ(host.events.back(), "mount DSK1:");
    EXPECT_EQ(host.openDevices, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, KrvRestoreIo, ::testing::ValuesIn(kIoFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KrvRestore, IoFailureSectorsMatchTheLayout) {
    KrvImage image = BuildKrvImage(SmallTree(), {});
    FakeDisk& disk = Target(150, 4, 32);
    ASSERT_EQ(Restore(image), 0) << ToUtf8(host.console);
    const FatDiskReader volume(BytesOfMemory(&disk.data), 32 * 512);
    EXPECT_EQ(volume.Boot().reservedSectors, 4u);
    EXPECT_EQ(volume.Boot().sectorsPerFat, 38u);
    EXPECT_EQ(memcmp(disk.data.data() + 112 * 512, "ONE     BIN", 11), 0);
}

// ---- The binary ------------------------------------------------------------

class KrvRestoreBinary : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteBytes(dir.File("bios.bin"), BiosArea("B52N7 1.00"));
        // A sparse 40 x 16 x 63 disk whose bytes are all stale but the first sector.
        WriteBytes(dir.File("disk.img"), std::vector<u8>(512, STALE));
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(40 * 16 * 63 * 512) + " '" +
                           dir.File("disk.img") + "'"),
                  0);
        options.env["VODRA_DSK2"] = dir.File("disk.img") + ",heads=16,sectors=63";
        options.env["VODRA_NO_PAUSE"] = "1";
        options.env["VODRA_BIOS_AREA"] = dir.File("bios.bin");
        options.unsetEnv = {"VODRA_RESET", "VODRA_DSK1"};
    }
    // The entry routine of a build that does not link the restore says so.
    static bool WithoutRestore(const ProcessResult& r) {
        return r.out.find("not available in this build") != std::string::npos;
    }
    ProcessResult Run(const KrvImage& image) {
        EXPECT_TRUE(image.WriteTo(dir.File("image.krv")));
        return RunProcess({VodraBinary(), "-y", "-norestart", "-td:2", dir.File("image.krv")},
                          options);
    }
    TempDir dir;
    ProcessOptions options;
};

TEST_F(KrvRestoreBinary, RestoresByDefault) {
    KrvImageOptions imageOptions;
    // The image has 2-sector clusters like the stepped-down target, so the ratio is 1 and the
    // cluster numbers stay as they are.
    imageOptions.sectorsPerCluster = 2;
    ProcessResult r = Run(BuildKrvImage(FixtureTree(2), imageOptions));
    if (WithoutRestore(r))
        GTEST_SKIP() << "the binary was linked without the restore";
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Completed successfully! ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r100% completed."), std::string::npos);
    if (!HaveTool("fsck.fat"))
        GTEST_SKIP() << "fsck.fat missing";
    // Stepped down to 32,680 sectors: the partition is sectors 63 to 32,679.
    ASSERT_EQ(RunShell("dd if='" + dir.File("disk.img") + "' of='" + dir.File("part.img") +
                       "' bs=512 skip=63 count=32617 status=none"),
              0);
    // Checks the partition cut out above, since the tool wants the volume at the start of the
    // file.
    ProcessResult fsck = RunProcess({"fsck.fat", "-n", dir.File("part.img")});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
}

TEST_F(KrvRestoreBinary, RefusalLeavesTheDiskFile) {
    KrvImage image = BuildKrvImage(SmallTree(), {});
    // Sets the number of FATs to 0, which the NoFat case shows to be refused before a write.
    image.bytes[image.BootSectorOffset() + 0x10] = 0;
    // The program runs in another process, so there is no write counter to ask. Comparing the
    // file's checksum before and after the run takes its place.
    const std::string before = Sha256(dir.File("disk.img"));
    ProcessResult r = Run(image);
    if (WithoutRestore(r))
        GTEST_SKIP() << "the binary was linked without the restore";
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("***ERROR*** Invalid image file!"), std::string::npos) << r.out;
    EXPECT_EQ(Sha256(dir.File("disk.img")), before);
}

}  // namespace
