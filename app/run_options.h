// The run's settings as the command line gives them, and the entry routine.
#pragma once

#include <string>
#include <vector>

#include "base/report.h"
#include "base/types.h"
#include "digest/minisign.h"
#include "platform/terminal_ui.h"

inline constexpr u32 OPT_DEBUG = 0x1;
inline constexpr u32 OPT_YES = 0x4;
inline constexpr u32 OPT_WINDOWED = 0x400;

inline constexpr int TOKEN_CHARS = 100;  // 99 characters and a terminating zero
inline constexpr int IMAGE_FILE_CHARS = 260;
inline constexpr int CODE_FILE_CHARS = 256;

enum RunMode {
    MODE_RESTORE = 0,
    MODE_FLATCOPY = 1,
    MODE_WRITEFLAT = 2,
    MODE_IMGCOPY = 3,
    MODE_INSPECT = 4,  // "-inspect": the image's report, no disk touched
    MODE_EXTRACT = 5,  // "-extract:DIR": the image's files into a new host folder
};

// Room for 64 hex digits and one character more, so that a longer value does not fit
// and is refused.
inline constexpr size_t SHA256_TEXT_CHARS = 66;

struct RunOptions {
    u32 dwFlags = 0;
    i32 nTargetDev = 1;
    WindowHandle hWndProgress = 0;
    wchar_t szImageFile[IMAGE_FILE_CHARS] = L"FLASH.IMG";
    wchar_t szMbrFile[CODE_FILE_CHARS] = L"";
    wchar_t szPbrFile[CODE_FILE_CHARS] = L"";
    RunMode mode = MODE_RESTORE;
    bool bRestart = true;
    u32 codePage = 437;  // VODRA_CODEPAGE: the OEM code page of short names
    bool bJson = false;  // "-json": the inspection's report as one JSON document
    wchar_t szExtractFolder[IMAGE_FILE_CHARS] = L"";
    bool bVerify = false;      // "-verify": read back what the restore or flat write wrote
    bool bDelta = false;       // "-delta": the restore and flat write write only what differs
    bool bCheckFirst = false;  // "-checkfirst": hash the whole image before writing
    // "-sha256:HEX": the image's digest in place of its checksum file; bSha256 when
    // given (an empty or over-long value too, which the job refuses).
    bool bSha256 = false;
    wchar_t szSha256[SHA256_TEXT_CHARS] = L"";
    // "-zstd" or "-zstd:N": a capture writes a zstd stream at level N (the default
    // for a bare "-zstd"); bZstd when given, and the job judges the value.
    bool bZstd = false;
    wchar_t szZstdLevel[TOKEN_CHARS] = L"";
    // "-key:FILE": minisign public keys trusted for this run, of those the site trusts.
    wchar_t szKeyFile[IMAGE_FILE_CHARS] = L"";
    // "-checksum:FILE" and "-signed:FILE": the image's checksum file and its signature,
    // in place of the files beside the image (standard input has none).
    wchar_t szChecksumFile[IMAGE_FILE_CHARS] = L"";
    wchar_t szSignedFile[IMAGE_FILE_CHARS] = L"";
    // The keys the run trusts (LoadTrustedKeys); empty when none are set.
    std::vector<MinisignPublicKey> trustedKeys;

    // "-report:FILE": the run's record is appended to FILE when the run ends.
    wchar_t szReportFile[IMAGE_FILE_CHARS] = L"";

    // "-sign:FILE": a capture signs its checksum file with this secret key.
    wchar_t szSigningKey[CODE_FILE_CHARS] = L"";
};

// What parsing decided: run the job, or end the run at once with an exit code.
enum class ParseOutcome { RunJob, Exit };

// Reads the next token at *cursor into token (TOKEN_CHARS wide characters); false when
// only spaces remain. tooLong is set when the token did not fit; the cursor still
// passes the whole token.
bool GetNextToken(const wchar_t** cursor, wchar_t* token, bool* tooLong);

// Turns a command line into options. Usage and the device listing end the run
// here (exitCode 0); a token too long for its buffer ends it with a failure.
ParseOutcome ParseCommandLine(const wchar_t* commandLine, RunOptions* options, int* exitCode);

// The keys the run trusts: those of the file VODRA_TRUSTED_KEYS names, narrowed by
// -key: to the keys in both files; -key: alone trusts its own. No setting trusts
// none and leaves images unchecked by signature. False after the refusal's text (on
// reporter) when a keys file cannot be read or holds no valid key, or when no key
// of -key: is one the site trusts.
bool LoadTrustedKeys(RunOptions* options, Reporter& reporter);

void PrintUsage();
// "vodra", the version and, when the build knows it, the commit it was built from.
void PrintVersion();

// The entry routine: parses, sets up the channel, guards, runs one job, reboots.
// The program's resources are built into it: no module handle is needed to find them.
int VodraMain(const wchar_t* commandLine);
