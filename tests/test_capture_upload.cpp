// Captures to a web server against a server in memory: the image and its checksum
// file go up under their partial names and are moved into place, and an upload that
// fails at any step before the image's move leaves the server's older files alone.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "compress/zstd_frames.h"
#include "digest/sha256_file.h"
#include "net/http_upload.h"
#include "support/damage.h"
#include "support/fake_platform.h"
#include "support/fat_builder.h"
#include "support/jobs.h"
#include "support/minisign_keys.h"
#include "support/process.h"

namespace {

const std::string URL = "http://images.test/site/flash.img";
const std::vector<u8> OLD_IMAGE = {'o', 'l', 'd', ' ', 'i', 'm', 'a', 'g', 'e'};
const std::vector<u8> OLD_SUM = {'o', 'l', 'd', ' ', 's', 'u', 'm', '\n'};

// What the server in memory does wrong, each for the URL that ends as given.
struct DavFaults {
    std::string refuseBegin;  // the PUT cannot be started
    std::string cutPut;       // the connection breaks after cutAfter bytes of the body
    u64 cutAfter = 0;
    std::string rejectPut;   // the body is answered 507
    std::string rejectMove;  // the MOVE is answered 502
};

bool EndsWith(const std::string& s, const std::string& end) {
    return !end.empty() && s.size() >= end.size() &&
           s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A WebDAV server in memory: files by URL.
struct DavServer {
    std::map<std::string, std::vector<u8>> files;
    DavFaults faults;
    std::vector<std::string> requests;
};

class FakeDav final : public UploadTransport {
  public:
    explicit FakeDav(DavServer& server) : server_(server) {}
    bool BeginPut(const std::string& url) override {
        server_.requests.push_back("PUT " + url);
        if (EndsWith(url, server_.faults.refuseBegin))
            return false;
        url_ = url;
        body_.clear();
        broken_ = false;
        return true;
    }
    bool Send(const void* data, size_t bytes) override {
        const u8* p = static_cast<const u8*>(data);
        if (broken_)
            return false;
        if (EndsWith(url_, server_.faults.cutPut) &&
            body_.size() + bytes > server_.faults.cutAfter) {
            broken_ = true;
            return false;
        }
        body_.insert(body_.end(), p, p + bytes);
        return true;
    }
    UploadAnswer EndPut() override {
        UploadAnswer answer;
        if (broken_) {
            answer.error = "connection reset";
            return answer;
        }
        answer.complete = true;
        answer.status = EndsWith(url_, server_.faults.rejectPut) ? 507 : 201;
        if (answer.status == 201)
            server_.files[url_] = body_;
        return answer;
    }
    UploadAnswer Move(const std::string& from, const std::string& to) override {
        server_.requests.push_back("MOVE " + from + " " + to);
        UploadAnswer answer;
        answer.complete = true;
        if (EndsWith(from, server_.faults.rejectMove)) {
            answer.status = 502;
        } else if (server_.files.count(from) == 0) {
            answer.status = 404;
        } else {
            server_.files[to] = server_.files[from];
            server_.files.erase(from);
            answer.status = 204;
        }
        return answer;
    }
    UploadAnswer Delete(const std::string& url) override {
        server_.requests.push_back("DELETE " + url);
        UploadAnswer answer;
        answer.complete = true;
        answer.status = server_.files.erase(url) != 0 ? 204 : 404;
        return answer;
    }

  private:
    DavServer& server_;
    std::string url_;
    std::vector<u8> body_;
    bool broken_ = false;
};

bool IsWeb(const wchar_t* path) {
    return std::wstring(path).rfind(L"http://", 0) == 0;
}

// The test's platform, whose web server is the one in memory.
class UploadPlatform : public FakePlatform {
  public:
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        if (!IsWeb(path))
            return FakePlatform::OpenFile(path, mode);
        return mode == FileMode::Create
                   ? OpenHttpUpload(std::make_unique<FakeDav>(server), ToUtf8(path))
                   : nullptr;
    }
    bool ReplaceFile(const wchar_t* from, const wchar_t* to) override {
        if (!IsWeb(from))
            return FakePlatform::ReplaceFile(from, to);
        FakeDav dav(server);
        return MoveHttpFile(dav, ToUtf8(from), ToUtf8(to));
    }
    bool Remove(const wchar_t* path) override {
        if (!IsWeb(path))
            return FakePlatform::Remove(path);
        FakeDav dav(server);
        return DeleteHttpFile(dav, ToUtf8(path));
    }
    OutputRefusal CheckOutputFile(const wchar_t* path) override {
        return IsWeb(path) ? OutputRefusal::None : FakePlatform::CheckOutputFile(path);
    }

    DavServer server;
};

enum class Kind { Krv, Flat };

int Capture(Kind kind, const std::wstring& name) {
    const JobOptions job = JobOn(name.c_str(), 2);
    return kind == Kind::Krv ? CaptureKrvImage(*MakeReporter(0), job, nullptr)
                             : CaptureFlatImage(*MakeReporter(0), job);
}

struct UploadFault {
    const char* name;
    std::function<void(DavFaults*)> arrange;
    bool olderChecksumGone = false;  // the failure came after the older checksum went
};

const UploadFault kFaults[] = {
    {"ImagePutRefused", [](DavFaults* f) { f->refuseBegin = "flash.img.partial"; }},
    {"ImagePutCut",
     [](DavFaults* f) {
         f->cutPut = "flash.img.partial";
         f->cutAfter = 3000;
     }},
    {"ImagePutRejected", [](DavFaults* f) { f->rejectPut = "flash.img.partial"; }},
    {"ChecksumPutRejected", [](DavFaults* f) { f->rejectPut = "flash.img.sha256.partial"; }},
    {"ChecksumPutCut",
     [](DavFaults* f) {
         f->cutPut = "flash.img.sha256.partial";
         f->cutAfter = 10;
     }},
    {"ImageMoveRejected", [](DavFaults* f) { f->rejectMove = "flash.img.partial"; }, true},
};

class CaptureUpload : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        VolumeShape shape;
        shape.dwDiskSectors = 16384;
        shape.bySectorsPerCluster = 2;  // the smallest cluster a KRV image carries
        const FatFixture volume =
            BuildFatFixture(DirNode("", {FileNode("IMAGE.INI", 60, 1),
                                         DirNode("APPS", {FileNode("APP.BIN", 70000, 2)}),
                                         FileNode("NOTES.TXT", 3000, 3)}),
                            shape);
        ASSERT_FALSE(volume.disk.empty());
        FakeDisk disk = MakeFakeDisk(static_cast<u32>(volume.disk.size() / 512));
        disk.data = volume.disk;
        disk.info.heads = 16;
        disk.info.sectorsPerTrack = 63;
        host.disks[2] = std::move(disk);
        host.server.files[URL] = OLD_IMAGE;
        host.server.files[URL + ".sha256"] = OLD_SUM;
    }

    UploadPlatform host;
    TempDir dir;
};

// The image on the server is the image a file gets, and its checksum file names it.
TEST_P(CaptureUpload, ServerGetsTheImageAndItsChecksum) {
    const std::string local = dir.File("flash.img");
    ASSERT_EQ(Capture(GetParam(), FromUtf8(local)), 0) << ToUtf8(host.console);
    ASSERT_EQ(Capture(GetParam(), FromUtf8(URL)), 0) << ToUtf8(host.console);
    EXPECT_TRUE(host.server.files[URL] == ReadBytes(local)) << "not the image a file gets";
    EXPECT_TRUE(host.server.files[URL + ".sha256"] == ReadBytes(local + ".sha256"));
    EXPECT_EQ(host.server.files.size(), 2u) << "a partial file was left on the server";
    // The older checksum file goes before the image's move, so that it never stands
    // beside the new image.
    const std::vector<std::string> moves = {"DELETE " + URL + ".sha256",
                                            "MOVE " + URL + ".partial " + URL,
                                            "MOVE " + URL + ".sha256.partial " + URL + ".sha256"};
    std::vector<std::string> seen;
    for (const std::string& r : host.server.requests) {
        if (r.rfind("MOVE", 0) == 0 || r.rfind("DELETE", 0) == 0)
            seen.push_back(r);
    }
    EXPECT_EQ(seen, moves);
}

// A URL ending in ".zst" gets the stream a file of that name gets, and its checksum
// file that covers the stored bytes.
TEST_P(CaptureUpload, CompressedImageGoesUpAsAFileGetsIt) {
    const std::string local = dir.File("flash.img.zst");
    const std::string url = URL + ".zst";
    ASSERT_EQ(Capture(GetParam(), FromUtf8(local)), 0) << ToUtf8(host.console);
    ASSERT_EQ(Capture(GetParam(), FromUtf8(url)), 0) << ToUtf8(host.console);
    const std::vector<u8>& stored = host.server.files[url];
    EXPECT_TRUE(IsZstdFrame(stored.data(), stored.size()));
    EXPECT_TRUE(stored == ReadBytes(local)) << "not the stream a file gets";
    if (HaveTool("zstd")) {
        EXPECT_EQ(RunShell("zstd -q -t '" + local + "'"), 0);
    }
    EXPECT_TRUE(host.server.files[url + ".sha256"] == ReadBytes(local + ".sha256"));
    EXPECT_EQ(host.server.files.size(), 4u) << "a partial file was left on the server";
}

// Every failure before the image's move fails the capture and leaves the older image as
// the server had it, with its checksum file or, once the move was tried, none, and no
// partial file beside them.
TEST_P(CaptureUpload, FailedUploadLeavesTheOlderFiles) {
    for (const UploadFault& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        host.server.files[URL + ".sha256"] = OLD_SUM;
        host.server.faults = {};
        host.server.requests.clear();
        fault.arrange(&host.server.faults);
        host.console.clear();
        EXPECT_NE(Capture(GetParam(), FromUtf8(URL)), 0);
        EXPECT_NE(host.console.find(L"ERROR"), std::wstring::npos) << ToUtf8(host.console);
        // The capture got as far as the upload.
        EXPECT_NE(host.server.requests.size(), 0u);
        EXPECT_TRUE(host.server.files[URL] == OLD_IMAGE);
        if (fault.olderChecksumGone) {
            EXPECT_EQ(host.server.files.count(URL + ".sha256"), 0u);
            EXPECT_EQ(host.server.files.size(), 1u);
        } else {
            EXPECT_TRUE(host.server.files[URL + ".sha256"] == OLD_SUM);
            EXPECT_EQ(host.server.files.size(), 2u);
        }
    }
}

// Signed, the checksum file's signature goes up as a third file and is moved into
// place last; it verifies the checksum file the server holds. Failing before the
// image's move leaves the older files; failing at the signature's move leaves the new
// image and checksum file without any signature.
TEST_P(CaptureUpload, SignatureGoesUpBesideTheChecksum) {
    const TestKeyPair keys = MakeTestKeyPair();
    const std::string keyFile = dir.File("site.key");
    WriteBytes(keyFile, std::vector<u8>(keys.secretText.begin(), keys.secretText.end()));
    const std::wstring url = FromUtf8(URL);
    const std::wstring key = FromUtf8(keyFile);
    auto capture = [&] {
        JobOptions job = JobOn(url.c_str(), 2);
        job.signingKey = key.c_str();
        return GetParam() == Kind::Krv ? CaptureKrvImage(*MakeReporter(0), job, nullptr)
                                       : CaptureFlatImage(*MakeReporter(0), job);
    };
    const std::string sig = URL + ".sha256.minisig";
    const std::vector<u8> oldSig = {'o', 'l', 'd', '\n'};
    host.server.files[sig] = oldSig;
    ASSERT_EQ(capture(), 0) << ToUtf8(host.console);
    EXPECT_EQ(host.server.files.size(), 3u) << "a partial file was left on the server";
    std::vector<std::string> moves;
    for (const std::string& r : host.server.requests) {
        if (r.rfind("MOVE", 0) == 0)
            moves.push_back(r);
    }
    const std::vector<std::string> expected = {"MOVE " + URL + ".partial " + URL,
                                               "MOVE " + URL + ".sha256.partial " + URL + ".sha256",
                                               "MOVE " + sig + ".partial " + sig};
    EXPECT_EQ(moves, expected);
    const std::vector<u8>& sum = host.server.files[URL + ".sha256"];
    MinisignSignature parsed;
    std::string cause;
    const std::vector<u8>& sigBytes = host.server.files[sig];
    ASSERT_TRUE(
        ParseMinisignSignature(std::string(sigBytes.begin(), sigBytes.end()), &parsed, &cause))
        << cause;
    EXPECT_EQ(VerifyMinisign(parsed, std::string(sum.begin(), sum.end()), {keys.publicKey}),
              SignatureVerdict::Verified);

    // The signature's upload fails: nothing of the new capture is in place.
    host.server.files = {{URL, OLD_IMAGE}, {URL + ".sha256", OLD_SUM}, {sig, oldSig}};
    host.server.faults = {};
    host.server.faults.rejectPut = "flash.img.sha256.minisig.partial";
    EXPECT_NE(capture(), 0);
    EXPECT_TRUE(host.server.files[URL] == OLD_IMAGE);
    EXPECT_TRUE(host.server.files[URL + ".sha256"] == OLD_SUM);
    EXPECT_TRUE(host.server.files[sig] == oldSig);
    EXPECT_EQ(host.server.files.size(), 3u);
    // Its move fails: the older signature, which does not sign the new checksum file,
    // is gone too.
    host.server.faults = {};
    host.server.faults.rejectMove = "flash.img.sha256.minisig.partial";
    EXPECT_NE(capture(), 0);
    EXPECT_FALSE(host.server.files[URL] == OLD_IMAGE);
    EXPECT_FALSE(host.server.files[URL + ".sha256"] == OLD_SUM);
    EXPECT_EQ(host.server.files.count(sig), 0u);
    EXPECT_EQ(host.server.files.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureUpload, ::testing::Values(Kind::Krv, Kind::Flat),
                         [](const auto& info) {
                             return std::string(info.param == Kind::Krv ? "Krv" : "Flat");
                         });

}  // namespace
