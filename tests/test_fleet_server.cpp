// Images by URL against real web servers on 127.0.0.1: nginx as a site runs it, and
// small Python servers of the test's own that misbehave. Each server is started for
// one test and stopped at its end, also when the test fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "base/byte_order.h"
#include "support/damage.h"
#include "support/fat_builder.h"
#include "support/images.h"
#include "support/krv_builder.h"
#include "support/local_server.h"
#include "support/process.h"
#include "support/signing.h"

namespace {

// A range server of the test's own. mode "drop-once": the second request is cut off
// half way through its body (after that the server behaves); "no-ranges": every
// request gets the whole file with 200; "vanish-after-N": from request N + 1 on, every
// file is gone (404); "forbid-checksums": a checksum file is answered 403.
constexpr char kPythonServer[] = R"PY(
import http.server, os, sys
root, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
state = {"requests": 0}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        state["requests"] += 1
        path = os.path.join(root, self.path.lstrip("/"))
        gone = mode.startswith("vanish-after-") and state["requests"] > int(mode[13:])
        if mode == "forbid-checksums" and path.endswith(".sha256"):
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if gone or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        rng = self.headers.get("Range")
        if mode == "no-ranges" or not rng:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        first, last = rng.split("=")[1].split("-")
        first, last = int(first), min(int(last), len(data) - 1)
        body = data[first:last + 1]
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("ETag", '"fixed"')
        self.end_headers()
        if mode == "drop-once" and state["requests"] == 2 and len(body) > 1:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            open(os.path.join(root, "..", "dropped"), "w").close()
            self.connection.shutdown(2)
            self.close_connection = True
            return
        self.wfile.write(body)
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

// With 512 bytes a sector this makes disks of 10,240,000 bytes, more than the 6000 sectors of the
// flat image and the file of about 3 MB in the KRV image need.
constexpr u32 DISK_SECTORS = 20000;

class FleetServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        www_ = dir_.File("www");
        // nginx/logs must exist before a server starts: Server opens its log there, and nginx
        // creates its error log but not the directory for it.
        ASSERT_EQ(RunShell("mkdir -p '" + www_ + "' '" + dir_.File("nginx/logs") + "'"), 0);
        // A KRV image with a file of several read-ahead windows, and a flat image.
        KrvNode root = SmallKrvTree();
        // 3 * 1024 * 1024 + 5000 is 3,150,728 bytes. The odd 5000 keeps the file from ending on a
        // whole megabyte or a whole sector.
        root.children.push_back(KrvFile("BIG.BIN", PatternBytes(3 * 1024 * 1024 + 5000, 9)));
        KrvImage krv = BuildKrvImage(root, {});
        ASSERT_TRUE(krv.ok);
        ASSERT_TRUE(krv.WriteTo(www_ + "/flash.krv"));
        // The flat image is its header directly followed by the sectors, joined into one buffer
        // and written as one file.
        std::vector<u8> flat = MakeHeader(2, 6000, "");
        std::vector<u8> body = PatternSectors(6000, 5);
        flat.insert(flat.end(), body.begin(), body.end());
        WriteBytes(www_ + "/flat.img", flat);
        WriteBytes(dir_.File("bios.bin"), std::vector<u8>(0x10000, 0));
    }

    // A server that takes uploads: PUT, DELETE and MOVE anywhere, of any size but
    // below /small/, which refuses a body of more than a kilobyte.
    static constexpr char kDavLines[] =
        "    dav_methods PUT DELETE MOVE;\n    client_max_body_size 0;\n"
        "    location /small/ { client_max_body_size 1k; }\n";
    bool dav_ = false;

    // tls: HTTPS with a self-signed certificate made here, which no client trusts.
    void StartNginx(bool tls = false) {
        const std::string nginx = FindNginx();
        if (nginx.empty())
            GTEST_SKIP()
                << "nginx is not installed (Debian: nginx-light); the server tests need it";
        const std::string prefix = dir_.File("nginx");
        if (tls) {
            if (!HaveTool("openssl"))
                GTEST_SKIP() << "openssl is not installed; the certificate test needs it";
            ASSERT_EQ(RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                               "-nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                               prefix + "/key.pem' -out '" + prefix + "/cert.pem' 2>/dev/null"),
                      0);
        }
        const std::string log = prefix + "/logs/stderr.log";
        server_ = LaunchNginx(
            nginx, prefix, [&](int port) { return ServerLines(prefix, port, tls); }, log, &port_);
        if (!server_)
            FAIL() << "the server did not start; see " << log;
    }

    std::string ServerLines(const std::string& prefix, int port, bool tls) const {
        std::string listen = "127.0.0.1:" + std::to_string(port);
        if (tls) {
            listen += " ssl;\n    ssl_certificate " + prefix +
                      "/cert.pem;\n    ssl_certificate_key " + prefix + "/key.pem";
        }
        return "    listen " + listen + ";\n    root " + www_ + ";\n" + (dav_ ? kDavLines : "");
    }

    // Starts the server that argv(port) gives on a free port.
    template <typename Argv>
    void Launch(Argv argv, const std::string& log) {
        server_ = LaunchServer(argv, log, &port_);
        if (!server_)
            FAIL() << "the server did not start; see " << log;
    }

    void StartPython(const std::string& mode) {
        if (!HaveTool("python3"))
            GTEST_SKIP() << "python3 is not installed; the misbehaving server needs it";
        const std::string script = dir_.File("server.py");
        // strlen leaves out the closing null of the literal, which does not belong in the script.
        WriteBytes(script, std::vector<u8>(kPythonServer, kPythonServer + strlen(kPythonServer)));
        // execv needs a path, not a bare name. If python3 is not in /usr/bin, env is run instead
        // and searches PATH for it, with "python3" as its first argument.
        std::string python = "/usr/bin/python3";
        if (access(python.c_str(), X_OK) != 0)
            python = "/usr/bin/env";
        std::vector<std::string> argv = {python};
        if (python == "/usr/bin/env")
            argv.push_back("python3");
        Launch(
            [&](int port) {
                // Works on a copy, because the callback may run several times and argv must not
                // grow with each attempt. The order of script, root, port and mode is the one in
                // which the script reads sys.argv.
                std::vector<std::string> a = argv;
                a.insert(a.end(), {script, www_, std::to_string(port), mode});
                return a;
            },
            dir_.File("python.log"));
    }

    // Valid only after a server was started, since port_ is 0 until then. The name is given
    // without a leading slash.
    std::string Url(const std::string& name, const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

    // A disk of DISK_SECTORS sectors that holds a marker, so that "untouched" shows.
    std::string MakeDisk(const std::string& name) {
        // Starts as zeros with two marks. The little-endian 0xAA55 at 510 puts the bytes 55 AA
        // there, the boot signature that ServerGoneTest expects to be lost. The text at byte
        // 51,200, the start of sector 100, is overwritten by a job that really writes. An existing
        // disk of the same name must not be expected to survive.
        std::vector<u8> bytes(DISK_SECTORS * 512, 0);
        StoreLe16(&bytes[510], 0xAA55);
        std::memcpy(&bytes[512 * 100], "old disk", 8);
        WriteBytes(dir_.File(name), bytes);
        return dir_.File(name);
    }

    ProcessResult Vodra(const std::string& disk, std::vector<std::string> args) {
        ProcessOptions o;
        o.env["VODRA_DSK1"] = disk + ",heads=16,sectors=63,bps=512";
        o.env["VODRA_BIOS_AREA"] = dir_.File("bios.bin");
        o.env["VODRA_NO_PAUSE"] = "1";
        o.env["VODRA_DEBUG_OUTPUT"] = dir_.File("debug.log");
        o.env["no_proxy"] = "127.0.0.1";
        o.env["NO_PROXY"] = "127.0.0.1";
        o.keepFds = keepFds_;
        o.unsetEnv = {"VODRA_RESET", "http_proxy", "HTTP_PROXY", "https_proxy",
                      "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
        args.insert(args.begin(), VodraBinary());
        return RunProcess(args, o);
    }

    // Runs vodra with a calling program's channel; the lines it received.
    std::string CallerLines(const std::string& disk, std::vector<std::string> args, int* exitCode) {
        // Returns nothing and leaves *exitCode as it was if no pipe can be made. Callers therefore
        // start with -1, which then fails their check of the exit code.
        int fds[2];
        if (pipe(fds) != 0)
            return {};
        // The program is told the number of the descriptor, so the child must have the writing end
        // open under this same number, which keepFds_ arranges.
        args.insert(args.begin(), "-pm:" + std::to_string(fds[1]));
        // The child inherits the writing end; the test keeps only the reading one.
        keepFds_ = {fds[1]};
        ProcessResult r = Vodra(disk, args);
        keepFds_.clear();
        // The test's own copy of the writing end has to be closed before the loop, as read reports
        // the end only when no writer is left. The pipe is emptied after the run, so what the
        // program sends must fit into the pipe's buffer.
        close(fds[1]);
        std::string lines;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) lines.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        *exitCode = r.exitCode;
        return lines;
    }

    TempDir dir_;
    std::vector<int> keepFds_;
    std::string www_;
    int port_ = 0;
    std::unique_ptr<ServerProcess> server_;
};

// The disk without the volume serial number, which a restore takes from the clock.
std::vector<u8> WithoutSerial(std::vector<u8> disk) {
    // 0x1C6 holds the first sector of the first partition in the partition table, and the serial
    // number is 0x27 bytes into that partition's boot sector. With a start of 63, the four bytes
    // at 63 * 512 + 39 = 32,295 are cleared. A partition that starts beyond the end leaves the
    // disk as it is. The disk is taken by value, so the caller's copy stays whole.
    const u32 start = LoadLe32(&disk[0x1C6]);
    if (disk.size() >= (start + 1) * 512u)
        std::memset(&disk[start * 512 + 0x27], 0, 4);
    return disk;
}

// The console text without the seconds a job took.
std::string WithoutSeconds(const std::string& text) {
    return std::regex_replace(text, std::regex("[0-9]+ seconds"), "N seconds");
}

// One job of the parameterized tests. The name becomes part of the test's name, so it may hold
// only letters, digits and underscores and must be unique in its suite. The image is a file name
// under www_, and the options leave the image out, since each test appends it as a path or a URL.
struct JobCase {
    const char* name;
    const char* image;
    std::vector<std::string> options;
};

class UrlJobTest : public FleetServerTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(UrlJobTest, SameDiskAsFromTheFile) {
    StartNginx();
    // A skip or fatal failure in the start function does not end this test by itself. Without this
    // return the job would run against a server that is not there.
    if (IsSkipped() || HasFatalFailure())
        return;
    const JobCase& c = GetParam();
    const std::string fromFile = MakeDisk("file.dsk"), fromUrl = MakeDisk("url.dsk");
    std::vector<std::string> a = c.options, b = c.options;
    a.push_back(www_ + "/" + c.image);
    b.push_back(Url(c.image));
    ProcessResult rf = Vodra(fromFile, a);
    ASSERT_EQ(rf.exitCode, 0) << rf.out << rf.err;
    ProcessResult ru = Vodra(fromUrl, b);
    ASSERT_EQ(ru.exitCode, 0) << ru.out << ru.err;
    // Only the seconds are masked, although image and disk have different names in the two runs.
    // The console text of a job must therefore name neither of them.
    EXPECT_EQ(WithoutSeconds(ru.out), WithoutSeconds(rf.out));
    const std::vector<u8> written = ReadBytes(fromUrl);
    EXPECT_EQ(WithoutSerial(written), WithoutSerial(ReadBytes(fromFile)));
    // Two untouched disks would also be equal, so the comparison above proves little unless the
    // marker in sector 100 is gone.
    EXPECT_EQ(std::memcmp(&written[512 * 100], "old disk", 8) == 0, false) << "nothing written";

    // A calling program sees the same lines for both.
    int fileExit = -1, urlExit = -1;
    // Fresh disks again, so that both runs with the channel start from the same old contents.
    const std::string fileLines = CallerLines(MakeDisk("file2.dsk"), a, &fileExit);
    const std::string urlLines = CallerLines(MakeDisk("url2.dsk"), b, &urlExit);
    EXPECT_EQ(fileExit, 0);
    EXPECT_EQ(urlExit, 0);
    EXPECT_NE(fileLines.find("PROGRESS 100\n"), std::string::npos) << fileLines;
    EXPECT_EQ(WithoutSeconds(urlLines), WithoutSeconds(fileLines));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, UrlJobTest,
    ::testing::Values(JobCase{"Restore", "flash.krv", {"-y", "-nor"}},
                      JobCase{"FlatWrite", "flat.img", {"-y", "-nor", "-writeflat"}},
                      JobCase{"RestoreOfAFlatImage", "flat.img", {"-y", "-nor"}},
                      JobCase{"RestoreVerified", "flash.krv", {"-y", "-nor", "-verify"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CaptureByUrlCase {
    const char* name;
    const char* option;
};

class CaptureByUrlTest : public FleetServerTest,
                         public ::testing::WithParamInterface<CaptureByUrlCase> {
  protected:
    // A volume without IMAGE.INI, which no capture stamps: two captures of it hold
    // the same bytes.
    std::string MakeSource() {
        VolumeShape shape;
        shape.dwDiskSectors = 16 * 63 * 20;
        shape.bySectorsPerCluster = 4;
        const FatFixture volume =
            BuildFatFixture(DirNode("", {DirNode("APPS", {FileNode("APP.BIN", 900000, 2)}),
                                         FileNode("NOTES.TXT", 3000, 3)}),
                            shape);
        WriteBytes(dir_.File("source.dsk"), volume.disk);
        return dir_.File("source.dsk");
    }
    void StartDav() {
        const std::string nginx = FindNginx();
        if (!nginx.empty() && RunShell(nginx + " -V 2>&1 | grep -q http_dav_module") != 0)
            GTEST_SKIP() << "this nginx has no dav module; the upload tests need it";
        dav_ = true;
        StartNginx();
    }
    std::string Text(const std::string& path) {
        const std::vector<u8> bytes = ReadBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
};

// The capture uploads beside the name and moves into place: the server ends with the
// image a file gets and its checksum file, and nothing under a partial name.
TEST_P(CaptureByUrlTest, ServerGetsTheImageAFileGets) {
    StartDav();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string source = MakeSource();
    ASSERT_EQ(RunShell("mkdir -p '" + www_ + "/site'"), 0);
    WriteBytes(www_ + "/site/flash.img", {'o', 'l', 'd'});
    WriteBytes(www_ + "/site/flash.img.sha256", {'o', 'l', 'd', '\n'});
    const std::string local = dir_.File("flash.img");
    ProcessResult r = Vodra(source, {GetParam().option, "-nor", local});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Vodra(source, {GetParam().option, "-nor", Url("site/flash.img")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadBytes(www_ + "/site/flash.img") == ReadBytes(local));
    EXPECT_EQ(Text(www_ + "/site/flash.img.sha256"), Text(local + ".sha256"));
    EXPECT_EQ(Text(local + ".sha256").substr(0, 64), Sha256(local));
    for (const char* partial : {"/site/flash.img.partial", "/site/flash.img.sha256.partial"})
        EXPECT_NE(access((www_ + partial).c_str(), F_OK), 0) << partial;
}

// A server that refuses the upload fails the capture and keeps its older files.
TEST_P(CaptureByUrlTest, RefusedUploadKeepsTheOlderFiles) {
    StartDav();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string source = MakeSource();
    ASSERT_EQ(RunShell("mkdir -p '" + www_ + "/small'"), 0);
    WriteBytes(www_ + "/small/flash.img", {'o', 'l', 'd'});
    WriteBytes(www_ + "/small/flash.img.sha256", {'o', 'l', 'd', '\n'});
    ProcessResult r = Vodra(source, {GetParam().option, "-nor", Url("small/flash.img")});
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("***ERROR*** The server of " + Url("small/flash.img.partial") +
                         " answered HTTP status 413.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Text(www_ + "/small/flash.img"), "old");
    EXPECT_EQ(Text(www_ + "/small/flash.img.sha256"), "old\n");
    EXPECT_NE(access((www_ + "/small/flash.img.partial").c_str(), F_OK), 0);
}

// Signed with -sign:, the signature goes up beside the checksum file, minisign verifies
// the server's files, and -inspect of the URL names it.
TEST_P(CaptureByUrlTest, SignatureGoesUpAndTheToolVerifiesIt) {
    if (!HaveTool("minisign"))
        GTEST_SKIP() << "minisign is missing; it makes the key and verifies the signature";
    StartDav();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string source = MakeSource();
    const std::string pub = dir_.File("site.pub");
    const std::string key = dir_.File("site.key");
    ASSERT_EQ(RunProcess({"minisign", "-G", "-W", "-p", pub, "-s", key}).exitCode, 0);
    ASSERT_EQ(RunShell("mkdir -p '" + www_ + "/signed'"), 0);
    ProcessResult r =
        Vodra(source, {GetParam().option, "-nor", "-sign:" + key, Url("signed/flash.img")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char* partial : {"/signed/flash.img.partial", "/signed/flash.img.sha256.partial",
                                "/signed/flash.img.sha256.minisig.partial"})
        EXPECT_NE(access((www_ + partial).c_str(), F_OK), 0) << partial;
    const ProcessResult checked =
        RunProcess({"minisign", "-V", "-p", pub, "-m", www_ + "/signed/flash.img.sha256"});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    r = Vodra(source, {"-inspect", Url("signed/flash.img")});
    EXPECT_NE(r.out.find(" (ED), trusted comment: timestamp:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tfile:flash.img.sha256\thashed\n"
                         "Signature not checked: no trusted keys are set\n"),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureByUrlTest,
                         ::testing::Values(CaptureByUrlCase{"Krv", "-imgcopy"},
                                           CaptureByUrlCase{"Flat", "-flatcopy"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every occurrence of from in text replaced by to.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. from must not be
    // empty, because an empty string is found at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// curl's download piped into the flat write or the KRV restore: the disk of the job
// from the file (a restore's volume serial, which the clock gives, aside), checked by
// -sha256: as it passes; a damaged byte on the server leaves the disk without its
// boot signature.
class CurlPipeTest : public FleetServerTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(CurlPipeTest, FromCurlThroughAPipeIsThatOfTheFile) {
    StartNginx();
    if (HasFatalFailure() || IsSkipped())
        return;
    const JobCase& c = GetParam();
    const bool krv = std::string(c.image) == "flash.krv";
    std::string job;
    for (const std::string& option : c.options) job += option + " ";
    const std::string fromFile = MakeDisk("file.dsk");
    std::vector<std::string> args = c.options;
    args.push_back(www_ + "/" + c.image);
    ProcessResult rf = Vodra(fromFile, args);
    ASSERT_EQ(rf.exitCode, 0) << rf.out << rf.err;
    const std::string digest = Sha256(www_ + "/" + c.image);
    std::vector<u8> damaged = ReadBytes(www_ + "/" + c.image);
    damaged[512 + 512 * 4000 + 9] ^= 0x01;
    WriteBytes(www_ + "/damaged.img", damaged);
    // curl -s URL | vodra args -: vodra's exit code.
    const auto fromCurl = [&](const std::string& name, const std::string& disk) {
        const std::string command =
            "curl -s --noproxy 127.0.0.1 '" + Url(name) + "' | env -u VODRA_RESET VODRA_DSK1='" +
            disk + ",heads=16,sectors=63,bps=512' VODRA_BIOS_AREA='" + dir_.File("bios.bin") +
            "' VODRA_NO_PAUSE=1 VODRA_DEBUG_OUTPUT='" + dir_.File("debug.log") + "' '" +
            VodraBinary() + "' " + job + "-sha256:" + digest + " - >'" + dir_.File("pipe.log") +
            "' 2>&1";
        return RunShell(command);
    };
    const std::string fromPipe = MakeDisk("pipe.dsk");
    EXPECT_EQ(fromCurl(c.image, fromPipe), 0);
    if (krv) {
        EXPECT_EQ(WithoutSerial(ReadBytes(fromPipe)), WithoutSerial(ReadBytes(fromFile)));
    } else {
        EXPECT_EQ(ReadBytes(fromPipe), ReadBytes(fromFile));
    }
    const std::string bad = MakeDisk("bad.dsk");
    EXPECT_NE(fromCurl("damaged.img", bad), 0);
    const std::vector<u8> log = ReadBytes(dir_.File("pipe.log"));
    EXPECT_NE(std::string(log.begin(), log.end()).find("does not match its checksum"),
              std::string::npos);
    // Sector 0, written last, is not the image's.
    const std::vector<u8> badDisk = ReadBytes(bad), goodDisk = ReadBytes(fromFile);
    EXPECT_NE(std::vector<u8>(badDisk.begin(), badDisk.begin() + 512),
              std::vector<u8>(goodDisk.begin(), goodDisk.begin() + 512));
    EXPECT_NE(LoadLe16(&badDisk[510]), 0xAA55);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CurlPipeTest,
    ::testing::Values(JobCase{"FlatWrite", "flat.img", {"-y", "-nor", "-writeflat"}},
                      JobCase{"Restore", "flash.krv", {"-y", "-nor"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FleetServerTest, InspectionOfAUrlIsThatOfTheFile) {
    StartNginx();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string disk = MakeDisk("disk.dsk");
    // "-inspect" stands for the plain report and adds nothing to the arguments. "-json" is added
    // to -inspect, not used in its place.
    for (const char* format : {"-inspect", "-json"}) {
        std::vector<std::string> args = {"-inspect"};
        if (std::string(format) == "-json")
            args.push_back("-json");
        std::vector<std::string> a = args, b = args;
        a.push_back(www_ + "/flash.krv");
        b.push_back(Url("flash.krv"));
        ProcessResult rf = Vodra(disk, a);
        ProcessResult ru = Vodra(disk, b);
        EXPECT_EQ(rf.exitCode, 0) << rf.out;
        EXPECT_EQ(ru.exitCode, 0) << ru.out;
        // Unlike a job, an inspection names its image. Once the URL is replaced by the path, the
        // two reports must agree to the last character.
        EXPECT_EQ(Replaced(ru.out, Url("flash.krv"), www_ + "/flash.krv"), rf.out) << format;
    }
}

TEST_F(FleetServerTest, MissingImageNamesTheUrlAndTheStatus) {
    StartNginx();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string disk = MakeDisk("disk.dsk");
    const std::vector<u8> before = ReadBytes(disk);
    ProcessResult r = Vodra(disk, {"-y", "-nor", Url("missing.krv")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("ERROR: The image file does not exist.\r\n***ERROR*** The server of " +
                         Url("missing.krv") + " answered HTTP status 404.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadBytes(disk), before);

    int exitCode = -1;
    const std::string lines = CallerLines(disk, {"-y", "-nor", Url("missing.krv")}, &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(lines,
              "ERROR ERROR: The image file does not exist.\n"
              "ERROR ***ERROR*** The server of " +
                  Url("missing.krv") +
                  " answered HTTP status 404.\\n\n"
                  "DONE\n");
}

TEST_F(FleetServerTest, UntrustedCertificateIsRefused) {
    StartNginx(true);
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string disk = MakeDisk("disk.dsk");
    const std::vector<u8> before = ReadBytes(disk);
    const std::string url = Url("flash.krv", "https");
    ProcessResult r = Vodra(disk, {"-y", "-nor", url});
    EXPECT_NE(r.exitCode, 0);
    // The server may have the image: the open fails, not the test for its presence.
    EXPECT_EQ(r.out.find("ERROR: The image file does not exist."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("***ERROR*** Failed to open image file (" + url +
                         ") for read!\n"
                         "***ERROR*** The server of " +
                         url + " did not answer (no HTTP status): "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("certificate"), std::string::npos) << r.out;
    EXPECT_EQ(ReadBytes(disk), before);
}

TEST_F(FleetServerTest, ConnectionCutOffOnceIsResumed) {
    // The second request announces its full Content-Length but gets only half the body before the
    // connection is shut. The job has to fetch the rest with further requests, which the server
    // answers normally.
    StartPython("drop-once");
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string fromFile = MakeDisk("file.dsk"), fromUrl = MakeDisk("url.dsk");
    ProcessResult rf = Vodra(fromFile, {"-y", "-nor", www_ + "/flash.krv"});
    ASSERT_EQ(rf.exitCode, 0) << rf.out;
    ProcessResult ru = Vodra(fromUrl, {"-y", "-nor", Url("flash.krv")});
    ASSERT_EQ(ru.exitCode, 0) << ru.out << ru.err;
    // The server creates this file beside www_ when it cuts the connection. Without this check the
    // test would also pass if the job never got as far as the cut.
    EXPECT_EQ(access(dir_.File("dropped").c_str(), F_OK), 0) << "the server never cut off";
    EXPECT_EQ(WithoutSeconds(ru.out), WithoutSeconds(rf.out));
    EXPECT_EQ(WithoutSerial(ReadBytes(fromUrl)), WithoutSerial(ReadBytes(fromFile)));
}

// The server loses the image once the job has begun to write: the job fails with the
// cause named, and the disk is left without a boot signature, never as a half disk
// that boots.
class ServerGoneTest : public FleetServerTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(ServerGoneTest, MidWayFailsTheJob) {
    StartPython("vanish-after-3");
    if (IsSkipped() || HasFatalFailure())
        return;
    const JobCase& c = GetParam();
    const std::string disk = MakeDisk("disk.dsk");
    const std::vector<u8> before = ReadBytes(disk);
    std::vector<std::string> args = c.options;
    args.push_back(Url(c.image));
    ProcessResult r = Vodra(disk, args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("***ERROR*** The server of " + Url(c.image) + " answered HTTP status 404.\n"),
        std::string::npos)
        << r.out;
    const std::vector<u8> after = ReadBytes(disk);
    EXPECT_NE(after, before) << "the server was gone before the first write";
    EXPECT_NE(LoadLe16(&after[510]), 0xAA55) << "a half disk that boots";
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ServerGoneTest,
    ::testing::Values(JobCase{"Restore", "flash.krv", {"-y", "-nor"}},
                      JobCase{"FlatWrite", "flat.img", {"-y", "-nor", "-writeflat"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a checksum file beside the image on the server, the whole image is read and
// checked before the first write: a match restores, a mismatch refuses with the disk
// untouched, and a server that loses the image during the check leaves it untouched.
class ChecksumByUrlTest : public FleetServerTest, public ::testing::WithParamInterface<JobCase> {
  protected:
    void WriteChecksum(const std::string& digest) {
        const JobCase& c = GetParam();
        const std::string line = digest + "  " + c.image + "\n";
        WriteBytes(www_ + "/" + c.image + ".sha256", std::vector<u8>(line.begin(), line.end()));
    }
    // Runs the case's job from its URL onto a fresh disk, with the image's own checksum
    // file beside it, and expects it to fail with the disk as it was.
    ProcessResult RunRefusedWithRightChecksum(bool checkFirst = false) {
        const JobCase& c = GetParam();
        WriteChecksum(Sha256(www_ + "/" + c.image));
        std::vector<std::string> args = c.options;
        if (checkFirst)
            args.push_back("-checkfirst");
        args.push_back(Url(c.image));
        const std::string disk = MakeDisk("disk.dsk");
        const std::vector<u8> before = ReadBytes(disk);
        ProcessResult r = Vodra(disk, args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(ReadBytes(disk), before);
        return r;
    }
};

TEST_P(ChecksumByUrlTest, CheckedBeforeTheFirstWrite) {
    StartNginx();
    if (IsSkipped() || HasFatalFailure())
        return;
    const JobCase& c = GetParam();
    const std::string digest = Sha256(www_ + "/" + c.image);
    std::vector<std::string> args = c.options;
    args.push_back("-checkfirst");
    args.push_back(Url(c.image));

    WriteChecksum(digest);
    const std::string good = MakeDisk("good.dsk");
    ProcessResult r = Vodra(good, args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Checking the image..."), std::string::npos) << r.out;
    EXPECT_NE(std::memcmp(&ReadBytes(good)[512 * 100], "old disk", 8), 0) << "nothing written";

    std::string wrong = digest;
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    WriteChecksum(wrong);
    const std::string bad = MakeDisk("bad.dsk");
    const std::vector<u8> before = ReadBytes(bad);
    r = Vodra(bad, args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("***ERROR*** The image does not match its checksum file!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadBytes(bad), before);
}

TEST_P(ChecksumByUrlTest, ServerGoneDuringTheCheckLeavesTheDiskUntouched) {
    // The image and its checksum file are found and opened; the image's second
    // window is gone.
    StartPython("vanish-after-4");
    if (IsSkipped() || HasFatalFailure())
        return;
    const JobCase& c = GetParam();
    ProcessResult r = RunRefusedWithRightChecksum(true);
    EXPECT_NE(r.out.find("Checking the image..."), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("***ERROR*** The server of " + Url(c.image) + " answered HTTP status 404.\n"),
        std::string::npos)
        << r.out;
}

// Without -checkfirst the image is fetched once and checked on the way: a wrong digest
// leaves the disk without its boot signature, and a right one restores it whole.
TEST_P(ChecksumByUrlTest, CheckedInTheCopysPass) {
    StartNginx();
    if (IsSkipped() || HasFatalFailure())
        return;
    const JobCase& c = GetParam();
    const std::string digest = Sha256(www_ + "/" + c.image);
    std::vector<std::string> args = c.options;
    args.push_back(Url(c.image));

    std::string wrong = digest;
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    WriteChecksum(wrong);
    const std::string disk = MakeDisk("disk.dsk");
    ProcessResult r = Vodra(disk, args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out.find("Checking the image..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("***ERROR*** The image does not match its checksum file!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("***ERROR*** DSK1: holds no usable volume now; run the restore again!"),
              std::string::npos)
        << r.out;
    EXPECT_NE(LoadLe16(&ReadBytes(disk)[510]), 0xAA55) << "a boot signature for a wrong image";

    WriteChecksum(digest);
    r = Vodra(disk, args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(std::memcmp(&ReadBytes(disk)[512 * 100], "old disk", 8), 0) << "nothing written";
    // Sector 0 as a run onto a fresh disk writes it: the image's own.
    const std::string fresh = MakeDisk("fresh.dsk");
    ASSERT_EQ(Vodra(fresh, args).exitCode, 0);
    const std::vector<u8> whole = ReadBytes(disk);
    const std::vector<u8> reference = ReadBytes(fresh);
    EXPECT_EQ(std::memcmp(whole.data() + 446, reference.data() + 446, 66), 0)
        << "the partition table and boot signature";
}

// A server gone during the one pass: the job fails with the URL's status, and the disk
// has no boot signature.
TEST_P(ChecksumByUrlTest, ServerGoneDuringTheCopyLeavesNoBootSignature) {
    StartPython("vanish-after-4");
    if (IsSkipped() || HasFatalFailure())
        return;
    const JobCase& c = GetParam();
    WriteChecksum(Sha256(www_ + "/" + c.image));
    std::vector<std::string> args = c.options;
    args.push_back(Url(c.image));
    const std::string disk = MakeDisk("disk.dsk");
    ProcessResult r = Vodra(disk, args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(
        r.out.find("***ERROR*** The server of " + Url(c.image) + " answered HTTP status 404.\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(LoadLe16(&ReadBytes(disk)[510]), 0xAA55) << r.out;
}

TEST_P(ChecksumByUrlTest, ChecksumFileThatCannotBeHadRefusesTheJob) {
    // Only a server's 404 says there is no checksum file; a 403 is no licence to skip it.
    StartPython("forbid-checksums");
    if (IsSkipped() || HasFatalFailure())
        return;
    const JobCase& c = GetParam();
    ProcessResult r = RunRefusedWithRightChecksum();
    EXPECT_NE(r.out.find("***ERROR*** The image does not match its checksum file!\n"),
              std::string::npos)
        << r.out;
    const std::vector<u8> log = ReadBytes(dir_.File("debug.log"));
    EXPECT_NE(
        std::string(log.begin(), log.end()).find("\"" + Url(c.image) + ".sha256\" cannot be read"),
        std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ChecksumByUrlTest,
    ::testing::Values(JobCase{"Restore", "flash.krv", {"-y", "-nor"}},
                      JobCase{"FlatWrite", "flat.img", {"-y", "-nor", "-writeflat"}}),
    [](const auto& info) { return std::string(info.param.name); });

class NoRangesTest : public FleetServerTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(NoRangesTest, FailsBeforeTheFirstWrite) {
    // The server answers a range request with status 200 and the whole file. The job must refuse
    // this while opening the image, when the disk is still as it was.
    StartPython("no-ranges");
    if (IsSkipped() || HasFatalFailure())
        return;
    const JobCase& c = GetParam();
    const std::string disk = MakeDisk("disk.dsk");
    const std::vector<u8> before = ReadBytes(disk);
    std::vector<std::string> args = c.options;
    args.push_back(Url(c.image));
    ProcessResult r = Vodra(disk, args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("***ERROR*** Failed to open image file (" + Url(c.image) + ") for read!"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("***ERROR*** The server of " + Url(c.image) +
                         " does not serve byte ranges (HTTP status 200).\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadBytes(disk), before);
}

TEST_F(FleetServerTest, InspectionOfAServerWithoutRangesSaysWhy) {
    StartPython("no-ranges");
    if (IsSkipped() || HasFatalFailure())
        return;
    ProcessResult r = Vodra(MakeDisk("disk.dsk"), {"-inspect", Url("flash.krv")});
    // An inspection has an exact exit status for this failure, while the jobs in NoRangesTest need
    // only end with something other than 0.
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_NE(r.out.find("The server of " + Url("flash.krv") +
                         " does not serve byte ranges (HTTP status 200)."),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, NoRangesTest,
    ::testing::Values(JobCase{"Restore", "flash.krv", {"-y", "-nor"}},
                      JobCase{"FlatWrite", "flat.img", {"-y", "-nor", "-writeflat"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// With the site's key trusted, an image by URL comes with "<url>.sha256.minisig" from
// the server: signed by minisign it restores, and every spoiled one is refused with the
// disk's bytes unchanged, or for a changed image left without its boot signature.
class SignedByUrlTest
    : public FleetServerTest,
      public ::testing::WithParamInterface<std::tuple<JobCase, SpoilCase, bool /*legacy*/>> {};

TEST_P(SignedByUrlTest, RestoresOnlyWhatTheSiteSigned) {
    if (!HaveTool("minisign"))
        GTEST_SKIP() << "minisign is not installed (Debian: minisign)";
    StartNginx();
    if (IsSkipped() || HasFatalFailure())
        return;
    const auto& [c, spoilCase, legacy] = GetParam();
    MinisignKeyFiles trusted, other;
    ASSERT_TRUE(MakeMinisignKeys(dir_, "site", &trusted));
    ASSERT_TRUE(MakeMinisignKeys(dir_, "other", &other));
    // Near the end of either image: a byte of its data, which no check of its layout sees.
    const std::string image = www_ + "/" + c.image;
    const size_t changeAt = ReadBytes(image).size() - 100;
    std::string keysFile;
    ASSERT_TRUE(SignAndSpoil(image, changeAt, trusted, other, spoilCase.spoil, legacy, &keysFile));
    std::vector<std::string> args = c.options;
    args.push_back(Url(c.image));
    // What the job writes without keys, for the signed image to match.
    const std::string reference = MakeDisk("reference.dsk");
    if (spoilCase.spoil == Spoil::None) {
        ASSERT_EQ(Vodra(reference, args).exitCode, 0);
    }
    ScopedEnv keys("VODRA_TRUSTED_KEYS", keysFile);
    const std::string disk = MakeDisk("disk.dsk");
    const std::string before = Sha256(disk);
    const ProcessResult r = Vodra(disk, args);
    const std::vector<u8> log = ReadBytes(dir_.File("debug.log"));
    const std::string debug(log.begin(), log.end());
    const std::vector<u8> written = ReadBytes(disk);
    switch (spoilCase.spoil) {
        case Spoil::None:
            EXPECT_EQ(r.exitCode, 0) << r.out << debug;
            EXPECT_NE(std::memcmp(&written[512 * 100], "old disk", 8), 0) << "nothing written";
            EXPECT_EQ(WithoutSerial(written), WithoutSerial(ReadBytes(reference)));
            return;
        case Spoil::ImageChanged:
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.out.find("***ERROR*** The image does not match its checksum file!\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(LoadLe16(&written[510]), 0xAA55) << "a boot signature for a changed image";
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
            EXPECT_NE(
                debug.find("\"" + Url(c.image) + ".sha256.minisig\" does not vouch for the image"),
                std::string::npos)
                << debug;
            break;
    }
    EXPECT_EQ(Sha256(disk), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignedByUrlTest,
    ::testing::Combine(
        ::testing::Values(JobCase{"Restore", "flash.krv", {"-y", "-nor"}},
                          JobCase{"FlatWrite", "flat.img", {"-y", "-nor", "-writeflat"}}),
        ::testing::ValuesIn(RunSpoilCases()), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
               (std::get<2>(info.param) ? "Legacy" : "Prehashed");
    });

}  // namespace
