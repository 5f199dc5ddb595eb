// Images stored as zstd streams, read by the restore and the flat write from a file
// and from standard input: the disk they write is the one the raw image writes, the
// digest they check is the stored file's, and damage anywhere in the stored stream
// stops them with their own texts: before the first write with the disk untouched,
// after it without the boot signature.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/image_report.h"
#include "app/reporters.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "compress/zstd_frames.h"
#include "compress/zstd_writer.h"
#include "digest/sha256_stream.h"
#include "net/http_file.h"
#include "platform/memory_files.h"
#include "restore/image_review.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/fake_range_transport.h"
#include "support/fuzz_targets.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/power_cut.h"
#include "support/process.h"
#include "support/zstd_bytes.h"

namespace {

constexpr wchar_t kStdin[] = L"-";
const wchar_t kZstdCause[] = L"The compressed image cannot be read on: ";
const wchar_t kKrvReadFailed[] = L"***ERROR*** error while reading data area from IMG file....";
const wchar_t kFlatReadFailed[] = L"***ERROR*** Error reading the IMG file!";
const wchar_t kMismatch[] = L"***ERROR*** The image does not match its checksum file!";
const wchar_t kWindow[] = L"***ERROR*** The compressed image needs more memory than the 8 MiB";

// raw as one zstd stream of as many frames as it is cut into pieces.
std::vector<u8> Compressed(const std::vector<u8>& raw, size_t frames = 1) {
    std::vector<u8> stored = ZstdFramesOf(raw, frames);
    EXPECT_FALSE(stored.empty());
    return stored;
}

std::string HexDigest(const std::vector<u8>& bytes) {
    Sha256Stream hash;
    Sha256Digest digest;
    EXPECT_TRUE(hash.Add(bytes.data(), bytes.size()) && hash.Finish(&digest));
    std::string hex;
    for (u8 b : digest.bytes) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// A KRV image of several folders whose data (random, so that the stored stream is
// about as long as the image) reaches far past the start the reader keeps.
std::vector<u8> KrvBytes() {
    KrvNode tree = SmallKrvTree();
    tree.children.push_back(KrvFolder("BIG", {KrvFile("DATA.BIN", PatternBytes(600000, 8))}));
    tree.children.push_back(KrvFile("TAIL.BIN", PatternBytes(90000, 9)));
    const KrvImage image = BuildKrvImage(tree, {});
    EXPECT_TRUE(image.ok);
    return image.bytes;
}

// A flat image with its header, whose sector 0 carries the boot signature; its body
// random, as the KRV image's data.
std::vector<u8> FlatBytes() {
    std::vector<u8> flat = MakeHeader(2, 3000, "");
    std::vector<u8> body = PatternBytes(3000 * 512, 5);
    StoreLe16(&body[510], 0xAA55);
    flat.insert(flat.end(), body.begin(), body.end());
    return flat;
}

enum class Job { Restore, FlatWrite };

// The fake host, whose standard input is a stream in memory of the bytes given.
class StreamHost : public FakePlatform {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        if (std::wcscmp(path, kStdin) == 0 && mode == FileMode::Read)
            return input.OpenFile(path, mode);
        return FakePlatform::OpenFile(path, mode);
    }

    // Runs job with bytes as DSK1:'s image, from standard input or from a file; with a
    // digest (64 hex digits) given as -sha256, or a checksum file beside the file.
    int Run(Job job, const std::vector<u8>& bytes, bool fromStream, const std::string& digest = "",
            bool checkFirst = false, const std::string& checksumFile = "") {
        const std::wstring file = FromUtf8(dir.File("image.zst"));
        if (fromStream) {
            input.PutStandardInput(bytes);
        } else {
            WriteBytes(dir.File("image.zst"), bytes);
            std::filesystem::remove(dir.File("image.zst.sha256"));
            if (!checksumFile.empty()) {
                const std::string line = checksumFile + "  image.zst\n";
                WriteBytes(dir.File("image.zst.sha256"), std::vector<u8>(line.begin(), line.end()));
            }
        }
        console.clear();
        debug.clear();
        const std::wstring hex = FromUtf8(digest);
        JobOptions options = JobOn(fromStream ? kStdin : file.c_str());
        if (!digest.empty())
            options.sha256 = hex.c_str();
        options.checkFirst = checkFirst;
        return job == Job::Restore ? RestoreKrvImage(*MakeReporter(0), options)
                                   : WriteFlatImage(*MakeReporter(0), options);
    }

    TempDir dir;
    ScopedEmptyBiosArea biosArea{dir};
    MemoryFiles input;  // standard input
};

// The fake host whose one URL is served from memory, read ahead in windows of 32 KiB.
class UrlHost : public StreamHost {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        if (!IsUrl(path))
            return StreamHost::OpenFile(path, mode);
        HttpFileSettings settings;
        settings.windowBytes = 32768;
        settings.sleep = [](u32) {};
        RemoteFailure failure;
        return server ? OpenHttpFile(server->Transport(), path, settings, &failure) : nullptr;
    }

    int RunByUrl(Job job, const std::string& digest) {
        console.clear();
        const std::wstring hex = FromUtf8(digest);
        JobOptions options = JobOn(L"http://server/image.zst");
        options.sha256 = hex.c_str();
        return job == Job::Restore ? RestoreKrvImage(*MakeReporter(0), options)
                                   : WriteFlatImage(*MakeReporter(0), options);
    }

    std::unique_ptr<FakeRangeServer> server;
};

struct ImageCase {
    const char* name;
    Job job;
    bool krv;
    const wchar_t* done;
};

const ImageCase kImages[] = {
    {"krv_restore", Job::Restore, true, L"Completed successfully!"},
    {"flat_by_the_restore", Job::Restore, false, L"Operation completed successfully"},
    {"flat_write", Job::FlatWrite, false, L"Operation completed successfully"},
};

void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

class CompressedImageTest : public ::testing::TestWithParam<ImageCase> {
  protected:
    std::vector<u8> Raw() const { return GetParam().krv ? KrvBytes() : FlatBytes(); }
    static FakeDisk OldDisk() {
        FakeDisk disk = MakeFakeDisk(150, 4, 32);
        StoreLe16(&disk.data[510], 0xAA55);
        std::memcpy(&disk.data[512 * 3000], "old disk", 8);
        return disk;
    }
};

// From a file and from standard input, in one frame or several, unchecked, with the
// stored file's digest given or in its checksum file, the compressed image writes the
// disk its raw image writes, and the stored stream is read to its end.
TEST_P(CompressedImageTest, WritesTheDiskOfTheRawImage) {
    const ImageCase& c = GetParam();
    const std::vector<u8> raw = Raw();
    StreamHost host;
    host.disks[1] = OldDisk();
    ASSERT_EQ(host.Run(c.job, raw, false), 0) << ToUtf8(host.console);
    const std::vector<u8> fromRaw = host.disks[1].data;
    ASSERT_TRUE(Signed(fromRaw));
    for (size_t frames : {1, 3}) {
        const std::vector<u8> stored = Compressed(raw, frames);
        ASSERT_TRUE(IsZstdFrame(stored.data(), stored.size()));
        ASSERT_LT(stored.size(), raw.size() + 4096);
        struct Check {
            const char* name;
            bool fromStream;
            std::string digest, checksumFile;
        };
        const std::vector<Check> checks = {
            {"file", false, "", ""},
            {"file with -sha256", false, HexDigest(stored), ""},
            {"file with its checksum file", false, "", HexDigest(stored)},
            {"stream", true, "", ""},
            {"stream with -sha256", true, HexDigest(stored), ""},
        };
        for (const Check& check : checks) {
            SCOPED_TRACE(std::string(check.name) + ", frames " + std::to_string(frames));
            host.disks[1] = OldDisk();
            ASSERT_EQ(
                host.Run(c.job, stored, check.fromStream, check.digest, false, check.checksumFile),
                0)
                << ToUtf8(host.console);
            EXPECT_TRUE(host.disks[1].data == fromRaw);
            EXPECT_NE(host.console.find(c.done), std::wstring::npos) << ToUtf8(host.console);
            if (check.fromStream) {
                EXPECT_EQ(host.input.StandardInputTaken(), stored.size())
                    << "the stored stream was not read to its end";
            }
        }
    }
}

// The digest is the stored file's: the raw image's digest does not vouch for it, and
// -checkfirst hashes the stored file before anything is written (a stream, which it
// would read twice, is refused).
TEST_P(CompressedImageTest, DigestIsTheStoredFiles) {
    const ImageCase& c = GetParam();
    const std::vector<u8> raw = Raw();
    const std::vector<u8> stored = Compressed(raw, 2);
    StreamHost host;
    const FakeDisk old = OldDisk();
    for (bool fromStream : {false, true}) {
        SCOPED_TRACE(fromStream ? "stream" : "file");
        host.disks[1] = old;
        EXPECT_NE(host.Run(c.job, stored, fromStream, HexDigest(raw)), 0);
        EXPECT_NE(host.console.find(kMismatch), std::wstring::npos) << ToUtf8(host.console);
        EXPECT_FALSE(Signed(host.disks[1].data));
    }
    host.disks[1] = old;
    EXPECT_NE(host.Run(c.job, stored, false, HexDigest(raw), true), 0);
    EXPECT_NE(host.console.find(kMismatch), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_EQ(host.disks[1].writes, 0);
    EXPECT_TRUE(host.disks[1].data == old.data);

    host.disks[1] = old;
    ASSERT_EQ(host.Run(c.job, stored, false, HexDigest(stored), true), 0) << ToUtf8(host.console);
    EXPECT_TRUE(Signed(host.disks[1].data));

    host.disks[1] = old;
    EXPECT_NE(host.Run(c.job, stored, true, HexDigest(stored), true), 0);
    EXPECT_NE(host.console.find(L"-checkfirst reads the image twice"), std::wstring::npos)
        << ToUtf8(host.console);
    EXPECT_EQ(host.disks[1].writes, 0);
}

// By URL the compressed image writes the disk of its raw image, with little more
// than the stored file served; a body cut off once is resumed where it stopped.
TEST_P(CompressedImageTest, ByUrlServesTheStoredFileOnce) {
    const ImageCase& c = GetParam();
    const std::vector<u8> raw = Raw();
    const std::vector<u8> stored = Compressed(raw, 2);
    UrlHost host;
    host.disks[1] = OldDisk();
    ASSERT_EQ(host.Run(c.job, raw, false), 0) << ToUtf8(host.console);
    const std::vector<u8> fromRaw = host.disks[1].data;
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut off once" : "whole");
        host.server = std::make_unique<FakeRangeServer>(stored);
        if (cut)
            host.server->steps[1] = FakeStep{FakeAnswer::CutAfter, 0, 5000, ""};
        host.disks[1] = OldDisk();
        ASSERT_EQ(host.RunByUrl(c.job, HexDigest(stored)), 0) << ToUtf8(host.console);
        EXPECT_TRUE(host.disks[1].data == fromRaw);
        const double ratio = static_cast<double>(host.server->bytesServed) / stored.size();
        EXPECT_LE(ratio, 1.02) << host.server->bytesServed << " bytes served for " << stored.size();
        if (cut) {
            ASSERT_GT(host.server->requests.size(), 2u);
            EXPECT_EQ(host.server->requests[2].first, host.server->requests[1].first + 5000)
                << "the body was not resumed where it stopped";
        }
    }
}

enum class Harm { FrameHeader, FirstBlock, Middle, Checksum, CutShort, Behind };

struct HarmCase {
    const char* name;
    Harm harm;
    bool beforeFirstWrite;
    // The stream's failure is named; else the image's own checks may refuse the bytes
    // a damaged block decompressed to before the stream's checksum is reached.
    bool named;
};

void PrintTo(const HarmCase& c, std::ostream* os) {
    *os << c.name;
}

// stored with one harm done to it.
std::vector<u8> Harmed(std::vector<u8> stored, Harm harm) {
    switch (harm) {
        case Harm::FrameHeader:
            // The frame header descriptor's reserved bit.
            stored[4] ^= 0x08;
            break;
        case Harm::FirstBlock:
            stored[40] ^= 0x20;
            break;
        case Harm::Middle:
            stored[stored.size() / 2] ^= 0x01;
            break;
        case Harm::Checksum:
            stored[stored.size() - 2] ^= 0x80;
            break;
        case Harm::CutShort:
            stored.resize(stored.size() - 700);
            break;
        case Harm::Behind:
            stored.insert(stored.end(), {0x28, 0xB5, 0x2F, 0xFD, 0x00});
            break;
    }
    return stored;
}

class CompressedDamageTest
    : public ::testing::TestWithParam<std::tuple<ImageCase, HarmCase, bool>> {};

// Damage anywhere in the stored stream stops the job with its own texts and one debug
// line naming the cause: found in the start it keeps, before the first write with
// the disk untouched; found later, without the boot signature. With the stored
// file's digest given or not.
TEST_P(CompressedDamageTest, StopsWithTheJobsTexts) {
    const ImageCase& c = std::get<0>(GetParam());
    const HarmCase& h = std::get<1>(GetParam());
    const bool fromStream = std::get<2>(GetParam());
    const std::vector<u8> raw = c.krv ? KrvBytes() : FlatBytes();
    const std::vector<u8> stored = Compressed(raw);
    const std::vector<u8> harmed = Harmed(stored, h.harm);
    StreamHost host;
    FakeDisk old = MakeFakeDisk(150, 4, 32);
    StoreLe16(&old.data[510], 0xAA55);
    std::memcpy(&old.data[512 * 3000], "old disk", 8);
    for (const std::string& digest : {std::string(), HexDigest(harmed)}) {
        SCOPED_TRACE(digest.empty() ? "unchecked" : "with -sha256");
        host.disks[1] = old;
        EXPECT_NE(host.Run(c.job, harmed, fromStream, digest), 0);
        EXPECT_EQ(host.console.find(c.done), std::wstring::npos) << ToUtf8(host.console);
        if (h.named) {
            EXPECT_NE(host.debug.find(kZstdCause), std::wstring::npos) << ToUtf8(host.debug);
        }
        if (h.beforeFirstWrite) {
            EXPECT_EQ(host.disks[1].writes, 0) << ToUtf8(host.console);
            EXPECT_TRUE(host.disks[1].data == old.data);
        } else {
            EXPECT_FALSE(Signed(host.disks[1].data));
            EXPECT_GT(host.disks[1].writes, 0) << "refused before the first write";
            EXPECT_NE(host.console.find(c.krv ? kKrvReadFailed : kFlatReadFailed),
                      std::wstring::npos)
                << ToUtf8(host.console);
        }
    }
    // The next good run makes the disk whole.
    ASSERT_EQ(host.Run(c.job, stored, fromStream), 0) << ToUtf8(host.console);
    EXPECT_TRUE(Signed(host.disks[1].data));
}

// clang-format off
const HarmCase kHarms[] = {
    {"frame_header",  Harm::FrameHeader, true,  true},
    {"first_block",   Harm::FirstBlock,  true,  false},
    {"middle",        Harm::Middle,      false, true},
    {"checksum",      Harm::Checksum,    false, true},
    {"cut_short",     Harm::CutShort,    false, true},
    {"bytes_behind",  Harm::Behind,      false, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Images, CompressedImageTest, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Harms, CompressedDamageTest,
                         ::testing::Combine(::testing::ValuesIn(kImages),
                                            ::testing::ValuesIn(kHarms), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name +
                                    (std::get<2>(info.param) ? "_stream" : "_file");
                         });

// Refused with its own text before anything is written, from a file and from a stream,
// by both jobs: a frame that asks for a 2 GiB window, and a compressed image without
// its image header, which has no length (from standard input with standard input's
// text).
struct EarlyRefusal {
    const char* name;
    std::vector<u8> (*stored)(Job job);
    const wchar_t* (*text)(Job job, bool fromStream);
    const wchar_t* debug;  // in the debug output; nullptr: not looked at
};

std::vector<u8> WindowBomb(Job) {
    // Frame header: no content size, no checksum, window 2^31; one last raw block.
    return {0x28, 0xB5, 0x2F, 0xFD, 0x00, (31 - 10) << 3, 0x29, 0x00, 0x00,
            'h',  'e',  'l',  'l',  'o'};
}

std::vector<u8> WithoutHeader(Job job) {
    if (job == Job::FlatWrite) {
        const std::vector<u8> flat = FlatBytes();
        return Compressed(std::vector<u8>(flat.begin() + 512, flat.end()));
    }
    KrvImageOptions bare;
    bare.withHeader = false;
    const KrvImage krv = BuildKrvImage(SmallKrvTree(), bare);
    EXPECT_TRUE(krv.ok);
    return Compressed(krv.bytes);
}

const wchar_t* WindowText(Job, bool) {
    return kWindow;
}

const wchar_t* WithoutHeaderText(Job job, bool fromStream) {
    if (!fromStream)
        return L"***ERROR*** A compressed image must begin with its image header";
    return job == Job::Restore ? L"***ERROR*** A KRV image cannot be restored from standard input"
                               : L"***ERROR*** A flat image from standard input must begin";
}

const EarlyRefusal kEarlyRefusals[] = {
    {"window_of_2_GiB", WindowBomb, WindowText, L"larger window"},
    {"without_header", WithoutHeader, WithoutHeaderText, nullptr},
};

class CompressedEarlyRefusal : public ::testing::TestWithParam<EarlyRefusal> {};

TEST_P(CompressedEarlyRefusal, LeavesTheDiskUntouched) {
    const EarlyRefusal& c = GetParam();
    for (Job job : {Job::Restore, Job::FlatWrite}) {
        const std::vector<u8> stored = c.stored(job);
        for (bool fromStream : {false, true}) {
            SCOPED_TRACE(std::string(job == Job::Restore ? "restore" : "flat write") +
                         (fromStream ? " from a stream" : " from a file"));
            StreamHost host;
            FakeDisk disk = MakeFakeDisk(150, 4, 32);
            StoreLe16(&disk.data[510], 0xAA55);
            host.disks[1] = disk;
            EXPECT_NE(host.Run(job, stored, fromStream), 0);
            EXPECT_NE(host.console.find(c.text(job, fromStream)), std::wstring::npos)
                << ToUtf8(host.console);
            if (c.debug != nullptr) {
                EXPECT_NE(host.debug.find(c.debug), std::wstring::npos) << ToUtf8(host.debug);
            }
            EXPECT_EQ(host.disks[1].writes, 0);
            EXPECT_TRUE(host.disks[1].data == disk.data);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, CompressedEarlyRefusal, ::testing::ValuesIn(kEarlyRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A power cut after any write of a restore from a compressed stream leaves the disk as
// it was, without its boot signature, or whole.
TEST(CompressedPowerCut, EveryCutLeavesTheOldDiskNoSignatureOrTheWholeDisk) {
    const std::vector<u8> stored = Compressed(KrvBytes(), 2);
    const std::string digest = HexDigest(stored);
    FakeDisk before = MakeFakeDisk(150, 4, 32);
    StoreLe16(&before.data[510], 0xAA55);
    std::memcpy(&before.data[512 * 3000], "old disk", 8);
    StreamHost reference;
    reference.disks[1] = before;
    ASSERT_EQ(reference.Run(Job::Restore, stored, true, digest), 0) << ToUtf8(reference.console);
    const std::vector<u8> whole = reference.disks[1].data;
    const int writes = reference.disks[1].writes;
    ASSERT_GT(writes, 3);
    ExpectEveryPowerCutSafe<StreamHost>(before, whole, writes, [&](StreamHost& host) {
        return host.Run(Job::Restore, stored, true, digest);
    });
}

// ---- Through the binary --------------------------------------------------------------

// The restore, the flat write and the restore of a flat image, run by the binary on a
// .zst file and on the same bytes piped into standard input, write the disk the raw
// image writes (the volume serial, which the clock gives, aside).
TEST(CompressedBinary, FileAndPipeWriteTheDiskOfTheRawImage) {
    TempDir dir;
    WriteBytes(dir.File("bios.bin"), std::vector<u8>(0x10000, 0));
    struct Case {
        const char* name;
        std::vector<u8> raw;
        const char* job;
    };
    const std::vector<Case> cases = {
        {"krv", KrvBytes(), "-y -nor"},
        {"flat by the restore", FlatBytes(), "-y -nor"},
        {"flat write", FlatBytes(), "-writeflat -y -nor"},
    };
    const auto run = [&](const std::string& args, const std::vector<u8>& input) {
        std::vector<u8> disk(20000 * 512, 0);
        StoreLe16(&disk[510], 0xAA55);
        WriteBytes(dir.File("disk"), disk);
        ProcessOptions o;
        o.unsetEnv = {"VODRA_RESET"};
        o.env["VODRA_DSK1"] = dir.File("disk") + ",heads=16,sectors=63,bps=512";
        o.env["VODRA_BIOS_AREA"] = dir.File("bios.bin");
        o.env["VODRA_NO_PAUSE"] = "1";
        o.env["VODRA_DEBUG_OUTPUT"] = dir.File("debug.log");
        o.input.assign(input.begin(), input.end());
        const ProcessResult r = RunProcess({"bash", "-c", "'" + VodraBinary() + "' " + args}, o);
        EXPECT_EQ(r.exitCode, 0) << args << "\n" << r.out << r.err;
        std::vector<u8> written = ReadBytes(dir.File("disk"));
        std::fill_n(written.begin() + 63 * 512 + 0x27, 4, 0);
        return written;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u8> stored = Compressed(c.raw, 2);
        WriteBytes(dir.File("image.img"), c.raw);
        WriteBytes(dir.File("image.zst"), stored);
        const std::vector<u8> fromRaw =
            run(std::string(c.job) + " '" + dir.File("image.img") + "'", {});
        ASSERT_TRUE(Signed(fromRaw));
        EXPECT_TRUE(run(std::string(c.job) + " '" + dir.File("image.zst") + "'", {}) == fromRaw);
        EXPECT_TRUE(run(std::string(c.job) + " -sha256:" + HexDigest(stored) + " -", stored) ==
                    fromRaw);
    }
}

// ---- -inspect and -extract -----------------------------------------------------------

// The JSON report of image under name, or from standard input for "-".
nlohmann::json InspectionOf(const std::vector<u8>& image, const wchar_t* name,
                            const std::wstring& sha256 = L"") {
    FuzzPlatform host;
    if (std::wcscmp(name, kStdin) == 0)
        host.files.PutStandardInput(image);
    else
        host.files.Put(name, image);
    JobOptions options = JobOn(name);
    if (!sha256.empty())
        options.sha256 = sha256.c_str();
    RunInspection(options, true);
    return nlohmann::json::parse(ToUtf8(host.console));
}

// A compressed image, from a file or a stream, is reported as its raw image is, with
// the stored size, the raw size and their ratio; a raw one is stored as it is, ratio
// 1. The digest checked is the stored file's.
TEST(CompressedInspection, ReportsTheRawImageWithItsStoredSize) {
    for (const std::vector<u8>& raw : {KrvBytes(), FlatBytes()}) {
        std::vector<u8> zeros = raw;
        zeros.resize(raw.size() + (16 << 20), 0);  // room a stream stores in next to nothing
        const std::vector<u8> stored = Compressed(raw, 2);
        nlohmann::json plain = InspectionOf(raw, L"image.img");
        EXPECT_EQ(plain["stored"]["compression"], "none");
        EXPECT_EQ(plain["stored"]["stored_size"], raw.size());
        EXPECT_EQ(plain["stored"]["ratio"], 1.0);
        for (const wchar_t* name : {L"image.img", kStdin}) {
            SCOPED_TRACE(ToUtf8(name));
            nlohmann::json report = InspectionOf(stored, name);
            EXPECT_EQ(report["restorable"], true) << report.dump();
            EXPECT_EQ(report["stored"]["compression"], "zstd");
            EXPECT_EQ(report["stored"]["stored_size"], stored.size());
            EXPECT_EQ(report["stored"]["raw_size"], raw.size());
            const double ratio = static_cast<double>(raw.size()) / stored.size();
            EXPECT_NEAR(report["stored"]["ratio"].get<double>(), ratio, 0.006);
            report["image"] = plain["image"];
            report["stored"] = plain["stored"];
            EXPECT_EQ(report, plain);

            const nlohmann::json checked = InspectionOf(stored, name, FromUtf8(HexDigest(stored)));
            EXPECT_EQ(checked["restorable"], true) << checked.dump();
            const nlohmann::json refused = InspectionOf(stored, name, FromUtf8(HexDigest(raw)));
            EXPECT_EQ(refused["restorable"], false);
            EXPECT_EQ(refused["refusal"], ToUtf8(kMismatch) + "\n");
        }
        const nlohmann::json zeroed = InspectionOf(Compressed(zeros), L"image.img");
        EXPECT_GT(zeroed["stored"]["ratio"].get<double>(), 8.0) << zeroed.dump();
    }
}

// The text report gives the same figures on a line of its own.
TEST(CompressedInspection, TextReportGivesStoredAndRawSize) {
    const std::vector<u8> raw = KrvBytes();
    const std::vector<u8> stored = Compressed(raw);
    FuzzPlatform host;
    host.files.Put(L"image.zst", stored);
    EXPECT_EQ(RunInspection(JobOn(L"image.zst"), false), 0) << ToUtf8(host.console);
    const std::wstring line = L"Stored: " + std::to_wstring(stored.size()) + L" bytes (zstd) for " +
                              std::to_wstring(raw.size()) + L" bytes of image, ratio ";
    EXPECT_NE(host.console.find(line), std::wstring::npos) << ToUtf8(host.console);
}

// Damage in the stored stream refuses the inspection with the stream's cause named,
// and the extraction writes nothing; a sound one extracts the raw image's files.
TEST(CompressedInspection, ExtractionWritesTheRawImagesFilesAndRefusesDamage) {
    const std::vector<u8> raw = KrvBytes();
    const std::vector<u8> stored = Compressed(raw, 3);
    std::vector<std::vector<u8>> extracted;
    for (const std::vector<u8>* image : {&raw, &stored}) {
        FuzzPlatform host;
        host.files.Put(L"image", *image);
        JobOptions options = JobOn(L"image");
        options.extractFolder = L"out";
        ASSERT_EQ(ExtractImage(*MakeReporter(0), options), 0) << ToUtf8(host.console);
        const std::vector<u8>* big = host.files.Find(L"out/BIG/DATA.BIN");
        ASSERT_NE(big, nullptr);
        extracted.push_back(*big);
    }
    EXPECT_EQ(extracted[1], extracted[0]);
    EXPECT_EQ(extracted[0], PatternBytes(600000, 8));
    for (Harm harm : {Harm::Middle, Harm::Checksum, Harm::CutShort, Harm::Behind}) {
        SCOPED_TRACE(static_cast<int>(harm));
        FuzzPlatform host;
        host.files.Put(L"image", Harmed(stored, harm));
        JobOptions options = JobOn(L"image");
        options.extractFolder = L"out";
        EXPECT_EQ(ExtractImage(*MakeReporter(0), options), -1);
        EXPECT_TRUE(host.files.TreeRequests().empty()) << "nothing was made";
        EXPECT_NE(host.debug.find(kZstdCause), std::wstring::npos) << ToUtf8(host.debug);
    }
}

}  // namespace
