// The run's record (-report:) and the names the program shows: a URL's user name and
// password never reach the console, a calling program, the debug output, -inspect's
// report or the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/reporters.h"
#include "app/run_options.h"
#include "app/run_record.h"
#include "app/terminal_identity.h"
#include "base/shown_name.h"
#include "base/text_format.h"
#include "support/fake_platform.h"
#include "support/krv_builder.h"
#include "support/process.h"

namespace {

using json = nlohmann::json;

struct ShownCase {
    const wchar_t* text;
    const wchar_t* shown;
};

TEST(ShownName, TakesTheUserInformationOutOfEveryUrl) {
    // clang-format off
    const ShownCase cases[] = {
        {L"https://user:secret@host:8080/a@b.krv", L"https://host:8080/a@b.krv"},
        {L"http://user@host/x.krv",                L"http://host/x.krv"},
        {L"http://:pw@host",                       L"http://host"},
        {L"http://a@b@host?q=1",                   L"http://host?q=1"},
        {L"http://host/a@b.krv",                   L"http://host/a@b.krv"},
        {L"http://host",                           L"http://host"},
        {L"FLASH.IMG",                             L"FLASH.IMG"},
        {L"/srv/a@b/c.krv",                        L"/srv/a@b/c.krv"},
        {L"mail me@host://x",                      L"mail me@host://x"},
        {L"(HTTPS://u:p)w@h/x) for read!",         L"(HTTPS://h/x) for read!"},
        {L"(http://u:p@h) for read!\n",            L"(http://h) for read!\n"},
        {L"x http://u:p@a/1 and https://v:q@b/2",  L"x http://a/1 and https://b/2"},
        {L"-y \"http://u:p@h/my image.krv\"",      L"-y \"http://h/my image.krv\""},
    };
    // clang-format on
    for (const ShownCase& c : cases) EXPECT_EQ(WithoutUserInfo(c.text), c.shown) << ToUtf8(c.text);
}

struct IdentityCase {
    const char* value;
    const char* kept;  // nullptr: a placeholder, null in the record
};

TEST(TerminalIdentityValue, DropsTheMakersPlaceholders) {
    // clang-format off
    const IdentityCase cases[] = {
        {"ZQ Corvale",              "ZQ Corvale"},
        {"  TC-5200 rev B ",        "TC-5200 rev B"},
        {"SN0042117",               "SN0042117"},
        {"To be filled by O.E.M.",  nullptr},
        {"TO BE FILLED BY O.E.M.",  nullptr},
        {"Default string",          nullptr},
        {"Not Specified",           nullptr},
        {"System Serial Number",    nullptr},
        {"System Product Name",     nullptr},
        {"0000000000",              nullptr},
        {"XXXXXXXX",                nullptr},
        {"   ",                     nullptr},
        {"",                        nullptr},
    };
    // clang-format on
    for (const IdentityCase& c : cases) {
        const std::optional<std::string> kept = IdentityValue(c.value);
        if (c.kept == nullptr) {
            EXPECT_FALSE(kept.has_value()) << c.value;
        } else {
            EXPECT_EQ(kept.value_or("<null>"), c.kept) << c.value;
        }
    }
    EXPECT_FALSE(IdentityValue(nullptr).has_value());
}

TEST(TerminalIdentityValue, UuidFieldsInTheirOrderAndNoneForZerosOrOnes) {
    const u8 bytes[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(IdentityUuid(bytes).value_or(""), "00112233-4455-6677-8899-aabbccddeeff");
    u8 zeros[16] = {};
    EXPECT_FALSE(IdentityUuid(zeros).has_value());
    u8 ones[16];
    std::fill(std::begin(ones), std::end(ones), 0xFF);
    EXPECT_FALSE(IdentityUuid(ones).has_value());
}

json RecordOf(RunRecord& record, int result) {
    return json::parse(record.Line(result));
}

TEST(RunRecordLine, OneLineWithTheSourceAndTargetOfTheJob) {
    RunOptions restore;
    RunRecord r(restore, L"-y http://u:pw@host/a.krv");
    r.facts.imageBytesRead = 1000;
    r.facts.diskBytesRead = 77;  // the verify's read-back is no read of the source
    r.facts.diskBytesWritten = 900;
    r.facts.image.kind = 3;
    r.NoteText(L"44% completed.");
    r.NoteError(L"***ERROR*** Failed to open image file (http://u:pw@host/a.krv) for read!\r\n");
    const std::string line = r.Line(-1);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const json j = json::parse(line);
    EXPECT_EQ(j["job"], "restore");
    EXPECT_EQ(j["command_line"], "-y http://host/a.krv");
    EXPECT_EQ(j["bytes_read"], 1000);
    EXPECT_EQ(j["bytes_written"], 900);
    EXPECT_EQ(j["image"]["kind"], 3);
    EXPECT_TRUE(j["image"]["stored_size"].is_null());
    EXPECT_TRUE(j["disk"].is_null());
    EXPECT_TRUE(j["verify"].is_null());
    EXPECT_EQ(j["result"], -1);
    EXPECT_EQ(j["last_error"],
              "***ERROR*** Failed to open image file (http://host/a.krv) for read!");
    EXPECT_TRUE(j["phase_seconds"]["check"].is_number());
    EXPECT_TRUE(j["phase_seconds"]["copy"].is_null());

    RunOptions capture;
    capture.mode = MODE_IMGCOPY;
    RunRecord c(capture, L"-imgcopy out.krv");
    c.facts.diskBytesRead = 5000;
    c.facts.imageBytesWritten = 4000;
    c.facts.image.storedSizeKnown = true;
    c.facts.image.storedBytes = 4096;
    c.EnterPhase(JobPhase::Copy);
    // A status text is no error; an error text on the console is one.
    c.NoteText(L"Copying folder and data areas...");
    const json ok = RecordOf(c, 0);
    EXPECT_EQ(ok["bytes_read"], 5000);
    EXPECT_EQ(ok["bytes_written"], 4000);
    EXPECT_EQ(ok["image"]["stored_size"], 4096);
    EXPECT_TRUE(ok["last_error"].is_null());
    EXPECT_TRUE(ok["phase_seconds"]["copy"].is_number());
    // A capture that failed put no image in place.
    c.NoteText(L"***ERROR*** Image file operation error\r\n");
    const json failed = RecordOf(c, 3);
    EXPECT_TRUE(failed["image"]["stored_size"].is_null());
    EXPECT_EQ(failed["last_error"], "***ERROR*** Image file operation error");
}

TEST(RunRecordLine, VerifyTellsWhetherTheReadBackRan) {
    struct Case {
        bool asked;
        VerifyOutcome outcome;
        const char* shown;  // nullptr: null
    };
    const Case cases[] = {{false, VerifyOutcome::NotRun, nullptr},
                          {true, VerifyOutcome::NotRun, "not_reached"},
                          {true, VerifyOutcome::Passed, "passed"},
                          {true, VerifyOutcome::Failed, "failed"}};
    for (const Case& c : cases) {
        RunOptions options;
        options.bVerify = c.asked;
        RunRecord r(options, L"");
        r.facts.verify = c.outcome;
        const json j = RecordOf(r, 0);
        if (c.shown == nullptr) {
            EXPECT_TRUE(j["verify"].is_null());
        } else {
            EXPECT_EQ(j["verify"], c.shown);
        }
    }
}

// A host on which every URL exists but cannot be opened, its failure naming the URL
// as given, user information and all: what is shown must take it out itself.
class UrlFailingHost : public FakePlatform {
  public:
    static bool Web(const wchar_t* path) { return std::wcsncmp(path, L"http", 4) == 0; }
    std::unique_ptr<File> OpenFile(const wchar_t* path, FileMode mode) override {
        return Web(path) ? nullptr : FakePlatform::OpenFile(path, mode);
    }
    FileAttributes Attributes(const wchar_t* path) override {
        return Web(path) ? FileAttributes{FileKind::File, 0} : FakePlatform::Attributes(path);
    }
    OutputRefusal CheckOutputFile(const wchar_t* path) override {
        return Web(path) ? OutputRefusal::None : FakePlatform::CheckOutputFile(path);
    }
    RemoteFailure RemoteFailureOf(const wchar_t* path) override {
        if (!Web(path))
            return {};
        return RemoteFailure{RemoteFailureKind::Status, path, 404, L""};
    }
};

constexpr wchar_t SECRET_URL[] = L"http://bob:hunter2@images.site/fleet.krv";
constexpr char SHOWN_URL[] = "http://images.site/fleet.krv";

enum class Place { Console, Caller, StandardError, Record };

struct PlaceCase {
    const char* name;
    const wchar_t* options;  // before the URL
    Place place;
};

class NoCredentialsShown : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(NoCredentialsShown, AnywhereTheNameIsShown) {
    const PlaceCase& c = GetParam();
    UrlFailingHost host;
    host.disks[1] = MakeFakeDisk(40, 16, 63);
    TempDir dir;
    const std::wstring report = FromUtf8(dir.File("runs.jsonl"));
    const std::wstring line = std::wstring(c.options) + L" -report:" + report + L" " + SECRET_URL;
    const int result = VodraMain(line.c_str());
    EXPECT_NE(result, 0);

    std::string seen;
    switch (c.place) {
        case Place::Console:
            seen = ToUtf8(host.console);
            break;
        case Place::Caller:
            for (const std::string& l : host.callerLines[7]) seen += l + "\n";
            break;
        case Place::StandardError:
            seen = ToUtf8(host.errors);
            break;
        case Place::Record: {
            std::ifstream in(dir.File("runs.jsonl"));
            std::stringstream text;
            text << in.rdbuf();
            seen = text.str();
            const json j = json::parse(seen);
            EXPECT_EQ(j["image"]["name"], SHOWN_URL);
            EXPECT_EQ(j["result"], result);
            EXPECT_EQ(j["exit_status"], result & 0xFF);
            EXPECT_FALSE(j["last_error"].is_null()) << seen;
            break;
        }
    }
    EXPECT_NE(seen.find(SHOWN_URL), std::string::npos) << seen;
    EXPECT_EQ(seen.find("hunter2"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("bob"), std::string::npos) << seen;
    // Nowhere else either.
    for (const std::wstring* out : {&host.console, &host.errors, &host.debug})
        EXPECT_EQ(out->find(L"hunter2"), std::wstring::npos) << ToUtf8(*out);
}

INSTANTIATE_TEST_SUITE_P(
    Places, NoCredentialsShown,
    ::testing::Values(PlaceCase{"RestoreConsole", L"-y -nor", Place::Console},
                      PlaceCase{"RestoreCaller", L"-y -nor -pm:7", Place::Caller},
                      PlaceCase{"RestoreCallerStandardError", L"-y -nor -pm:7",
                                Place::StandardError},
                      PlaceCase{"RestoreRecord", L"-y -nor", Place::Record},
                      PlaceCase{"FlatWriteConsole", L"-y -nor -writeflat", Place::Console},
                      PlaceCase{"CaptureConsole", L"-imgcopy", Place::Console},
                      PlaceCase{"CaptureRecord", L"-flatcopy", Place::Record},
                      PlaceCase{"InspectText", L"-inspect", Place::Console},
                      PlaceCase{"InspectJson", L"-inspect -json", Place::Console},
                      PlaceCase{"ExtractConsole", L"-extract:/nonexistent/x", Place::Console}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoCredentialsShownInDebugOutput, TheDebugLineTakesThemOut) {
    FakePlatform host;
    DebugPrint(1, L"opening %s\n", SECRET_URL);
    EXPECT_EQ(ToUtf8(host.debug), std::string("opening ") + SHOWN_URL + "\n");
}

TEST(RunRecordFile, NeverTheImageItsChecksumOrADeviceNode) {
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(40, 16, 63);
    TempDir dir;
    ScopedEmptyBiosArea bios(dir);
    KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(krv.ok);
    const std::string image = dir.File("flash.krv");
    ASSERT_TRUE(krv.WriteTo(image));
    const std::string sums = Sha256(image) + "  flash.krv\n";
    WriteBytes(image + ".sha256", std::vector<u8>(sums.begin(), sums.end()));
    for (const std::string& report : {image, image + ".sha256", std::string("/dev/null")}) {
        const std::wstring line = L"-y -nor -report:" + FromUtf8(report) + L" " + FromUtf8(image);
        EXPECT_EQ(VodraMain(line.c_str()), 0) << report << ToUtf8(host.console);
        EXPECT_NE(host.debug.find(L"record could not be appended"), std::wstring::npos) << report;
        host.debug.clear();
    }
    EXPECT_EQ(ReadBytes(image), krv.bytes);
    EXPECT_EQ(ReadBytes(image + ".sha256"), std::vector<u8>(sums.begin(), sums.end()));
}

TEST(RunRecordLine, AJobFillsTheSignerThroughItsReporter) {
    RunOptions options;
    RunRecord record(options, L"");
    ConsoleReporter reporter;
    NoteSignerKeyId(reporter, "ignored: no record kept yet");
    EXPECT_EQ(record.facts.image.signerKeyId, "");
    reporter.KeepRecord(&record);
    NoteSignerKeyId(reporter, "E4F2A96C1D3B0785");
    EXPECT_EQ(RecordOf(record, 0)["image"]["signer_key_id"], "E4F2A96C1D3B0785");
}

// However a run ends, its record is appended, with the code and the text it ended on.
struct EndCase {
    const char* name;
    const char* image;  // in the test's folder; "" for a built KRV image there
    const wchar_t* options;
    int signal;  // an interrupt that has come (0: none)
    int result;
    const char* lastError;  // nullptr: none
    bool diskOpened;
    const char* job = "restore";
};

class RecordOfEveryEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(RecordOfEveryEnd, TheRecordSaysHow) {
    const EndCase& c = GetParam();
    FakePlatform host;
    host.disks[1] = MakeFakeDisk(40, 16, 63);
    host.callerRefusals[9] = CallerRefusal::NotOpen;
    host.interruptSignal = c.signal;
    TempDir dir;
    ScopedEmptyBiosArea bios(dir);
    KrvImage krv = BuildKrvImage(SmallKrvTree(), {});
    ASSERT_TRUE(krv.ok);
    ASSERT_TRUE(krv.WriteTo(dir.File("flash.krv")));
    WriteBytes(dir.File("zeros.img"), std::vector<u8>(4096, 0));
    const std::string image = dir.File(*c.image != 0 ? c.image : "flash.krv");
    const std::wstring line = std::wstring(c.options) + L" -report:" +
                              FromUtf8(dir.File("runs.jsonl")) + L" " + FromUtf8(image);
    const int result = VodraMain(line.c_str());
    EXPECT_EQ(result, c.result) << ToUtf8(host.console);

    const std::vector<u8> bytes = ReadBytes(dir.File("runs.jsonl"));
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    const json j = json::parse(text);
    EXPECT_EQ(j["result"], c.result);
    EXPECT_EQ(j["job"], c.job);
    EXPECT_EQ(j["image"]["name"], image);
    // The header was read where the job reached the built image.
    const bool headerRead = *c.image == 0 && (c.diskOpened || std::strcmp(c.job, "inspect") == 0);
    EXPECT_EQ(j["image"]["kind"], headerRead ? json(3) : json(nullptr)) << text;
    if (c.lastError == nullptr) {
        EXPECT_TRUE(j["last_error"].is_null()) << j["last_error"];
    } else {
        EXPECT_EQ(j["last_error"], c.lastError);
    }
    EXPECT_EQ(j["disk"].is_object(), c.diskOpened) << text;
    if (c.result == 0) {
        EXPECT_EQ(j["image"]["stored_size"], krv.bytes.size());
    }
    if (c.result == 0 && c.diskOpened) {
        EXPECT_EQ(j["verify"], "passed");
        EXPECT_EQ(j["disk"]["sectors"], 40 * 16 * 63);
        EXPECT_GE(j["bytes_read"].get<u64>(), krv.bytes.size());
        EXPECT_GT(j["bytes_written"].get<u64>(), 0u);
        EXPECT_TRUE(j["phase_seconds"]["verify"].is_number());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordOfEveryEnd,
    ::testing::Values(EndCase{"Restored", "", L"-y -nor -verify", 0, 0, nullptr, true},
                      EndCase{"ImageMissing", "none.krv", L"-y -nor", 0, 1,
                              "ERROR: The image file does not exist.", false},
                      EndCase{"CallerRefused", "", L"-y -nor -pm:9", 0, 1,
                              "***ERROR*** -pm:9 is not an open descriptor!", false},
                      EndCase{"Interrupted", "", L"-y -nor", 15, 128 + 15,
                              "***ERROR*** The operation was interrupted!", true},
                      EndCase{"Inspected", "", L"-inspect", 0, 0, nullptr, false, "inspect"},
                      EndCase{"InspectedNotAnImage", "zeros.img", L"-inspect", 0, -1,
                              "***ERROR*** invalid settings in image file MBR.", false, "inspect"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
