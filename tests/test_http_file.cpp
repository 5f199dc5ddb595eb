// The reader of images by URL over a scripted server: what reaches the reader's
// caller, which bytes it asks for again, and when it gives up.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "net/http_file.h"
#include "support/fake_range_transport.h"
#include "support/krv_builder.h"

namespace {

constexpr u32 WINDOW = 64 * 1024;
const wchar_t URL[] = L"http://images.example/flash.krv";

struct Reader {
    explicit Reader(size_t size) : data(PatternBytes(size, 7)), server(data) {}

    // Opens the file; nullptr when that failed, with failure filled.
    std::unique_ptr<File> Open() {
        HttpFileSettings settings;
        settings.windowBytes = WINDOW;
        settings.sleep = [this](u32 ms) { sleeps.push_back(ms); };
        settings.failed = [this](const RemoteFailure& f) {
            failure = f;
            ++failedCalls;
        };
        return OpenHttpFile(server.Transport(), URL, settings, &failure);
    }

    // Reads the whole file in order, 16 KiB at a time; the bytes that came.
    std::vector<u8> ReadAll(File& file) {
        std::vector<u8> out;
        std::vector<u8> chunk(16384);
        for (;;) {
            size_t n = file.Read(chunk.data(), 1, chunk.size());
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            if (n < chunk.size())
                return out;
        }
    }

    std::vector<u8> data;
    FakeRangeServer server;
    std::vector<u32> sleeps;
    RemoteFailure failure;
    int failedCalls = 0;
};

struct ScriptCase {
    const char* name;
    std::map<size_t, FakeStep> steps;
    bool whole;              // every byte arrives
    RemoteFailureKind kind;  // otherwise: why not
    long status;
    size_t sleeps;
};

class HttpScriptTest : public ::testing::TestWithParam<ScriptCase> {};

FakeStep Step(FakeAnswer answer, long status = 0, size_t bytes = 0) {
    return {answer, status, bytes, {}};
}

std::map<size_t, FakeStep> Repeated(size_t from, size_t count, FakeStep step) {
    std::map<size_t, FakeStep> steps;
    for (size_t i = 0; i < count; ++i) steps[from + i] = step;
    return steps;
}

TEST_P(HttpScriptTest, ReadsTheWholeFileOrSaysWhyNot) {
    const ScriptCase& c = GetParam();
    Reader r(3 * WINDOW + 1000);
    r.server.steps = c.steps;
    std::unique_ptr<File> file = r.Open();
    std::vector<u8> got;
    if (file != nullptr)
        got = r.ReadAll(*file);
    if (c.whole) {
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(got, r.data);
        EXPECT_EQ(r.failedCalls, 0);
    } else {
        EXPECT_LT(got.size(), r.data.size());
        // The bytes that did come are the file's own.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), r.data.begin()));
        EXPECT_EQ(r.failure.kind, c.kind);
        EXPECT_EQ(r.failure.status, c.status);
        EXPECT_EQ(r.failure.url, URL);
        EXPECT_EQ(r.failedCalls, file != nullptr ? 1 : 0);
    }
    EXPECT_EQ(r.sleeps.size(), c.sleeps);
    for (const FakeRequest& q : r.server.requests) EXPECT_LE(q.count, WINDOW);
}

const ScriptCase kScripts[] = {
    {"Plain", {}, true, RemoteFailureKind::None, 0, 0},
    {"ResetMidBodyResumes",
     {{2, Step(FakeAnswer::CutAfter, 0, 1000)}},
     true,
     RemoteFailureKind::None,
     0,
     0},
    {"ResetBeforeAnyByteWaits",
     {{2, Step(FakeAnswer::CutAfter, 0, 0)}},
     true,
     RemoteFailureKind::None,
     0,
     1},
    {"ServerBusyTwice", Repeated(1, 2, Step(FakeAnswer::Status, 503)), true,
     RemoteFailureKind::None, 0, 2},
    {"ShortBodyOnce",
     {{1, Step(FakeAnswer::CleanShort, 0, 500)}},
     true,
     RemoteFailureKind::None,
     0,
     0},
    {"ServerBusyForGood", Repeated(1, 20, Step(FakeAnswer::Status, 503)), false,
     RemoteFailureKind::Status, 503, HTTP_ATTEMPTS - 1},
    {"NoConnectionForGood", Repeated(1, 20, Step(FakeAnswer::NoAnswer, 0, 1)), false,
     RemoteFailureKind::NoAnswer, 0, HTTP_ATTEMPTS - 1},
    {"CertificateRefused", Repeated(0, 20, Step(FakeAnswer::NoAnswer, 0, 0)), false,
     RemoteFailureKind::NoAnswer, 0, 0},
    {"NotFound", {{0, Step(FakeAnswer::Status, 404)}}, false, RemoteFailureKind::Status, 404, 0},
    {"Forbidden", {{0, Step(FakeAnswer::Status, 403)}}, false, RemoteFailureKind::Status, 403, 0},
    {"RangesIgnored",
     {{0, Step(FakeAnswer::WholeFile)}},
     false,
     RemoteFailureKind::NoRanges,
     200,
     0},
    {"RangesIgnoredLater",
     {{2, Step(FakeAnswer::WholeFile)}},
     false,
     RemoteFailureKind::NoRanges,
     200,
     0},
    {"BodyEndsEarlyForGood", Repeated(1, 20, Step(FakeAnswer::CleanShort, 0, 0)), false,
     RemoteFailureKind::ShortBody, 206, HTTP_ATTEMPTS - 1},
    {"OtherBytes", {{1, Step(FakeAnswer::WrongStart)}}, false, RemoteFailureKind::BadRange, 206, 0},
    {"FileGrew", {{1, Step(FakeAnswer::OtherTotal)}}, false, RemoteFailureKind::Changed, 206, 0},
    {"FileReplaced",
     {{3, Step(FakeAnswer::OtherValidator)}},
     false,
     RemoteFailureKind::Changed,
     206,
     0},
    {"ResetsForGood", Repeated(1, 20, Step(FakeAnswer::CutAfter, 0, 0)), false,
     RemoteFailureKind::Transfer, 206, HTTP_ATTEMPTS - 1},
    // A byte at a time, each transfer below the floor: given up as one that brings
    // nothing, and a stall once or twice is resumed.
    {"DribblesForGood", Repeated(1, 20, Step(FakeAnswer::Stalled, 0, 1)), false,
     RemoteFailureKind::Transfer, 206, HTTP_ATTEMPTS - 1},
    {"StallsOnceResumes",
     {{2, Step(FakeAnswer::Stalled, 0, 700)}},
     true,
     RemoteFailureKind::None,
     0,
     1},
};

INSTANTIATE_TEST_SUITE_P(Scripts, HttpScriptTest, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpFileTest, ResumesAtTheByteWhereTheTransferStopped) {
    Reader r(3 * WINDOW);
    r.server.steps[1] = Step(FakeAnswer::CutAfter, 0, 1234);
    std::unique_ptr<File> file = r.Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(r.ReadAll(*file), r.data);
    ASSERT_GE(r.server.requests.size(), 3u);
    EXPECT_EQ(r.server.requests[1].first, WINDOW);
    EXPECT_EQ(r.server.requests[2].first, WINDOW + 1234u);
    EXPECT_EQ(r.server.requests[2].count, WINDOW - 1234u);
}

TEST(HttpFileTest, RandomAccessWithinAndAcrossWindows) {
    Reader r(5 * WINDOW + 77);
    std::unique_ptr<File> file = r.Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Seek(0, SEEK_END));
    EXPECT_EQ(file->Tell(), static_cast<i64>(r.data.size()));

    const i64 offsets[] = {4 * WINDOW + 10, 512, WINDOW - 100, 5 * WINDOW + 70, 3};
    for (i64 at : offsets) {
        ASSERT_TRUE(file->Seek(at, SEEK_SET));
        u8 buffer[512];
        const size_t want = sizeof buffer;
        const size_t left = r.data.size() - static_cast<size_t>(at);
        const size_t n = file->Read(buffer, 1, want);
        ASSERT_EQ(n, left < want ? left : want) << at;
        EXPECT_TRUE(std::equal(buffer, buffer + n, r.data.begin() + at)) << at;
        EXPECT_EQ(file->Tell(), at + static_cast<i64>(n));
    }
    // Whole records only, as fread gives them: 77 bytes at the end hold no 512.
    ASSERT_TRUE(file->Seek(5 * WINDOW, SEEK_SET));
    u8 buffer[1024];
    EXPECT_EQ(file->Read(buffer, 512, 2), 0u);
    EXPECT_FALSE(file->Seek(-1, SEEK_SET));
    EXPECT_EQ(file->Write(buffer, 1, 1), 0u);
}

// A read that jumps fetches only its own bytes; reads that go on from there read ahead
// whole windows again.
TEST(HttpFileTest, AJumpFetchesOnlyWhatItReads) {
    Reader r(8 * WINDOW);
    std::unique_ptr<File> file = r.Open();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(r.server.requests.size(), 1u);
    std::vector<u8> buffer(3 * WINDOW);
    for (const u64 at : {5 * WINDOW + 100, 2 * WINDOW + 7}) {
        ASSERT_TRUE(file->Seek(static_cast<i64>(at), SEEK_SET));
        ASSERT_EQ(file->Read(buffer.data(), 1, 2048), 2048u);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2048, r.data.begin() + at));
        EXPECT_EQ(r.server.requests.back().first, at);
        EXPECT_EQ(r.server.requests.back().count, 2048u);
    }
    // Going on from the second jump: a window from where the last fetch ended.
    ASSERT_EQ(file->Read(buffer.data(), 1, 512), 512u);
    EXPECT_EQ(r.server.requests.back().first, 2 * WINDOW + 7 + 2048);
    EXPECT_EQ(r.server.requests.back().count, WINDOW);
    // A jump longer than a window takes windows.
    ASSERT_TRUE(file->Seek(0, SEEK_SET));
    ASSERT_EQ(file->Read(buffer.data(), 1, buffer.size()), buffer.size());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), r.data.begin()));
    for (const FakeRequest& q : r.server.requests) EXPECT_LE(q.count, WINDOW);
    EXPECT_EQ(r.server.bytesServed, WINDOW + 2 * 2048 + WINDOW + 3 * WINDOW);
}

TEST(HttpFileTest, EmptyFileHasSizeZero) {
    Reader r(0);
    std::unique_ptr<File> file = r.Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Seek(0, SEEK_END));
    EXPECT_EQ(file->Tell(), 0);
    u8 b;
    EXPECT_EQ(file->Read(&b, 1, 1), 0u);
}

TEST(HttpFileTest, AFailedReadStaysFailed) {
    Reader r(3 * WINDOW);
    r.server.steps[1] = Step(FakeAnswer::Status, 404);
    std::unique_ptr<File> file = r.Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Seek(WINDOW, SEEK_SET));
    u8 b;
    EXPECT_EQ(file->Read(&b, 1, 1), 0u);
    const size_t asked = r.server.requests.size();
    ASSERT_TRUE(file->Seek(0, SEEK_SET));
    EXPECT_EQ(file->Read(&b, 1, 1), 0u);
    EXPECT_EQ(r.server.requests.size(), asked);
    EXPECT_EQ(r.failedCalls, 1);
}

struct RangeCase {
    const char* contentRange;
    bool accepted;
};

class ContentRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ContentRangeTest, OnlyTheRangeAskedForIsTaken) {
    Reader r(1000);
    r.server.steps[0] = {FakeAnswer::RawRange, 0, 0, GetParam().contentRange};
    std::unique_ptr<File> file = r.Open();
    EXPECT_EQ(file != nullptr, GetParam().accepted);
    if (!GetParam().accepted) {
        EXPECT_EQ(r.failure.kind, RemoteFailureKind::BadRange);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ContentRangeTest,
    ::testing::Values(RangeCase{"bytes 0-999/1000", true}, RangeCase{"bytes 1-999/1000", false},
                      RangeCase{"bytes 0-999/*", false}, RangeCase{"bytes 0-1000/1000", false},
                      RangeCase{"bytes 9-3/1000", false}, RangeCase{"bytes 0-999/1000 ", false},
                      RangeCase{"items 0-999/1000", false},
                      RangeCase{"bytes 0-99999999999999999999/1", false}, RangeCase{"", false}));

TEST(HttpFileTest, ProbeAsksForOneByte) {
    Reader found(5000);
    EXPECT_TRUE(ProbeHttpFile(*found.server.Transport(), URL, {}, &found.failure));
    ASSERT_EQ(found.server.requests.size(), 1u);
    EXPECT_EQ(found.server.requests[0].count, 1u);

    // A server that sends the whole file has it; the open then refuses it.
    Reader whole(5000);
    whole.server.steps[0] = Step(FakeAnswer::WholeFile);
    EXPECT_TRUE(ProbeHttpFile(*whole.server.Transport(), URL, {}, &whole.failure));

    Reader missing(5000);
    missing.server.steps[0] = Step(FakeAnswer::Status, 404);
    EXPECT_FALSE(ProbeHttpFile(*missing.server.Transport(), URL, {}, &missing.failure));
    EXPECT_EQ(missing.failure.kind, RemoteFailureKind::Status);
    EXPECT_EQ(missing.failure.status, 404);
}

TEST(HttpFileTest, NamesAreUrlsByTheirScheme) {
    EXPECT_TRUE(IsUrl(L"http://host/a"));
    EXPECT_TRUE(IsUrl(L"https://host/a"));
    EXPECT_TRUE(IsUrl(L"HTTP://host/a"));
    EXPECT_FALSE(IsUrl(L"http"));
    EXPECT_FALSE(IsUrl(L"http:/host"));
    EXPECT_FALSE(IsUrl(L"/srv/http://x"));
    EXPECT_FALSE(IsUrl(nullptr));
}

TEST(HttpFileTest, ShownUrlsCarryNoPassword) {
    EXPECT_EQ(DisplayUrl(L"https://user:secret@host:8080/a@b.krv"), L"https://host:8080/a@b.krv");
    EXPECT_EQ(DisplayUrl(L"http://host/a@b.krv"), L"http://host/a@b.krv");
    EXPECT_EQ(DisplayUrl(L"http://host"), L"http://host");
}

TEST(HttpFileTest, BackoffDoubles) {
    EXPECT_EQ(HttpBackoffMilliseconds(1), 500u);
    EXPECT_EQ(HttpBackoffMilliseconds(2), 1000u);
    EXPECT_EQ(HttpBackoffMilliseconds(5), 8000u);
    EXPECT_EQ(HttpBackoffMilliseconds(9), 8000u);
}

}  // namespace
