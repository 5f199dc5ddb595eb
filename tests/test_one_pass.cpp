// The restore and the flat write check the image in the pass that copies it: what
// reaches the disk is what the hash saw, and an image that changes under the job, on
// the host or on the server, never leaves a disk with its boot signature.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "digest/sha256_file.h"
#include "format/image_header.h"
#include "net/http_file.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/fake_range_transport.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

constexpr u8 STALE = 0xF6;
constexpr char URL[] = "http://server/image.krv";

// The body of a flat image whose first sector has the boot signature, as a disk's has.
std::vector<u8> FlatBody() {
    std::vector<u8> body = PatternSectors(300, 9);
    body[510] = 0x55;
    body[511] = 0xAA;
    return body;
}
const std::vector<u8> kFlatBody = FlatBody();

// An image file read with pread at every read, without a buffer of its own, whose
// every read is first shown to a hook, which may change the file behind it: an image
// overwritten on the host while a job reads it.
class WatchedFile final : public File {
  public:
    using Hook = std::function<void(i64 offset, size_t bytes)>;
    WatchedFile(int fd, Hook hook) : fd_(fd), hook_(std::move(hook)) {}
    ~WatchedFile() override { Close(); }
    size_t Read(void* buffer, size_t size, size_t count) override {
        hook_(position_, size * count);
        size_t got = 0;
        u8* out = static_cast<u8*>(buffer);
        while (got < size * count) {
            const ssize_t n = pread(fd_, out + got, size * count - got, position_ + got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        position_ += static_cast<i64>(got - got % size);
        return got / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    bool Seek(i64 offset, int whence) override {
        const i64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : Size();
        if (base + offset < 0)
            return false;
        position_ = base + offset;
        return true;
    }
    i64 Tell() override { return position_; }
    bool Flush() override { return true; }
    bool Close() override {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return true;
    }

  private:
    i64 Size() const {
        struct stat st;
        return fstat(fd_, &st) == 0 ? static_cast<i64>(st.st_size) : -1;
    }
    int fd_;
    Hook hook_;
    i64 position_ = 0;
};

// The fake host, whose image file is watched and whose one URL is served from memory.
class TamperPlatform : public FakePlatform {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        if (IsUrl(path)) {
            HttpFileSettings settings;
            settings.windowBytes = window;
            settings.sleep = [](u32) {};
            RemoteFailure failure;
            return server ? OpenHttpFile(server->Transport(), path, settings, &failure) : nullptr;
        }
        if (watched == path && mode == FileMode::Read) {
            const int fd = open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
            return fd < 0 ? nullptr : std::make_unique<WatchedFile>(fd, hook);
        }
        return FakePlatform::OpenFile(path, mode);
    }

    std::wstring watched;
    WatchedFile::Hook hook;
    std::unique_ptr<FakeRangeServer> server;
    u32 window = 4096;  // the reader's read-ahead
};

enum class Attack {
    OverwrittenAfterChecks,  // a data byte changed once the checks have read the image
    BootSectorPutBack,       // the checks read a changed boot sector, the copy the right one
    DirectoryPutBack,        // the dry run reads a changed directory, the copy the right one
    ServerSwapped,           // the server's file changed, same size and validator
};

struct AttackCase {
    const char* name;
    Attack attack;
    bool flat;  // the flat write, else the KRV restore
    bool checkFirst;
    const wchar_t* text;  // the job's error text
    bool untouched;       // refused before the first write
};

void PrintTo(const AttackCase& c, std::ostream* os) {
    *os << c.name;
}

const wchar_t MISMATCH[] = L"***ERROR*** The image does not match its checksum file!\n";
const wchar_t CHANGED[] = L"***ERROR*** The image changed while it was being written!\n";
const wchar_t UNUSABLE[] = L"***ERROR*** DSK1: holds no usable volume now; run the restore again!";

class OnePassAttackTest : public ::testing::TestWithParam<AttackCase> {
  protected:
    void SetUp() override {
        const AttackCase& c = GetParam();
        if (c.flat) {
            good_ = MakeHeader(IMAGE_FLAT, 300, "");
            good_.insert(good_.end(), kFlatBody.begin(), kFlatBody.end());
            dataAt_ = good_.size() - 100;
        } else {
            krv_ = BuildKrvImage(SmallKrvTree(), {});
            ASSERT_TRUE(krv_.ok);
            good_ = krv_.bytes;
            dataAt_ = krv_.ClusterOffset(krv_.Entry("\\TWO.BIN").firstCluster) + 10;
        }
        FakeDisk disk = MakeFakeDisk(150, 4, 32);
        std::fill(disk.data.begin(), disk.data.end(), STALE);
        host_.disks[1] = disk;
        image_ = dir_.File("image.img");
        WriteBytes(image_, good_);
        const std::string line = Sha256(image_) + "  image.img\n";
        WriteBytes(image_ + ".sha256", std::vector<u8>(line.begin(), line.end()));
        digest_ = FromUtf8(Sha256(image_));
    }

    int Run(const std::wstring& path, bool checkFirst, bool withDigest) {
        JobOptions options = JobOn(path.c_str());
        options.checkFirst = checkFirst;
        if (withDigest)
            options.sha256 = digest_.c_str();
        return GetParam().flat ? WriteFlatImage(*MakeReporter(0), options)
                               : RestoreKrvImage(*MakeReporter(0), options);
    }

    bool Signed() const {
        const std::vector<u8>& d = host_.disks.at(1).data;
        return d[510] == 0x55 && d[511] == 0xAA;
    }

    TamperPlatform host_;
    TempDir dir_;
    ScopedEmptyBiosArea bios_{dir_};
    KrvImage krv_;
    std::vector<u8> good_;
    size_t dataAt_ = 0;
    std::string image_;
    std::wstring digest_;
};

TEST_P(OnePassAttackTest, NoUncheckedByteGetsABootSignature) {
    const AttackCase& c = GetParam();
    if (HaveTool("sha256sum") == false)
        GTEST_SKIP() << "sha256sum missing";
    std::vector<u8> changed = good_;
    size_t at = dataAt_;
    if (c.attack == Attack::BootSectorPutBack)
        at = krv_.BootSectorOffset() + 3;  // the OEM name, which no check reads
    if (c.attack == Attack::DirectoryPutBack)
        at = krv_.Entry("\\ONE.BIN").offset + 1;  // a letter of the name
    changed[at] ^= 0x01;

    // The pass (and -checkfirst's pre-pass before it) begin with a read from the file's
    // start, or the flat body's, larger than the header the checks probe for. A change
    // put back is put back for the first of them, around -checkfirst's pre-pass; an
    // image overwritten after the checks is overwritten when the copy begins.
    const bool putBack =
        c.attack == Attack::BootSectorPutBack || c.attack == Attack::DirectoryPutBack;
    const int passStart = !putBack && c.checkFirst ? 2 : 1;
    int bigReadsAtZero = 0;
    if (putBack)
        WriteBytes(image_, changed);
    std::wstring path = FromUtf8(image_);
    if (c.attack == Attack::ServerSwapped) {
        path = FromUtf8(URL);
        host_.server = std::make_unique<FakeRangeServer>(good_);
        host_.server->beforeAnswer = [&](const FakeRequest& r) {
            if (r.first == 0 && host_.server->requests.size() > 1 && ++bigReadsAtZero == passStart)
                host_.server->Replace(changed);
        };
    } else {
        host_.watched = path;
        host_.hook = [&](i64 offset, size_t bytes) {
            if (offset > IMAGE_HEADER_SIZE || bytes <= IMAGE_HEADER_SIZE ||
                ++bigReadsAtZero != passStart)
                return;
            WriteBytes(image_, putBack ? good_ : changed);
        };
    }
    const int result = Run(path, c.checkFirst, c.attack == Attack::ServerSwapped);
    EXPECT_EQ(result, c.flat ? 4 : -1) << ToUtf8(host_.console);
    EXPECT_GE(bigReadsAtZero, passStart) << "the attack did not happen";
    EXPECT_FALSE(Signed()) << ToUtf8(host_.console);
    EXPECT_NE(host_.console.find(c.text), std::wstring::npos) << ToUtf8(host_.console);
    EXPECT_EQ(host_.console.find(UNUSABLE) != std::wstring::npos, !c.untouched)
        << ToUtf8(host_.console);
    if (c.untouched) {
        EXPECT_EQ(host_.disks[1].writes, 0);
    }
}

// clang-format off
const AttackCase kAttacks[] = {
    {"restore_overwritten",            Attack::OverwrittenAfterChecks, false, false, MISMATCH, false},
    {"restore_overwritten_checkfirst", Attack::OverwrittenAfterChecks, false, true,  MISMATCH, false},
    {"flat_overwritten",               Attack::OverwrittenAfterChecks, true,  false, MISMATCH, false},
    {"flat_overwritten_checkfirst",    Attack::OverwrittenAfterChecks, true,  true,  MISMATCH, false},
    {"boot_sector_put_back",           Attack::BootSectorPutBack,      false, false, CHANGED,  true},
    {"boot_sector_put_back_checkfirst",Attack::BootSectorPutBack,      false, true,  CHANGED,  true},
    {"directory_put_back",             Attack::DirectoryPutBack,       false, false, CHANGED,  false},
    {"server_swapped",                 Attack::ServerSwapped,          false, false, MISMATCH, false},
    {"server_swapped_checkfirst",      Attack::ServerSwapped,          false, true,  MISMATCH, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Attacks, OnePassAttackTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// By URL the dry run's jumps fetch only the directories they read, and the pass the
// image once: the server serves little more than the image.
TEST(OnePassUrlTest, ServesTheImageOnceAndTheDirectoriesBesideIt) {
    TempDir dir;
    ScopedEmptyBiosArea bios{dir};
    KrvNode root;
    root.isDirectory = true;
    for (const char* name : {"A", "B", "C", "D"}) {
        root.children.push_back(KrvFolder(name, {KrvFile("SMALL.TXT", PatternBytes(700, 4))}));
        root.children.push_back(KrvFile(std::string(name) + ".BIN", PatternBytes(1 << 20, 5)));
    }
    KrvImage image = BuildKrvImage(root, {});
    ASSERT_TRUE(image.ok);
    TamperPlatform host;
    FakeDisk disk = MakeFakeDisk(150, 4, 32);
    host.disks[1] = disk;
    host.server = std::make_unique<FakeRangeServer>(image.bytes);
    host.window = 32768;
    const std::wstring url = FromUtf8(URL);
    const std::string path = dir.File("image.krv");
    WriteBytes(path, image.bytes);
    const std::wstring digest = FromUtf8(Sha256(path));
    JobOptions options = JobOn(url.c_str());
    options.sha256 = digest.c_str();
    ASSERT_EQ(RestoreKrvImage(*MakeReporter(0), options), 0) << ToUtf8(host.console);
    const double ratio = static_cast<double>(host.server->bytesServed) / image.bytes.size();
    EXPECT_LE(ratio, 1.02) << host.server->bytesServed << " bytes served for "
                           << image.bytes.size();
    // The same restore from the file writes the same disk.
    const std::vector<u8> byUrl = host.disks[1].data;
    host.disks[1] = disk;
    const std::wstring file = FromUtf8(path);
    ASSERT_EQ(RestoreKrvImage(*MakeReporter(0), JobOn(file.c_str())), 0);
    EXPECT_EQ(host.disks[1].data, byUrl);
}

// -sha256:HEX in place of the checksum file: 64 hex digits of either case, checked in
// the pass like the file's digest; anything else is refused before the first write.
struct DigestCase {
    const char* name;
    std::string value;  // "right" and "wrong" stand for the image's digest and another
    bool wrongChecksumFile;
    int result;  // of the flat write; the restore's is -1 where this is 4
    const wchar_t* text;
};

void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.name;
}

const wchar_t MALFORMED[] = L"***ERROR*** -sha256: wants the image's SHA-256 as 64 hex digits!\n";

class Sha256OptionTest : public ::testing::TestWithParam<std::tuple<bool, DigestCase>> {};

TEST_P(Sha256OptionTest, ChecksTheImageAgainstTheGivenDigest) {
    const bool flat = std::get<0>(GetParam());
    const DigestCase& c = std::get<1>(GetParam());
    if (!HaveTool("sha256sum"))
        GTEST_SKIP() << "sha256sum missing";
    FakePlatform host;
    TempDir dir;
    ScopedEmptyBiosArea bios{dir};
    std::vector<u8> bytes;
    if (flat) {
        bytes = MakeHeader(IMAGE_FLAT, 300, "");
        bytes.insert(bytes.end(), kFlatBody.begin(), kFlatBody.end());
    } else {
        KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
        ASSERT_TRUE(krv.ok);
        bytes = krv.bytes;
    }
    FakeDisk disk = MakeFakeDisk(150, 4, 32);
    std::fill(disk.data.begin(), disk.data.end(), STALE);
    host.disks[1] = disk;
    const std::string image = dir.File("image.img");
    WriteBytes(image, bytes);
    const std::string right = Sha256(image);
    std::string wrong = right;
    wrong[5] = wrong[5] == '0' ? '1' : '0';
    if (c.wrongChecksumFile) {
        const std::string line = wrong + "  image.img\n";
        WriteBytes(image + ".sha256", std::vector<u8>(line.begin(), line.end()));
    }
    std::string value = c.value;
    if (value.rfind("right", 0) == 0)
        value = right + value.substr(5);
    if (value == "wrong")
        value = wrong;
    if (value == "RIGHT") {
        value = right;
        for (char& ch : value) ch = static_cast<char>(toupper(ch));
    }
    const std::wstring path = FromUtf8(image);
    const std::wstring digest = FromUtf8(value);
    JobOptions options = JobOn(path.c_str());
    options.sha256 = digest.c_str();
    const int result = flat ? WriteFlatImage(*MakeReporter(0), options)
                            : RestoreKrvImage(*MakeReporter(0), options);
    const int expected = c.result == 4 && !flat ? -1 : c.result;
    EXPECT_EQ(result, expected) << ToUtf8(host.console);
    const std::vector<u8>& d = host.disks[1].data;
    EXPECT_EQ(d[510] == 0x55 && d[511] == 0xAA, c.result == 0) << ToUtf8(host.console);
    if (c.text != nullptr) {
        EXPECT_NE(host.console.find(c.text), std::wstring::npos) << ToUtf8(host.console);
    }
    if (c.text == MALFORMED) {
        EXPECT_EQ(host.disks[1].writes, 0);
    }
}

const DigestCase kDigests[] = {
    {"matching", "right", false, 0, nullptr},
    {"upper_case", "RIGHT", false, 0, nullptr},
    {"in_place_of_a_wrong_checksum_file", "right", true, 0, nullptr},
    {"not_matching", "wrong", false, 4, MISMATCH},
    {"one_digit_more", "right0", false, 4, MALFORMED},
    {"empty", "", false, 4, MALFORMED},
    {"not_hex", "0123456789abcdefg123456789abcdef0123456789abcdef0123456789abcdef", false, 4,
     MALFORMED},
    {"one_digit_short", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", false, 4,
     MALFORMED},
};

INSTANTIATE_TEST_SUITE_P(Digests, Sha256OptionTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kDigests)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "flat_" : "restore_") +
                                    std::get<1>(info.param).name;
                         });

// On the command line: -sha256: and -checkfirst reach the job, a malformed digest is
// refused with the disk untouched, and a wrong one leaves the disk without its boot
// signature, or untouched with -checkfirst.
TEST(OnePassCommandLineTest, Sha256AndCheckFirstReachTheJob) {
    TempDir dir;
    std::vector<u8> bytes = MakeHeader(IMAGE_FLAT, 300, "");
    bytes.insert(bytes.end(), kFlatBody.begin(), kFlatBody.end());
    const std::string image = dir.File("flat.img");
    WriteBytes(image, bytes);
    std::string wrong(64, '0');
    const std::string target = dir.File("target.img");
    struct Line {
        std::vector<std::string> args;
        int exitCode;
        const char* text;
        bool untouched;
    };
    const Line lines[] = {
        {{"-sha256:" + wrong}, 4, "***ERROR*** The image does not match its checksum file!", false},
        {{"-checkfirst", "-sha256:" + wrong},
         4,
         "***ERROR*** The image does not match its checksum file!",
         true},
        {{"-sha256:xyz"},
         4,
         "***ERROR*** -sha256: wants the image's SHA-256 as 64 hex digits!",
         true},
    };
    for (const Line& l : lines) {
        SCOPED_TRACE(l.args.back());
        WriteBytes(target, std::vector<u8>(4 << 20, STALE));
        std::vector<std::string> args = {"-writeflat", "-y", "-nor", "-td:2"};
        args.insert(args.end(), l.args.begin(), l.args.end());
        args.push_back(image);
        const ProcessResult r = RunVodra(dir, args, {{2, target}});
        EXPECT_EQ(r.exitCode, l.exitCode) << r.out;
        EXPECT_NE(r.out.find(l.text), std::string::npos) << r.out;
        const std::vector<u8> disk = ReadBytes(target);
        EXPECT_EQ(disk == std::vector<u8>(4 << 20, STALE), l.untouched);
        EXPECT_FALSE(disk[510] == 0x55 && disk[511] == 0xAA);
    }
}

// A transfer that breaks off is resumed at the byte where it stopped, and the hash goes
// on where it was: it sees every byte once, in order, and the image matches.
TEST(OnePassUrlTest, AResumedTransferKeepsTheHashGoing) {
    TempDir dir;
    ScopedEmptyBiosArea bios{dir};
    KrvImage image = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(image.ok);
    TamperPlatform host;
    FakeDisk disk = MakeFakeDisk(150, 4, 32);
    host.disks[1] = disk;
    host.server = std::make_unique<FakeRangeServer>(image.bytes);
    for (size_t request = 8; request < 40; request += 5)
        host.server->steps[request] = FakeStep{FakeAnswer::CutAfter, 0, 1000 + request, {}};
    const std::string path = dir.File("image.krv");
    WriteBytes(path, image.bytes);
    const std::wstring digest = FromUtf8(Sha256(path));
    const std::wstring url = FromUtf8(URL);
    JobOptions options = JobOn(url.c_str());
    options.sha256 = digest.c_str();
    ASSERT_EQ(RestoreKrvImage(*MakeReporter(0), options), 0) << ToUtf8(host.console);
    size_t resumed = 0;
    for (size_t i = 1; i < host.server->requests.size(); ++i) {
        const FakeRequest& before = host.server->requests[i - 1];
        const FakeRequest& q = host.server->requests[i];
        resumed += host.server->steps.count(i - 1) != 0 && q.first > before.first &&
                   q.first < before.first + before.count;
    }
    EXPECT_GE(resumed, 3u);
    const std::vector<u8> byUrl = host.disks[1].data;
    host.disks[1] = disk;
    const std::wstring file = FromUtf8(path);
    JobOptions fromFile = JobOn(file.c_str());
    fromFile.sha256 = digest.c_str();
    ASSERT_EQ(RestoreKrvImage(*MakeReporter(0), fromFile), 0);
    EXPECT_EQ(host.disks[1].data, byUrl);
}
