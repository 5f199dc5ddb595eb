// Images from standard input: the flat write reads a pipe once, front to back, and
// writes the disk the write from the file writes; a pipe that ends early or holds a
// damaged byte leaves the disk without its boot signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "digest/sha256_file.h"
#include "digest/sha256_stream.h"
#include "format/image_header.h"
#include "platform/host_file.h"
#include "platform/memory_files.h"
#include "restore/restore.h"
#include "support/fake_platform.h"
#include "support/images.h"
#include "support/jobs.h"
#include "support/krv_builder.h"
#include "support/power_cut.h"
#include "support/process.h"

namespace {

constexpr u32 kDiskSectors = 20000;
constexpr u32 kImageSectors = 6000;

class PipeImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<u8> flat = MakeHeader(2, kImageSectors, "");
        std::vector<u8> body = PatternSectors(kImageSectors, 5);
        // The image's sector 0 holds the boot signature, which only a whole run writes.
        StoreLe16(&body[510], 0xAA55);
        flat.insert(flat.end(), body.begin(), body.end());
        image_ = dir_.File("flat.img");
        WriteBytes(image_, flat);
        WriteBytes(dir_.File("bios.bin"), std::vector<u8>(0x10000, 0));
        digest_ = Sha256(image_);
        KrvNode tree = SmallKrvTree();
        tree.children.push_back(KrvFolder("BIG", {KrvFile("DATA.BIN", PatternBytes(400000, 8))}));
        const KrvImage krv = BuildKrvImage(tree, {});
        ASSERT_TRUE(krv.ok);
        krv_ = dir_.File("flash.krv");
        ASSERT_TRUE(krv.WriteTo(krv_));
        krvDigest_ = Sha256(krv_);
        krvDataAt_ = krv.ClusterOffset(krv.Entry("\\BIG\\DATA.BIN").firstCluster) + 5000;
    }

    // A disk's bytes without the volume serial of the boot sector a restore puts at
    // sector 63 (the disks' sectors per track), which the clock gives.
    static std::vector<u8> WithoutSerial(std::vector<u8> disk) {
        std::fill_n(disk.begin() + 63 * 512 + 0x27, 4, 0);
        return disk;
    }

    // A disk that holds a marker and a boot signature, so that "untouched" and "no
    // boot signature" show.
    std::string MakeDisk(const std::string& name) {
        std::vector<u8> bytes(static_cast<size_t>(kDiskSectors) * 512, 0);
        StoreLe16(&bytes[510], 0xAA55);
        std::memcpy(&bytes[512 * 100], "old disk", 8);
        WriteBytes(dir_.File(name), bytes);
        return dir_.File(name);
    }

    // The shell command "source | vodra args" with disk as DSK1:, its output to log
    // and vodra's exit code to rc.
    std::string Pipeline(const std::string& source, const std::string& disk,
                         const std::string& args, const std::string& log, const std::string& rc) {
        return "set -o pipefail 2>/dev/null; " + source + " | env -u VODRA_RESET VODRA_DSK1='" +
               disk + ",heads=16,sectors=63,bps=512' VODRA_BIOS_AREA='" + dir_.File("bios.bin") +
               "' VODRA_NO_PAUSE=1 VODRA_DEBUG_OUTPUT='" + log + ".debug' '" + VodraBinary() +
               "' " + args + " > '" + log + "' 2>&1; echo $? > '" + rc + "'";
    }

    // Runs "source | vodra args" with disk as DSK1:; the exit code of vodra, its
    // output in *out.
    int FromPipe(const std::string& source, const std::string& disk, const std::string& args,
                 std::string* out) {
        const std::string log = dir_.File("out.log"), rc = dir_.File("rc");
        RunShell("bash -c \"" + Escaped(Pipeline(source, disk, args, log, rc)) + "\"");
        return ExitCodeIn(rc, log, out);
    }

    // The exit code written to rc (-1 when none was), and the output in log.
    static int ExitCodeIn(const std::string& rc, const std::string& log, std::string* out) {
        const std::vector<u8> text = ReadBytes(log);
        out->assign(text.begin(), text.end());
        const std::vector<u8> code = ReadBytes(rc);
        return code.empty() ? -1 : std::stoi(std::string(code.begin(), code.end()));
    }

    // Runs vodra on the file itself.
    int FromFile(const std::string& disk, const std::string& args, std::string* out) {
        return FromPipe("true", disk, args, out);
    }

    // text inside single quotes.
    static std::string Quoted(const std::string& text) {
        std::string quoted;
        for (char c : text) {
            if (c == '\'')
                quoted += "'\\''";
            else
                quoted += c;
        }
        return quoted;
    }
    static std::string Escaped(const std::string& text) {
        std::string escaped;
        for (char c : text) {
            if (c == '"' || c == '\\' || c == '$' || c == '`')
                escaped += '\\';
            escaped += c;
        }
        return escaped;
    }

    TempDir dir_;
    std::string image_, digest_;
    std::string krv_, krvDigest_;  // a KRV image of several folders, 400 KB of data
    size_t krvDataAt_ = 0;         // a byte of its data area
};

// cat | and a file give the same disk, with and without the digest on the command
// line, and the same texts; the restore hands a flat image to the flat write, which
// reads the stream on from its start, and restores a KRV image in one pass (the
// volume serial, which the clock gives, aside).
TEST_F(PipeImageTest, FlatWriteFromAPipeWritesTheDiskTheFileWrites) {
    struct Case {
        const char* job;
        std::string image, digest;
        const char* text;
        bool krv;
    };
    const std::vector<Case> cases = {
        {"-writeflat -y -nor", image_, digest_, "Operation completed successfully", false},
        {"-y -nor", image_, digest_, "Operation completed successfully", false},
        {"-y -nor", krv_, krvDigest_, "Completed successfully!", true},
    };
    for (const Case& c : cases) {
        std::string fileOut;
        const std::string fromFile = MakeDisk("file.dsk");
        ASSERT_EQ(FromFile(fromFile, std::string(c.job) + " '" + c.image + "'", &fileOut), 0)
            << fileOut;
        for (const std::string& check : {std::string(), " -sha256:" + c.digest}) {
            SCOPED_TRACE(c.job + check + (c.krv ? " KRV" : " flat"));
            std::string out;
            const std::string fromPipe = MakeDisk("pipe.dsk");
            ASSERT_EQ(FromPipe("cat '" + c.image + "'", fromPipe, c.job + check + " -", &out), 0)
                << out;
            if (c.krv) {
                EXPECT_EQ(WithoutSerial(ReadBytes(fromPipe)), WithoutSerial(ReadBytes(fromFile)));
            } else {
                EXPECT_EQ(ReadBytes(fromPipe), ReadBytes(fromFile));
            }
            EXPECT_NE(out.find(c.text), std::string::npos) << out;
        }
    }
}

// A damaged byte anywhere, or a pipe that ends early, fails the job and leaves the
// disk without its boot signature; the data sectors may be written.
TEST_F(PipeImageTest, DamagedOrShortPipeLeavesNoBootSignature) {
    struct Case {
        const char* name;
        std::string source;
        std::string args;
        const char* text;
    };
    std::vector<u8> damaged = ReadBytes(image_);
    damaged[512 + 512 * 3000 + 17] ^= 0x40;
    WriteBytes(dir_.File("damaged.img"), damaged);
    std::vector<u8> damagedKrv = ReadBytes(krv_);
    damagedKrv[krvDataAt_] ^= 0x40;
    WriteBytes(dir_.File("damaged.krv"), damagedKrv);
    const std::string flat = "-writeflat -y -nor -sha256:" + digest_ + " -";
    const std::string krv = "-y -nor -sha256:" + krvDigest_ + " -";
    const std::vector<Case> cases = {
        {"damaged byte", "cat '" + dir_.File("damaged.img") + "'", flat,
         "The image does not match its checksum file!"},
        {"cut short", "head -c " + std::to_string(512 + 512 * 4000) + " '" + image_ + "'", flat,
         "***ERROR***"},
        {"KRV damaged byte", "cat '" + dir_.File("damaged.krv") + "'", krv,
         "The image does not match its checksum file!"},
        {"KRV cut short", "head -c " + std::to_string(krvDataAt_) + " '" + krv_ + "'", krv,
         "error while reading data area from IMG file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const std::string disk = MakeDisk("disk.dsk");
        EXPECT_NE(FromPipe(c.source, disk, c.args, &out), 0) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        const std::vector<u8> after = ReadBytes(disk);
        EXPECT_NE(LoadLe16(&after[510]), 0xAA55) << "the disk kept or got a boot signature";
    }
}

// A flat or KRV image without its header has no length in a pipe; the confirmation
// would read the image; -checkfirst would read it twice: each is refused with the disk
// untouched.
TEST_F(PipeImageTest, RefusedFromAPipeWithTheDiskUntouched) {
    KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(krv.ok);
    ASSERT_TRUE(krv.WriteTo(dir_.File("flash.krv")));
    KrvImageOptions bare;
    bare.withHeader = false;
    ASSERT_TRUE(BuildKrvImage(SmallKrvTree(), bare).WriteTo(dir_.File("bare.krv")));
    WriteBytes(dir_.File("raw.img"), PatternSectors(100, 3));
    struct Case {
        const char* name;
        std::string image;
        std::string args;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"raw flat", dir_.File("raw.img"), "-writeflat -y -nor -",
         "must begin with its image header"},
        {"KRV without header", dir_.File("bare.krv"), "-y -nor -",
         "A KRV image cannot be restored from standard input without its image header"},
        {"KRV with -checkfirst", dir_.File("flash.krv"), "-y -nor -checkfirst -",
         "-checkfirst reads the image twice"},
        {"flat with -checkfirst", image_,
         "-writeflat -y -nor -checkfirst -sha256:" + digest_ + " -",
         "-checkfirst reads the image twice"},
        {"without -y", image_, "-writeflat -nor -", "cannot also answer the question: give -y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const std::string disk = MakeDisk("disk.dsk");
        const std::vector<u8> before = ReadBytes(disk);
        EXPECT_NE(FromPipe("cat '" + c.image + "'", disk, c.args, &out), 0) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_EQ(ReadBytes(disk), before);
    }
}

// udp-sender on one side, udp-receiver piped into the flat write or the KRV restore
// on the other: every disk ends as the job from the file leaves it (a KRV restore's
// volume serial, which the clock gives, aside). On loopback first; then a room of
// receivers, each in a network namespace of its own behind a bridge.
class UdpcastTest : public PipeImageTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        if (!HaveTool("udp-sender") || !HaveTool("udp-receiver"))
            GTEST_SKIP() << "udpcast is not installed (Debian: udpcast); the multicast tests "
                            "need it";
        PipeImageTest::SetUp();
        krvImage_ = GetParam();
        sent_ = krvImage_ ? krv_ : image_;
        job_ =
            krvImage_ ? "-y -nor -sha256:" + krvDigest_ : "-writeflat -y -nor -sha256:" + digest_;
        fromFile_ = MakeDisk("file.dsk");
        std::string out;
        ASSERT_EQ(FromFile(fromFile_, job_ + " '" + sent_ + "'", &out), 0) << out;
        port_ = 20000 + 2 * static_cast<int>(getpid() % 5000);
    }

    // The receiver's side of receiver i: udp-receiver on interface into vodra.
    std::string Receiver(int i, const std::string& interface) {
        const std::string n = std::to_string(i);
        return Pipeline("timeout 60 udp-receiver --nokbd --interface " + interface +
                            " --portbase " + std::to_string(port_) + " 2>/dev/null",
                        dir_.File("disk" + n + ".dsk"), job_ + " -", dir_.File("out" + n + ".log"),
                        dir_.File("rc" + n));
    }
    std::string Sender(int receivers, const std::string& interface) {
        return "timeout 60 udp-sender --file '" + sent_ + "' --min-receivers " +
               std::to_string(receivers) + " --nokbd --interface " + interface + " --portbase " +
               std::to_string(port_) + " >/dev/null 2>&1";
    }
    // Every receiver's disk is the file's.
    void ExpectDisks(int receivers) {
        for (int i = 0; i < receivers; ++i) {
            SCOPED_TRACE("receiver " + std::to_string(i));
            std::string out;
            const std::string n = std::to_string(i);
            EXPECT_EQ(ExitCodeIn(dir_.File("rc" + n), dir_.File("out" + n + ".log"), &out), 0)
                << out;
            const std::vector<u8> disk = ReadBytes(dir_.File("disk" + n + ".dsk"));
            if (krvImage_) {
                EXPECT_EQ(WithoutSerial(disk), WithoutSerial(ReadBytes(fromFile_)));
            } else {
                EXPECT_EQ(disk, ReadBytes(fromFile_));
            }
        }
    }

    bool krvImage_ = false;  // the KRV image, else the flat one
    std::string sent_, job_;
    std::string fromFile_;
    int port_ = 0;
};

TEST_P(UdpcastTest, ReceiverOnLoopbackWritesTheDiskOfTheFile) {
    MakeDisk("disk0.dsk");
    const std::string script =
        "(" + Receiver(0, "lo") + ") & sleep 0.3; " + Sender(1, "lo") + "; wait";
    RunShell("bash -c \"" + Escaped(script) + "\"");
    ExpectDisks(1);
}

// A room on a bridge: namespace 0 holds the sender, 1 to receivers the receivers,
// each on a veth pair with 10.213.N.(10+i); everything made is removed, whatever way
// the test ends.
class NetworkRoom {
  public:
    ~NetworkRoom() {
        for (const std::string& link : links_) RunShell("ip link del " + link + " 2>/dev/null");
        for (const std::string& ns : namespaces_) RunShell("ip netns del " + ns + " 2>/dev/null");
        if (!bridge_.empty())
            RunShell("ip link del " + bridge_ + " 2>/dev/null");
    }
    // False when the host does not let them be made.
    bool Build(int receivers) {
        const std::string tag = std::to_string(getpid() % 100000);
        const std::string net = "10.213." + std::to_string(getpid() % 200 + 20) + ".";
        if (RunShell("ip link add vdb" + tag + " type bridge mcast_snooping 0 2>/dev/null") != 0)
            return false;
        bridge_ = "vdb" + tag;
        if (RunShell("ip link set dev " + bridge_ + " up") != 0)
            return false;
        for (int i = 0; i <= receivers; ++i) {
            const std::string ns = "vdns" + tag + "_" + std::to_string(i);
            const std::string outside = "vdo" + tag + "_" + std::to_string(i);
            if (RunShell("ip netns add " + ns) != 0)
                return false;
            namespaces_.push_back(ns);
            if (RunShell("ip link add " + outside + " type veth peer name net0 netns " + ns) != 0)
                return false;
            links_.push_back(outside);
            // udpcast sends to the interface's broadcast address: brd + sets it.
            const std::string in = "ip netns exec " + ns + " ip ";
            if (RunShell("ip link set dev " + outside + " master " + bridge_ + " up && " + in +
                         "addr add " + net + std::to_string(10 + i) + "/24 brd + dev net0 && " +
                         in + "link set dev net0 up && " + in + "link set dev lo up && " + in +
                         "route add default dev net0") != 0)
                return false;
        }
        return true;
    }
    const std::vector<std::string>& Namespaces() const { return namespaces_; }

  private:
    std::vector<std::string> namespaces_;
    std::vector<std::string> links_;
    std::string bridge_;
};

TEST_P(UdpcastTest, RoomOfReceiversInTheirOwnNamespacesWritesEveryDisk) {
    constexpr int kReceivers = 3;
    if (geteuid() != 0 || !HaveTool("ip"))
        GTEST_SKIP() << "network namespaces need root and ip (iproute2)";
    NetworkRoom room;
    if (!room.Build(kReceivers))
        GTEST_SKIP() << "this host does not let the test make network namespaces, veth pairs "
                        "and a bridge";
    std::string script;
    for (int i = 0; i < kReceivers; ++i) {
        MakeDisk("disk" + std::to_string(i) + ".dsk");
        script += "ip netns exec " + room.Namespaces()[i + 1] + " bash -c '" +
                  Quoted(Receiver(i, "net0")) + "' & ";
    }
    script += "sleep 0.5; ip netns exec " + room.Namespaces()[0] + " " +
              Sender(kReceivers, "net0") + "; wait";
    RunShell("bash -c \"" + Escaped(script) + "\"");
    ExpectDisks(kReceivers);
}

INSTANTIATE_TEST_SUITE_P(Images, UdpcastTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "krv" : "flat"; });

}  // namespace

namespace {

// The stream's File on a real pipe: the kept start read again by any File opened on
// it, jumps forward, and no way back behind what it keeps or to an end it cannot know.
TEST(InputStreamFile, ReadsAPipeOnceKeepingItsStart) {
    const std::vector<u8> bytes = PatternSectors(600, 7);  // 300 KiB: beyond the kept start
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    std::shared_ptr<InputStream> stream = MakeInputStream(fds[0]);
    std::unique_ptr<File> file = OpenInputStream(stream);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->Sequential());
    std::vector<u8> got(4096);
    ASSERT_EQ(file->Read(got.data(), 512, 2), 2u);
    EXPECT_EQ(file->Tell(), 1024);
    EXPECT_FALSE(file->Seek(0, SEEK_END));
    ASSERT_TRUE(file->Seek(0, SEEK_SET));
    ASSERT_EQ(file->Read(got.data(), 1, 1024), 1024u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1024, bytes.begin()));
    // Forward past the kept start: the bytes between are read and dropped.
    ASSERT_TRUE(file->Seek(200000, SEEK_SET));
    ASSERT_EQ(file->Read(got.data(), 1, 4096), 4096u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 200000));
    EXPECT_EQ(file->Tell(), 204096);
    EXPECT_FALSE(file->Seek(100000, SEEK_SET)) << "behind the stream and not kept";
    EXPECT_FALSE(file->Seek(-1, SEEK_CUR));
    EXPECT_TRUE(file->Seek(0, SEEK_CUR));
    // Another File on the stream starts at its first byte, from what was kept.
    std::unique_ptr<File> again = OpenInputStream(stream);
    ASSERT_EQ(again->Read(got.data(), 1, 512), 512u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, bytes.begin()));
    // The rest to the end, then short reads.
    std::vector<u8> rest(bytes.size());
    EXPECT_EQ(file->Read(rest.data(), 1, rest.size()), bytes.size() - 204096);
    EXPECT_EQ(file->Read(rest.data(), 1, 1), 0u);
    writer.join();
    close(fds[0]);
}

}  // namespace

// The KRV restore from standard input, in the process: one pass over a stream that
// keeps only its start, against the restore of the same image from the file.
namespace {

constexpr wchar_t kStdin[] = L"-";
const wchar_t kFixupFailed[] = L"***ERROR*** error while updating FATs and directories....\n";
const wchar_t kMismatch[] = L"***ERROR*** The image does not match its checksum file!\n";
const wchar_t kUnusable[] = L"***ERROR*** DSK1: holds no usable volume now; run the restore again!";
const wchar_t kInvalid[] = L"***ERROR*** Invalid image file!\r\n";

// The fake host, whose standard input is a stream in memory of the bytes given.
class StreamHost : public FakePlatform {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        if (std::wcscmp(path, kStdin) == 0 && mode == FileMode::Read) {
            std::unique_ptr<File> file = input.OpenFile(path, mode);
            if (interruptAtByte < 0 || !file)
                return file;
            return std::make_unique<InterruptedAt>(std::move(file), interruptAtByte, this);
        }
        return FakePlatform::OpenFile(path, mode);
    }

    // Restores bytes onto DSK1:, from standard input or from a file of them; with a
    // digest (64 hex digits) given as -sha256.
    int Restore(const std::vector<u8>& bytes, bool fromStream, const std::string& digest = "",
                bool checkFirst = false) {
        const std::wstring file = FromUtf8(dir.File("image.krv"));
        if (fromStream) {
            input.PutStandardInput(bytes);
        } else {
            WriteBytes(dir.File("image.krv"), bytes);
        }
        const std::wstring hex = FromUtf8(digest);
        JobOptions options = JobOn(fromStream ? kStdin : file.c_str());
        if (!digest.empty())
            options.sha256 = hex.c_str();
        options.checkFirst = checkFirst;
        return RestoreKrvImage(*MakeReporter(0), options);
    }

    TempDir dir;
    ScopedEmptyBiosArea biosArea{dir};
    MemoryFiles input;  // standard input
    // A read of standard input that reaches this byte stops there, as one that waits
    // for its writer when a signal (SIGTERM) arrives; -1: never.
    i64 interruptAtByte = -1;

  private:
    class InterruptedAt : public File {
      public:
        InterruptedAt(std::unique_ptr<File> inner, i64 at, StreamHost* host)
            : inner_(std::move(inner)), at_(at), host_(host) {}
        size_t Read(void* buffer, size_t size, size_t count) override {
            const i64 from = inner_->Tell();
            const i64 wanted = static_cast<i64>(size * count);
            if (from + wanted <= at_)
                return inner_->Read(buffer, size, count);
            host_->interruptSignal = SIGTERM;
            return from < at_ ? inner_->Read(buffer, size, static_cast<size_t>(at_ - from) / size)
                              : 0;
        }
        size_t Write(const void* data, size_t size, size_t count) override {
            return inner_->Write(data, size, count);
        }
        bool Seek(i64 offset, int whence) override { return inner_->Seek(offset, whence); }
        i64 Tell() override { return inner_->Tell(); }
        bool Flush() override { return inner_->Flush(); }
        bool Close() override { return inner_->Close(); }
        bool Sequential() const override { return true; }

      private:
        std::unique_ptr<File> inner_;
        i64 at_;
        StreamHost* host_;
    };
};

std::string HexDigest(const std::vector<u8>& bytes) {
    Sha256Stream hash;
    Sha256Digest digest;
    EXPECT_TRUE(hash.Add(bytes.data(), bytes.size()) && hash.Finish(&digest));
    return FormatChecksumLine(digest, "x").substr(0, 64);
}

// Folders nested levels deep from the root, a small file in the deepest.
KrvNode DeepTree(int levels) {
    KrvNode node = KrvFile("LEAF.TXT", PatternBytes(700, 3));
    for (int level = levels; level >= 1; --level) {
        char name[16];
        std::snprintf(name, sizeof name, "L%03d", level % 1000);
        node = KrvFolder(name, {node, KrvFile("AT.BIN", PatternBytes(100 + level, level))});
    }
    KrvNode root;
    root.isDirectory = true;
    root.children = {node, KrvFile("TOP.BIN", PatternBytes(5000, 9))};
    return root;
}

KrvNode LongNameTree() {
    KrvNode root;
    root.isDirectory = true;
    root.children = {
        KrvFolder("PROGRA~1",
                  {KrvFile("READ~1.TXT", PatternBytes(3000, 1), "Read me before anything else.txt"),
                   KrvFolder("SETT~1", {KrvFile("A.INI", PatternBytes(40, 2))},
                             "Settings of every user")},
                  "Program Files"),
        KrvFile("NOTES~1.TXT", PatternBytes(9000, 4), "notes of the terminal.txt"),
    };
    return root;
}

// A folder of files entries spanning many clusters (files small, empty or not), and
// more behind it.
KrvNode ManyEntriesTree(int files) {
    std::vector<KrvNode> entries;
    for (int i = 0; i < files; ++i) {
        char name[20];
        std::snprintf(name, sizeof name, "F%05d.TXT", i % 100000);
        entries.push_back(KrvFile(name, i % 997 == 0 ? PatternBytes(600, i) : std::vector<u8>{}));
    }
    KrvNode root;
    root.isDirectory = true;
    root.children = {KrvFolder("MANY", entries),
                     KrvFolder("AFTER", {KrvFile("Z.BIN", PatternBytes(4000, 7))})};
    return root;
}

KrvNode EmptyFolderTree() {
    KrvNode root;
    root.isDirectory = true;
    root.children = {KrvFolder("EMPTY", {}), KrvFolder("HOLDS", {KrvFolder("EMPTY2", {})}),
                     KrvFile("LAST.BIN", PatternBytes(2500, 5))};
    return root;
}

struct TreeCase {
    const char* name;
    KrvNode (*tree)();
    u8 sectorsPerCluster;
};

const TreeCase kTrees[] = {
    {"small", SmallKrvTree, 4},
    {"deep_folders", [] { return DeepTree(60); }, 4},
    {"long_names", LongNameTree, 4},
    // More entries than one copy chunk holds: the folder comes in pieces.
    {"folder_of_many_entries", [] { return ManyEntriesTree(34000); }, 4},
    {"empty_folders", EmptyFolderTree, 4},
    {"eight_sector_clusters", SmallKrvTree, 8},
};

struct TargetCase {
    const char* name;
    u32 cylinders, heads, sectorsPerTrack;
};

void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

// Smaller than the image's volume (125024 sectors), and larger.
const TargetCase kTargets[] = {{"smaller", 150, 4, 32}, {"larger", 600, 16, 63}};

class KrvStreamTest : public ::testing::TestWithParam<std::tuple<TreeCase, TargetCase>> {};

TEST_P(KrvStreamTest, RestoreFromAStreamWritesTheDiskTheFileWrites) {
    const TreeCase& tree = std::get<0>(GetParam());
    const TargetCase& target = std::get<1>(GetParam());
    KrvImageOptions options;
    options.sectorsPerCluster = tree.sectorsPerCluster;
    const KrvImage image = BuildKrvImage(tree.tree(), options);
    ASSERT_TRUE(image.ok);
    const FakeDisk before = MakeFakeDisk(target.cylinders, target.heads, target.sectorsPerTrack);
    StreamHost host;
    host.disks[1] = before;
    ASSERT_EQ(host.Restore(image.bytes, false), 0) << ToUtf8(host.console);
    const std::vector<u8> fromFile = host.disks[1].data;
    ASSERT_TRUE(Signed(fromFile));
    for (const std::string& digest : {std::string(), HexDigest(image.bytes)}) {
        SCOPED_TRACE(digest.empty() ? "unchecked" : "with -sha256");
        host.disks[1] = before;
        host.console.clear();
        ASSERT_EQ(host.Restore(image.bytes, true, digest), 0) << ToUtf8(host.console);
        EXPECT_TRUE(host.disks[1].data == fromFile);
        EXPECT_EQ(host.input.StandardInputTaken(), image.bytes.size())
            << "the stream was not read to its end";
        EXPECT_NE(host.console.find(L"Completed successfully!"), std::wstring::npos)
            << ToUtf8(host.console);
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, KrvStreamTest,
                         ::testing::Combine(::testing::ValuesIn(kTrees),
                                            ::testing::ValuesIn(kTargets)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// PAD.BIN, then D holding E holding X.TXT: E's run lies behind D's once the pad's
// clusters are free and E moved into them.
KrvNode BehindTree() {
    KrvNode root;
    root.isDirectory = true;
    root.children = {KrvFile("PAD.BIN", PatternBytes(4096, 1)),
                     KrvFolder("D", {KrvFolder("E", {KrvFile("X.TXT", PatternBytes(50, 2))})}),
                     KrvFile("TAIL.BIN", PatternBytes(3000, 3))};
    return root;
}

enum class Damage {
    Behind,
    ClaimedTwice,
    TooDeep,
    NamesRoot,
    Outside,
    Truncated,
    Mismatch,
    NoCluster,
    NoFolderSize,
    BrokenChain,
    DotDotFolder,
};

struct DamageCase {
    const char* name;
    Damage damage;
    const wchar_t* text;   // the job's error text
    const wchar_t* cause;  // its debug line, if any
    bool fileRestores;     // the same image restores from the file
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

// The image of the case's damage; *digest the one the job is given, if any.
std::vector<u8> Damaged(Damage damage, std::string* digest) {
    KrvImage image = BuildKrvImage(damage == Damage::TooDeep ? DeepTree(130) : BehindTree(), {});
    EXPECT_TRUE(image.ok);
    std::vector<u8>& b = image.bytes;
    if (damage == Damage::TooDeep)
        return b;
    const KrvEntryInfo pad = image.Entry("\\PAD.BIN");
    const KrvEntryInfo e = image.Entry("\\D\\E");
    switch (damage) {
        case Damage::Behind: {
            // E's cluster moves to the pad's first, which nothing claims any more.
            std::memcpy(&b[image.ClusterOffset(pad.firstCluster)],
                        &b[image.ClusterOffset(e.firstCluster)], 2048);
            StoreLe16(&b[e.offset + 26], pad.firstCluster);
            StoreLe16(&b[pad.offset + 26], 0);
            StoreLe32(&b[pad.offset + 28], 0);
            break;
        }
        case Damage::ClaimedTwice:
            StoreLe16(&b[image.Entry("\\TAIL.BIN").offset + 26], pad.firstCluster);
            break;
        case Damage::NamesRoot:
            StoreLe16(&b[e.offset + 26], 0);
            break;
        case Damage::Outside:
            StoreLe16(&b[e.offset + 26], static_cast<u16>(image.clustersUsed + 40));
            break;
        case Damage::Truncated:
            b.resize(image.ClusterOffset(image.Entry("\\TAIL.BIN").firstCluster) + 700);
            break;
        case Damage::Mismatch:
            *digest = HexDigest(b);
            b[image.ClusterOffset(image.Entry("\\TAIL.BIN").firstCluster) + 5] ^= 0x10;
            break;
        // Trees that no capture lays out: a file with a size and no cluster, a folder
        // without its size (as a plain volume keeps it), a run that the image's FAT
        // does not chain as one, a folder named as a parent's own entry.
        case Damage::NoCluster:
            StoreLe16(&b[image.Entry("\\TAIL.BIN").offset + 26], 0);
            break;
        case Damage::NoFolderSize:
            StoreLe32(&b[image.Entry("\\D").offset + 28], 0);
            break;
        case Damage::BrokenChain:
            for (u32 copy = 0; copy < 2; ++copy)
                StoreLe16(&b[image.FatOffset(copy) + 2 * size_t{pad.firstCluster}], 0xFFFF);
            break;
        case Damage::DotDotFolder:
            std::memcpy(&b[e.offset], "..         ", 11);
            break;
        case Damage::TooDeep:
            break;
    }
    return b;
}

class KrvStreamDamageTest : public ::testing::TestWithParam<DamageCase> {};

// Damage found on the way stops the job with its text and leaves the disk without
// its boot signature; the next good run makes it whole.
TEST_P(KrvStreamDamageTest, StopsWithoutBootSignatureAndAGoodRunMakesTheDiskWhole) {
    const DamageCase& c = GetParam();
    std::string digest;
    const std::vector<u8> damaged = Damaged(c.damage, &digest);
    const KrvImage good = BuildKrvImage(BehindTree(), {});
    ASSERT_TRUE(good.ok);
    StreamHost host;
    const FakeDisk fresh = MakeFakeDisk(150, 4, 32);
    host.disks[1] = fresh;
    ASSERT_EQ(host.Restore(good.bytes, false), 0) << ToUtf8(host.console);
    ASSERT_TRUE(Signed(host.disks[1].data));

    host.console.clear();
    host.debug.clear();
    EXPECT_EQ(host.Restore(damaged, true, digest), -1) << ToUtf8(host.console);
    EXPECT_FALSE(Signed(host.disks[1].data)) << ToUtf8(host.console);
    EXPECT_NE(host.console.find(c.text), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_EQ(host.console.find(L"Completed successfully!"), std::wstring::npos);
    if (c.cause != nullptr) {
        EXPECT_NE(host.debug.find(c.cause), std::wstring::npos) << ToUtf8(host.debug);
    }
    EXPECT_GT(host.disks[1].writes, 0) << "refused before the first write";

    // The good image from the stream, onto what the failure left, makes the disk the
    // restore from the file makes of it.
    const FakeDisk left = host.disks[1];
    host.console.clear();
    ASSERT_EQ(host.Restore(good.bytes, false), 0) << ToUtf8(host.console);
    const std::vector<u8> whole = host.disks[1].data;
    host.disks[1] = left;
    ASSERT_EQ(host.Restore(good.bytes, true), 0) << ToUtf8(host.console);
    EXPECT_TRUE(host.disks[1].data == whole);

    // From the file, the dry run refuses it before the first write, or restores it.
    host.disks[1] = fresh;
    EXPECT_EQ(host.Restore(damaged, false, digest) == 0, c.fileRestores) << ToUtf8(host.console);
}

// clang-format off
const DamageCase kDamages[] = {
    {"folder_behind_its_parent", Damage::Behind,       kFixupFailed, L"lies behind the sectors already read", true},
    {"cluster_claimed_twice",    Damage::ClaimedTwice, kFixupFailed, L"is claimed twice",                    false},
    {"folders_too_deep",         Damage::TooDeep,      kFixupFailed, L"nested deeper than 128 levels",       false},
    {"folder_names_the_root",    Damage::NamesRoot,    kFixupFailed, L"names the root",                      false},
    {"folder_outside_the_image", Damage::Outside,      kFixupFailed, L"lies outside the image",              false},
    {"stream_cut_short",         Damage::Truncated,    L"***ERROR*** error while reading data area from IMG file....\n", nullptr, false},
    {"digest_does_not_match",    Damage::Mismatch,     kMismatch,    nullptr,                                false},
    {"file_with_a_size_and_no_cluster", Damage::NoCluster, kFixupFailed, L"has no first cluster", false},
    {"folder_without_its_size",  Damage::NoFolderSize, kFixupFailed, L"has no size",                         false},
    {"run_not_one_chain",        Damage::BrokenChain,  kFixupFailed, L"is not one chain in the image's FAT",  false},
    {"folder_named_dot_dot",     Damage::DotDotFolder, kFixupFailed, L"stands where a folder's own two do not", false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Damages, KrvStreamDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A power cut after any write of a restore from a stream leaves the disk as it was,
// without its boot signature, or whole; the next run makes it whole.
TEST(KrvStreamPowerCut, EveryCutLeavesTheOldDiskNoSignatureOrTheWholeDisk) {
    const KrvImage image = BuildKrvImage(DeepTree(3), {});
    ASSERT_TRUE(image.ok);
    const std::string digest = HexDigest(image.bytes);
    FakeDisk before = MakeFakeDisk(150, 4, 32);
    StoreLe16(&before.data[510], 0xAA55);
    std::memcpy(&before.data[512 * 3000], "old disk", 8);
    StreamHost reference;
    reference.disks[1] = before;
    ASSERT_EQ(reference.Restore(image.bytes, true, digest), 0) << ToUtf8(reference.console);
    const std::vector<u8> whole = reference.disks[1].data;
    const int writes = reference.disks[1].writes;
    ASSERT_GT(writes, 3);
    ExpectEveryPowerCutSafe<StreamHost>(before, whole, writes, [&](StreamHost& host) {
        return host.Restore(image.bytes, true, digest);
    });
}

// A signal while the stream waits for its writer stops the restore as an interrupt,
// with the disk left without its boot signature.
TEST(KrvStreamInterrupt, SignalWhileTheStreamWaitsStopsTheRestoreAsAnInterrupt) {
    KrvNode tree = ManyEntriesTree(3000);
    tree.children.push_back(KrvFile("DATA.BIN", PatternBytes(1 << 20, 7)));
    const KrvImage image = BuildKrvImage(tree, {});
    ASSERT_TRUE(image.ok);
    StreamHost host;
    host.disks[1] = MakeFakeDisk(150, 4, 32);
    StoreLe16(&host.disks[1].data[510], 0xAA55);
    // In the data, well behind the head the checks read.
    host.interruptAtByte = static_cast<i64>(image.bytes.size()) - (256 << 10);
    EXPECT_NE(host.Restore(image.bytes, true), 0);
    EXPECT_NE(host.console.find(L"***ERROR*** The operation was interrupted!\n"),
              std::wstring::npos)
        << ToUtf8(host.console);
    EXPECT_NE(host.console.find(kUnusable), std::wstring::npos) << ToUtf8(host.console);
    EXPECT_EQ(host.console.find(L"error while reading data area"), std::wstring::npos)
        << ToUtf8(host.console);
    EXPECT_GT(host.disks[1].writes, 1);
    EXPECT_NE(LoadLe16(&host.disks[1].data[510]), 0xAA55);
}

// Refused before the first write: a stream without the header that gives its length,
// or whose header gives none; -checkfirst, which would read it twice; a head (boot
// sector and areas up to the root directory) that reaches past what the stream keeps,
// or a stream that ends inside it.
TEST(KrvStreamRefusal, RefusedBeforeTheFirstWrite) {
    KrvImageOptions bare;
    bare.withHeader = false;
    KrvImageOptions far;
    far.partitionStart = 200;  // the boot sector 100 KiB into the stream
    const KrvImage image = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(image.ok);
    KrvImage noCount = image;
    StoreLe32(&noCount.bytes[IH_SECTOR_COUNT], 0);
    noCount.Reseal();
    std::vector<u8> cut = image.bytes;
    cut.resize(image.SectorOffset(image.rootDirSector) - 4096);
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        bool checkFirst;
        const wchar_t* text;
    };
    const wchar_t* noHeader = L"cannot be restored from standard input without its image header";
    const std::vector<Case> cases = {
        {"without a header", BuildKrvImage(SmallKrvTree(), bare).bytes, false, noHeader},
        {"no sector count", noCount.bytes, false, noHeader},
        {"checkfirst", image.bytes, true, L"-checkfirst reads the image twice"},
        {"boot sector past the kept start", BuildKrvImage(SmallKrvTree(), far).bytes, false,
         kInvalid},
        {"ends before its root directory", cut, false, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamHost host;
        FakeDisk disk = MakeFakeDisk(150, 4, 32);
        StoreLe16(&disk.data[510], 0xAA55);
        host.disks[1] = disk;
        EXPECT_EQ(host.Restore(c.bytes, true, HexDigest(c.bytes), c.checkFirst), -1);
        EXPECT_NE(host.console.find(c.text), std::wstring::npos) << ToUtf8(host.console);
        EXPECT_EQ(host.console.find(kUnusable), std::wstring::npos) << ToUtf8(host.console);
        EXPECT_EQ(host.disks[1].writes, 0);
        EXPECT_TRUE(host.disks[1].data == disk.data);
    }
}

}  // namespace
