#include "app/run_options.h"

#include <cwchar>
#include <cwctype>

#include "app/image_report.h"
#include "app/messages.h"
#include "app/progress_window.h"
#include "app/remote_report.h"
#include "app/reporters.h"
#include "base/job_options.h"
#include "build_commit.h"
#include "capture/captures.h"
#include "capture/image_ini.h"
#include "disk/disk_device.h"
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

// Option words the table knows, for telling an absolute host path from an option.
bool IsOptionWord(const wchar_t* word) {
    static const wchar_t* const kWords[] = {
        L"flatcopy", L"writeflat", L"imgcopy", L"noheader", L"nh",     L"norestart", L"nor",
        L"devdump",  L"dd",        L"inspect", L"json",     L"verify", L"version"};
    if (SingleLetter(word, L'H') || SingleLetter(word, L'D') || SingleLetter(word, L'Y') ||
        SingleLetter(word, L'W') || wcscmp(word, L"?") == 0) {
        return true;
    }
    for (const wchar_t* w : kWords) {
        if (SameWord(word, w))
            return true;
    }
    return HasPrefix(word, L"targetdev:") || HasPrefix(word, L"td:") || HasPrefix(word, L"pm:") ||
           HasPrefix(word, L"icpbr:") || HasPrefix(word, L"icmbr:") ||
           HasPrefix(word, L"extract:");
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
    return job;
}

// A calling program's descriptor must be open and carry nothing the run itself
// reads or writes: its lines would land on a disk or in an image. Shows why not.
bool CallerDescriptorUsable(const RunOptions& options) {
    const CallerDescriptor caller = CallerDescriptorOf(options.hWndProgress);
    const int descriptor = caller.fd;
    const wchar_t* const files[] = {options.szImageFile, options.szMbrFile, options.szPbrFile};
    switch (Host().console.CheckCallerDescriptor(caller, files, 3)) {
        case CallerRefusal::None:
            return true;
        case CallerRefusal::NotOpen:
            ConsoleText(TextId::CallerNotOpen, descriptor);
            break;
        case CallerRefusal::Disk:
            ConsoleText(TextId::CallerIsDisk, descriptor);
            break;
        case CallerRefusal::Folder:
            ConsoleText(TextId::CallerIsFolder, descriptor);
            break;
        case CallerRefusal::OwnFile:
            ConsoleText(TextId::CallerIsOwnFile, descriptor);
            break;
    }
    return false;
}

// The result of a job that could not open its device.
int DeviceFailureResult(RunMode mode) {
    return mode == MODE_WRITEFLAT || mode == MODE_FLATCOPY ? 3 : -1;
}

int RunJob(const RunOptions& options, Reporter& reporter) {
    const JobOptions job = JobOptionsOf(options);
    switch (options.mode) {
        case MODE_RESTORE:
            return RestoreKrvImage(reporter, job);
        case MODE_WRITEFLAT:
            return WriteFlatImage(reporter, job);
        case MODE_FLATCOPY:
            return CaptureFlatImage(reporter, job);
        case MODE_INSPECT:
            return RunInspection(job, options.bJson);
        case MODE_EXTRACT:
            return ExtractImage(reporter, job);
        case MODE_IMGCOPY: {
            char* targetBios = GetTargetBIOSList(reporter, job.deviceNumber);
            int result = CaptureKrvImage(reporter, job, targetBios);
            ReleaseTargetBIOSList(targetBios);
            return result;
        }
    }
    return -1;
}

// An extraction writes a host folder and no disk: no disk is claimed, and the
// machine is not restarted afterwards.
int RunExtraction(const RunOptions& options, OperatorReporter& reporter) {
    Host().interrupts.Defer(true);
    int result = ExtractImage(reporter, JobOptionsOf(options));
    Host().interrupts.Defer(false);
    reporter.Deliver(WM_IMG_DONE, 0, 0);
    if (int signo = Host().interrupts.Signal(); signo != 0) {
        ConsoleText(TextId::Interrupted, signo);
        return INTERRUPTED_EXIT_BASE + signo;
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
        if ((token[0] != L'/' && token[0] != L'-') || hostPath) {
            CopyText(options->szImageFile, IMAGE_FILE_CHARS, token);
            continue;
        }
        if (SingleLetter(word, L'H') || wcscmp(word, L"?") == 0) {
            PrintUsage();
            return ParseOutcome::Exit;
        } else if (SingleLetter(word, L'D')) {
            options->dwFlags |= OPT_DEBUG;
        } else if (SingleLetter(word, L'Y')) {
            options->dwFlags |= OPT_YES;
        } else if (SingleLetter(word, L'W')) {
            options->dwFlags |= OPT_WINDOWED;
        } else if (SameWord(word, L"flatcopy")) {
            options->mode = MODE_FLATCOPY;
        } else if (SameWord(word, L"writeflat")) {
            options->mode = MODE_WRITEFLAT;
        } else if (SameWord(word, L"imgcopy")) {
            options->mode = MODE_IMGCOPY;
        } else if (SameWord(word, L"noheader") || SameWord(word, L"nh")) {
            // The flat capture always writes its header.
        } else if (SameWord(word, L"norestart") || SameWord(word, L"nor")) {
            options->bRestart = false;
        } else if (SameWord(word, L"version")) {
            PrintVersion();
            return ParseOutcome::Exit;
        } else if (SameWord(word, L"devdump") || SameWord(word, L"dd")) {
            ConsoleReporter console;
            DumpDevices(console);
            return ParseOutcome::Exit;
        } else if (HasPrefix(word, L"targetdev:")) {
            options->nTargetDev = DecimalValue(word + 10);
        } else if (HasPrefix(word, L"td:")) {
            options->nTargetDev = DecimalValue(word + 3);
        } else if (HasPrefix(word, L"pm:")) {
            options->hWndProgress =
                static_cast<WindowHandle>(static_cast<std::intptr_t>(DecimalValue(word + 3)));
        } else if (HasPrefix(word, L"icpbr:")) {
            CopyText(options->szPbrFile, CODE_FILE_CHARS, word + 6);
        } else if (HasPrefix(word, L"icmbr:")) {
            CopyText(options->szMbrFile, CODE_FILE_CHARS, word + 6);
        } else if (SameWord(word, L"inspect")) {
            options->mode = MODE_INSPECT;
        } else if (SameWord(word, L"json")) {
            options->bJson = true;
        } else if (HasPrefix(word, L"extract:")) {
            options->mode = MODE_EXTRACT;
            CopyText(options->szExtractFolder, IMAGE_FILE_CHARS, word + 8);
        } else if (SameWord(word, L"verify")) {
            options->bVerify = true;
        }
    }
    return ParseOutcome::RunJob;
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

int VodraMain(void* instance, const wchar_t* commandLine) {
    RunOptions options;
    options.hInstance = instance;
    int exitCode = 0;
    ParseOutcome outcome = ParseCommandLine(commandLine, &options, &exitCode);
    if (outcome == ParseOutcome::Exit)
        return exitCode;
    if (options.hWndProgress != 0 && !CallerDescriptorUsable(options))
        return 1;
    // The report is the whole output, for piping; no disk is claimed or touched.
    if (options.mode == MODE_INSPECT)
        return RunInspection(JobOptionsOf(options), options.bJson);

    if (options.hWndProgress == 0 && (options.dwFlags & OPT_WINDOWED) != 0) {
        options.hWndProgress = StartProgressWindow(options.hInstance);
        if (options.hWndProgress == 0) {
            // No window can be drawn here: the run carries on with the console.
            options.dwFlags &= ~OPT_WINDOWED;
            ConsoleText(TextId::WindowUnavailable);
        }
    }
    if (options.hWndProgress == 0)
        ConsoleText(TextId::Banner);
    const std::unique_ptr<OperatorReporter> reporter = MakeReporter(options.hWndProgress);
    const bool windowed = (options.dwFlags & OPT_WINDOWED) != 0;

    if (options.mode == MODE_RESTORE || options.mode == MODE_WRITEFLAT) {
        if (!Host().files.Attributes(options.szImageFile).Exists()) {
            reporter->Error(TextId::ImageFileMissing);
            ReportRemoteFailure(*reporter, options.szImageFile, true);
            reporter->Deliver(WM_IMG_DONE, 0, 0);
            return 1;
        }
        if ((options.dwFlags & OPT_YES) == 0 && !ConfirmRestore(options.hWndProgress, windowed)) {
            reporter->Deliver(WM_IMG_DONE, 0, 0);
            return 1;
        }
    }

    if (options.mode == MODE_EXTRACT)
        return RunExtraction(options, *reporter);

    // The job holds its disk (the device layer's number: the low 8 bits) for its
    // whole length, and a disk another job holds is left alone. A disk that cannot be
    // had at all is left to the job's own open to report. Captures only read their
    // disk, so several may share it; a restore or flat write holds it alone.
    const int disk = static_cast<u8>(options.nTargetDev);
    const bool writes = options.mode == MODE_RESTORE || options.mode == MODE_WRITEFLAT;
    const DiskClaim claim = writes ? DiskClaim::Exclusive : DiskClaim::Shared;
    if (Host().disks.ClaimDisk(disk, claim) == ClaimResult::InUse) {
        reporter->Error(TextId::DiskInUse, disk);
        reporter->Deliver(WM_IMG_DONE, 0, 0);
        return DeviceFailureResult(options.mode);
    }
    Host().power.PreventSuspend();
    // An interrupt during the job is held until the job has put the disk back.
    Host().interrupts.Defer(true);
    int result = RunJob(options, *reporter);
    if (result != 0)
        ReportRemoteFailure(*reporter, options.szImageFile);
    Host().disks.ReleaseDisk(disk);
    Host().interrupts.Defer(false);
    Host().power.AllowSuspend();
    Host().power.AllowSuspend();
    reporter->Deliver(WM_IMG_DONE, 0, 0);

    if (int signo = Host().interrupts.Signal(); signo != 0) {
        ConsoleText(TextId::Interrupted, signo);
        return INTERRUPTED_EXIT_BASE + signo;
    }

    if (result == 0 && options.bRestart &&
        ((options.dwFlags & OPT_YES) != 0 || PromptReboot(options.hWndProgress, windowed))) {
        Host().power.Reset();
    }
    return result;
}
