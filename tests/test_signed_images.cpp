// Images a site signed: with trusted keys the restore and the flat write write only an
// image whose checksum file a trusted key signed, refuse every other before the first
// write, and check the image against the signed digest in the copy's own pass.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "app/reporters.h"
#include "app/run_options.h"
#include "base/text_format.h"
#include "digest/minisign.h"
#include "digest/sha256_file.h"
#include "format/image_header.h"
#include "platform/memory_files.h"
#include "restore/image_review.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/minisign_keys.h"
#include "support/process.h"
#include "support/signing.h"
#include "support/zstd_bytes.h"

namespace {

constexpr u8 STALE = 0xF6;
const wchar_t kNotSigned[] = L"***ERROR*** The image is not signed by a trusted key!\n";
const wchar_t kMismatch[] = L"***ERROR*** The image does not match its checksum file!\n";
const wchar_t kUnusable[] = L"***ERROR*** DSK1: holds no usable volume now; run the restore again!";

// A flat image given to the restore is handed on to the flat write, which checks it.
enum class Job { KrvRestore, FlatWrite, FlatKindRestore };

struct JobCase {
    const char* name;
    Job job;
    int refusal;  // the job's result when it refuses the image
};

void PrintTo(const JobCase& c, std::ostream* os) {
    *os << c.name;
}

// The image of a job, a byte of its data that no check of its layout sees, and a
// stale disk to write it onto.
class SignedJobFixture {
  protected:
    void MakeImage(Job job) {
        if (job == Job::KrvRestore) {
            KrvImage image = BuildKrvImage(SmallKrvTree(), {});
            ASSERT_TRUE(image.ok);
            bytes_ = image.bytes;
            changeAt_ = image.ClusterOffset(image.Entry("\\TWO.BIN").firstCluster) + 10;
        } else {
            bytes_ = MakeHeader(IMAGE_FLAT, 300, "");
            std::vector<u8> body = PatternSectors(300, 9);
            body[510] = 0x55;
            body[511] = 0xAA;
            bytes_.insert(bytes_.end(), body.begin(), body.end());
            changeAt_ = bytes_.size() - 100;
        }
        FakeDisk disk = MakeFakeDisk(150, 4, 32);
        std::fill(disk.data.begin(), disk.data.end(), STALE);
        host_.disks[1] = disk;
        image_ = dir_.File("image.img");
        WriteBytes(image_, bytes_);
    }

    std::string ChecksumLine() const {
        Sha256Digest digest;
        Sha256Stream hash;
        EXPECT_TRUE(hash.Add(bytes_.data(), bytes_.size()) && hash.Finish(&digest));
        return FormatChecksumLine(digest, "image.img");
    }

    static void WriteText(const std::string& path, const std::string& text) {
        WriteBytes(path, std::vector<u8>(text.begin(), text.end()));
    }

    int RunJob(Job job, const std::vector<MinisignPublicKey>* keys,
               const wchar_t* image = nullptr) {
        const std::wstring path = FromUtf8(image_);
        JobOptions options = JobOn(image != nullptr ? image : path.c_str());
        options.trustedKeys = keys;
        options.sha256 = sha256_;
        options.checksumFile = checksumFile_;
        options.signatureFile = signatureFile_;
        options.checkFirst = checkFirst_;
        return job == Job::FlatWrite ? WriteFlatImage(*MakeReporter(0), options)
                                     : RestoreKrvImage(*MakeReporter(0), options);
    }

    // The job without keys or checksum file into *restored; then the disk is stale
    // again and what the run showed forgotten.
    void RestoreThenStale(Job job, std::vector<u8>* restored) {
        ASSERT_EQ(RunJob(job, nullptr), 0) << ToUtf8(host_.console);
        *restored = host_.disks[1].data;
        std::fill(host_.disks[1].data.begin(), host_.disks[1].data.end(), STALE);
        host_.disks[1].writes = 0;
        host_.console.clear();
        host_.debug.clear();
    }

    bool BootSignature() {
        return host_.disks[1].data[510] == 0x55 && host_.disks[1].data[511] == 0xAA;
    }

    FakePlatform host_;
    TempDir dir_;
    ScopedEmptyBiosArea bios_{dir_};
    std::vector<u8> bytes_;
    size_t changeAt_ = 0;
    std::string image_;
    const wchar_t* sha256_ = nullptr;
    const wchar_t* checksumFile_ = nullptr;
    const wchar_t* signatureFile_ = nullptr;
    bool checkFirst_ = false;
};

class SignedImageTest
    : public SignedJobFixture,
      public ::testing::TestWithParam<std::tuple<JobCase, SpoilCase, bool /*prehashed*/>> {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeImage(std::get<0>(GetParam()).job)); }

    // The checksum file and its signature as the case has them. *signer is the key
    // id the signature names.
    void Arrange(Spoil spoil, bool prehashed, std::string* signer) {
        const TestKeyPair& by = spoil == Spoil::OtherKey ? other_ : trusted_;
        *signer = FormatMinisignKeyId(by.publicKey.keyId);
        const std::string line = ChecksumLine();
        std::string signature = SignInMemory(by, line, prehashed);
        WriteText(image_ + ".sha256", line);
        switch (spoil) {
            case Spoil::None:
            case Spoil::OtherKey:
                break;
            case Spoil::NoSignature:
                return;
            case Spoil::ChecksumChanged:
                WriteText(image_ + ".sha256", line.substr(0, line.size() - 1) + "x\n");
                break;
            case Spoil::ChecksumMissing:
                ASSERT_EQ(remove((image_ + ".sha256").c_str()), 0);
                break;
            case Spoil::SignatureTruncated:
                signature = Truncated(signature);
                break;
            case Spoil::CommentChanged:
                signature = EditedComment(signature);
                break;
            case Spoil::ImageChanged:
                bytes_[changeAt_] ^= 0x01;
                WriteBytes(image_, bytes_);
                break;
            case Spoil::KeyFileMalformed:
                FAIL() << "a case of the program's run";
        }
        WriteText(image_ + ".sha256.minisig", signature);
    }

    TestKeyPair trusted_ = MakeTestKeyPair();
    TestKeyPair other_ = MakeTestKeyPair();
    std::vector<MinisignPublicKey> keys_ = {trusted_.publicKey};
};

// The words of the debug line for each refusal before the first write.
const char* CauseOf(Spoil spoil) {
    switch (spoil) {
        case Spoil::NoSignature:
            return "there is no signature file";
        case Spoil::OtherKey:
            return "no trusted key has its key id";
        case Spoil::ChecksumChanged:
            return "the signature does not match";
        case Spoil::ChecksumMissing:
            return "there is no checksum file";
        case Spoil::SignatureTruncated:
            return "the signature is malformed";
        case Spoil::CommentChanged:
            return "the trusted comment was changed";
        case Spoil::None:
        case Spoil::ImageChanged:
        case Spoil::KeyFileMalformed:
            break;
    }
    return "";
}

TEST_P(SignedImageTest, WritesOnlyWhatATrustedKeySigned) {
    const auto& [job, spoilCase, prehashed] = GetParam();
    std::vector<u8> restored;
    ASSERT_NO_FATAL_FAILURE(RestoreThenStale(job.job, &restored));
    std::string signer;
    ASSERT_NO_FATAL_FAILURE(Arrange(spoilCase.spoil, prehashed, &signer));
    const std::vector<u8> before = host_.disks[1].data;

    const int result = RunJob(job.job, &keys_);
    if (spoilCase.spoil == Spoil::None) {
        EXPECT_EQ(result, 0) << ToUtf8(host_.console) << ToUtf8(host_.debug);
        EXPECT_EQ(host_.disks[1].data, restored);
        return;
    }
    EXPECT_EQ(result, job.refusal) << ToUtf8(host_.console);
    if (spoilCase.spoil == Spoil::ImageChanged) {
        // The signature holds: the one-pass check against the signed digest catches it.
        EXPECT_EQ(host_.console.find(kNotSigned), std::wstring::npos) << ToUtf8(host_.console);
        const size_t mismatch = host_.console.find(kMismatch);
        ASSERT_NE(mismatch, std::wstring::npos) << ToUtf8(host_.console);
        EXPECT_GT(host_.console.find(kUnusable), mismatch) << ToUtf8(host_.console);
        EXPECT_FALSE(BootSignature()) << "the boot signature of an image that did not match";
        return;
    }
    EXPECT_NE(host_.console.find(kNotSigned), std::wstring::npos) << ToUtf8(host_.console);
    EXPECT_EQ(host_.console.find(kMismatch), std::wstring::npos) << ToUtf8(host_.console);
    EXPECT_EQ(host_.disks[1].writes, 0);
    EXPECT_EQ(host_.disks[1].data, before);
    const std::string debug = ToUtf8(host_.debug);
    EXPECT_NE(debug.find(CauseOf(spoilCase.spoil)), std::string::npos) << debug;
    EXPECT_NE(debug.find("\"" + image_ + ".sha256.minisig\" does not vouch for the image"),
              std::string::npos)
        << debug;
    // Where the signature could be read, the line names the key that made it.
    const bool readable =
        spoilCase.spoil != Spoil::NoSignature && spoilCase.spoil != Spoil::SignatureTruncated;
    EXPECT_NE(debug.find("(key id " + (readable ? signer : std::string("none")) + ")"),
              std::string::npos)
        << debug;
    // Without keys the same files restore the image: the signature alone refused it.
    if (spoilCase.spoil != Spoil::ChecksumChanged) {
        EXPECT_EQ(RunJob(job.job, nullptr), 0) << ToUtf8(host_.console);
    }
}

const JobCase kJobs[] = {
    {"KrvRestore", Job::KrvRestore, -1},
    {"FlatWrite", Job::FlatWrite, 4},
    {"FlatKindRestore", Job::FlatKindRestore, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, SignedImageTest,
                         ::testing::Combine(::testing::ValuesIn(kJobs),
                                            ::testing::ValuesIn(SpoilCases()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name +
                                    (std::get<2>(info.param) ? "Prehashed" : "Legacy");
                         });

class SignedOptionsTest : public SignedJobFixture, public ::testing::TestWithParam<JobCase> {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeImage(GetParam().job)); }
    TestKeyPair trusted_ = MakeTestKeyPair();
    std::vector<MinisignPublicKey> keys_ = {trusted_.publicKey};
};

// With keys, -sha256: cannot stand in for the signature, and it cannot contradict it.
TEST_P(SignedOptionsTest, Sha256OptionDoesNotStandInForTheSignature) {
    const std::string line = ChecksumLine();
    const std::wstring hex = FromUtf8(line.substr(0, 64));
    sha256_ = hex.c_str();
    const std::vector<u8> before = host_.disks[1].data;
    EXPECT_EQ(RunJob(GetParam().job, &keys_), GetParam().refusal);
    EXPECT_NE(host_.console.find(kNotSigned), std::wstring::npos) << ToUtf8(host_.console);
    EXPECT_EQ(host_.disks[1].data, before);

    // Signed, and -sha256: names another digest: refused before the first write.
    WriteText(image_ + ".sha256", line);
    WriteText(image_ + ".sha256.minisig", SignInMemory(trusted_, line, true));
    std::wstring other = hex;
    other[5] = other[5] == L'0' ? L'1' : L'0';
    sha256_ = other.c_str();
    host_.console.clear();
    EXPECT_EQ(RunJob(GetParam().job, &keys_), GetParam().refusal);
    EXPECT_NE(host_.console.find(kMismatch), std::wstring::npos) << ToUtf8(host_.console);
    EXPECT_EQ(host_.disks[1].writes, 0);
    EXPECT_EQ(host_.disks[1].data, before);

    // The signed digest itself is accepted.
    sha256_ = hex.c_str();
    host_.console.clear();
    EXPECT_EQ(RunJob(GetParam().job, &keys_), 0) << ToUtf8(host_.console);
}

// -checksum: and -signed: name the files in place of those beside the image.
TEST_P(SignedOptionsTest, NamedChecksumFileAndSignature) {
    const std::string line = ChecksumLine();
    const std::string sum = dir_.File("elsewhere.sum"), sig = dir_.File("elsewhere.sig");
    WriteText(sum, line);
    WriteText(sig, SignInMemory(trusted_, line, false));
    // Beside the image: a signature by another key, which the named files replace.
    const TestKeyPair other = MakeTestKeyPair();
    WriteText(image_ + ".sha256", line);
    WriteText(image_ + ".sha256.minisig", SignInMemory(other, line, true));
    const std::vector<u8> before = host_.disks[1].data;
    EXPECT_EQ(RunJob(GetParam().job, &keys_), GetParam().refusal);
    EXPECT_EQ(host_.disks[1].data, before);

    const std::wstring sumName = FromUtf8(sum), sigName = FromUtf8(sig);
    checksumFile_ = sumName.c_str();
    signatureFile_ = sigName.c_str();
    host_.console.clear();
    EXPECT_EQ(RunJob(GetParam().job, &keys_), 0) << ToUtf8(host_.console) << ToUtf8(host_.debug);
    EXPECT_TRUE(BootSignature());

    // A named checksum file that is not there refuses the job, with keys or without.
    const std::wstring missing = FromUtf8(dir_.File("missing.sum"));
    checksumFile_ = missing.c_str();
    std::fill(host_.disks[1].data.begin(), host_.disks[1].data.end(), STALE);
    const std::vector<u8> stale = host_.disks[1].data;
    const std::vector<MinisignPublicKey>* const withAndWithout[] = {&keys_, nullptr};
    for (const std::vector<MinisignPublicKey>* keys : withAndWithout) {
        host_.console.clear();
        EXPECT_EQ(RunJob(GetParam().job, keys), GetParam().refusal) << (keys != nullptr);
        EXPECT_EQ(host_.disks[1].data, stale);
    }
}

// -checkfirst hashes the image against the signed digest before the first write, and a
// compressed image is checked by the digest of its stored bytes, which is what is signed.
TEST_P(SignedOptionsTest, CheckFirstAndCompressedImagesTakeTheSignedDigest) {
    const std::vector<u8> raw = bytes_;
    bytes_ = ZstdFramesOf(raw);
    WriteBytes(image_, bytes_);
    std::string line = ChecksumLine();
    WriteText(image_ + ".sha256", line);
    WriteText(image_ + ".sha256.minisig", SignInMemory(trusted_, line, true));
    EXPECT_EQ(RunJob(GetParam().job, &keys_), 0) << ToUtf8(host_.console) << ToUtf8(host_.debug);
    EXPECT_TRUE(BootSignature());

    // The raw image, signed, then changed: -checkfirst refuses it with the disk untouched.
    bytes_ = raw;
    line = ChecksumLine();
    WriteText(image_ + ".sha256", line);
    WriteText(image_ + ".sha256.minisig", SignInMemory(trusted_, line, false));
    bytes_[changeAt_] ^= 0x01;
    WriteBytes(image_, bytes_);
    std::fill(host_.disks[1].data.begin(), host_.disks[1].data.end(), STALE);
    host_.disks[1].writes = 0;
    const std::vector<u8> before = host_.disks[1].data;
    checkFirst_ = true;
    host_.console.clear();
    EXPECT_EQ(RunJob(GetParam().job, &keys_), GetParam().refusal);
    EXPECT_NE(host_.console.find(kMismatch), std::wstring::npos) << ToUtf8(host_.console);
    EXPECT_EQ(host_.console.find(kNotSigned), std::wstring::npos) << ToUtf8(host_.console);
    EXPECT_EQ(host_.disks[1].writes, 0);
    EXPECT_EQ(host_.disks[1].data, before);
}

// The inspection judges an image as the restore does: with keys, unsigned is not
// restorable.
TEST_P(SignedOptionsTest, InspectionWithKeysAsksForTheSignature) {
    const std::string line = ChecksumLine();
    WriteText(image_ + ".sha256", line);
    const std::wstring path = FromUtf8(image_);
    JobOptions options = JobOn(path.c_str());
    options.trustedKeys = &keys_;
    ImageInspection inspection;
    EXPECT_EQ(InspectImage(*MakeReporter(0), options, &inspection), -1);
    EXPECT_FALSE(inspection.restorable);
    EXPECT_NE(host_.console.find(kNotSigned), std::wstring::npos) << ToUtf8(host_.console);
    WriteText(image_ + ".sha256.minisig", SignInMemory(trusted_, line, true));
    EXPECT_EQ(InspectImage(*MakeReporter(0), options, &inspection), 0) << ToUtf8(host_.console);
    EXPECT_TRUE(inspection.restorable);
    EXPECT_EQ(inspection.signature.verdict, SignatureVerdict::Verified);

    // The checksum file and signature named on the command line are the ones shown.
    const TestKeyPair other = MakeTestKeyPair();
    WriteText(image_ + ".sha256.minisig", SignInMemory(other, line, true));
    const std::string sum = dir_.File("elsewhere.sum"), sig = dir_.File("elsewhere.sig");
    WriteText(sum, line);
    WriteText(sig, SignInMemory(trusted_, line, false));
    const std::wstring sumName = FromUtf8(sum), sigName = FromUtf8(sig);
    options.checksumFile = sumName.c_str();
    options.signatureFile = sigName.c_str();
    ImageInspection named;
    EXPECT_EQ(InspectImage(*MakeReporter(0), options, &named), 0) << ToUtf8(host_.console);
    EXPECT_EQ(named.signature.file, sigName);
    EXPECT_EQ(named.signature.check, SignatureCheck::Checked);
    EXPECT_EQ(named.signature.verdict, SignatureVerdict::Verified);
}

INSTANTIATE_TEST_SUITE_P(Jobs, SignedOptionsTest, ::testing::ValuesIn(kJobs),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard input is vouched for by -checksum: and -signed: alone.
class SignedStreamHost : public FakePlatform {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        if (std::wcscmp(path, L"-") == 0 && mode == FileMode::Read)
            return input.OpenFile(path, mode);
        return FakePlatform::OpenFile(path, mode);
    }
    MemoryFiles input;
};

TEST(SignedStreamTest, StandardInputNeedsTheNamedChecksumFileAndSignature) {
    for (const JobCase& job : kJobs) {
        SCOPED_TRACE(job.name);
        SignedStreamHost host;
        TempDir dir;
        ScopedEmptyBiosArea bios(dir);
        std::vector<u8> bytes;
        if (job.job == Job::KrvRestore) {
            KrvImage image = BuildKrvImage(SmallKrvTree(), {});
            ASSERT_TRUE(image.ok);
            bytes = image.bytes;
        } else {
            bytes = MakeHeader(IMAGE_FLAT, 300, "");
            std::vector<u8> body = PatternSectors(300, 9);
            body[510] = 0x55;
            body[511] = 0xAA;
            bytes.insert(bytes.end(), body.begin(), body.end());
        }
        host.disks[1] = MakeFakeDisk(150, 4, 32);
        std::fill(host.disks[1].data.begin(), host.disks[1].data.end(), STALE);
        const std::vector<u8> before = host.disks[1].data;
        Sha256Digest digest;
        Sha256Stream hash;
        ASSERT_TRUE(hash.Add(bytes.data(), bytes.size()) && hash.Finish(&digest));
        const std::string line = FormatChecksumLine(digest, "image.img");
        const TestKeyPair keys = MakeTestKeyPair();
        const std::vector<MinisignPublicKey> trusted = {keys.publicKey};
        const std::string sum = dir.File("image.sha256"), sig = dir.File("image.sha256.minisig");
        WriteBytes(sum, std::vector<u8>(line.begin(), line.end()));
        const std::string signature = SignInMemory(keys, line, true);
        WriteBytes(sig, std::vector<u8>(signature.begin(), signature.end()));
        const std::wstring sumName = FromUtf8(sum), sigName = FromUtf8(sig);
        const std::wstring hex = FromUtf8(line.substr(0, 64));

        auto run = [&](const wchar_t* checksum, const wchar_t* signatureFile, const wchar_t* sha) {
            host.input.PutStandardInput(bytes);
            host.console.clear();
            JobOptions options = JobOn(L"-");
            options.trustedKeys = &trusted;
            options.checksumFile = checksum;
            options.signatureFile = signatureFile;
            options.sha256 = sha;
            return job.job == Job::FlatWrite ? WriteFlatImage(*MakeReporter(0), options)
                                             : RestoreKrvImage(*MakeReporter(0), options);
        };
        // Neither file, or -sha256: alone: refused before the first write.
        for (const wchar_t* sha : {static_cast<const wchar_t*>(nullptr), hex.c_str()}) {
            EXPECT_EQ(run(nullptr, nullptr, sha), job.refusal);
            EXPECT_NE(host.console.find(kNotSigned), std::wstring::npos) << ToUtf8(host.console);
            EXPECT_EQ(host.disks[1].data, before);
        }
        EXPECT_NE(ToUtf8(host.debug)
                      .find("standard input is vouched for only by -checksum: and "
                            "-signed: (key id none)"),
                  std::string::npos)
            << ToUtf8(host.debug);
        EXPECT_EQ(run(sumName.c_str(), sigName.c_str(), nullptr), 0) << ToUtf8(host.console);
        EXPECT_EQ(host.disks[1].data[510], 0x55);
        EXPECT_EQ(host.disks[1].data[511], 0xAA);
    }
}

// ---- The keys a run trusts -----------------------------------------------------

class TrustedKeysTest : public ::testing::Test {
  protected:
    std::string WriteKeys(const std::string& name, const std::vector<const TestKeyPair*>& keys) {
        std::string text;
        for (const TestKeyPair* k : keys) text += k->publicText;
        WriteBytes(dir_.File(name), std::vector<u8>(text.begin(), text.end()));
        return dir_.File(name);
    }
    bool Load(const std::string& keyOption, RunOptions* options) {
        CopyKeyOption(keyOption, options);
        return LoadTrustedKeys(options, *MakeReporter(0));
    }
    static void CopyKeyOption(const std::string& keyOption, RunOptions* options) {
        const std::wstring wide = FromUtf8(keyOption);
        wcsncpy(options->szKeyFile, wide.c_str(), IMAGE_FILE_CHARS - 1);
    }
    static bool Holds(const RunOptions& options, const TestKeyPair& keys) {
        for (const MinisignPublicKey& k : options.trustedKeys) {
            if (k.keyId == keys.publicKey.keyId && k.key == keys.publicKey.key)
                return true;
        }
        return false;
    }

    FakePlatform host_;
    TempDir dir_;
    TestKeyPair a_ = MakeTestKeyPair(), b_ = MakeTestKeyPair(), c_ = MakeTestKeyPair();
};

TEST_F(TrustedKeysTest, SiteKeysNarrowedByTheCommandLine) {
    const std::string site = WriteKeys("site.keys", {&a_, &b_});
    {
        // Neither: nothing trusted, nothing asked of an image.
        RunOptions options;
        ASSERT_TRUE(Load("", &options));
        EXPECT_TRUE(options.trustedKeys.empty());
        // -key: alone trusts its own keys.
        ASSERT_TRUE(Load(WriteKeys("c.pub", {&c_}), &options));
        EXPECT_EQ(options.trustedKeys.size(), 1u);
        EXPECT_TRUE(Holds(options, c_));
    }
    ScopedEnv env("VODRA_TRUSTED_KEYS", site);
    RunOptions siteOnly;
    ASSERT_TRUE(Load("", &siteOnly));
    EXPECT_EQ(siteOnly.trustedKeys.size(), 2u);
    EXPECT_TRUE(Holds(siteOnly, a_) && Holds(siteOnly, b_));
    // -key: narrows the site's keys to those in both files.
    RunOptions narrowed;
    ASSERT_TRUE(Load(WriteKeys("bc.keys", {&b_, &c_}), &narrowed));
    EXPECT_EQ(narrowed.trustedKeys.size(), 1u);
    EXPECT_TRUE(Holds(narrowed, b_));
    EXPECT_FALSE(Holds(narrowed, c_));
    // A -key: of none of the site's keys trusts nothing: the run is refused.
    RunOptions outside;
    EXPECT_FALSE(Load(WriteKeys("c2.pub", {&c_}), &outside));
    EXPECT_NE(host_.console.find(L"***ERROR*** No key in " + FromUtf8(dir_.File("c2.pub")) +
                                 L" is one of the keys VODRA_TRUSTED_KEYS trusts!\n"),
              std::wstring::npos)
        << ToUtf8(host_.console);
    EXPECT_TRUE(outside.trustedKeys.empty());
}

TEST_F(TrustedKeysTest, KeysFileThatCannotBeUsedRefusesTheRun) {
    const std::string good = WriteKeys("good.pub", {&a_});
    std::string damaged = a_.publicText;
    damaged[damaged.size() - 5] = '!';
    const std::string bad = dir_.File("bad.pub");
    WriteBytes(bad, std::vector<u8>(damaged.begin(), damaged.end()));
    const std::string missing = dir_.File("missing.pub");
    for (const std::string& file : {bad, missing, dir_.path()}) {
        SCOPED_TRACE(file);
        // As the site's keys, and as -key: under good site keys.
        for (bool site : {true, false}) {
            ScopedEnv env("VODRA_TRUSTED_KEYS", site ? file : good);
            RunOptions options;
            host_.console.clear();
            EXPECT_FALSE(Load(site ? "" : file, &options));
            EXPECT_NE(host_.console.find(L"***ERROR*** The trusted keys in " + FromUtf8(file) +
                                         L" cannot be used: "),
                      std::wstring::npos)
                << ToUtf8(host_.console);
        }
    }
}

// ---- The program, with minisign's own keys and signatures ---------------------

struct RunCase {
    const char* name;
    bool krv;  // a KRV restore, else a flat write
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr u32 RUN_DISK_SECTORS = 16 * 63 * 20;

class SignedRunTest
    : public ::testing::TestWithParam<std::tuple<RunCase, SpoilCase, bool /*legacy*/>> {
  protected:
    void SetUp() override {
        if (!HaveTool("minisign"))
            GTEST_SKIP() << "minisign is not installed (Debian: minisign)";
        ASSERT_TRUE(MakeMinisignKeys(dir_, "site", &trusted_));
        ASSERT_TRUE(MakeMinisignKeys(dir_, "other", &other_));
        image_ = dir_.File("flash.img");
        if (std::get<0>(GetParam()).krv) {
            KrvImage image = BuildKrvImage(SmallKrvTree(), {});
            ASSERT_TRUE(image.ok);
            ASSERT_TRUE(image.WriteTo(image_));
            changeAt_ = image.ClusterOffset(image.Entry("\\TWO.BIN").firstCluster) + 10;
        } else {
            std::vector<u8> bytes = MakeHeader(IMAGE_FLAT, 2000, "");
            std::vector<u8> body = PatternSectors(2000, 5);
            body[510] = 0x55;
            body[511] = 0xAA;
            bytes.insert(bytes.end(), body.begin(), body.end());
            WriteBytes(image_, bytes);
            changeAt_ = bytes.size() - 100;
        }
        disk_ = dir_.File("disk.img");
        std::vector<u8> disk(RUN_DISK_SECTORS * 512, 0);
        std::memcpy(&disk[512 * 100], "old disk", 8);
        WriteBytes(disk_, disk);
    }

    TempDir dir_;
    MinisignKeyFiles trusted_, other_;
    std::string image_, disk_;
    size_t changeAt_ = 0;
};

// A key pair of minisign -G -W, the image's checksum file signed with minisign -S
// (and -l): restored with the key trusted; every spoiled one refused, the disk's
// bytes unchanged, or for a changed image left without its boot signature.
TEST_P(SignedRunTest, RestoresOnlyWhatTheSiteSigned) {
    const auto& [run, spoilCase, legacy] = GetParam();
    std::string keysFile;
    ASSERT_TRUE(
        SignAndSpoil(image_, changeAt_, trusted_, other_, spoilCase.spoil, legacy, &keysFile));
    const std::string before = Sha256(disk_);
    ScopedEnv keys("VODRA_TRUSTED_KEYS", keysFile);
    std::vector<std::string> args = {"-y", "-nor", "-report:" + dir_.File("run.json")};
    if (!run.krv)
        args.push_back("-writeflat");
    args.push_back(image_);
    const ProcessResult r = RunVodra(dir_, args, {{1, disk_ + ",heads=16,sectors=63,bps=512"}});
    const std::vector<u8> log = ReadBytes(dir_.File("debug.log"));
    const std::string debug(log.begin(), log.end());
    const std::vector<u8> disk = ReadBytes(disk_);
    const bool signature = disk[510] == 0x55 && disk[511] == 0xAA;
    const std::vector<u8> recordBytes = ReadBytes(dir_.File("run.json"));
    const nlohmann::json record =
        nlohmann::json::parse(recordBytes.begin(), recordBytes.end(), nullptr, false);
    switch (spoilCase.spoil) {
        case Spoil::None: {
            EXPECT_EQ(r.exitCode, 0) << r.out << debug;
            EXPECT_TRUE(signature);
            EXPECT_NE(std::memcmp(&disk[512 * 100], "old disk", 8), 0) << "nothing written";
            // The run's record names the key that vouched for the image.
            const std::vector<u8> pub = ReadBytes(trusted_.pub);
            std::vector<MinisignPublicKey> keys;
            std::string cause;
            ASSERT_TRUE(
                ParseMinisignPublicKeys(std::string(pub.begin(), pub.end()), &keys, &cause));
            ASSERT_FALSE(record.is_discarded()) << "no record";
            EXPECT_EQ(record["image"]["signer_key_id"], FormatMinisignKeyId(keys[0].keyId));
            return;
        }
        case Spoil::ImageChanged:
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.out.find("***ERROR*** The image does not match its checksum file!\n"),
                      std::string::npos)
                << r.out;
            EXPECT_FALSE(signature) << r.out;
            return;
        case Spoil::KeyFileMalformed:
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(
                r.out.find("***ERROR*** The trusted keys in " + keysFile + " cannot be used: "),
                std::string::npos)
                << r.out;
            break;
        default:
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.out.find("***ERROR*** The image is not signed by a trusted key!\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(debug.find("\"" + image_ + ".sha256.minisig\" does not vouch for the image"),
                      std::string::npos)
                << debug;
            ASSERT_FALSE(record.is_discarded()) << "no record";
            EXPECT_TRUE(record["image"]["signer_key_id"].is_null());
            break;
    }
    EXPECT_EQ(Sha256(disk_), before);
}

// From a pipe the site's signature comes with -signed: and the checksum file it signs
// with -checksum:; without them the image is refused with the disk unchanged.
class SignedPipeTest : public SignedRunTest {};

TEST_P(SignedPipeTest, FromAPipeWithTheNamedFiles) {
    const auto& [run, spoilCase, legacy] = GetParam();
    std::string keysFile;
    ASSERT_TRUE(
        SignAndSpoil(image_, changeAt_, trusted_, other_, spoilCase.spoil, legacy, &keysFile));
    ProcessOptions o;
    o.env["VODRA_DSK1"] = disk_ + ",heads=16,sectors=63,bps=512";
    o.env["VODRA_NO_PAUSE"] = "1";
    o.env["VODRA_DEBUG_OUTPUT"] = dir_.File("debug.log");
    o.env["VODRA_TRUSTED_KEYS"] = keysFile;
    o.env["VODRA_BIOS_AREA"] = dir_.File("bios.bin");
    WriteBytes(dir_.File("bios.bin"), std::vector<u8>(0x10000, 0));
    o.unsetEnv = {"VODRA_RESET"};
    // cat feeds the pipe: a job refused before it reads ends it with a broken pipe.
    std::string command =
        "cat '" + image_ + "' | '" + VodraBinary() + "' -y -nor" + (run.krv ? "" : " -writeflat");
    const std::string before = Sha256(disk_);
    ProcessResult r = RunProcess({"sh", "-c", command + " -"}, o);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("***ERROR*** The image is not signed by a trusted key!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Sha256(disk_), before);

    command += " '-checksum:" + image_ + ".sha256' '-signed:" + image_ + ".sha256.minisig' -";
    r = RunProcess({"sh", "-c", command}, o);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<u8> disk = ReadBytes(disk_);
    EXPECT_NE(std::memcmp(&disk[512 * 100], "old disk", 8), 0) << "nothing written";
    EXPECT_EQ(disk[510], 0x55);
    EXPECT_EQ(disk[511], 0xAA);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignedRunTest,
    ::testing::Combine(::testing::Values(RunCase{"Restore", true}, RunCase{"FlatWrite", false}),
                       ::testing::ValuesIn(RunSpoilCases()), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
               (std::get<2>(info.param) ? "Legacy" : "Prehashed");
    });

INSTANTIATE_TEST_SUITE_P(
    Jobs, SignedPipeTest,
    ::testing::Combine(::testing::Values(RunCase{"Restore", true}, RunCase{"FlatWrite", false}),
                       ::testing::Values(SpoilCase{"Signed", Spoil::None}), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<2>(info.param) ? "Legacy" : "Prehashed");
    });

}  // namespace
