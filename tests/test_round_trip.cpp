// The binary on FAT16 flash volumes made by mkfs.fat and filled by mcopy: KRV
// captures restored onto smaller and larger disks, flat captures written back onto
// a disk of the same size, failed captures, and a calling program's channel. The
// results are judged by mtools, fsck.fat, diff and a reader of the tests' own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "support/fat_disk.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Sixteen characters, the length of kStampLength, so a capture can overwrite it in place without
// moving the bytes after it. Its date lies far in the past, so a stamp that a capture left alone
// can't pass for one of today's.
constexpr char kSourceStamp[] = "02/03/2001 04:05";
// The leading newline ties the match to the start of a line. The stamp begins 9 characters after
// the place where this key is found.
constexpr char kStampKey[] = "\nModDate=";
constexpr size_t kStampLength = 16;
constexpr char kKrvDefaultBios[] = "B52N7,B52H6,B52H5";
constexpr char kFlatDefaultBios[] = "B52H8,B52H5";
// The image header as the files carry it.
constexpr size_t kHeaderBytes = 512;
// Little-endian 32-bit count of the sectors that follow the header; the header itself is not
// counted.
constexpr size_t kHeaderSectorCount = 32;
// The text may run up to the kind byte at 510, which leaves it at most 339 bytes.
constexpr size_t kHeaderTargetBios = 171;
constexpr size_t kHeaderKind = 510;
constexpr u8 kKindFlat = 2;
constexpr u8 kKindKrv = 3;
// Spoil damages this file's cluster chain, so it has to fill at least two clusters.
constexpr char kBulkFile[] = "Program Files/Thin Client/Remote Desktop part 1.bin";
constexpr char kDeepFolder[] =
    "Level One Folder/Level Two Folder/Level Three Folder/Level Four Folder/Level Five Folder";

// IMAGE.INI with the stamp on its third line and the given lines after it.
std::string ImageIni(const std::string& more) {
    return "[Image]\r\nVersion=3.03.000\r\nModDate=" + std::string(kSourceStamp) + "\r\n" + more +
           "Vendor=ZQ\r\n";
}

// Local date as MM/DD/YYYY. The tests call it before and after a capture and accept either day, so
// a run that crosses midnight still passes.
std::string Today() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[16];
    strftime(text, sizeof text, "%m/%d/%Y", &local);
    return text;
}

// Gives all the bytes asked for or an empty vector. A missing file or one shorter than bytes
// leaves the stream failed after the read, so callers need only check the size.
std::vector<u8> FileHead(const std::string& path, size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<u8> head(bytes, 0);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(bytes));
    return in ? head : std::vector<u8>();
}

// The empty write creates the file, since resize_file needs one that exists. The added length
// reads as zeros, so the disk starts without a partition table. Widening to u64 before the shift
// keeps sizes of 4096 MiB and more from overflowing.
void MakeEmptyDisk(const std::string& path, u32 mib) {
    WriteBytes(path, {});
    fs::resize_file(path, static_cast<u64>(mib) << 20);
}

// A finished image: the signature, a header whose bytes sum to 0, the kind given and
// as many sectors behind the header as it counts. Its targetBIOS text.
std::string ExpectFinishedImage(const std::string& path, u8 kind) {
    // ADD_FAILURE and a return stand in for ASSERT here, because gtest's fatal assertions work
    // only in functions that return void. A caller then gets an empty text, which also fails its
    // comparison with the expected list.
    const std::vector<u8> h = FileHead(path, kHeaderBytes);
    if (h.size() != kHeaderBytes) {
        ADD_FAILURE() << path << " has no header";
        return "";
    }
    EXPECT_EQ(std::string(h.begin() + 2, h.begin() + 14), "!ZQ_LMT_STAR");
    u8 sum = 0;
    // The sum is kept modulo 256: header bytes adding up to 1024 give 0, and a single byte off by
    // one gives a nonzero result.
    for (u8 b : h) sum = static_cast<u8>(sum + b);
    EXPECT_EQ(sum, 0) << "the header is not sealed";
    EXPECT_EQ(h[kHeaderKind], kind);
    EXPECT_EQ(fs::file_size(path),
              kHeaderBytes + static_cast<u64>(LoadLe32(&h[kHeaderSectorCount])) * kDiskSectorBytes);
    const char* bios = reinterpret_cast<const char*>(&h[kHeaderTargetBios]);
    // strnlen stops at the kind byte, so a text without a terminating zero can't run on into it.
    return std::string(bios, strnlen(bios, kHeaderKind - kHeaderTargetBios));
}

// ini equals source but for the 16 characters after "\nModDate=", which hold a
// capture time of one of the days given ("MM/DD/YYYY HH:MM") in place of the source's.
void ExpectCaptureStamp(const std::vector<u8>& ini, const std::vector<u8>& source,
                        const std::set<std::string>& days) {
    const std::string text(ini.begin(), ini.end()), old(source.begin(), source.end());
    // Equal sizes come first: they make the substr calls below valid and show that the stamp was
    // replaced, not inserted. A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(text.size(), old.size()) << text;
    // The key is looked up in the source, and the same offset is then used in the capture, so a
    // line that moved shows up as a difference in the text before the stamp.
    const size_t key = old.find(kStampKey);
    ASSERT_NE(key, std::string::npos);
    const size_t at = key + strlen(kStampKey);
    EXPECT_EQ(text.substr(0, at), old.substr(0, at));
    EXPECT_EQ(text.substr(at + kStampLength), old.substr(at + kStampLength));
    const std::string stamp = text.substr(at, kStampLength);
    std::smatch m;
    // Group 1 is the date that is looked up in days. The pattern limits hours to 00-23 and minutes
    // to 00-59 but lets a month such as 13 through; the lookup in days rejects that.
    ASSERT_TRUE(
        std::regex_match(stamp, m, std::regex(R"((\d\d/\d\d/\d{4}) ([01]\d|2[0-3]):[0-5]\d)")))
        << stamp;
    EXPECT_EQ(days.count(m[1].str()), 1u) << stamp << " is not a time of today";
    EXPECT_NE(stamp, kSourceStamp);
}

// A flash volume of a size and cluster size, the targetBIOS texts its IMAGE.INI
// gives each capture, and the sizes of the disks its KRV image is restored onto.
struct RoundTripCase {
    // Becomes the last part of the gtest name, so it may hold only letters, digits and underscores
    // and must differ between the cases.
    const char* name;
    FatDiskShape disk;
    // Appended to each disk's VODRA_DSKn. A disk with a partition table takes its track
    // length from the partition's start; the empty restore targets take the one given.
    const char* geometry;
    std::string imageIni;
    // The targetBIOS text expected in the header of a KRV image, and below it the one for a flat
    // image. The two differ only where IMAGE.INI gives no list and each mode falls back to its own
    // default.
    const char* krvBios;
    const char* flatBios;
    u32 smallerMib;
    u32 largerMib;
};

// gtest finds this through the argument's namespace, so it has to stay beside RoundTripCase.
// Without it, a failure would print the struct as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << c.name;
}

// The three cases also cover three forms of the BIOS list: a plain one, none at all, and a
// lower-case key with spaces around its values and a second KRVBIOS line after it. For the last
// the expected text is "B52H8,B52H5": the first line counts, the spaces go, and B52N7 is ignored.
// In each case smallerMib lies below the source's size and largerMib above it.
const RoundTripCase kCases[] = {
    {"mib32_two_sector_clusters",
     {32, 2},
     ",heads=16,sectors=32",
     ImageIni("KRVBIOS=B52H8,B52X1\r\n"),
     "B52H8,B52X1",
     "B52H8,B52X1",
     12,
     48},
    {"mib64_four_sector_clusters_no_bios_list",
     {64, 4},
     "",
     ImageIni(""),
     kKrvDefaultBios,
     kFlatDefaultBios,
     40,
     160},
    {"mib200_sixteen_sector_clusters",
     {200, 16},
     ",heads=16,sectors=63",
     ImageIni("krvbios = B52H8 , B52H5\r\nKRVBIOS=B52N7\r\n"),
     "B52H8,B52H5",
     "B52H8,B52H5",
     100,
     300},
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {
  protected:
    // A skip or a failed ASSERT in here keeps the test body from running. The order matters: the
    // tree is the content of the disk, and the hash must be taken before a run of the binary can
    // touch the disk.
    void SetUp() override {
        const std::string missing = MissingFatTool();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing; the round trips need sfdisk, dosfstools "
                         << "and mtools";
        const RoundTripCase& c = GetParam();
        MakeFlashTree(tree_, {c.imageIni, c.disk.sectorsPerCluster, 300000});
        ASSERT_EQ(MakeFatDisk(source_, c.disk, tree_), "");
        sourceHash_ = Sha256(source_);
    }
    // For the first case this gives the path followed by ",heads=16,sectors=32"; for the second
    // the path alone.
    std::string Disk(const std::string& path) const { return path + GetParam().geometry; }

    // Must stay the first member: tree_ and source_ are initialized from it in the order of
    // declaration.
    TempDir dir_;
    const std::string tree_ = dir_.File("tree");
    const std::string source_ = dir_.File("source.img");
    std::string sourceHash_;
};

// Captures once and restores the same image twice, so a fault in only one of the two restores
// points to the resizing and not to the capture.
TEST_P(RoundTripTest, KrvImageRestoresOntoSmallerAndLargerDisks) {
    const RoundTripCase& c = GetParam();
    const std::string image = dir_.File("image.krv");
    std::set<std::string> days = {Today()};
    ProcessResult capture = RunVodra(dir_, {"-imgcopy", "-norestart", image}, {{1, Disk(source_)}});
    days.insert(Today());
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;

    EXPECT_EQ(Sha256(source_), sourceHash_) << "the capture left the source disk changed";
    FatDiskReader source(source_, c.disk.startSector);
    ASSERT_TRUE(source.Valid());
    EXPECT_EQ(source.Fat(1), source.Fat(0));
    const auto ini = source.Find("IMAGE.INI");
    ASSERT_TRUE(ini.has_value());
    // The source keeps its old stamp; the capture time belongs in the image alone.
    EXPECT_EQ(source.FileBytes(*ini), TextBytes(c.imageIni));
    EXPECT_EQ(ExpectFinishedImage(image, kKindKrv), c.krvBios);

    const std::pair<const char*, u32> targets[] = {{"smaller", c.smallerMib},
                                                   {"larger", c.largerMib}};
    for (const auto& [name, mib] : targets) {
        SCOPED_TRACE(name);
        const std::string target = dir_.File(std::string(name) + ".img");
        MakeEmptyDisk(target, mib);
        // The target is handed over as disk 2, the number that -td:2 selects.
        ProcessResult restore =
            RunVodra(dir_, {"-y", "-norestart", "-td:2", image}, {{2, Disk(target)}});
        ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;

        const u32 start = PartitionStart(target);
        ASSERT_GT(start, 0u);
        // The partition must end within the disk. The shift by 11 turns MiB into sectors of 512
        // bytes, 2048 to the MiB: 12 MiB are 24576 sectors.
        EXPECT_LE(static_cast<u64>(start) + PartitionLength(target), static_cast<u64>(mib) << 11);
        ProcessResult fsck = CheckVolume(target, start, dir_.File("check.img"));
        EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;

        const std::string out = dir_.File(std::string(name) + ".out");
        ASSERT_EQ(ExtractTree(target, start, out), "");
        EXPECT_FALSE(fs::exists(out + "/" + kProfileFolder));
        // IMAGE.INI is left out because its stamp has changed, and the profile folder because only
        // the source tree still has it. Both get their own check, just above and just below.
        ProcessResult diff = DiffTrees(tree_, out, {"IMAGE.INI", kProfileFolder});
        EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
        ExpectCaptureStamp(ReadBytes(out + "/IMAGE.INI"), TextBytes(c.imageIni), days);
    }
}

TEST_P(RoundTripTest, FlatImageWritesBackTheVolumeWithoutTheProfileFolder) {
    const RoundTripCase& c = GetParam();
    const std::string flat = dir_.File("flat.img");
    std::set<std::string> days = {Today()};
    ProcessResult capture = RunVodra(dir_, {"-flatcopy", "-norestart", flat}, {{1, Disk(source_)}});
    days.insert(Today());
    ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
    EXPECT_EQ(Sha256(source_), sourceHash_) << "the capture left the source disk changed";
    EXPECT_EQ(ExpectFinishedImage(flat, kKindFlat), c.flatBios);

    const std::string target = dir_.File("target.img");
    // The target gets the same shape as the source, so the byte offsets found in one volume hold
    // in the other.
    ASSERT_EQ(MakePartitionedDisk(target, c.disk), "");
    ProcessResult write =
        RunVodra(dir_, {"-writeflat", "-y", "-norestart", "-td:2", flat}, {{2, Disk(target)}});
    ASSERT_EQ(write.exitCode, 0) << write.out << write.err;

    // The target is the source with the profile folder deleted and the capture time
    // in IMAGE.INI, byte for byte.
    FatDiskReader source(source_, c.disk.startSector);
    ASSERT_TRUE(source.Valid());
    const auto profile = source.Find(kProfileFolder);
    const auto ini = source.Find("IMAGE.INI");
    ASSERT_TRUE(profile.has_value() && ini.has_value());
    // Maps disk offsets to the values the target should hold where it differs from the source. It
    // begins with the deletion of the profile folder; the stamp's 16 bytes are added further down.
    std::map<u64, u8> changes = TreeDeletion(source, *profile);
    const std::vector<u8> iniBytes = source.FileBytes(*ini);
    const std::string iniText(iniBytes.begin(), iniBytes.end());
    // The stamp has to lie within the file's first cluster for this sum to hold. ImageIni puts 35
    // bytes before it, so it covers bytes 35 to 50 of the file, inside even the first sector.
    const u64 stampAt =
        source.ClusterOffset(ini->firstCluster) + iniText.find(kStampKey) + strlen(kStampKey);
    FatDiskReader written(target, c.disk.startSector);
    const std::vector<u8> stamp = written.Read(stampAt, kStampLength);
    ASSERT_EQ(stamp.size(), kStampLength);
    // The source's text with the target's stamp put in, so that ExpectCaptureStamp can judge the
    // stamp's form and date. This is needed because the stamp enters changes as it was read from
    // the target, and the byte comparison can't find fault with it.
    std::vector<u8> writtenIni = iniBytes;
    std::copy(
        stamp.begin(), stamp.end(),
        writtenIni.begin() + static_cast<long>(stampAt - source.ClusterOffset(ini->firstCluster)));
    ExpectCaptureStamp(writtenIni, TextBytes(c.imageIni), days);
    for (size_t i = 0; i < kStampLength; ++i) changes[stampAt + i] = stamp[i];

    const std::vector<std::string> differences = FileDifferences(source_, target, changes);
    std::string listed;
    for (const std::string& d : differences) listed += d + "\n";
    EXPECT_TRUE(differences.empty()) << listed;

    ProcessResult fsck = CheckVolume(target, c.disk.startSector, dir_.File("check.img"));
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    ProcessResult before = ListTree(source_, c.disk.startSector);
    ProcessResult after = ListTree(target, c.disk.startSector);
    ASSERT_EQ(after.exitCode, 0) << after.err;
    // Shows that the listing does name the folder while it exists; otherwise its absence from the
    // target's listing would prove nothing.
    EXPECT_NE(before.out.find(std::string("::/") + kProfileFolder), std::string::npos);
    EXPECT_EQ(after.out.find(kProfileFolder), std::string::npos) << after.out;
    EXPECT_NE(after.out.find(std::string("::/") + kDeepFolder + "/deep file.bin"),
              std::string::npos)
        << after.out;
}

// The lambda puts the case's name in place of gtest's running index, so a failure reads
// .../mib32_two_sector_clusters instead of .../0.
INSTANTIATE_TEST_SUITE_P(PeerVolumes, RoundTripTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One small flash volume, made once per test and copied for each run.
class SmallVolumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = MissingFatTool();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing; the captures need sfdisk, dosfstools and "
                         << "mtools";
        MakeFlashTree(tree_, {ImageIni("KRVBIOS=B52H8\r\n"), kShape.sectorsPerCluster, 600000});
        ASSERT_EQ(MakeFatDisk(pristine_, kShape, tree_), "");
    }
    // The start sector is spelled out because the last test counts on it to find the volume inside
    // an image.
    static constexpr FatDiskShape kShape = {32, 2, 32};

    TempDir dir_;
    const std::string tree_ = dir_.File("tree");
    const std::string pristine_ = dir_.File("pristine.img");
};

// What Spoil does to a volume. With kNone the disk stays as made, for the cases whose fault lies
// in the image path.
enum class Damage {
    kNone,
    kFileChainLoop,
    kFileChainLeavesFat,
    kFolderChainLeavesFat,
    kBootSector
};

void Poke(const std::string& path, u64 offset, const std::vector<u8>& bytes) {
    // Opening for both reading and writing keeps the file's content; opening for writing alone
    // would cut it to nothing.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Sets the FAT entry of cluster in every FAT copy.
void LinkCluster(const std::string& disk, const FatDiskReader& reader, u16 cluster, u16 value) {
    // All copies get the same value, low byte first (0xFFF0 goes in as F0 FF), so a reader meets
    // the damage whichever copy it uses and the copies don't disagree.
    for (u32 copy = 0; copy < reader.FatCount(); ++copy)
        Poke(disk, reader.FatEntryOffset(copy, cluster),
             {static_cast<u8>(value), static_cast<u8>(value >> 8)});
}

// Damages the volume of disk; false when the entry to damage is not there.
bool Spoil(const std::string& disk, u32 start, Damage damage) {
    FatDiskReader reader(disk, start);
    if (!reader.Valid())
        return false;
    // Both entries are looked up whatever the damage, so a fixture that lost one of them fails in
    // each case and not just in the one that uses it.
    const auto file = reader.Find(kBulkFile);
    const auto folder = reader.Find(kDeepFolder);
    if (!file || !folder)
        return false;
    const std::vector<u16> chain = reader.Chain(file->firstCluster);
    // The loop links the second cluster to the first, so it needs two.
    if (chain.size() < 2)
        return false;
    switch (damage) {
        case Damage::kNone:
            break;
        case Damage::kFileChainLoop:
            // A chain 5, 6, 7 becomes 5, 6, 5, 6 and so on, and following it comes to no end mark.
            LinkCluster(disk, reader, chain[1], chain[0]);
            break;
        case Damage::kFileChainLeavesFat:
            // The last cluster's end mark gives way to 0xFFF0. FAT16 end marks start at 0xFFF8, so
            // this reads as a link, but to a cluster far beyond those the volume has.
            LinkCluster(disk, reader, chain.back(), 0xFFF0);
            break;
        case Damage::kFolderChainLeavesFat:
            LinkCluster(disk, reader, reader.Chain(folder->firstCluster).back(), 0xFFF0);
            break;
        case Damage::kBootSector:
            // Offset 0x0B of a FAT boot sector holds the bytes per sector. With 0 there, the
            // volume's layout can't be worked out.
            Poke(disk, static_cast<u64>(start) * kDiskSectorBytes + 0x0B, {0, 0});
            break;
    }
    return true;
}

// Takes in the subfolders as well, so a comparison before and after a run also notices a folder
// that was created. The set makes the order of the directory listing irrelevant.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        names.insert(item.path().string());
    return names;
}

TEST_F(SmallVolumeTest, FailedCaptureLeavesDiskAndOlderImageAsTheyWere) {
    struct Case {
        const char* name;
        const char* mode;
        Damage damage;
        bool missingFolder;  // the image path lies in a folder that does not exist
        bool olderImage;     // a file of the image's name is there before the run
        int exitCode;
        // Searched for anywhere in the output. The flat_missing_folder text stops at the
        // parenthesis, so what follows it in the output is not compared.
        const char* message;
    };
    const Case cases[] = {
        {"krv_missing_folder", "-imgcopy", Damage::kNone, true, false, 255,
         "***ERROR*** Couldn't open target KRV file...\r\n"},
        {"krv_file_chain_loop", "-imgcopy", Damage::kFileChainLoop, false, true, 255,
         "ERROR: An error occurred, copy failed...\r\n"},
        {"krv_file_chain_leaves_fat", "-imgcopy", Damage::kFileChainLeavesFat, false, false, 255,
         "ERROR: An error occurred, copy failed...\r\n"},
        {"krv_folder_chain_leaves_fat", "-imgcopy", Damage::kFolderChainLeavesFat, false, true, 255,
         "ERROR: An error occurred, copy failed...\r\n"},
        {"krv_unreadable_boot_sector", "-imgcopy", Damage::kBootSector, false, true, 255,
         "***ERROR*** Couldn't mount source volume...\r\n"},
        {"flat_missing_folder", "-flatcopy", Damage::kNone, true, false, 3,
         "***ERROR*** Failed to open image file ("},
        {"flat_unreadable_boot_sector", "-flatcopy", Damage::kBootSector, false, true, 5,
         "***ERROR*** Open Volume failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = dir_.File(std::string(c.name) + ".img");
        fs::copy_file(pristine_, disk, fs::copy_options::overwrite_existing);
        // The damage comes before the hash: the disk has to stay as it was handed to the binary,
        // damage included.
        ASSERT_TRUE(Spoil(disk, kShape.startSector, c.damage));
        const std::string diskHash = Sha256(disk);
        // A folder for each case, so that Names sees only what this run left there.
        const std::string images = dir_.File(std::string(c.name) + ".images");
        fs::create_directories(images);
        const std::string image = images + (c.missingFolder ? "/missing/image.krv" : "/image.krv");
        std::string olderHash;
        if (c.olderImage) {
            // Any recognizable content will do for the older file, as only its hash is compared
            // afterwards.
            WriteBytes(image, PatternBytes(4096, 9));
            olderHash = Sha256(image);
        }
        const std::set<std::string> before = Names(images);

        ProcessResult r = RunVodra(dir_, {c.mode, "-norestart", image}, {{1, disk}});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(Sha256(disk), diskHash) << "the failed capture changed the source disk";
        EXPECT_EQ(Names(images), before) << "files were left beside the image";
        if (c.olderImage)
            EXPECT_EQ(Sha256(image), olderHash);
        else
            EXPECT_FALSE(fs::exists(image));
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // Without a further newline end is npos, and substr cuts the oversized count to the rest
        // of the text. "a\nb" gives a and b, "a\n" gives only a, and an empty text gives no lines.
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

// Reads until read returns 0 or fails. On a pipe, 0 comes only once all write ends are closed, so
// a caller must close its own first or this blocks.
std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

TEST_F(SmallVolumeTest, CallerChannelFollowsTheCapture) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string image = dir_.File("image.krv");
    // The child inherits the write end under the same number that -pm: names. The pipe is read
    // only after the run, so the whole report has to fit into the pipe's buffer.
    ProcessResult r =
        RunVodra(dir_, {"-imgcopy", "-norestart", "-pm:" + std::to_string(fds[1]), image},
                 {{1, pristine_}}, {fds[1]});
    close(fds[1]);
    const std::string text = ReadAll(fds[0]);
    close(fds[0]);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ExpectFinishedImage(image, kKindKrv), "B52H8");

    // STATUS2 first, the status texts, rising percentages below 100, then 100 and DONE.
    const std::vector<std::string> lines = Lines(text);
    // One STATUS2, two STATUS, at least one PROGRESS and DONE make five, so the indexing below has
    // lines to work on.
    ASSERT_GE(lines.size(), 5u) << text;
    EXPECT_EQ(lines.front(), "STATUS2 Copying volume to KRV file, one moment please...");
    size_t i = 1;
    std::vector<std::string> statuses;
    // rfind at position 0 tests for a prefix. The space in it keeps STATUS2 from counting as
    // STATUS.
    for (; i < lines.size() && lines[i].rfind("STATUS ", 0) == 0; ++i) statuses.push_back(lines[i]);
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"STATUS Sizing the source volume...\\r\\n",
                                        "STATUS Copying folder and data areas...\\r\\n"}));
    int last = 0, reports = 0;
    for (; i < lines.size() && lines[i].rfind("PROGRESS ", 0) == 0; ++i, ++reports) {
        const int percent = std::atoi(lines[i].c_str() + strlen("PROGRESS "));
        // Starting from 0, each report must exceed the one before, so a repeated percentage fails
        // as well as a falling one.
        EXPECT_GT(percent, last) << lines[i];
        last = percent;
        // i + 2 equals the number of lines only on the line before the last, the one place where
        // 100 may stand.
        EXPECT_TRUE(percent < 100 || i + 2 == lines.size()) << "100 before the end\n" << text;
    }
    EXPECT_GT(reports, 10) << text;
    EXPECT_EQ(last, 100) << text;
    // Both loops stop at the first line with another prefix, so i must now be the last index. A
    // stray line between the groups would leave it short of that.
    ASSERT_EQ(i + 1, lines.size()) << text;
    EXPECT_EQ(lines[i], "DONE");
}

TEST_F(SmallVolumeTest, ClosedCallerChannelDoesNotFailTheCapture) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the read end closed before the run, writes to the channel raise SIGPIPE or fail with
    // EPIPE. The capture must still exit with 0 and finish its image.
    close(fds[0]);
    const std::string image = dir_.File("image.krv");
    const std::string hash = Sha256(pristine_);
    ProcessResult r =
        RunVodra(dir_, {"-imgcopy", "-norestart", "-pm:" + std::to_string(fds[1]), image},
                 {{1, pristine_}}, {fds[1]});
    close(fds[1]);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ExpectFinishedImage(image, kKindKrv), "B52H8");
    EXPECT_EQ(Sha256(pristine_), hash);
    // The header takes up one sector and the captured disk follows it, so the volume that starts
    // at sector 32 of the disk starts at sector 33 of the image file.
    ProcessResult listing = ListTree(image, 1 + 32);
    EXPECT_NE(listing.out.find(std::string("::/") + kDeepFolder + "/deep file.bin"),
              std::string::npos)
        << listing.out << listing.err;
}

}  // namespace
