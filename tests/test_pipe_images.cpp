// Images from standard input: the flat write reads a pipe once, front to back, and
// writes the disk the write from the file writes; a pipe that ends early or holds a
// damaged byte leaves the disk without its boot signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "platform/host_file.h"
#include "support/images.h"
#include "support/krv_builder.h"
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
};

// cat | and a file give the same disk, with and without the digest on the command
// line, and the same texts; the restore hands a flat image to the flat write, which
// reads the stream on from its start.
TEST_F(PipeImageTest, FlatWriteFromAPipeWritesTheDiskTheFileWrites) {
    for (const char* job : {"-writeflat -y -nor", "-y -nor"}) {
        std::string fileOut;
        const std::string fromFile = MakeDisk("file.dsk");
        ASSERT_EQ(FromFile(fromFile, std::string(job) + " '" + image_ + "'", &fileOut), 0)
            << fileOut;
        for (const std::string& check : {std::string(), " -sha256:" + digest_}) {
            SCOPED_TRACE(job + check);
            std::string out;
            const std::string fromPipe = MakeDisk("pipe.dsk");
            ASSERT_EQ(FromPipe("cat '" + image_ + "'", fromPipe, job + check + " -", &out), 0)
                << out;
            EXPECT_EQ(ReadBytes(fromPipe), ReadBytes(fromFile));
            EXPECT_NE(out.find("Operation completed successfully"), std::string::npos) << out;
        }
    }
}

// A damaged byte anywhere, or a pipe that ends early, fails the job and leaves the
// disk without its boot signature; the data sectors may be written.
TEST_F(PipeImageTest, DamagedOrShortPipeLeavesNoBootSignature) {
    struct Case {
        const char* name;
        std::string source;
        const char* text;
    };
    std::vector<u8> damaged = ReadBytes(image_);
    damaged[512 + 512 * 3000 + 17] ^= 0x40;
    WriteBytes(dir_.File("damaged.img"), damaged);
    const std::vector<Case> cases = {
        {"damaged byte", "cat '" + dir_.File("damaged.img") + "'",
         "The image does not match its checksum file!"},
        {"cut short", "head -c " + std::to_string(512 + 512 * 4000) + " '" + image_ + "'",
         "***ERROR***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const std::string disk = MakeDisk("disk.dsk");
        EXPECT_NE(FromPipe(c.source, disk, "-writeflat -y -nor -sha256:" + digest_ + " -", &out), 0)
            << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        const std::vector<u8> after = ReadBytes(disk);
        EXPECT_NE(LoadLe16(&after[510]), 0xAA55) << "the disk kept or got a boot signature";
    }
}

// A flat image without its header has no length in a pipe; a KRV image needs its
// directories in the order of its folders; the confirmation would read the image:
// each is refused with the disk untouched.
TEST_F(PipeImageTest, RefusedFromAPipeWithTheDiskUntouched) {
    KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(krv.ok);
    ASSERT_TRUE(krv.WriteTo(dir_.File("flash.krv")));
    WriteBytes(dir_.File("raw.img"), PatternSectors(100, 3));
    struct Case {
        const char* name;
        std::string image;
        const char* args;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"raw flat", dir_.File("raw.img"), "-writeflat -y -nor -",
         "must begin with its image header"},
        {"KRV", dir_.File("flash.krv"), "-y -nor -",
         "A KRV image cannot be restored from standard input"},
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

// udp-sender on one side, udp-receiver piped into the flat write on the other: every
// disk ends as the write from the file leaves it. On loopback first; then a room of
// receivers, each in a network namespace of its own behind a bridge.
class UdpcastTest : public PipeImageTest {
  protected:
    void SetUp() override {
        if (!HaveTool("udp-sender") || !HaveTool("udp-receiver"))
            GTEST_SKIP() << "udpcast is not installed (Debian: udpcast); the multicast tests "
                            "need it";
        PipeImageTest::SetUp();
        fromFile_ = MakeDisk("file.dsk");
        std::string out;
        ASSERT_EQ(FromFile(fromFile_, "-writeflat -y -nor '" + image_ + "'", &out), 0) << out;
        port_ = 20000 + 2 * static_cast<int>(getpid() % 5000);
    }

    // The receiver's side of receiver i: udp-receiver on interface into vodra.
    std::string Receiver(int i, const std::string& interface) {
        const std::string n = std::to_string(i);
        return Pipeline("timeout 60 udp-receiver --nokbd --interface " + interface +
                            " --portbase " + std::to_string(port_) + " 2>/dev/null",
                        dir_.File("disk" + n + ".dsk"),
                        "-writeflat -y -nor -sha256:" + digest_ + " -",
                        dir_.File("out" + n + ".log"), dir_.File("rc" + n));
    }
    std::string Sender(int receivers, const std::string& interface) {
        return "timeout 60 udp-sender --file '" + image_ + "' --min-receivers " +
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
            EXPECT_EQ(ReadBytes(dir_.File("disk" + n + ".dsk")), ReadBytes(fromFile_));
        }
    }

    std::string fromFile_;
    int port_ = 0;
};

TEST_F(UdpcastTest, ReceiverOnLoopbackWritesTheDiskOfTheFile) {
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

TEST_F(UdpcastTest, RoomOfReceiversInTheirOwnNamespacesWritesEveryDisk) {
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
