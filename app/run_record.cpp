/*
 * Builds a run's record as one line of JSON and appends it to the report file. While the run goes
 * on, the record collects phase starts and the last error text, and its public facts are there for
 * Line to read. AppendRunRecord comes last: it fills in the terminal's identity and the disk's
 * path, checks the target file and only then has Line render everything with the run's result. The
 * helpers at the top each turn one group of facts into a JSON value, with null for what is not
 * known.
 */
#include "app/run_record.h"

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/messages.h"
#include "app/texts.h"
#include "base/shown_name.h"
#include "base/text_format.h"
#include "build_commit.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

using json = nlohmann::ordered_json;

const char* JobName(RunMode mode) {
    switch (mode) {
        case MODE_RESTORE:
            return "restore";
        case MODE_FLATCOPY:
            return "flatcopy";
        case MODE_WRITEFLAT:
            return "writeflat";
        case MODE_IMGCOPY:
            return "imgcopy";
        case MODE_INSPECT:
            return "inspect";
        case MODE_EXTRACT:
            return "extract";
    }
    return "unknown";
}

// Decides which side is source and which is target in Line, and whether Image may give a size
// after a failure.
bool Captures(RunMode mode) {
    return mode == MODE_FLATCOPY || mode == MODE_IMGCOPY;
}

// UTC, ISO 8601, to the millisecond: "2027-01-03T16:47:18.250Z".
std::string IsoUtc(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    // strftime has no field for fractions, so the milliseconds are split off here: a count ending
    // in 18250 leaves 250, and 7 is printed as 007.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms));
    return out;
}

// An empty string that is present stays "", unlike in Text, where empty means not known.
json Optional(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

json Identity(const TerminalIdentity& id) {
    // Each inner pair begins with a string, so the list becomes a JSON object and not an array.
    return {{"manufacturer", Optional(id.manufacturer)},
            {"product", Optional(id.product)},
            {"serial", Optional(id.serial)},
            {"uuid", Optional(id.uuid)},
            {"bios_vendor", Optional(id.biosVendor)},
            {"bios_version", Optional(id.biosVersion)}};
}

json Disk(const RunFacts& facts, const std::wstring& path) {
    const RunDiskFacts& d = facts.disk;
    // Without an opened disk the whole entry is null, so unset geometry is not taken for a real
    // disk's.
    if (!d.opened)
        return nullptr;
    return {{"device", ToUtf8(FormatText(L"DSK%d:", d.number))},
            {"path", path.empty() ? json(nullptr) : json(ToUtf8(WithoutUserInfo(path)))},
            {"sectors", d.deviceSectors},
            {"bytes_per_sector", d.bytesPerSector},
            {"cylinders", d.cylinders},
            {"heads", d.heads},
            {"sectors_per_track", d.sectorsPerTrack},
            {"cylinder_sectors", d.totalSectors}};
}

json Text(const std::string& value) {
    return value.empty() ? json(nullptr) : json(value);
}

json Image(const RunOptions& options, const RunFacts& facts, int result) {
    const RunImageFacts& i = facts.image;
    // The length of the file a job read, as the file or server tells it (none for a
    // stream); of a capture, the image it put in place (none when it failed).
    const bool known = i.storedSizeKnown && (!Captures(options.mode) || result == 0);
    json stored = known ? json(i.storedBytes) : json(nullptr);
    // Kind 0 is a valid value; only a negative one means not known.
    return {{"name", ToUtf8(WithoutUserInfo(options.szImageFile))},
            {"stored_size", stored},
            {"kind", i.kind >= 0 ? json(i.kind) : json(nullptr)},
            {"compression", Text(i.compression)},
            {"sha256", Text(i.sha256)},
            {"signer_key_id", Text(i.signerKeyId)}};
}

// null means that "-verify" was not given; "not_reached" means that it was, but no verification
// took place.
json Verify(const RunOptions& options, const RunFacts& facts) {
    if (!options.bVerify)
        return nullptr;
    switch (facts.verify) {
        case VerifyOutcome::NotRun:
            return "not_reached";
        case VerifyOutcome::Passed:
            return "passed";
        case VerifyOutcome::Failed:
            return "failed";
    }
    return nullptr;
}

// The shown text without the line ends it was shown with.
std::wstring Trimmed(const std::wstring& text) {
    const size_t first = text.find_first_not_of(L"\r\n");
    // A text of line ends only has no first character to keep, and substr would throw on npos.
    if (first == std::wstring::npos)
        return {};
    // "\r\nERROR: x\r\n" has its first kept character at 2 and its last at 9, so 8 characters
    // remain: "ERROR: x".
    return text.substr(first, text.find_last_not_of(L"\r\n") - first + 1);
}

bool IsErrorText(const std::wstring& text) {
    const std::wstring t = Trimmed(text);
    // rfind from position 0 matches only at the start, so a text that merely mentions an error
    // further in does not count.
    return t.rfind(L"***ERROR***", 0) == 0 || t.rfind(L"ERROR: ", 0) == 0;
}

}  // namespace

RunRecord::RunRecord(const RunOptions& options, const wchar_t* commandLine)
    : options_(options),
      commandLine_(commandLine != nullptr ? commandLine : L""),
      start_(std::chrono::system_clock::now()) {
    // The check phase thus begins with the record itself and always has a start.
    EnterPhase(JobPhase::Check);
}

void RunRecord::EnterPhase(JobPhase phase) {
    // Entering a phase again overwrites its start, so only the time since the last entry counts.
    phaseStart_[static_cast<int>(phase)] = Steady::now();
}

void RunRecord::NoteText(const std::wstring& shown) {
    // A text that is no error leaves the earlier error in place; a later error replaces it.
    if (IsErrorText(shown))
        lastError_ = Trimmed(WithoutUserInfo(shown));
}

void RunRecord::NoteError(const std::wstring& shown) {
    lastError_ = Trimmed(WithoutUserInfo(shown));
}

std::string RunRecord::Line(int result) {
    const auto endWall = std::chrono::system_clock::now();
    const Steady::time_point end = Steady::now();
    // Each phase lasts until the next one that began, or the run's end.
    json phases;
    // Indexed by the value of JobPhase, so the names must stay in the order of that enum.
    const char* names[JOB_PHASE_COUNT] = {"check", "copy", "verify"};
    for (int p = 0; p < JOB_PHASE_COUNT; ++p) {
        if (!phaseStart_[p]) {
            phases[names[p]] = nullptr;
            continue;
        }
        // With check begun at 0 s, verify at 5 s, no copy and the end at 9 s, check lasts 5 s,
        // copy is null and verify lasts 4 s.
        Steady::time_point until = end;
        for (int q = p + 1; q < JOB_PHASE_COUNT; ++q) {
            if (phaseStart_[q]) {
                until = *phaseStart_[q];
                break;
            }
        }
        phases[names[p]] = std::chrono::duration<double>(until - *phaseStart_[p]).count();
    }
    const bool capture = Captures(options_.mode);
    const wchar_t* commit = VODRA_BUILD_COMMIT;
    // The keys keep this order in the output because json is the ordered variant. The exit status
    // is the low 8 bits of the result: -1 gives 255, while 130 stays 130.
    json record = {
        {"vodra_version", ToUtf8(VodraVersion())},
        {"build_commit", commit[0] != 0 ? json(ToUtf8(commit)) : json(nullptr)},
        {"job", JobName(options_.mode)},
        {"command_line", ToUtf8(WithoutUserInfo(commandLine_))},
        {"start_time", IsoUtc(start_)},
        {"end_time", IsoUtc(endWall)},
        {"terminal", Identity(identity)},
        {"disk", Disk(facts, diskPath)},
        {"image", Image(options_, facts, result)},
        // The source is the disk for a capture, the image for every other job; the
        // target the other one.
        {"bytes_read", capture ? facts.diskBytesRead : facts.imageBytesRead},
        {"bytes_written", capture ? facts.imageBytesWritten : facts.diskBytesWritten},
        {"phase_seconds", phases},
        {"verify", Verify(options_, facts)},
        {"result", result},
        // What the shell and the calling program see of it.
        {"exit_status", result & 0xFF},
        {"last_error", lastError_ ? json(ToUtf8(*lastError_)) : json(nullptr)},
    };
    // Indent -1 keeps the record on one line. Bytes that are not valid UTF-8 are replaced, since
    // dump would otherwise throw and the record would be lost.
    return record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The option wins over the environment; an empty name makes VodraMain keep no record.
std::wstring ReportFileOf(const RunOptions& options) {
    if (options.szReportFile[0] != 0)
        return options.szReportFile;
    const char* value = std::getenv("VODRA_REPORT");
    return value != nullptr ? NarrowToWide(value) : std::wstring();
}

bool RunRecord::WouldSpoil(const std::wstring& file) const {
    // A line appended to the image or its checksum file would change what they hold.
    for (const wchar_t* name : {options_.szImageFile, options_.szMbrFile, options_.szPbrFile}) {
        // Unset names are skipped, or an empty one would match a report file called ".sha256".
        if (name[0] != 0 && (file == name || file == std::wstring(name) + L".sha256"))
            return true;
    }
    return false;
}

bool AppendRunRecord(RunRecord& record, const std::wstring& file, int result) {
    // The identity and the disk path must be set before Line runs, which copies them into the
    // record.
    record.identity = ReadTerminalIdentity();
    if (record.facts.disk.opened)
        record.diskPath = Host().disks.DiskPath(record.facts.disk.number);
    // A disk, a device node, a FIFO or a folder is never written as a report file.
    if (!record.WouldSpoil(file) &&
        Host().files.CheckOutputFile(file.c_str()) == OutputRefusal::None &&
        Host().files.AppendDurably(file.c_str(), record.Line(result)))
        return true;
    // A record that cannot be written is only a debug message; VodraMain still returns the job's
    // own result.
    DebugPrint(1, TextFormat(TextId::RunRecordNotWritten), file.c_str());
    return false;
}
