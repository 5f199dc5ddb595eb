// Captures that sign their checksum file (-sign:KEY): the signature beside the image
// verified here and by the minisign tool, keys that cannot sign refusing the capture
// before it starts, and the steps that put the signature in place failing.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/image_report.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "digest/minisign.h"
#include "platform/clock.h"
#include "support/damage.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/fat_disk.h"
#include "support/jobs.h"
#include "support/minisign_keys.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Chooses which capture function a parameterised test drives; Capture and Refused both switch on
// it.
enum class Kind { Krv, Flat };

// Copies byte for byte with no newline conversion, so comparisons made on the result are exact
// down to the final line end.
std::string TextOf(const std::vector<u8>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) {
    WriteBytes(path, std::vector<u8>(text.begin(), text.end()));
}

// The files a capture may leave under a partial name.
const char* const kPartials[] = {".partial", ".sha256.partial", ".sha256.minisig.partial"};

// Fixture for both kinds of capture: one FAT volume on a fake disk, a fresh key pair and a
// temporary folder. Each TEST_P below runs once as Krv and once as Flat, so its expectations must
// hold for both unless they go through Refused.
class CaptureSigningTest : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        VolumeShape shape;
        shape.dwDiskSectors = 16384;
        // Two sectors is the smallest cluster a KRV image carries, so one volume serves both
        // kinds.
        shape.bySectorsPerCluster = 2;
        const FatFixture volume =
            BuildFatFixture(DirNode("", {FileNode("IMAGE.INI", 60, 1),
                                         DirNode("APPS", {FileNode("APP.BIN", 70000, 2)})}),
                            shape);
        // A fatal failure in SetUp keeps the test body from running, so no test captures from an
        // empty disk.
        ASSERT_FALSE(volume.disk.empty());
        FakeDisk disk = MakeFakeDisk(static_cast<u32>(volume.disk.size() / 512));
        disk.data = volume.disk;
        disk.info.heads = 16;
        disk.info.sectorsPerTrack = 63;
        // Key 2 is the disk number Capture hands to JobOn; the two must stay equal.
        host_.disks[2] = std::move(disk);
        keys_ = MakeTestKeyPair();
        // The secret half goes to the file a job names as its signing key, the public half to the
        // file the minisign tool reads with -p.
        WriteText(keyFile_, keys_.secretText);
        WriteText(dir_.File("site.pub"), keys_.publicText);
    }

    // Runs one capture of disk 2 and returns its exit value. The job is given pointers into
    // imageName and keyName, so both are locals that live until the capture returns. An empty key
    // becomes a null signingKey.
    int Capture(const std::string& image, const std::string& key) {
        const std::wstring imageName = FromUtf8(image);
        const std::wstring keyName = FromUtf8(key);
        JobOptions job = JobOn(imageName.c_str(), 2);
        job.signingKey = key.empty() ? nullptr : keyName.c_str();
        return GetParam() == Kind::Krv ? CaptureKrvImage(*MakeReporter(0), job, nullptr)
                                       : CaptureFlatImage(*MakeReporter(0), job);
    }

    // The parsed signature beside image; fails the test when there is none.
    MinisignSignature SignatureOf(const std::string& image) {
        // The check below is an EXPECT because an ASSERT can only return from a void function.
        // After a failure the caller therefore still gets a value, as far as parsing filled it.
        MinisignSignature sig;
        std::string cause;
        EXPECT_TRUE(
            ParseMinisignSignature(TextOf(ReadBytes(image + ".sha256.minisig")), &sig, &cause))
            << cause;
        return sig;
    }

    FakePlatform host_;
    TempDir dir_;
    TestKeyPair keys_;
    // Members are initialised in the order they are declared, so dir_ has to stay above the two
    // paths built from it.
    const std::string keyFile_ = dir_.File("site.key");
    const std::string image_ = dir_.File("flash.img");
};

// The exit value for a job turned down before it starts: -1 from the KRV capture, 3 from the flat
// one.
int Refused(Kind kind) {
    return kind == Kind::Krv ? -1 : 3;
}

// Signs a capture, verifies the result in process and, where installed, with the minisign tool,
// then captures again over the same files with a second key.
TEST_P(CaptureSigningTest, SignatureVerifiesTheChecksumFileBesideTheImage) {
    // The clock is read in whole seconds on both sides of the capture. All of it may fall within
    // one second, so the bounds further down include both ends.
    const u64 before = static_cast<u64>(std::time(nullptr));
    ASSERT_EQ(Capture(image_, keyFile_), 0) << ToUtf8(host_.console);
    const u64 after = static_cast<u64>(std::time(nullptr));
    for (const char* partial : kPartials) EXPECT_FALSE(fs::exists(image_ + partial)) << partial;
    const std::string checksum = TextOf(ReadBytes(image_ + ".sha256"));
    // The checksum line is the digest, two spaces and the bare file name without its folder. The
    // ASSERT stops here because every later check builds on this text.
    ASSERT_EQ(checksum, Sha256(image_) + "  flash.img\n");

    const MinisignSignature sig = SignatureOf(image_);
    EXPECT_TRUE(sig.prehashed);
    EXPECT_EQ(sig.keyId, keys_.publicKey.keyId);
    EXPECT_EQ(VerifyMinisign(sig, checksum, {keys_.publicKey}), SignatureVerdict::Verified);
    // One more newline is enough to break the signature. The verdict is BadSignature and not
    // UnknownKey because the key id still matches a given key.
    EXPECT_EQ(VerifyMinisign(sig, checksum + "\n", {keys_.publicKey}),
              SignatureVerdict::BadSignature);
    // The trusted comment names the time of the signing and the checksum file.
    const std::string& comment = sig.trustedComment;
    const std::string stamp = "timestamp:";
    ASSERT_EQ(comment.substr(0, stamp.size()), stamp) << comment;
    // stoull stops at the first character that is not a digit, so "timestamp:1700000000" followed
    // by a tab gives 1700000000. It throws when no digit follows, and the prefix is therefore
    // asserted first.
    const u64 seconds = std::stoull(comment.substr(stamp.size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // Building the whole comment again from the parsed seconds pins down everything after the
    // number too, the file name included.
    EXPECT_EQ(comment, MinisignTrustedComment(seconds, "flash.img.sha256"));
    EXPECT_NE(host_.debug.find(L"Signed \"" + FromUtf8(image_) + L".sha256\" with the key " +
                               FromUtf8(FormatMinisignKeyId(keys_.publicKey.keyId))),
              std::wstring::npos)
        << ToUtf8(host_.debug);

    // The tool is an independent check of the format and is left out where it is not installed;
    // the in-process verification above runs either way.
    if (HaveTool("minisign")) {
        const ProcessResult checked =
            RunProcess({"minisign", "-V", "-p", dir_.File("site.pub"), "-m", image_ + ".sha256"});
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("Trusted comment: " + comment), std::string::npos)
            << checked.out;
    }

    // A capture signed by another key replaces the signature with its own.
    const TestKeyPair other = MakeTestKeyPair();
    WriteText(dir_.File("other.key"), other.secretText);
    ASSERT_EQ(Capture(image_, dir_.File("other.key")), 0) << ToUtf8(host_.console);
    const std::string again = TextOf(ReadBytes(image_ + ".sha256"));
    const MinisignSignature replaced = SignatureOf(image_);
    EXPECT_EQ(VerifyMinisign(replaced, again, {other.publicKey}), SignatureVerdict::Verified);
    // The old key now gives UnknownKey: the verdict shows that the file carries the other key's
    // id, not just a signature that fails.
    EXPECT_EQ(VerifyMinisign(replaced, again, {keys_.publicKey}), SignatureVerdict::UnknownKey);
}

// One kind of unusable key. keyFile puts the file in place, or leaves it absent, and returns its
// path; cause is a piece of the reason expected in the debug text.
struct KeyRefusal {
    const char* name;
    std::function<std::string(const TestKeyPair& keys, const TempDir& dir)> keyFile;
    const char* cause;
};

const KeyRefusal kKeyRefusals[] = {
    {"Absent", [](const TestKeyPair&, const TempDir& dir) { return dir.File("none.key"); },
     "no such file"},
    {"Encrypted",
     [](const TestKeyPair& keys, const TempDir& dir) {
         WriteText(dir.File("enc.key"), EncryptedKeyText(keys));
         return dir.File("enc.key");
     },
     "encrypted"},
    {"PublicKey",
     [](const TestKeyPair& keys, const TempDir& dir) {
         WriteText(dir.File("pub.key"), keys.publicText);
         return dir.File("pub.key");
     },
     "not the base64 of a secret key"},
    {"Empty",
     [](const TestKeyPair&, const TempDir& dir) {
         WriteText(dir.File("empty.key"), "");
         return dir.File("empty.key");
     },
     "not a secret key file"},
    {"Damaged",
     [](const TestKeyPair& keys, const TempDir& dir) {
         std::string text = keys.secretText;
         // A character of the key's own bytes, well inside the base64 line.
         const size_t at = text.find('\n') + 120;
         // Swapping in 'A' or 'B' always changes the character and keeps the line valid base64, so
         // the refusal has to come from the key's contents. The base64 starts one past the
         // newline, so +120 is its character 119, which holds the low six bits of byte 89.
         text[at] = text[at] == 'A' ? 'B' : 'A';
         WriteText(dir.File("damaged.key"), text);
         return dir.File("damaged.key");
     },
     "the secret key"},
    {"Folder",
     [](const TestKeyPair&, const TempDir& dir) {
         // A folder of that name exists but cannot be read as a file, which gives a different
         // cause from the absent key.
         fs::create_directory(dir.File("folder.key"));
         return dir.File("folder.key");
     },
     "cannot be read"},
};

// A key that cannot sign ends the capture before anything is read or written: the
// older image and its checksum file stay, and no file is made.
TEST_P(CaptureSigningTest, KeyThatCannotSignRefusesTheCaptureBeforeItStarts) {
    // The older digest does not belong to these bytes and need not: both files are only compared
    // with themselves after the refusal.
    const std::vector<u8> oldImage(4096, 0x5A);
    const std::string oldSum = std::string(64, '0') + "  flash.img\n";
    WriteBytes(image_, oldImage);
    WriteText(image_ + ".sha256", oldSum);
    for (const KeyRefusal& c : kKeyRefusals) {
        SCOPED_TRACE(c.name);
        const std::string key = c.keyFile(keys_, dir_);
        // The console is compared whole and the debug text is searched, so text from the previous
        // key must not remain in either.
        host_.console.clear();
        host_.debug.clear();
        EXPECT_EQ(Capture(image_, key), Refused(GetParam()));
        // The console gets this one message and nothing else, which also shows that no capture
        // progress was printed. The detailed cause is looked for in the debug text.
        EXPECT_EQ(ToUtf8(host_.console),
                  "***ERROR*** The secret key (" + key + ") cannot sign the image!\n");
        const std::string debug = ToUtf8(host_.debug);
        EXPECT_NE(debug.find("The secret key \"" + key + "\" is refused: "), std::string::npos)
            << debug;
        // The search is case-sensitive: the cause "the secret key" of the damaged key is not met
        // by the fixed "The secret key" that opens the message.
        EXPECT_NE(debug.find(c.cause), std::string::npos) << debug;
        EXPECT_EQ(ReadBytes(image_), oldImage);
        EXPECT_EQ(TextOf(ReadBytes(image_ + ".sha256")), oldSum);
        EXPECT_FALSE(fs::exists(image_ + ".sha256.minisig"));
        for (const char* partial : kPartials) EXPECT_FALSE(fs::exists(image_ + partial)) << partial;
    }
    // Standard output gets no checksum file, so there is nothing to sign.
    host_.console.clear();
    // The key is a good one here, so only the output name "-" can bring about the refusal.
    EXPECT_EQ(Capture("-", keyFile_), Refused(GetParam()));
    EXPECT_EQ(ToUtf8(host_.console),
              "***ERROR*** -sign: signs the checksum file, which an image on standard output "
              "does not get!\n");
}

// The signature's partial file cannot be made, or its rename fails.
class FailingSignaturePlatform : public FakePlatform {
  public:
    // True when name ends with end. The length test must come first: for a name of 5 characters
    // and an end of 16 the unsigned subtraction would wrap, and compare would throw out_of_range.
    static bool IsSignature(const std::wstring& name, const std::wstring& end) {
        return name.size() >= end.size() &&
               name.compare(name.size() - end.size(), end.size(), end) == 0;
    }
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        // Only creating the signature's partial file fails. The image and checksum partials do not
        // end this way and are made as usual.
        if (failCreate && mode == FileMode::Create && IsSignature(path, L".minisig.partial"))
            return nullptr;
        return FakePlatform::OpenFile(path, mode);
    }
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override {
        // With failCreate false the partial signature is written normally and only its move to the
        // final name fails. The partial is left where it is, so removing it falls to the capture,
        // as the test checks.
        if (!failCreate && IsSignature(to, L".minisig"))
            return false;
        return FakePlatform::ReplaceFile(from, to);
    }
    bool failCreate = true;
};

// Up to the image's rename the older files stay as they were; once the new checksum
// file is in place, the older signature, which does not sign it, is removed.
TEST_P(CaptureSigningTest, FailedSignatureStepLeavesNoSignatureOfAnotherChecksum) {
    const std::vector<u8> oldImage(4096, 0x5A);
    const std::string oldSum = std::string(64, '0') + "  flash.img\n";
    const std::string oldSig = "an older signature\n";
    for (bool failCreate : {true, false}) {
        SCOPED_TRACE(failCreate ? "create" : "rename");
        // Both rounds need the older set in place: the rename round ends with a new image, a new
        // checksum file and no signature.
        WriteBytes(image_, oldImage);
        WriteText(image_ + ".sha256", oldSum);
        WriteText(image_ + ".sha256.minisig", oldSig);
        // Capture is passed no platform. The test relies on this object, built after host_, being
        // the one the capture uses, and so reads its console and debug text instead of those of
        // host_.
        FailingSignaturePlatform host;
        // The disks are copied, so host_ still has them for the second round.
        host.disks = host_.disks;
        host.failCreate = failCreate;
        EXPECT_NE(Capture(image_, keyFile_), 0);
        for (const char* partial : kPartials) EXPECT_FALSE(fs::exists(image_ + partial)) << partial;
        EXPECT_EQ(host.console.find(L"successfully"), std::wstring::npos) << ToUtf8(host.console);
        EXPECT_NE(host.debug.find(L".sha256.minisig"), std::wstring::npos) << ToUtf8(host.debug);
        if (failCreate) {
            EXPECT_EQ(ReadBytes(image_), oldImage);
            EXPECT_EQ(TextOf(ReadBytes(image_ + ".sha256")), oldSum);
            EXPECT_EQ(TextOf(ReadBytes(image_ + ".sha256.minisig")), oldSig);
        } else {
            // By the time the signature's rename fails, the image and checksum file have already
            // been moved into place, so they must be new and agree with each other.
            EXPECT_EQ(TextOf(ReadBytes(image_ + ".sha256")), Sha256(image_) + "  flash.img\n");
            EXPECT_FALSE(fs::exists(image_ + ".sha256.minisig"));
        }
    }
}

// What -inspect makes of the signature beside an image, damaged in turn, with and
// without trusted keys.
struct InspectCase {
    const char* name;
    // Changes the files beside the image; the trusted keys are chosen by keys.
    std::function<void(const std::string& image)> damage;
    int keys;              // 0: none set, 1: the signing key, 2: another key
    std::string textLine;  // the line after the signature's own, or the only one
    const char* verdict;   // the JSON verdict, nullptr when the signature is not read
};

// Replaces the first occurrence only. A missing text fails the test, but the ASSERT returns from
// this helper alone and the caller goes on. Turning the two spaces of a checksum line into " *"
// keeps digest and name, yet the signature no longer matches.
void ReplaceInFile(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = TextOf(ReadBytes(path));
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteText(path, text);
}

TEST_P(CaptureSigningTest, InspectionShowsTheSignatureAndWhetherATrustedKeyVerifiesIt) {
    const std::vector<InspectCase> cases = {
        {"not checked", [](const std::string&) {}, 0,
         "Signature not checked: no trusted keys are set\n", "not_checked"},
        {"verified", [](const std::string&) {}, 1, "Signature verified by a trusted key\n",
         "verified"},
        {"another key", [](const std::string&) {}, 2,
         "Signature NOT verified: no trusted key has its key id\n", "unknown_key"},
        {"checksum file changed",
         [](const std::string& image) { ReplaceInFile(image + ".sha256", "  ", " *"); }, 1,
         "Signature NOT verified: the signature does not match\n", "bad_signature"},
        {"trusted comment changed",
         [](const std::string& image) {
             // Minisign signs the trusted comment through a second signature. Changing it leaves
             // the signature of the checksum file good, hence a verdict of its own and not
             // bad_signature.
             ReplaceInFile(image + ".sha256.minisig", "\tfile:", "\tfile:x");
         },
         1, "Signature NOT verified: the trusted comment was changed\n", "bad_trusted_comment"},
        {"checksum file gone", [](const std::string& image) { fs::remove(image + ".sha256"); }, 1,
         "Signature NOT verified: the checksum file it signs cannot be read\n", "no_checksum_file"},
        {"no signature", [](const std::string& image) { fs::remove(image + ".sha256.minisig"); }, 1,
         "Signature: none\n", nullptr},
        {"truncated signature",
         [](const std::string& image) {
             const std::string text = TextOf(ReadBytes(image + ".sha256.minisig"));
             // The first line starts with the 19 characters "untrusted comment: " and the second
             // is 100 base64 characters. With the newline between them that makes 120, so the cut
             // falls no later than the end of line two.
             WriteText(image + ".sha256.minisig", text.substr(0, 120));
         },
         1, "is not a minisign signature (it ends before its four lines)\n", nullptr},
        {"signature a folder",
         [](const std::string& image) {
             fs::remove(image + ".sha256.minisig");
             fs::create_directory(image + ".sha256.minisig");
         },
         1, ".sha256.minisig cannot be read\n", nullptr},
    };
    const TestKeyPair other = MakeTestKeyPair();
    for (const InspectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case writes the image, checksum file and signature again, undoing
        // the damage of the case before.
        ASSERT_EQ(Capture(image_, keyFile_), 0) << ToUtf8(host_.console);
        c.damage(image_);
        // The signature as it now stands beside the image.
        const MinisignSignature sig =
            c.verdict != nullptr ? SignatureOf(image_) : MinisignSignature{};
        const std::vector<MinisignPublicKey> trusted =
            c.keys == 0
                ? std::vector<MinisignPublicKey>{}
                : std::vector<MinisignPublicKey>{c.keys == 1 ? keys_.publicKey : other.publicKey};
        const std::wstring name = FromUtf8(image_);
        JobOptions job = JobOn(name.c_str());
        job.trustedKeys = &trusted;

        host_.console.clear();
        RunInspection(job, false);
        const std::string text = ToUtf8(host_.console);
        // The signature is made with keys_ in every case, so this line stays the same whichever
        // key is trusted. Searching for it joined to textLine also proves that the verdict comes
        // directly after it.
        const std::string keyLine = "Signature: key " + FormatMinisignKeyId(keys_.publicKey.keyId) +
                                    " (ED), trusted comment: " + sig.trustedComment + "\n";
        if (c.verdict != nullptr)
            EXPECT_NE(text.find(keyLine + c.textLine), std::string::npos) << text;
        else
            EXPECT_NE(text.find(c.textLine), std::string::npos) << text;

        // The text report has to go before the JSON one is written, or the parse below would meet
        // both and throw.
        host_.console.clear();
        RunInspection(job, true);
        const nlohmann::json report = nlohmann::json::parse(ToUtf8(host_.console));
        const nlohmann::json& signature = report["signature"];
        if (c.verdict == nullptr) {
            // Null means that no signature file exists. One that exists but cannot be read or
            // parsed gives an object with a file, a state and a cause. Both have a null verdict in
            // the table, so textLine tells them apart.
            EXPECT_EQ(signature.is_null(), c.textLine == "Signature: none\n") << signature;
            if (!signature.is_null()) {
                EXPECT_EQ(signature["file"], image_ + ".sha256.minisig");
                EXPECT_NE(signature["state"], "read");
                EXPECT_FALSE(signature["cause"].get<std::string>().empty());
            }
            // remove_all also takes the folder one case puts here, so a case added after it finds
            // the name free for its capture.
            fs::remove_all(image_ + ".sha256.minisig");
            continue;
        }
        EXPECT_EQ(signature["state"], "read");
        EXPECT_EQ(signature["key_id"], FormatMinisignKeyId(keys_.publicKey.keyId));
        EXPECT_EQ(signature["algorithm"], "ED");
        EXPECT_EQ(signature["trusted_comment"], sig.trustedComment);
        // "checked" says that trusted keys were set, not that one matched: with another key it is
        // true while the verdict is unknown_key.
        EXPECT_EQ(signature["checked"], c.keys != 0);
        EXPECT_EQ(signature["verdict"], c.verdict);
        // "verified" has three states: null without trusted keys, since nothing was decided, and
        // otherwise true only for the verdict "verified".
        if (c.keys == 0)
            EXPECT_TRUE(signature["verified"].is_null());
        else
            EXPECT_EQ(signature["verified"], std::string(c.verdict) == "verified");
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureSigningTest, ::testing::Values(Kind::Krv, Kind::Flat),
                         [](const auto& info) {
                             // Gives test names ending in /Krv and /Flat in place of the default
                             // /0 and /1.
                             return std::string(info.param == Kind::Krv ? "Krv" : "Flat");
                         });

// The seconds of a trusted comment from a clock that knows no time zone: the calendar's
// days counted as timegm counts them, and nothing before 1970.
TEST(ClockSeconds, CountTheCalendarAsTimegmDoes) {
    // The dates sit around leap days: 2000 has one, 2100, 2200 and 2300 have none, and 2400 has
    // one again. As an example, 2000-03-01 is day 11017, so one second past midnight is 11017 *
    // 86400 + 1 = 951868801.
    const SystemTime times[] = {
        {.wYear = 1970, .wMonth = 1, .wDay = 1},
        {.wYear = 1972, .wMonth = 2, .wDay = 29, .wHour = 12},
        {.wYear = 2000, .wMonth = 3, .wDay = 1, .wHour = 0, .wMinute = 0, .wSecond = 1},
        {.wYear = 2026, .wMonth = 12, .wDay = 31, .wHour = 23, .wMinute = 59, .wSecond = 59},
        {.wYear = 2100, .wMonth = 2, .wDay = 28, .wHour = 6, .wMinute = 30},
        {.wYear = 2400, .wMonth = 2, .wDay = 29, .wHour = 18},
    };
    for (const SystemTime& t : times) {
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, while SystemTime holds the
        // calendar's own numbers.
        tm.tm_year = t.wYear - 1900;
        tm.tm_mon = t.wMonth - 1;
        tm.tm_mday = t.wDay;
        tm.tm_hour = t.wHour;
        tm.tm_min = t.wMinute;
        tm.tm_sec = t.wSecond;
        EXPECT_EQ(UnixSecondsOf(t), static_cast<u64>(timegm(&tm))) << t.wYear << "-" << t.wMonth;
    }
    // This time is 3600 seconds before 1970. The result is unsigned, so it is held at 0 and does
    // not wrap to a huge number.
    EXPECT_EQ(UnixSecondsOf({.wYear = 1969, .wMonth = 12, .wDay = 31, .wHour = 23}), 0u);
}

// The binary takes -sign: from its command line; the tool verifies what it signed.
TEST(CaptureSigningBinaryTest, CommandLineSignsAndToolVerifies) {
    // An empty string means that all the tools for making the source disk are there; otherwise it
    // names the missing one for the skip message.
    const std::string missing = MissingFatTool();
    if (!missing.empty())
        GTEST_SKIP() << missing << " is missing; the source disk is made by mkfs.fat";
    if (!HaveTool("minisign"))
        GTEST_SKIP() << "minisign is missing; it makes the key and verifies the signature";
    TempDir dir;
    WriteHostFile(dir.File("tree/IMAGE.INI"), TextBytes("[Image]\r\nVersion=3.03.000\r\n"));
    WriteHostFile(dir.File("tree/A.TXT"), TextBytes("a file\r\n"));
    const std::string disk = dir.File("disk.img");
    ASSERT_EQ(MakeFatDisk(disk, FatDiskShape{32, 4, 32}, dir.File("tree")), "");
    // -W makes a key without a password. An encrypted key is refused for signing, so the captures
    // below would fail with one.
    const ProcessResult made = RunProcess(
        {"minisign", "-G", "-W", "-p", dir.File("site.pub"), "-s", dir.File("site.key")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const char* option : {"-imgcopy", "-flatcopy"}) {
        SCOPED_TRACE(option);
        // Each option writes to a name of its own, such as site-imgcopy.img, so the second round
        // does not start on the first one's files.
        const std::string image = dir.File(std::string("site") + option + ".img");
        const ProcessResult capture = RunVodra(
            dir, {option, "-nor", "-td:2", "-sign:" + dir.File("site.key"), image}, {{2, disk}});
        ASSERT_EQ(capture.exitCode, 0) << capture.out << capture.err;
        const ProcessResult checked =
            RunProcess({"minisign", "-V", "-p", dir.File("site.pub"), "-m", image + ".sha256"});
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        // Without a key that can sign, nothing is captured.
        const ProcessResult refused =
            RunVodra(dir, {option, "-nor", "-td:2", "-sign:" + dir.File("site.pub"), image + "2"},
                     {{2, disk}});
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_NE(refused.out.find("***ERROR*** The secret key (" + dir.File("site.pub") +
                                   ") cannot sign the image!"),
                  std::string::npos)
            << refused.out;
        // The refused run was given a name not used before, so its absence shows that nothing was
        // written, and the signed image stays for the inspection below.
        EXPECT_FALSE(fs::exists(image + "2"));
        // -inspect names the signature the tool makes in its legacy algorithm.
        const ProcessResult legacy = RunProcess({"minisign", "-S", "-l", "-s", dir.File("site.key"),
                                                 "-m", image + ".sha256", "-t", "site build 7"});
        // The tool writes to the same .sha256.minisig name, replacing the capture's signature.
        // With -l it signs the file itself and not its hash, which is marked "Ed" where a capture
        // has "ED".
        ASSERT_EQ(legacy.exitCode, 0) << legacy.err;
        const ProcessResult inspected = RunVodra(dir, {"-inspect", image}, {});
        EXPECT_NE(inspected.out.find(" (Ed), trusted comment: site build 7\n"
                                     "Signature not checked: no trusted keys are set\n"),
                  std::string::npos)
            << inspected.out;
    }
}

}  // namespace
