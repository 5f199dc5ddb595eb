// -inspect and -extract of standard input: the stream is read once into a temporary
// file without a name and judged as the file itself is, so that both show the same
// report (the image's name aside), in the in-memory host and through the binary fed
// by cat; a stream that cannot be kept is refused with what failed, and nothing of it
// stays behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/image_report.h"
#include "app/reporters.h"
#include "base/text_format.h"
#include "platform/host_file.h"
#include "restore/image_review.h"
#include "support/fuzz_targets.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kImageName[] = L"flash.img";
constexpr char kNotKept[] =
    "***ERROR*** The image from standard input could not be kept for inspection!\n";

// The small tree and a file of 3 MiB: the stream is copied in several pieces, and the
// file's clusters lie far beyond the bytes the stream keeps of its start.
KrvNode TreeWithABigFile() {
    KrvNode root = SmallKrvTree();
    root.children.push_back(KrvFile("BIG.BIN", PatternBytes(3 << 20, 9), "A big file.bin"));
    return root;
}

struct ImageCase {
    const char* name;
    std::vector<u8> bytes;
    int verdict;  // of the inspection: 0 restorable, -1 refused
};

std::vector<ImageCase> ImageCases() {
    KrvImageOptions flat;
    flat.imageKind = 2;
    KrvImage krv = BuildKrvImage(TreeWithABigFile(), {});
    KrvImage volume = BuildKrvImage(TreeWithABigFile(), flat);
    std::vector<u8> damaged = krv.bytes;
    damaged[40] ^= 0x10;  // the header's sum no longer holds
    std::vector<u8> noImage = PatternBytes(100 * 512 + 7, 3);
    return {{"krv", krv.bytes, 0},
            {"flat", volume.bytes, 0},
            {"damaged_header", damaged, -1},
            {"not_an_image", noImage, -1},
            {"empty", {}, -1}};
}

// Replaces the first "from" in text (the image's name in the report's first line or
// field) with "to".
template <typename String>
String Renamed(String text, const String& from, const String& to) {
    const size_t at = text.find(from);
    if (at != String::npos)
        text.replace(at, from.size(), to);
    return text;
}

// ---- In the in-memory host -----------------------------------------------------------

struct Report {
    int result = 0;
    std::wstring text;
};

// The report of the image as the file kImageName or as standard input.
Report InMemory(const std::vector<u8>& image, bool fromStream, bool json,
                const wchar_t* sha256 = nullptr) {
    FuzzPlatform host;
    if (fromStream)
        host.files.PutStandardInput(image);
    else
        host.files.Put(kImageName, image);
    JobOptions options = JobOn(fromStream ? L"-" : kImageName);
    options.sha256 = sha256;
    Report report;
    report.result = RunInspection(options, json);
    report.text = host.console;
    return report;
}

TEST(StreamInspection, InMemoryStreamShowsWhatTheFileShows) {
    for (const ImageCase& c : ImageCases()) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (json ? " json" : " text"));
            const Report file = InMemory(c.bytes, false, json);
            const Report stream = InMemory(c.bytes, true, json);
            EXPECT_EQ(file.result, c.verdict) << ToUtf8(file.text);
            EXPECT_EQ(stream.result, file.result);
            EXPECT_EQ(stream.text,
                      Renamed(file.text, std::wstring(kImageName), std::wstring(L"-")));
            EXPECT_NE(file.text.find(std::to_wstring(c.bytes.size())), std::wstring::npos)
                << "the report gives the file size";
        }
    }
}

// -sha256 checks the kept stream as it checks the file: a digest of other bytes
// refuses the image, its own leaves it restorable.
TEST(StreamInspection, DigestOnTheCommandLineIsCheckedOnTheKeptStream) {
    const std::vector<u8> image = ImageCases()[0].bytes;
    const std::wstring right = FromUtf8(Sha256SumLine(image, "x").substr(0, 64));
    std::vector<u8> other = image;
    other.back() ^= 1;
    const std::wstring wrong = FromUtf8(Sha256SumLine(other, "x").substr(0, 64));
    for (const auto& [digest, verdict] : {std::pair{right, 0}, std::pair{wrong, -1}}) {
        const Report file = InMemory(image, false, true, digest.c_str());
        const Report stream = InMemory(image, true, true, digest.c_str());
        EXPECT_EQ(file.result, verdict) << ToUtf8(file.text);
        EXPECT_EQ(stream.result, verdict);
        EXPECT_EQ(stream.text, Renamed(file.text, std::wstring(kImageName), std::wstring(L"-")));
    }
}

// Every way the keeping fails is the inspection's refusal, with what failed among the
// causes, and in the store nothing but what was there.
TEST(StreamInspection, StreamThatCannotBeKeptIsRefusedWithWhatFailed) {
    const std::vector<u8> image = ImageCases()[0].bytes;
    struct Case {
        const char* name;
        i64 failAt;
        StreamKeepKind failure;
        const wchar_t* cause;
    };
    const Case cases[] = {
        {"read error", 200000, StreamKeepKind::None, L"Standard input could not be read"},
        {"full", -1, StreamKeepKind::Write, L"could not take the whole image"},
        {"no file", -1, StreamKeepKind::NoFile, L"No temporary file could be made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FuzzPlatform host;
        host.files.Put(L"other", {1, 2, 3});
        host.files.PutStandardInput(image, c.failAt);
        host.files.FailKeeping(c.failure);
        EXPECT_EQ(RunInspection(JobOn(L"-"), true), -1);
        const nlohmann::json report = nlohmann::json::parse(ToUtf8(host.console));
        EXPECT_EQ(report["refusal"], kNotKept);
        EXPECT_EQ(report["restorable"], false);
        ASSERT_EQ(report["causes"].size(), 1u) << report.dump();
        EXPECT_NE(FromUtf8(report["causes"][0].get<std::string>()).find(c.cause),
                  std::wstring::npos)
            << report.dump();
        EXPECT_EQ(host.files.Count(), 1u);

        JobOptions options = JobOn(L"-");
        options.extractFolder = L"out";
        EXPECT_EQ(ExtractImage(*MakeReporter(0), options), -1);
        EXPECT_TRUE(host.files.TreeRequests().empty()) << "nothing was made";
    }
}

// The extraction of standard input writes the files the extraction of the file writes.
TEST(StreamInspection, ExtractionOfTheStreamWritesWhatTheFileGives) {
    const std::vector<std::wstring> paths = {L"out/ONE.BIN", L"out/TWO.BIN", L"out/DIR/SUB/X.TXT",
                                             L"out/A big file.bin"};
    for (const ImageCase& c : ImageCases()) {
        if (c.verdict != 0)
            continue;
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::vector<u8>>> runs;
        for (const bool fromStream : {false, true}) {
            FuzzPlatform host;
            if (fromStream)
                host.files.PutStandardInput(c.bytes);
            else
                host.files.Put(kImageName, c.bytes);
            JobOptions options = JobOn(fromStream ? L"-" : kImageName);
            options.extractFolder = L"out";
            ASSERT_EQ(ExtractImage(*MakeReporter(0), options), 0) << ToUtf8(host.console);
            std::vector<std::vector<u8>> files;
            for (const std::wstring& path : paths) {
                const std::vector<u8>* bytes = host.files.Find(path);
                ASSERT_NE(bytes, nullptr) << ToUtf8(path);
                files.push_back(*bytes);
            }
            runs.push_back(files);
        }
        EXPECT_EQ(runs[0].back(), PatternBytes(3 << 20, 9));
        EXPECT_EQ(runs[1], runs[0]);
    }
}

// ---- The host's temporary file -------------------------------------------------------

// Both ways of making the file keep every byte of a pipe, and neither leaves a name
// in the folder.
TEST(KeepStreamInFolder, KeepsTheWholePipeUnderNoName) {
    const std::vector<u8> bytes = PatternBytes((5 << 20) + 123, 4);
    for (const bool tryTmpFile : {true, false}) {
        SCOPED_TRACE(tryTmpFile ? "O_TMPFILE" : "unlinked at once");
        TempDir dir;
        WriteBytes(dir.File("image"), bytes);
        FILE* pipe = popen(("cat '" + dir.File("image") + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        const std::string folder = dir.File("tmp");
        fs::create_directory(folder);
        std::unique_ptr<File> stream = OpenInputStream(MakeInputStream(fileno(pipe)));
        StreamKeepFailure failure;
        std::unique_ptr<File> kept =
            KeepStreamInFolder(*stream, folder.c_str(), &failure, tryTmpFile);
        pclose(pipe);
        ASSERT_NE(kept, nullptr) << ToUtf8(failure.reason);
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_FALSE(kept->Sequential());
        ASSERT_TRUE(kept->Seek(0, SEEK_END));
        EXPECT_EQ(kept->Tell(), static_cast<i64>(bytes.size()));
        std::vector<u8> back(bytes.size());
        ASSERT_TRUE(kept->Seek(0, SEEK_SET));
        ASSERT_EQ(kept->Read(back.data(), 1, back.size()), back.size());
        EXPECT_EQ(back, bytes);
    }
}

// ---- Through the binary --------------------------------------------------------------

class StreamInspectionBinary : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(tmp_); }

    // "source | vodra args" (source empty: vodra alone) with TMPDIR as given; its
    // standard output, error and exit code.
    ProcessResult Run(const std::string& source, const std::string& args, const std::string& tmpdir,
                      const std::string& limits = "") {
        ProcessOptions options;
        options.unsetEnv = {"VODRA_RESET", "VODRA_DSK1"};
        options.env["VODRA_NO_PAUSE"] = "1";
        options.env["VODRA_DEBUG_OUTPUT"] = dir_.File("debug.log");
        options.env["TMPDIR"] = tmpdir;
        const std::string vodra = "'" + VodraBinary() + "' " + args;
        return RunProcess(
            {"bash", "-c", limits + (source.empty() ? vodra : source + " | " + vodra)}, options);
    }

    TempDir dir_;
    const std::string tmp_ = dir_.File("tmp");
};

TEST_F(StreamInspectionBinary, CatIntoInspectShowsWhatTheFileShows) {
    for (const ImageCase& c : ImageCases()) {
        const std::string image = dir_.File(std::string(c.name) + ".img");
        WriteBytes(image, c.bytes);
        const std::string digest = " -sha256:" + Sha256(image);
        for (const std::string& options : {std::string(), std::string(" -json"), digest}) {
            SCOPED_TRACE(c.name + options);
            const ProcessResult file = Run("", "-inspect" + options + " '" + image + "'", tmp_);
            const ProcessResult stream =
                Run("cat '" + image + "'", "-inspect" + options + " -", tmp_);
            EXPECT_EQ(file.exitCode, c.verdict == 0 ? 0 : 255) << file.out << file.err;
            EXPECT_EQ(stream.exitCode, file.exitCode) << stream.err;
            EXPECT_EQ(stream.out, Renamed(file.out, image, std::string("-")));
            EXPECT_TRUE(fs::is_empty(tmp_)) << "the stream left a file behind";
        }
    }
}

// Every file and folder below root, as paths from it, with a file's bytes.
std::map<std::string, std::vector<u8>> HostTree(const std::string& root) {
    std::map<std::string, std::vector<u8>> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(entry.path(), root).generic_string();
        tree[path] = entry.is_directory() ? std::vector<u8>{} : ReadBytes(entry.path().string());
    }
    return tree;
}

TEST_F(StreamInspectionBinary, CatIntoExtractWritesWhatTheFileGives) {
    for (const ImageCase& c : ImageCases()) {
        if (c.verdict != 0)
            continue;
        SCOPED_TRACE(c.name);
        const std::string image = dir_.File(std::string(c.name) + ".img");
        WriteBytes(image, c.bytes);
        const std::string fromFile = dir_.File(std::string(c.name) + ".file");
        const std::string fromStream = dir_.File(std::string(c.name) + ".stream");
        const ProcessResult file =
            Run("", "-extract:'" + fromFile + "' -norestart '" + image + "'", tmp_);
        ASSERT_EQ(file.exitCode, 0) << file.out << file.err;
        const ProcessResult stream =
            Run("cat '" + image + "'", "-extract:'" + fromStream + "' -norestart -", tmp_);
        ASSERT_EQ(stream.exitCode, 0) << stream.out << stream.err;
        const auto tree = HostTree(fromFile);
        EXPECT_EQ(tree.size(), 6u);
        EXPECT_EQ(HostTree(fromStream), tree);
        EXPECT_TRUE(fs::is_empty(tmp_));
    }
}

// A TMPDIR that is not there, a file that may grow no further, and a standard input
// that cannot be read: the refusal with what failed, exit 255, and nothing behind.
TEST_F(StreamInspectionBinary, StreamThatCannotBeKeptIsRefused) {
    const std::string image = dir_.File("flash.img");
    WriteBytes(image, ImageCases()[0].bytes);
    fs::create_directory(dir_.File("folder"));
    struct Case {
        const char* name;
        std::string source;
        std::string tmpdir;
        std::string limits;
        const char* cause;
    };
    const std::string readOnly = dir_.File("read-only");
    fs::create_directory(readOnly);
    chmod(readOnly.c_str(), 0500);
    std::vector<Case> cases = {
        {"no TMPDIR", "cat '" + image + "'", dir_.File("missing"), "",
         "No temporary file could be made in"},
        {"TMPDIR a file", "cat '" + image + "'", image, "", "No temporary file could be made in"},
        // The shell ignores SIGXFSZ, so that the write past the limit fails instead.
        {"full", "cat '" + image + "'", tmp_, "trap '' XFSZ; ulimit -f 1024; ",
         "could not take the whole image"},
        // A folder as standard input opens, but cannot be read.
        {"unreadable", "", tmp_, "exec 0< '" + dir_.File("folder") + "'; ",
         "Standard input could not be read to its end"},
    };
    // The owner of everything may write a folder whatever its mode says.
    if (geteuid() != 0) {
        cases.push_back({"TMPDIR read-only", "cat '" + image + "'", readOnly, "",
                         "No temporary file could be made in"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult run = Run(c.source, "-inspect -json -", c.tmpdir, c.limits);
        EXPECT_EQ(run.exitCode, 255) << run.out << run.err;
        const nlohmann::json report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["refusal"], kNotKept);
        EXPECT_NE(report["causes"].dump().find(c.cause), std::string::npos) << report.dump();
        EXPECT_TRUE(fs::is_empty(tmp_));
    }
    EXPECT_TRUE(fs::is_empty(readOnly));
    chmod(readOnly.c_str(), 0700);
}

}  // namespace
