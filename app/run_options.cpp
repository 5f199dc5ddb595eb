#include "app/run_options.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <string>

#include "app/hold_point.h"
#include "app/image_report.h"
#include "app/messages.h"
#include "app/progress_window.h"
#include "app/remote_report.h"
#include "app/reporters.h"
#include "app/run_record.h"
#include "base/job_options.h"
#include "base/text_format.h"
#include "build_commit.h"
#include "capture/captures.h"
#include "capture/image_ini.h"
#include "capture/image_output.h"
#include "digest/sha256_file.h"
#include "disk/disk_device.h"
#include "format/oem_code_page.h"
#include "platform/console.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "platform/power.h"
#include "platform/terminal_ui.h"
#include "restore/image_review.h"
#include "restore/restore.h"

namespace {

// A run ended by an interrupt exits as a shell reports a signal: 128 + its number.
constexpr int INTERRUPTED_EXIT_BASE = 128;

bool SameWord(const wchar_t* word, const wchar_t* expected) {
    return wcscasecmp(word, expected) == 0;
}

bool HasPrefix(const wchar_t* word, const wchar_t* prefix) {
    return wcsncasecmp(word, prefix, wcslen(prefix)) == 0;
}

bool SingleLetter(const wchar_t* word, wchar_t upper) {
    return word[0] != 0 && word[1] == 0 && static_cast<wchar_t>(towupper(word[0])) == upper;
}

// Leading white space, an optional sign, then digits up to the first non-digit; no
// digits give 0. Values beyond the 32-bit range are held at its ends.
i32 DecimalValue(const wchar_t* text) {
    while (iswspace(static_cast<wint_t>(*text))) ++text;
    bool negative = false;
    if (*text == L'+' || *text == L'-')
        negative = *text++ == L'-';
    i64 value = 0;
    while (*text >= L'0' && *text <= L'9') {
        value = value * 10 + (*text++ - L'0');
        if (value > 0x80000000ll)
            value = 0x80000000ll;
    }
    if (negative)
        value = -value;
    if (value > 0x7FFFFFFFll)
        value = 0x7FFFFFFFll;
    return static_cast<i32>(value);
}

void CopyText(wchar_t* to, size_t capacity, const wchar_t* from) {
    wcsncpy(to, from, capacity - 1);
    to[capacity - 1] = 0;
}

// How an option word is compared with a word of the option table.
enum class OptionForm {
    Letter,  // exactly one character, upper-cased before the compare
    Word,    // the whole word, letter case ignored
    Value,   // begins with the word, letter case ignored; what follows is its value
};

// What an option does to the run's options; Exit ends the run at once.
using OptionEffect = ParseOutcome (*)(RunOptions* options, const wchar_t* value);

struct OptionEntry {
    const wchar_t* word;
    OptionForm form;
    OptionEffect effect;
};

constexpr ParseOutcome GO_ON = ParseOutcome::RunJob;

ParseOutcome ShowUsage(RunOptions*, const wchar_t*) {
    PrintUsage();
    return ParseOutcome::Exit;
}

ParseOutcome ShowVersion(RunOptions*, const wchar_t*) {
    PrintVersion();
    return ParseOutcome::Exit;
}

ParseOutcome ListDevices(RunOptions*, const wchar_t*) {
    ConsoleReporter console;
    DumpDevices(console);
    return ParseOutcome::Exit;
}

template <u32 flag>
ParseOutcome SetFlag(RunOptions* options, const wchar_t*) {
    options->dwFlags |= flag;
    return GO_ON;
}

template <RunMode mode>
ParseOutcome SetMode(RunOptions* options, const wchar_t*) {
    options->mode = mode;
    return GO_ON;
}

template <bool RunOptions::*field>
ParseOutcome SetTrue(RunOptions* options, const wchar_t*) {
    options->*field = true;
    return GO_ON;
}

// The flat capture always writes its header.
ParseOutcome KeepHeader(RunOptions*, const wchar_t*) {
    return GO_ON;
}

ParseOutcome NoRestart(RunOptions* options, const wchar_t*) {
    options->bRestart = false;
    return GO_ON;
}

ParseOutcome SetTargetDevice(RunOptions* options, const wchar_t* value) {
    options->nTargetDev = DecimalValue(value);
    return GO_ON;
}

ParseOutcome SetCallerWindow(RunOptions* options, const wchar_t* value) {
    const std::intptr_t window = DecimalValue(value);
    options->hWndProgress = static_cast<WindowHandle>(window);
    return GO_ON;
}

template <auto field>
ParseOutcome SetText(RunOptions* options, const wchar_t* value) {
    CopyText(options->*field, std::size(options->*field), value);
    return GO_ON;
}

ParseOutcome SetExtract(RunOptions* options, const wchar_t* value) {
    options->mode = MODE_EXTRACT;
    return SetText<&RunOptions::szExtractFolder>(options, value);
}

ParseOutcome SetSha256(RunOptions* options, const wchar_t* value) {
    options->bSha256 = true;
    return SetText<&RunOptions::szSha256>(options, value);
}

ParseOutcome SetZstd(RunOptions* options, const wchar_t* value) {
    options->bZstd = true;
    return SetText<&RunOptions::szZstdLevel>(options, value);
}

// The command line's options in the order they are tested: the first entry that
// matches decides, and an option word that matches none is ignored.
// clang-format off
constexpr OptionEntry OPTIONS[] = {
    {L"H",          OptionForm::Letter, ShowUsage},
    {L"?",          OptionForm::Letter, ShowUsage},
    {L"D",          OptionForm::Letter, SetFlag<OPT_DEBUG>},
    {L"Y",          OptionForm::Letter, SetFlag<OPT_YES>},
    {L"W",          OptionForm::Letter, SetFlag<OPT_WINDOWED>},
    {L"flatcopy",   OptionForm::Word,   SetMode<MODE_FLATCOPY>},
    {L"writeflat",  OptionForm::Word,   SetMode<MODE_WRITEFLAT>},
    {L"imgcopy",    OptionForm::Word,   SetMode<MODE_IMGCOPY>},
    {L"noheader",   OptionForm::Word,   KeepHeader},
    {L"nh",         OptionForm::Word,   KeepHeader},
    {L"norestart",  OptionForm::Word,   NoRestart},
    {L"nor",        OptionForm::Word,   NoRestart},
    {L"version",    OptionForm::Word,   ShowVersion},
    {L"devdump",    OptionForm::Word,   ListDevices},
    {L"dd",         OptionForm::Word,   ListDevices},
    {L"targetdev:", OptionForm::Value,  SetTargetDevice},
    {L"td:",        OptionForm::Value,  SetTargetDevice},
    {L"pm:",        OptionForm::Value,  SetCallerWindow},
    {L"icpbr:",     OptionForm::Value,  SetText<&RunOptions::szPbrFile>},
    {L"icmbr:",     OptionForm::Value,  SetText<&RunOptions::szMbrFile>},
    {L"inspect",    OptionForm::Word,   SetMode<MODE_INSPECT>},
    {L"json",       OptionForm::Word,   SetTrue<&RunOptions::bJson>},
    {L"extract:",   OptionForm::Value,  SetExtract},
    {L"verify",     OptionForm::Word,   SetTrue<&RunOptions::bVerify>},
    {L"delta",      OptionForm::Word,   SetTrue<&RunOptions::bDelta>},
    {L"checkfirst", OptionForm::Word,   SetTrue<&RunOptions::bCheckFirst>},
    {L"sha256:",    OptionForm::Value,  SetSha256},
    {L"zstd",       OptionForm::Word,   SetZstd},
    {L"zstd:",      OptionForm::Value,  SetZstd},
    {L"key:",       OptionForm::Value,  SetText<&RunOptions::szKeyFile>},
    {L"checksum:",  OptionForm::Value,  SetText<&RunOptions::szChecksumFile>},
    {L"signed:",    OptionForm::Value,  SetText<&RunOptions::szSignedFile>},
    {L"report:",    OptionForm::Value,  SetText<&RunOptions::szReportFile>},
    {L"sign:",      OptionForm::Value,  SetText<&RunOptions::szSigningKey>},
};
// clang-format on

bool Matches(const OptionEntry& entry, const wchar_t* word) {
    switch (entry.form) {
        case OptionForm::Letter:
            return SingleLetter(word, entry.word[0]);
        case OptionForm::Word:
            return SameWord(word, entry.word);
        case OptionForm::Value:
            return HasPrefix(word, entry.word);
    }
    return false;
}

// The table's entry for an option word, or none.
const OptionEntry* FindOption(const wchar_t* word) {
    const OptionEntry* end = std::end(OPTIONS);
    const OptionEntry* found = std::find_if(
        std::begin(OPTIONS), end, [word](const OptionEntry& e) { return Matches(e, word); });
    return found != end ? found : nullptr;
}

// Option words the table knows, for telling an absolute host path from an option.
bool IsOptionWord(const wchar_t* word) {
    return FindOption(word) != nullptr;
}

// What a job takes from the run's options: boot code files only when given, and
// the debug flag.
JobOptions JobOptionsOf(const RunOptions& options) {
    JobOptions job;
    job.deviceNumber = options.nTargetDev;
    job.imageFile = options.szImageFile;
    job.mbrFile = options.szMbrFile[0] != 0 ? options.szMbrFile : nullptr;
    job.pbrFile = options.szPbrFile[0] != 0 ? options.szPbrFile : nullptr;
    job.extractFolder = options.szExtractFolder;
    job.debug = (options.dwFlags & OPT_DEBUG) != 0;
    job.verify = options.bVerify;
    job.delta = options.bDelta;
    job.checkFirst = options.bCheckFirst;
    job.sha256 = options.bSha256 ? options.szSha256 : nullptr;
    job.zstdLevel = options.bZstd ? options.szZstdLevel : nullptr;
    job.trustedKeys = options.trustedKeys.empty() ? nullptr : &options.trustedKeys;
    job.checksumFile = options.szChecksumFile[0] != 0 ? options.szChecksumFile : nullptr;
    job.signatureFile = options.szSignedFile[0] != 0 ? options.szSignedFile : nullptr;

    job.codePage = options.codePage;
    job.signingKey = options.szSigningKey[0] != 0 ? options.szSigningKey : nullptr;
    return job;
}

// A calling program's descriptor must be open and carry nothing the run itself
// reads or writes: its lines would land on a disk or in an image. Shows why not.
bool CallerDescriptorUsable(const RunOptions& options, RunRecord* record) {
    const CallerDescriptor caller = CallerDescriptorOf(options.hWndProgress);
    const int descriptor = caller.fd;
    // The image's checksum file and its signature are read by the run too: lines
    // written into them would refuse the image ever after.
    const bool named = options.szImageFile[0] != 0 && std::wcscmp(options.szImageFile, L"-") != 0;
    const std::wstring checksum = named ? ChecksumFileName(options.szImageFile) : std::wstring();
    const std::wstring signature = named ? checksum + L".minisig" : std::wstring();
    const wchar_t* const files[] = {
        options.szImageFile,    options.szMbrFile,    options.szPbrFile,
        options.szReportFile,   checksum.c_str(),     signature.c_str(),
        options.szChecksumFile, options.szSignedFile, options.szKeyFile};
    // The refusal goes to the console, and to the record.
    ConsoleReporter console;
    console.KeepRecord(record);
    switch (
        Host().console.CheckCallerDescriptor(caller, files, static_cast<int>(std::size(files)))) {
        case CallerRefusal::None:
            return true;
        case CallerRefusal::NotOpen:
            console.Console(TextId::CallerNotOpen, descriptor);
            break;
        case CallerRefusal::Disk:
            console.Console(TextId::CallerIsDisk, descriptor);
            break;
        case CallerRefusal::Folder:
            console.Console(TextId::CallerIsFolder, descriptor);
            break;
        case CallerRefusal::OwnFile:
            console.Console(TextId::CallerIsOwnFile, descriptor);
            break;
    }
    return false;
}

// The OEM code page of the volume's short names: VODRA_CODEPAGE, or 437 without it.
// Shows why a value names none that vodra knows.
bool TakeCodePage(RunOptions* options) {
    const char* value = std::getenv("VODRA_CODEPAGE");
    if (value == nullptr || *value == 0)
        return true;
    const std::wstring named = NarrowToWide(value);
    options->codePage = ParseOemCodePage(named.c_str());
    if (options->codePage != 0)
        return true;
    ConsoleText(TextId::CodePageUnknown, named.c_str());
    return false;
}

// The result of a job that could not open its device.
int DeviceFailureResult(RunMode mode) {
    return mode == MODE_WRITEFLAT || mode == MODE_FLATCOPY ? 3 : -1;
}

// The four jobs on a disk. The inspection and the extraction claim no disk and run
// before this point.
int RunJob(const RunOptions& options, Reporter& reporter) {
    const JobOptions job = JobOptionsOf(options);
    switch (options.mode) {
        case MODE_RESTORE:
            return RestoreKrvImage(reporter, job);
        case MODE_WRITEFLAT:
            return WriteFlatImage(reporter, job);
        case MODE_FLATCOPY:
            return CaptureFlatImage(reporter, job);
        case MODE_IMGCOPY: {
            const TargetBiosList targetBios = GetTargetBIOSList(reporter, job.deviceNumber);
            return CaptureKrvImage(reporter, job, targetBios.get());
        }
        default:
            return -1;
    }
}

bool WritesDisk(RunMode mode) {
    return mode == MODE_RESTORE || mode == MODE_WRITEFLAT;
}

// The jobs that read an image and judge it: all but the captures.
bool ReadsImage(RunMode mode) {
    return mode != MODE_FLATCOPY && mode != MODE_IMGCOPY;
}

bool SameKey(const MinisignPublicKey& a, const MinisignPublicKey& b) {
    return a.keyId == b.keyId && a.key == b.key;
}

// Reads the keys file at path into *keys; false after the refusal's text.
bool ReadKeysFile(const std::wstring& path, std::vector<MinisignPublicKey>* keys,
                  Reporter& reporter) {
    std::string cause;
    if (ReadMinisignPublicKeyFile(path.c_str(), keys, &cause))
        return true;
    reporter.Error(TextId::TrustedKeysRefused, path.c_str(), cause.c_str());
    return false;
}

// The operator channel: the program's own window with "-w" and no caller's, else the
// banner on the console when there is no caller's window either.
void OpenChannel(RunOptions* options) {
    if (options->hWndProgress == 0 && (options->dwFlags & OPT_WINDOWED) != 0) {
        options->hWndProgress = StartProgressWindow();
        if (options->hWndProgress == 0) {
            // No window can be drawn here: the run carries on with the console.
            options->dwFlags &= ~OPT_WINDOWED;
            ConsoleText(TextId::WindowUnavailable);
        }
    }
    if (options->hWndProgress == 0)
        ConsoleText(TextId::Banner);
}

// The guard of the two jobs that overwrite the disk: the image file must exist, and
// the operator confirms unless "-y" was given. false (the window told the run is
// over) when the run ends here.
bool PassesGuard(const RunOptions& options, OperatorReporter& reporter) {
    if (!WritesDisk(options.mode))
        return true;
    if (!Host().files.Attributes(options.szImageFile).Exists()) {
        reporter.Error(TextId::ImageFileMissing);
        ReportRemoteFailure(reporter, options.szImageFile, true);
        reporter.Deliver(WM_IMG_DONE, 0, 0);
        return false;
    }
    // The answer would be read from the image's own bytes.
    if ((options.dwFlags & OPT_YES) == 0 && std::wcscmp(options.szImageFile, L"-") == 0) {
        reporter.Error(TextId::StandardInputNeedsYes);
        reporter.Deliver(WM_IMG_DONE, 0, 0);
        return false;
    }
    const bool windowed = (options.dwFlags & OPT_WINDOWED) != 0;
    if ((options.dwFlags & OPT_YES) == 0 && !ConfirmRestore(options.hWndProgress, windowed)) {
        reporter.Deliver(WM_IMG_DONE, 0, 0);
        return false;
    }
    return true;
}

// After a job: the window learns that the run is over, and an interrupt that came
// during the job ends the run as a shell reports a signal. 0 when none came.
int CloseRun(OperatorReporter& reporter) {
    reporter.Deliver(WM_IMG_DONE, 0, 0);
    if (int signo = Host().interrupts.Signal(); signo != 0) {
        reporter.Console(TextId::Interrupted, signo);
        return INTERRUPTED_EXIT_BASE + signo;
    }
    return 0;
}

// An extraction writes a host folder and no disk: no disk is claimed, and the
// machine is not restarted afterwards.
int RunExtraction(const RunOptions& options, OperatorReporter& reporter) {
    Host().interrupts.Defer(true);
    int result = ExtractImage(reporter, JobOptionsOf(options));
    Host().interrupts.Defer(false);
    const int interrupted = CloseRun(reporter);
    return interrupted != 0 ? interrupted : result;
}

// A job on a disk: claims the disk, keeps the terminal awake while the job runs, and
// resets the machine after a job that succeeded unless told not to.
int RunDiskJob(const RunOptions& options, OperatorReporter& reporter) {
    // The job holds its disk (the device layer's number: the low 8 bits) for its
    // whole length, and a disk another job holds is left alone. A disk that cannot be
    // had at all is left to the job's own open to report. Captures only read their
    // disk, so several may share it; a restore or flat write holds it alone.
    const int disk = static_cast<u8>(options.nTargetDev);
    const DiskClaim claim = WritesDisk(options.mode) ? DiskClaim::Exclusive : DiskClaim::Shared;
    if (Host().disks.ClaimDisk(disk, claim) == ClaimResult::InUse) {
        reporter.Error(TextId::DiskInUse, disk);
        reporter.Deliver(WM_IMG_DONE, 0, 0);
        return DeviceFailureResult(options.mode);
    }
    Host().power.PreventSuspend();
    // An interrupt during the job is held until the job has put the disk back.
    Host().interrupts.Defer(true);
    int result = RunJob(options, reporter);
    HoldAt(HoldMoment::JobDone);
    if (result != 0)
        ReportRemoteFailure(reporter, options.szImageFile);
    Host().disks.ReleaseDisk(disk);
    Host().interrupts.Defer(false);
    // Called twice in succession, as the terminal's program does.
    Host().power.AllowSuspend();
    Host().power.AllowSuspend();
    if (const int interrupted = CloseRun(reporter); interrupted != 0)
        return interrupted;

    const bool windowed = (options.dwFlags & OPT_WINDOWED) != 0;
    if (result == 0 && options.bRestart &&
        ((options.dwFlags & OPT_YES) != 0 || PromptReboot(options.hWndProgress, windowed))) {
        Host().power.Reset();
    }
    return result;
}

}  // namespace

bool GetNextToken(const wchar_t** cursor, wchar_t* token, bool* tooLong) {
    const wchar_t* p = *cursor;
    *tooLong = false;
    token[0] = 0;
    while (*p == L' ') ++p;
    if (*p == 0) {
        *cursor = p;
        return false;
    }
    int n = 0;
    bool quoted = false;
    while (*p != 0 && (quoted || *p != L' ')) {
        if (*p == L'"') {
            quoted = !quoted;
        } else if (n < TOKEN_CHARS - 1) {
            token[n++] = *p;
        } else {
            // Cutting the token would make it name something else; the caller refuses it.
            *tooLong = true;
        }
        ++p;
    }
    token[n] = 0;
    *cursor = p;
    return true;
}

ParseOutcome ParseCommandLine(const wchar_t* commandLine, RunOptions* options, int* exitCode) {
    *exitCode = 0;
    const wchar_t* cursor = commandLine != nullptr ? commandLine : L"";
    wchar_t token[TOKEN_CHARS];
    bool tooLong = false;
    while (GetNextToken(&cursor, token, &tooLong)) {
        if (tooLong) {
            ConsoleText(TextId::TokenTooLong, TOKEN_CHARS - 1);
            *exitCode = 1;
            return ParseOutcome::Exit;
        }
        const wchar_t* word = token + 1;
        bool hostPath = token[0] == L'/' && wcschr(word, L'/') != nullptr && !IsOptionWord(word);
        // "-" alone names the standard stream as the image.
        const bool stream = token[0] == L'-' && token[1] == 0;
        if ((token[0] != L'/' && token[0] != L'-') || hostPath || stream) {
            CopyText(options->szImageFile, IMAGE_FILE_CHARS, token);
            continue;
        }
        const OptionEntry* option = FindOption(word);
        if (option != nullptr &&
            option->effect(options, word + wcslen(option->word)) == ParseOutcome::Exit) {
            return ParseOutcome::Exit;
        }
    }
    return ParseOutcome::RunJob;
}

bool LoadTrustedKeys(RunOptions* options, Reporter& reporter) {
    std::vector<MinisignPublicKey> site;
    const char* siteFile = std::getenv("VODRA_TRUSTED_KEYS");
    if (siteFile != nullptr && !ReadKeysFile(FromUtf8(siteFile), &site, reporter))
        return false;
    if (options->szKeyFile[0] == 0) {
        options->trustedKeys = std::move(site);
        return true;
    }
    std::vector<MinisignPublicKey> own;
    if (!ReadKeysFile(options->szKeyFile, &own, reporter))
        return false;
    // The command line only narrows what the site trusts.
    if (siteFile != nullptr) {
        std::erase_if(own, [&site](const MinisignPublicKey& key) {
            return std::none_of(site.begin(), site.end(),
                                [&key](const MinisignPublicKey& s) { return SameKey(s, key); });
        });
        if (own.empty()) {
            reporter.Error(TextId::TrustedKeysDisjoint, options->szKeyFile);
            return false;
        }
    }
    options->trustedKeys = std::move(own);
    return true;
}

void PrintUsage() {
    ConsoleText(TextId::Usage);
    ConsoleText(TextId::UsageAdded);
    ConsoleText(TextId::UsageVersion);
}

void PrintVersion() {
    const wchar_t* commit = VODRA_BUILD_COMMIT;
    if (commit[0] != 0) {
        ConsoleText(TextId::VersionWithCommit, commit);
    } else {
        ConsoleText(TextId::Version);
    }
}

namespace {

// The run after its command line was parsed; record (nullptr: none) learns what
// happens.
int RunParsed(RunOptions options, RunRecord* record) {
    if (options.hWndProgress != 0 && !CallerDescriptorUsable(options, record))
        return 1;
    if (!TakeCodePage(&options))
        return 1;
    // The report is the whole output, for piping; no disk is claimed or touched.
    if (options.mode == MODE_INSPECT) {
        ConsoleReporter console;
        console.KeepRecord(record);
        if (!LoadTrustedKeys(&options, console))
            return 1;
        return RunInspection(JobOptionsOf(options), options.bJson, record);
    }

    // An image written to standard output has the stream alone: from here on every
    // text goes to standard error. A stream that cannot be set aside fails the
    // capture's own open, with its text.
    if ((options.mode == MODE_FLATCOPY || options.mode == MODE_IMGCOPY) &&
        IsStandardOutputName(options.szImageFile)) {
        Host().files.ReserveStandardOutput();
    }
    OpenChannel(&options);
    const std::unique_ptr<OperatorReporter> reporter = MakeReporter(options.hWndProgress);
    reporter->KeepRecord(record);
    if (ReadsImage(options.mode) && !LoadTrustedKeys(&options, *reporter)) {
        reporter->Deliver(WM_IMG_DONE, 0, 0);
        return 1;
    }
    if (!PassesGuard(options, *reporter))
        return 1;
    if (options.mode == MODE_EXTRACT)
        return RunExtraction(options, *reporter);
    return RunDiskJob(options, *reporter);
}

}  // namespace

int VodraMain(const wchar_t* commandLine) {
    PrepareHold();
    RunOptions options;
    int exitCode = 0;
    if (ParseCommandLine(commandLine, &options, &exitCode) == ParseOutcome::Exit)
        return exitCode;
    const std::wstring reportFile = ReportFileOf(options);
    if (reportFile.empty())
        return RunParsed(options, nullptr);
    // Whatever ends the run from here on, its record is appended.
    RunRecord record(options, commandLine);
    const int result = RunParsed(options, &record);
    // An interrupt now no longer ends the run before its record is written.
    Host().interrupts.Defer(true);
    AppendRunRecord(record, reportFile, result);
    return result;
}
