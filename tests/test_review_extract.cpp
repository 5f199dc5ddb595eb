// Looking into images without a disk: -inspect and -extract on the captures of
// mkfs.fat + mtools disks, judged by what mtools copies out of the source, and
// -extract against names and folders that would lead it outside its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/image_header.h"
#include "restore/image_review.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/fat_disk.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr char kIni[] = "[Image]\r\nVersion=3.03.000\r\nModDate=02/03/2001 04:05\r\nVendor=ZQ\r\n";

// The binary with DSK1: the given disk, if any, and nothing else of the host's.
ProcessResult RunVodra(const TempDir& dir, const std::vector<std::string>& args,
                       const std::string& disk = "") {
    std::map<int, std::string> disks;
    if (!disk.empty())
        disks[1] = disk;
    return ::RunVodra(dir, args, disks);
}

// Every file and folder below root, as paths from it ("A/B"), with a file's size.
std::map<std::string, u64> HostTree(const std::string& root) {
    std::map<std::string, u64> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(entry.path(), root).generic_string();
        tree[path] = entry.is_directory() ? 0 : entry.file_size();
    }
    return tree;
}

// The same of an inspection's JSON report: "\A\B" becomes "A/B".
std::map<std::string, u64> JsonTree(const nlohmann::json& report) {
    std::map<std::string, u64> tree;
    for (const auto& file : report["files"]) {
        std::string path = file["path"].get<std::string>().substr(1);
        for (char& c : path) c = c == '\\' ? '/' : c;
        tree[path] = file["type"] == "folder" ? 0 : file["size"].get<u64>();
    }
    return tree;
}

// The entries that only one of two trees has, or has with another size; "" when none.
std::string TreeDifferences(const std::map<std::string, u64>& a,
                            const std::map<std::string, u64>& b) {
    std::string out;
    for (const auto& [path, size] : a) {
        auto it = b.find(path);
        if (it == b.end() || it->second != size)
            out += "  first only: " + path + " (" + std::to_string(size) + ")\n";
    }
    for (const auto& [path, size] : b) {
        auto it = a.find(path);
        if (it == a.end() || it->second != size)
            out += "  second only: " + path + " (" + std::to_string(size) + ")\n";
    }
    return out;
}

time_t ModifiedAt(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// ---- Captures of real disks -------------------------------------------------------

enum class Capture { Krv, Flat };

class CapturedImage : public ::testing::TestWithParam<Capture> {
  protected:
    void SetUp() override {
        const std::string missing = MissingFatTool();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing; the real disks need sfdisk, dosfstools and "
                         << "mtools";
        MakeFlashTree(tree_, {kIni, 4, 300000});
        ASSERT_EQ(MakeFatDisk(disk_, {32, 4, 32}, tree_), "");
        const char* job = GetParam() == Capture::Krv ? "-imgcopy" : "-flatcopy";
        ProcessResult capture = RunVodra(dir_, {job, "-norestart", image_}, disk_);
        ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
        diskHash_ = Sha256(disk_);
        imageHash_ = Sha256(image_);
        // What mtools copies out of the source, times kept, without the profile folder.
        fs::create_directories(reference_);
        ProcessResult copy = RunProcess(
            {"mcopy", "-s", "-n", "-m", "-i", MtoolsImage(disk_, 32), "::*", reference_ + "/"},
            MtoolsOptions());
        ASSERT_EQ(copy.exitCode, 0) << copy.out << copy.err;
        fs::remove_all(reference_ + "/" + kProfileFolder);
    }

    void ExpectNothingChanged() {
        EXPECT_EQ(Sha256(disk_), diskHash_) << "the disk was changed";
        EXPECT_EQ(Sha256(image_), imageHash_) << "the image was changed";
    }

    TempDir dir_;
    const std::string tree_ = dir_.File("tree");
    const std::string disk_ = dir_.File("disk.img");
    const std::string image_ = dir_.File("flash.img");
    const std::string reference_ = dir_.File("reference");
    std::string diskHash_, imageHash_;
};

TEST_P(CapturedImage, InspectionListsWhatMtoolsCopiesAndFindsItRestorable) {
    ProcessResult text = RunVodra(dir_, {"-inspect", image_});
    EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
    EXPECT_EQ(text.out.rfind("Image file: ", 0), 0u)
        << "the report is all the output: " << text.out;
    EXPECT_TRUE(text.out.ends_with("\nRestorable.\n")) << text.out;

    ProcessResult json = RunVodra(dir_, {"-inspect", "-json", image_});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["restorable"], true);
    EXPECT_TRUE(report["refusal"].is_null());
    EXPECT_EQ(report["header"]["kind"], GetParam() == Capture::Krv ? 3 : 2);
    EXPECT_EQ(report["file_size"], fs::file_size(image_));
    EXPECT_EQ(report["volume"]["sectors_per_cluster"], 4);
    if (GetParam() == Capture::Krv) {
        // A KRV image holds the clusters in use, and nothing behind them.
        const nlohmann::json& v = report["volume"];
        const u64 dataStart = 512 + v["first_data_sector"].get<u64>() * 512;
        ASSERT_GT(fs::file_size(image_), dataStart);
        EXPECT_EQ(v["clusters_in_use"], (fs::file_size(image_) - dataStart) / 2048);
        EXPECT_GT(v["clusters_in_use"], 150);  // 300,000 bytes of files at least
    }
    // IMAGE.INI carries the capture's stamp: same length, other bytes.
    EXPECT_EQ(TreeDifferences(JsonTree(report), HostTree(reference_)), "");
    ExpectNothingChanged();
}

TEST_P(CapturedImage, ExtractionEqualsMcopyOfTheSourceWithoutTheProfileFolder) {
    const std::string out = dir_.File("out");
    ProcessResult run = RunVodra(dir_, {"-extract:" + out, image_});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    ProcessResult diff = DiffTrees(reference_, out, {"IMAGE.INI"});
    EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
    EXPECT_EQ(TreeDifferences(HostTree(out), HostTree(reference_)), "");
    for (const auto& [path, size] : HostTree(reference_)) {
        if (fs::is_regular_file(reference_ + "/" + path)) {
            EXPECT_EQ(ModifiedAt(out + "/" + path), ModifiedAt(reference_ + "/" + path)) << path;
        }
    }
    // Nothing but the folder itself was made beside it (the image's checksum file is
    // the capture's).
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        beside.insert(entry.path().filename().string());
    beside.erase("debug.log");
    EXPECT_EQ(beside, (std::set<std::string>{"tree", "disk.img", "flash.img", "flash.img.sha256",
                                             "reference", "out"}));
    ExpectNothingChanged();
}

INSTANTIATE_TEST_SUITE_P(Captures, CapturedImage, ::testing::Values(Capture::Krv, Capture::Flat),
                         [](const ::testing::TestParamInfo<Capture>& info) {
                             return info.param == Capture::Krv ? "krv" : "flat";
                         });

TEST(InspectBinary, DamagedImageEndsWithTheRestoreTextAndExit255) {
    TempDir dir;
    KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(krv.ok);
    krv.bytes[200] ^= 0x01;  // the header no longer sums to 0
    const std::string image = dir.File("bad.krv");
    ASSERT_TRUE(krv.WriteTo(image));
    ProcessResult text = RunVodra(dir, {"-inspect", image});
    EXPECT_EQ(text.exitCode, 255);
    EXPECT_TRUE(text.out.ends_with("\n***ERROR*** Invalid image file!\n")) << text.out;
    ProcessResult json = RunVodra(dir, {"-inspect", "-json", image});
    EXPECT_EQ(json.exitCode, 255);
    const nlohmann::json report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["restorable"], false);
    EXPECT_EQ(report["refusal"], "***ERROR*** Invalid image file!\n");
    EXPECT_TRUE(report["files"].empty());
    EXPECT_EQ(report["header"]["valid"], false);
}

// ---- Extraction in the hostile world ------------------------------------------------

class HostileExtraction : public ::testing::Test {
  protected:
    // Extracts the KRV image of root into folder; the job's result.
    int Extract(const KrvNode& root, const std::string& folder) {
        KrvImage krv = BuildKrvImage(root, {});
        EXPECT_TRUE(krv.ok);
        EXPECT_TRUE(krv.WriteTo(image_));
        const std::wstring imageName = FromUtf8(image_);
        const std::wstring folderName = FromUtf8(folder);
        JobOptions options = JobOn(imageName.c_str());
        options.extractFolder = folderName.c_str();
        return ExtractImage(*MakeReporter(0), options);
    }
    // An extraction of the image fails for want of a volume and leaves nothing beside it.
    void ExpectNoVolumeToExtract(const std::wstring& imageName) {
        const std::wstring folderName = FromUtf8(out_);
        JobOptions options = JobOn(imageName.c_str());
        options.extractFolder = folderName.c_str();
        EXPECT_EQ(ExtractImage(*MakeReporter(0), options), -1);
        EXPECT_NE(host_.console.find(L"holds no FAT16 volume"), std::wstring::npos);
        EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv"}));
    }

    // The names in the test's folder.
    std::set<std::string> Beside() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    FakePlatform host_;
    TempDir dir_;
    const std::string image_ = dir_.File("image.krv");
    const std::string out_ = dir_.File("out");
};

TEST_F(HostileExtraction, WritesNamesContentsAndTimesOfTheImage) {
    KrvNode root = SmallKrvTree();
    root.children.push_back(
        KrvFile("LONG.TXT", PatternBytes(5000, 9), "A long name, with + and ; in it.txt"));
    ASSERT_EQ(Extract(root, out_), 0) << ToUtf8(host_.console);
    EXPECT_EQ(ReadBytes(out_ + "/ONE.BIN"), PatternBytes(100, 1));
    EXPECT_EQ(ReadBytes(out_ + "/DIR/SUB/X.TXT"), PatternBytes(50, 2));
    EXPECT_EQ(ReadBytes(out_ + "/TWO.BIN"), PatternBytes(3000, 3));
    EXPECT_EQ(ReadBytes(out_ + "/A long name, with + and ; in it.txt"), PatternBytes(5000, 9));
    // The fixture's entries are dated 2020-01-01 12:00:00, local time.
    tm noon{};
    noon.tm_year = 120;
    noon.tm_mday = 1;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const time_t expected = mktime(&noon);
    EXPECT_EQ(ModifiedAt(out_ + "/TWO.BIN"), expected);
    EXPECT_EQ(ModifiedAt(out_ + "/DIR/SUB"), expected);
    EXPECT_EQ(ModifiedAt(out_ + "/DIR"), expected);
    EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv", "out"}));
}

class HostileName : public HostileExtraction, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileName, IsRefusedBeforeAnythingIsMade) {
    KrvNode root = SmallKrvTree();
    root.children[1].children.push_back(KrvFile("EVIL.TXT", PatternBytes(10, 4), GetParam()));
    EXPECT_EQ(Extract(root, out_), -1);
    EXPECT_NE(host_.console.find(L"***ERROR*** The image holds a name that cannot be written"),
              std::wstring::npos)
        << ToUtf8(host_.console);
    EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv"}));
    EXPECT_FALSE(fs::exists(dir_.File("etc")));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileName,
                         ::testing::Values("..", ".", "../../escape", "a/b", "/etc/passwd",
                                           "back\\slash"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return "n" + std::to_string(info.index);
                         });

TEST_F(HostileExtraction, SymbolicLinkOnTheFoldersPathIsNotFollowed) {
    const std::string elsewhere = dir_.File("elsewhere");
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, dir_.File("link"));
    EXPECT_EQ(Extract(SmallKrvTree(), dir_.File("link") + "/out"), -1);
    EXPECT_EQ(Extract(SmallKrvTree(), dir_.File("link")), -1);
    EXPECT_NE(host_.console.find(L"is a symbolic link!"), std::wstring::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv", "elsewhere", "link"}));
}

TEST_F(HostileExtraction, ExistingFolderMustBeEmpty) {
    fs::create_directory(out_);
    WriteBytes(out_ + "/KEEP.TXT", {1, 2, 3});
    EXPECT_EQ(Extract(SmallKrvTree(), out_), -1);
    EXPECT_NE(host_.console.find(L"is not empty!"), std::wstring::npos);
    EXPECT_EQ(HostTree(out_), (std::map<std::string, u64>{{"KEEP.TXT", 3}}));

    WriteBytes(dir_.File("file"), {1});
    EXPECT_EQ(Extract(SmallKrvTree(), dir_.File("file")), -1);
    EXPECT_NE(host_.console.find(L"is not a folder!"), std::wstring::npos);

    fs::remove_all(out_);
    fs::create_directory(out_);
    EXPECT_EQ(Extract(SmallKrvTree(), out_), 0);
    EXPECT_EQ(ReadBytes(out_ + "/TWO.BIN"), PatternBytes(3000, 3));
}

TEST_F(HostileExtraction, FailureHalfWayLeavesNoFolder) {
    for (int at = 0; at < 3; ++at) {
        SCOPED_TRACE(at);
        host_.failTreeFileAt = at;
        EXPECT_EQ(Extract(SmallKrvTree(), out_), -1);
        EXPECT_NE(host_.console.find(L"into the folder!"), std::wstring::npos);
        EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv"}));
    }
    host_.failTreeFileAt = -1;
    host_.interruptSignal = 2;
    EXPECT_EQ(Extract(SmallKrvTree(), out_), -1);
    EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv"}));
}

// Without a header the file is read as a KRV image from its first sector, as the
// restore reads it; a flat image whose body holds no volume restores, but has no
// files to extract.
TEST_F(HostileExtraction, BareAndVolumelessImages) {
    KrvImageOptions bare;
    bare.withHeader = false;
    KrvImage krv = BuildKrvImage(SmallKrvTree(), bare);
    ASSERT_TRUE(krv.ok);
    ASSERT_TRUE(krv.WriteTo(image_));
    const std::wstring imageName = FromUtf8(image_);
    ImageInspection inspection;
    EXPECT_EQ(InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection), 0);
    EXPECT_FALSE(inspection.hasHeader);
    std::vector<std::wstring> paths;
    for (const InspectedEntry& entry : inspection.entries) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"\\ONE.BIN", L"\\DIR", L"\\DIR\\SUB",
                                                L"\\DIR\\SUB\\X.TXT", L"\\TWO.BIN"}));

    KrvImageOptions flat;
    flat.imageKind = 2;
    KrvImage zeros = BuildKrvImage(SmallKrvTree(), flat);
    std::fill(zeros.bytes.begin() + 512, zeros.bytes.end(), 0);
    ASSERT_TRUE(zeros.WriteTo(image_));
    EXPECT_EQ(InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection), 0);
    EXPECT_TRUE(inspection.flat);
    EXPECT_FALSE(inspection.volume.present);
    EXPECT_TRUE(inspection.entries.empty());
    ExpectNoVolumeToExtract(imageName);
}

// ---- Short names a damaged or hostile image can hold ---------------------------------

struct ShortNameCase {
    const char* label;
    const char* bytes;     // the 11 name bytes of the entry in DIR
    const wchar_t* shown;  // the name the inspection lists; nullptr: not listed
    int inspected;
    int extracted;
    const wchar_t* message;  // in the console of the inspection or extraction, if any
};

void PrintTo(const ShortNameCase& c, std::ostream* out) {
    *out << c.label;
}

const ShortNameCase kShortNames[] = {
    // Blank names: no FAT driver opens them and no folder can hold them.
    {"AllBlank", "           ", nullptr, -1, -1,
     L"***ERROR*** An entry in \\DIR has a blank name!\n"},
    {"BlankThenNul", " \0\0\0\0\0\0\0   ", nullptr, -1, -1,
     L"***ERROR*** An entry in \\DIR has a blank name!\n"},
    // A blank base with an extension still names one file.
    {"BlankBase", "        TXT", L".TXT", 0, 0, nullptr},
    {"LeadingBlank", " ABC    TXT", L" ABC.TXT", 0, 0, nullptr},
    // 0x05 stands for a first byte of 0xE5, a small sigma in code page 437.
    {"LeadE5Stored",
     "\x05"
     "BC     TXT",
     L"\u03C3"
     L"BC.TXT",
     0, 0, nullptr},
    {"ControlByte",
     "A\x01"
     "B     TXT",
     L"A\x01"
     L"B.TXT",
     0, 0, nullptr},
    // Names that would leave their folder: listed as they are, never written.
    {"Slash", "A/B     TXT", L"A/B.TXT", 0, -1,
     L"***ERROR*** The image holds a name that cannot be written into a folder: \\DIR\\A/B.TXT"},
    {"Backslash", "A\\B     TXT", L"A\\B.TXT", 0, -1,
     L"***ERROR*** The image holds a name that cannot be written into a folder: \\DIR\\A\\B.TXT"},
    // "." and ".." anywhere but in a folder's first two slots: no KRV tree holds them,
    // and a restore would leave their clusters free; the image is refused.
    {"Dot", ".          ", nullptr, -1, -1,
     L"***ERROR*** error while updating FATs and directories....\n"},
    {"DotDot", "..         ", nullptr, -1, -1,
     L"***ERROR*** error while updating FATs and directories....\n"},
};

class HostileShortName : public HostileExtraction,
                         public ::testing::WithParamInterface<ShortNameCase> {};

TEST_P(HostileShortName, IsListedAndExtractedOnlyAsAFolderCanHoldIt) {
    const ShortNameCase& c = GetParam();
    KrvNode root = SmallKrvTree();
    root.children[1].children.push_back(KrvFile("EVIL.TXT", PatternBytes(10, 4)));
    KrvImage krv = BuildKrvImage(root, {});
    ASSERT_TRUE(krv.ok);
    std::memcpy(krv.bytes.data() + krv.Entry("\\DIR\\EVIL.TXT").offset, c.bytes, 11);
    ASSERT_TRUE(krv.WriteTo(image_));
    const std::wstring imageName = FromUtf8(image_);
    const std::wstring folderName = FromUtf8(out_);

    ImageInspection inspection;
    EXPECT_EQ(InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection), c.inspected)
        << ToUtf8(host_.console);
    EXPECT_EQ(inspection.restorable, c.inspected == 0);
    std::vector<std::wstring> paths;
    for (const InspectedEntry& entry : inspection.entries) paths.push_back(entry.path);
    std::vector<std::wstring> expected = {L"\\ONE.BIN", L"\\DIR", L"\\DIR\\SUB",
                                          L"\\DIR\\SUB\\X.TXT"};
    if (c.shown != nullptr)
        expected.push_back(std::wstring(L"\\DIR\\") + c.shown);
    // A refused name ends the list; otherwise it goes on behind the entry.
    if (c.inspected == 0)
        expected.push_back(L"\\TWO.BIN");
    EXPECT_EQ(paths, expected);

    JobOptions options = JobOn(imageName.c_str());
    options.extractFolder = folderName.c_str();
    EXPECT_EQ(ExtractImage(*MakeReporter(0), options), c.extracted) << ToUtf8(host_.console);
    if (c.message != nullptr) {
        EXPECT_NE(host_.console.find(c.message), std::wstring::npos) << ToUtf8(host_.console);
    }
    if (c.extracted != 0) {
        EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv"}));
        return;
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_ + "/DIR"))
        names.insert(entry.path().filename().string());
    std::set<std::string> want = {"SUB"};
    if (c.shown != nullptr)
        want.insert(ToUtf8(c.shown));
    EXPECT_EQ(names, want);
}

INSTANTIATE_TEST_SUITE_P(Names, HostileShortName, ::testing::ValuesIn(kShortNames),
                         [](const ::testing::TestParamInfo<ShortNameCase>& info) {
                             return std::string(info.param.label);
                         });

// A flat image is written whole whatever its volume holds; a volume with a blank
// name is shown as none that can be read, and nothing is extracted from it.
TEST_F(HostileExtraction, FlatVolumeWithABlankNameIsNotRead) {
    KrvImageOptions flat;
    flat.imageKind = 2;
    KrvImage krv = BuildKrvImage(SmallKrvTree(), flat);
    ASSERT_TRUE(krv.ok);
    const std::wstring imageName = FromUtf8(image_);
    ImageInspection inspection;
    ASSERT_TRUE(krv.WriteTo(image_));
    ASSERT_EQ(InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection), 0);
    ASSERT_TRUE(inspection.flat && inspection.volume.present);
    std::memset(krv.bytes.data() + krv.Entry("\\DIR\\SUB\\X.TXT").offset, ' ', 11);
    ASSERT_TRUE(krv.WriteTo(image_));
    EXPECT_EQ(InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection), 0);
    EXPECT_TRUE(inspection.restorable);
    EXPECT_FALSE(inspection.volume.present);
    for (const InspectedEntry& entry : inspection.entries) EXPECT_FALSE(entry.name.empty());
    ExpectNoVolumeToExtract(imageName);
}

// One verdict for a flat image's header: the sector sizes no disk has are refused by
// the inspection, the extraction and the flat write alike; those a disk has are
// restorable (onto a disk of those sectors).
TEST_F(HostileExtraction, FlatHeaderSectorSizesHaveOneVerdict) {
    struct Row {
        u16 bytesPerSector;
        bool restorable;
    };
    for (const Row row :
         {Row{0, false}, Row{1, false}, Row{256, false}, Row{512, true}, Row{4096, true}}) {
        SCOPED_TRACE(row.bytesPerSector);
        KrvImageOptions flat;
        flat.imageKind = IMAGE_FLAT;
        KrvImage krv = BuildKrvImage(SmallKrvTree(), flat);
        ASSERT_TRUE(krv.ok);
        const u32 body = static_cast<u32>(krv.bytes.size() - IMAGE_HEADER_SIZE);
        StoreLe16(krv.bytes.data() + IH_SECTOR_SIZE, row.bytesPerSector);
        StoreLe32(krv.bytes.data() + IH_SECTOR_COUNT,
                  row.bytesPerSector == 0 ? 0 : body / row.bytesPerSector);
        krv.Reseal();
        ASSERT_TRUE(krv.WriteTo(image_));
        const std::wstring imageName = FromUtf8(image_);
        host_.console.clear();
        ImageInspection inspection;
        EXPECT_EQ(InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection),
                  row.restorable ? 0 : -1);
        EXPECT_EQ(inspection.restorable, row.restorable);
        if (row.restorable)
            continue;
        EXPECT_EQ(inspection.refusal, TextId::InvalidImageFile);
        const std::wstring folderName = FromUtf8(out_);
        JobOptions job = JobOn(imageName.c_str());
        job.extractFolder = folderName.c_str();
        EXPECT_EQ(ExtractImage(*MakeReporter(0), job), -1);
        EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv"}));
        host_.console.clear();
        host_.disks[1] = MakeFakeDisk(8192);
        EXPECT_EQ(WriteFlatImage(*MakeReporter(0), JobOn(imageName.c_str())), 4);
        EXPECT_EQ(host_.disks[1].writes, 0);
        EXPECT_NE(host_.console.find(L"***ERROR*** Invalid image file!\n"), std::wstring::npos)
            << ToUtf8(host_.console);
    }
}

// A flat header with no sectors behind it: the flat write would write nothing and
// call it a success; the inspection refuses it as the flat write does.
TEST_F(HostileExtraction, FlatHeaderWithoutSectorsIsNotRestorable) {
    std::vector<u8> header(IMAGE_HEADER_SIZE, 0);
    ImageHeader fields = NewImageHeader(IMAGE_FLAT);
    fields.sectorSize = 512;
    fields.sectorCount = 0;
    FormatImageHeader(fields, header.data());
    SealImageHeader(header.data());
    WriteBytes(image_, header);
    const std::wstring imageName = FromUtf8(image_);
    ImageInspection inspection;
    EXPECT_EQ(InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection), -1);
    EXPECT_FALSE(inspection.restorable);
    EXPECT_EQ(inspection.refusal, TextId::ImageHoldsNoSectors);
    host_.disks[1] = MakeFakeDisk(8192);
    EXPECT_EQ(WriteFlatImage(*MakeReporter(0), JobOn(imageName.c_str())), 4);
    EXPECT_EQ(host_.disks[1].writes, 0);
    EXPECT_NE(host_.console.find(L"***ERROR*** The image holds no sectors to write!\n"),
              std::wstring::npos)
        << ToUtf8(host_.console);
}

// A folder named ".." beside its parent's own two entries, and its files: never
// passed over in silence. A KRV image holding it is refused; a flat one is written
// whole by the flat write, and its extraction refuses the name.
TEST_F(HostileExtraction, FolderNamedDotDotRefusesTheExtraction) {
    for (const u8 kind : {IMAGE_KRV, IMAGE_FLAT}) {
        SCOPED_TRACE(kind);
        KrvImageOptions options;
        options.imageKind = kind;
        KrvImage krv = BuildKrvImage(SmallKrvTree(), options);
        ASSERT_TRUE(krv.ok);
        std::memcpy(krv.bytes.data() + krv.Entry("\\DIR\\SUB").offset, "..         ", 11);
        ASSERT_TRUE(krv.WriteTo(image_));
        const std::wstring imageName = FromUtf8(image_);
        const std::wstring folderName = FromUtf8(out_);
        host_.console.clear();
        ImageInspection inspection;
        const int inspected = InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection);
        EXPECT_EQ(inspected, kind == IMAGE_FLAT ? 0 : -1) << ToUtf8(host_.console);
        EXPECT_EQ(inspection.restorable, kind == IMAGE_FLAT);
        JobOptions job = JobOn(imageName.c_str());
        job.extractFolder = folderName.c_str();
        EXPECT_EQ(ExtractImage(*MakeReporter(0), job), -1) << ToUtf8(host_.console);
        EXPECT_NE(
            host_.console.find(kind == IMAGE_FLAT ? L"cannot be written into a folder: \\DIR\\.."
                                                  : L"error while updating FATs and directories"),
            std::wstring::npos)
            << ToUtf8(host_.console);
        EXPECT_EQ(Beside(), (std::set<std::string>{"image.krv"}));
    }
}

// The restore copies a blank name as the image holds it (a capture of a disk holding
// one carries it), so a restore of such an image is as it was: the target gets the
// entry as the image has it. Only the inspection, and so the extraction, refuse it.
TEST(BlankShortName, RestoreCarriesItAsTheImageHoldsIt) {
    FakePlatform host;
    TempDir dir;
    ScopedEmptyBiosArea biosArea{dir};
    KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(krv.ok);
    const size_t at = krv.Entry("\\DIR\\SUB\\X.TXT").offset;
    std::memset(krv.bytes.data() + at, ' ', 11);
    const std::vector<u8> entry(krv.bytes.begin() + at, krv.bytes.begin() + at + 12);
    const std::string image = dir.File("blank.krv");
    ASSERT_TRUE(krv.WriteTo(image));
    host.disks[1] = MakeFakeDisk(150 * 4 * 32);
    host.disks[1].info.heads = 4;
    host.disks[1].info.sectorsPerTrack = 32;
    const std::wstring imageName = FromUtf8(image);
    ASSERT_EQ(RestoreKrvImage(*MakeReporter(0), JobOn(imageName.c_str())), 0)
        << ToUtf8(host.console);
    const std::vector<u8>& disk = host.disks[1].data;
    EXPECT_NE(std::search(disk.begin(), disk.end(), entry.begin(), entry.end()), disk.end())
        << "the blank entry is not on the target";
    ImageInspection inspection;
    EXPECT_EQ(InspectImage(*MakeReporter(0), JobOn(imageName.c_str()), &inspection), -1);
    EXPECT_EQ(inspection.refusal, TextId::BlankEntryName);
}

}  // namespace
