// The harness bodies of the readers that take their input whole: the command line,
// the SMBIOS tables of the BIOS area, and a flat image given to the flat write.
// Each compares what the code decides with a reading of the same rules written
// here from their description.

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "app/run_options.h"
#include "base/byte_order.h"
#include "format/image_header.h"
#include "restore/restore.h"
#include "support/fuzz_checker.h"
#include "support/fuzz_targets.h"
#include "support/jobs.h"

namespace {

constexpr u32 SECTOR_BYTES = 512;

// ---- Command line -------------------------------------------------------------

// The command line an input stands for: a byte below 0x80 is that character; a
// byte from 0x80 on, with the byte after it, is one character from U+0080 to
// U+807F, so that letters beyond ASCII (and their upper-casing) are reached. A zero
// ends the line.
std::wstring LineFromInput(const u8* data, size_t size) {
    std::wstring line;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        if (data[i] < 0x80) {
            line += static_cast<wchar_t>(data[i]);
        } else if (i + 1 < size) {
            line += static_cast<wchar_t>(0x80 + ((data[i] & 0x7F) << 8 | data[i + 1]));
            ++i;
        }
    }
    return line;
}

struct ReferenceParse {
    RunOptions options;
    bool exits = false;
    int exitCode = 0;
    bool usage = false;
    bool devices = false;
    bool tooLong = false;
    bool version = false;
};

bool Same(const std::wstring& word, const wchar_t* expected) {
    if (word.size() != std::wcslen(expected))
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(word[i])) !=
            std::towlower(static_cast<wint_t>(expected[i])))
            return false;
    }
    return true;
}

bool Prefix(const std::wstring& word, const wchar_t* prefix) {
    const size_t n = std::wcslen(prefix);
    return word.size() >= n && Same(word.substr(0, n), prefix);
}

bool Letter(const std::wstring& word, wchar_t upper) {
    return word.size() == 1 &&
           static_cast<wchar_t>(std::towupper(static_cast<wint_t>(word[0]))) == upper;
}

// Leading white space, a sign, digits to the first non-digit, held at the ends of
// the 32-bit range.
i32 Number(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    i64 value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        value = std::min<i64>(value * 10 + (text[i] - L'0'), 0x80000000ll);
    if (negative)
        value = -value;
    return static_cast<i32>(std::min<i64>(value, 0x7FFFFFFFll));
}

bool KnownOptionWord(const std::wstring& word) {
    for (const wchar_t* w :
         {L"flatcopy", L"writeflat", L"imgcopy", L"noheader", L"nh", L"norestart", L"nor",
          L"devdump", L"dd", L"inspect", L"json", L"verify", L"version", L"zstd"}) {
        if (Same(word, w))
            return true;
    }
    return Letter(word, L'H') || Letter(word, L'D') || Letter(word, L'Y') || Letter(word, L'W') ||
           word == L"?" || Prefix(word, L"targetdev:") || Prefix(word, L"td:") ||
           Prefix(word, L"pm:") || Prefix(word, L"icpbr:") || Prefix(word, L"icmbr:") ||
           Prefix(word, L"extract:") || Prefix(word, L"zstd:");
}

void Copy(wchar_t* to, size_t capacity, const std::wstring& from) {
    const size_t n = std::min(from.size(), capacity - 1);
    std::wmemcpy(to, from.data(), n);
    to[n] = 0;
}

// The command line's rules as they are written down: tokens split at blanks outside
// double quotes (which are dropped), at most 99 characters each (a longer one ends
// the run with exit code 1); a token that begins with neither "/" nor "-", or an
// absolute host path ("/" with another "/" in it that is no option), is the image
// file; otherwise its option word goes down the table.
ReferenceParse ParseAsWritten(const std::wstring& line) {
    ReferenceParse r;
    size_t at = 0;
    while (true) {
        while (at < line.size() && line[at] == L' ') ++at;
        if (at == line.size())
            return r;
        std::wstring token;
        bool quoted = false;
        for (; at < line.size() && (quoted || line[at] != L' '); ++at) {
            if (line[at] == L'"') {
                quoted = !quoted;
            } else {
                token += line[at];
            }
        }
        if (token.size() > static_cast<size_t>(TOKEN_CHARS - 1)) {
            r.exits = r.tooLong = true;
            r.exitCode = 1;
            return r;
        }
        const std::wstring word = token.empty() ? token : token.substr(1);
        const bool hostPath = !token.empty() && token[0] == L'/' &&
                              word.find(L'/') != std::wstring::npos && !KnownOptionWord(word);
        if (token.empty() || (token[0] != L'/' && token[0] != L'-') || hostPath) {
            Copy(r.options.szImageFile, IMAGE_FILE_CHARS, token);
            continue;
        }
        RunOptions& o = r.options;
        if (Letter(word, L'H') || word == L"?") {
            r.exits = r.usage = true;
            return r;
        } else if (Letter(word, L'D')) {
            o.dwFlags |= OPT_DEBUG;
        } else if (Letter(word, L'Y')) {
            o.dwFlags |= OPT_YES;
        } else if (Letter(word, L'W')) {
            o.dwFlags |= OPT_WINDOWED;
        } else if (Same(word, L"flatcopy")) {
            o.mode = MODE_FLATCOPY;
        } else if (Same(word, L"writeflat")) {
            o.mode = MODE_WRITEFLAT;
        } else if (Same(word, L"imgcopy")) {
            o.mode = MODE_IMGCOPY;
        } else if (Same(word, L"noheader") || Same(word, L"nh")) {
        } else if (Same(word, L"norestart") || Same(word, L"nor")) {
            o.bRestart = false;
        } else if (Same(word, L"devdump") || Same(word, L"dd")) {
            r.exits = r.devices = true;
            return r;
        } else if (Prefix(word, L"targetdev:")) {
            o.nTargetDev = Number(word.substr(10));
        } else if (Prefix(word, L"td:")) {
            o.nTargetDev = Number(word.substr(3));
        } else if (Prefix(word, L"pm:")) {
            o.hWndProgress =
                static_cast<WindowHandle>(static_cast<std::intptr_t>(Number(word.substr(3))));
        } else if (Prefix(word, L"icpbr:")) {
            Copy(o.szPbrFile, CODE_FILE_CHARS, word.substr(6));
        } else if (Prefix(word, L"icmbr:")) {
            Copy(o.szMbrFile, CODE_FILE_CHARS, word.substr(6));
        } else if (Same(word, L"inspect")) {
            o.mode = MODE_INSPECT;
        } else if (Same(word, L"json")) {
            o.bJson = true;
        } else if (Same(word, L"verify")) {
            o.bVerify = true;
        } else if (Same(word, L"delta")) {
            o.bDelta = true;
        } else if (Same(word, L"version")) {
            r.exits = r.version = true;
            return r;
        } else if (Prefix(word, L"extract:")) {
            o.mode = MODE_EXTRACT;
            Copy(o.szExtractFolder, IMAGE_FILE_CHARS, word.substr(8));
        }
    }
}

bool SameOptions(const RunOptions& a, const RunOptions& b) {
    return a.dwFlags == b.dwFlags && a.nTargetDev == b.nTargetDev &&
           a.hWndProgress == b.hWndProgress && std::wcscmp(a.szImageFile, b.szImageFile) == 0 &&
           std::wcscmp(a.szMbrFile, b.szMbrFile) == 0 &&
           std::wcscmp(a.szPbrFile, b.szPbrFile) == 0 && a.mode == b.mode &&
           a.bRestart == b.bRestart && a.bJson == b.bJson && a.bVerify == b.bVerify &&
           a.bDelta == b.bDelta && std::wcscmp(a.szExtractFolder, b.szExtractFolder) == 0;
}

// ---- SMBIOS -------------------------------------------------------------------

constexpr u32 BIOS_AREA_BASE = 0xF0000;
constexpr u32 BIOS_AREA_BYTES = 0x10000;
constexpr u32 VERSION_CAPACITY = 256;

// Compared byte for byte: the fuzzer's memcmp hook would weigh the harness's own
// scan as much as the code's.
bool IsAnchor(const std::vector<u8>& view, u32 offset) {
    return view[offset] == '_' && view[offset + 1] == 'S' && view[offset + 2] == 'M' &&
           view[offset + 3] == '_';
}

u8 Sum(const std::vector<u8>& view, u32 from, u32 count) {
    u8 sum = 0;
    for (u32 i = 0; i < count; ++i) sum = static_cast<u8>(sum + view[from + i]);
    return sum;
}

// The BIOS version text of a structure table as the walk is described: the first
// type-0 structure among the first count, each ended by two zeros inside the view;
// the string its byte 5 numbers, empty for 0 or one past the set or without its
// zero in the view. Nothing when there is no such structure.
std::optional<std::string> WalkAsWritten(const std::vector<u8>& view, u32 at, u32 count) {
    const u32 bytes = static_cast<u32>(view.size());
    for (u32 i = 0; i < count; ++i) {
        if (at >= bytes || bytes - at < 6)
            return std::nullopt;
        u32 end = at + view[at + 1];
        while (end + 1 < bytes && (view[end] != 0 || view[end + 1] != 0)) ++end;
        if (end + 1 >= bytes)
            return std::nullopt;
        if (view[at] == 0) {
            u32 number = view[at + 5];
            u32 s = at + view[at + 1];
            if (number == 0)
                return std::string();
            while (s < bytes && view[s] != 0) {
                u32 stop = s;
                while (stop < bytes && view[stop] != 0) ++stop;
                if (stop == bytes)
                    return std::string();
                if (number == 1)
                    return std::string(view.begin() + s, view.begin() + stop);
                --number;
                s = stop + 1;
            }
            return std::string();
        }
        at = end + 2;
    }
    return std::nullopt;
}

// The BIOS area as the lookup is described: the first entry point on a 16-byte
// boundary below 0xFFF0 whose checksums hold within the view and whose table lies
// in the window, and the walk of its table with its count.
std::optional<std::string> VersionAsWritten(const std::vector<u8>& view) {
    for (u32 offset = 0; offset < 0xFFF0; offset += 16) {
        if (!IsAnchor(view, offset))
            continue;
        const u32 length = view[offset + 5];
        if (offset + length > BIOS_AREA_BYTES || (length != 0 && Sum(view, offset, length) != 0) ||
            (length > 16 && Sum(view, offset + 16, length - 16) != 0))
            continue;
        const u32 table = LoadLe32(view.data() + offset + 0x18);
        if (table < BIOS_AREA_BASE || table >= BIOS_AREA_BASE + BIOS_AREA_BYTES)
            continue;
        return WalkAsWritten(view, table - BIOS_AREA_BASE, LoadLe16(view.data() + offset + 0x1C));
    }
    return std::nullopt;
}

// The exported tables as described: a 3.x entry point ("_SM3_", its length at 6 at
// least 0x18 and within the file, its bytes summing to zero) gives the table up to
// its size limit (at 0x0C) and no count: the structures up to and with the one of
// type 127, each ended inside the table, at most 0xFFFF. A 2.x one ("_SM_", length
// at 5 at least 0x1E and within the file, both sums zero, "_DMI_" at 0x10) gives the
// table up to its length (at 0x16) and its count (at 0x1C). The table file is cut
// there; a table of no bytes, or any other entry point, sends the lookup to the
// BIOS area (absent: none; else checked as above).
std::optional<std::string> ExportedAsWritten(const std::vector<u8>& ep, std::vector<u8> table,
                                             const std::vector<u8>* area) {
    auto is = [&ep](const char* anchor, size_t n) {
        return ep.size() >= n && std::equal(anchor, anchor + n, ep.begin());
    };
    std::optional<u32> count;
    size_t limit = 0;
    bool valid = false;
    if (ep.size() >= 0x18 && is("_SM3_", 5)) {
        const u32 length = ep[6];
        valid = length >= 0x18 && length <= ep.size() && Sum(ep, 0, length) == 0;
        limit = valid ? LoadLe32(ep.data() + 0x0C) : 0;
    } else if (ep.size() >= 0x1E && is("_SM_", 4)) {
        const u32 length = ep[5];
        valid = length >= 0x1E && length <= ep.size() && Sum(ep, 0, length) == 0 &&
                std::equal(ep.begin() + 0x10, ep.begin() + 0x15, "_DMI_") &&
                Sum(ep, 0x10, length - 0x10) == 0;
        limit = valid ? LoadLe16(ep.data() + 0x16) : 0;
        count = LoadLe16(ep.data() + 0x1C);
    }
    if (!valid || ep.empty() || table.empty() || std::min(limit, table.size()) == 0)
        return area != nullptr ? VersionAsWritten(*area) : std::nullopt;
    table.resize(std::min(limit, table.size()));
    if (!count) {
        u32 n = 0;
        size_t at = 0;
        while (n < 0xFFFF && at + 6 <= table.size()) {
            size_t end = at + table[at + 1];
            while (end + 1 < table.size() && (table[end] != 0 || table[end + 1] != 0)) ++end;
            if (end + 1 >= table.size())
                break;
            ++n;
            if (table[at] == 127)
                break;
            at = end + 2;
        }
        count = n;
    }
    return WalkAsWritten(table, 0, *count);
}

// The view with the checksums of every "_SM_" anchor on a 16-byte boundary made to
// hold, so that fuzzing reaches the structure table: the entry point's checksum
// byte (offset 4) and that of the intermediate area (offset 0x15).
std::vector<u8> SealedView(std::vector<u8> view) {
    for (u32 offset = 0; offset + 0x20 <= view.size(); offset += 16) {
        if (!IsAnchor(view, offset))
            continue;
        const u32 length = view[offset + 5];
        if (length > 0x15 && offset + length <= view.size()) {
            view[offset + 0x15] = 0;
            view[offset + 0x15] = static_cast<u8>(-Sum(view, offset + 16, length - 16));
        }
        if (length > 4 && offset + length <= view.size()) {
            view[offset + 4] = 0;
            view[offset + 4] = static_cast<u8>(-Sum(view, offset, length));
        }
    }
    return view;
}

// An exported entry point with its sums made to hold: a 3.x one's (offset 5), else
// those of a 2.x one as in the BIOS area.
std::vector<u8> SealedEntryPoint(std::vector<u8> ep) {
    if (ep.size() >= 7 && std::equal(ep.begin(), ep.begin() + 5, "_SM3_")) {
        const u32 length = ep[6];
        if (length > 5 && length <= ep.size()) {
            ep[5] = 0;
            ep[5] = static_cast<u8>(-Sum(ep, 0, length));
        }
        return ep;
    }
    if (ep.size() >= 6 && std::equal(ep.begin(), ep.begin() + 4, "_SM_")) {
        const u32 length = ep[5];
        if (length > 0x15 && length <= ep.size()) {
            ep[0x15] = 0;
            ep[0x15] = static_cast<u8>(-Sum(ep, 0x10, length - 0x10));
        }
        if (length > 4 && length <= ep.size()) {
            ep[4] = 0;
            ep[4] = static_cast<u8>(-Sum(ep, 0, length));
        }
    }
    return ep;
}

// The BIOS area behind the exported tables of an input: a 2.x entry point and a table
// whose version names the area, so that a result shows which tables were read.
const std::vector<u8>& FallbackArea() {
    static const std::vector<u8> area = [] {
        std::vector<u8> v(BIOS_AREA_BYTES, 0);
        std::memcpy(v.data(), "_SM_", 4);
        v[5] = 0x1F;
        std::memcpy(v.data() + 0x10, "_DMI_", 5);
        StoreLe32(v.data() + 0x18, BIOS_AREA_BASE + 0x100);
        StoreLe16(v.data() + 0x1C, 1);
        const u8 bios[] = {0, 6, 0, 0, 0, 1, 'a', 'r', 'e', 'a', 0, 0};
        std::memcpy(v.data() + 0x100, bios, sizeof bios);
        return SealedView(v);
    }();
    return area;
}

// One lookup: with the restore's capacity or with one that a short text already
// fills, with or without the debug lines, as the input's size picks them.
void CheckVersion(Checker& ck, const std::vector<u8>& view, const std::vector<u8>* ep,
                  const std::vector<u8>* table, size_t size) {
    const std::optional<std::string> expected =
        ep != nullptr ? ExportedAsWritten(*ep, *table, &view) : VersionAsWritten(view);
    FuzzPlatform host;
    host.biosArea = view;
    if (ep != nullptr) {
        host.dmiEntryPoint = *ep;
        host.dmiTable = *table;
    }
    const bool debug = size % 4 >= 2;
    const u32 given = size % 2 == 1 ? 8u : VERSION_CAPACITY;
    std::vector<char> buffer(given + 1, 'x');
    u32 capacity = given;
    const int got = GetBIOSVersion(*MakeReporter(0), debug, buffer.data(), &capacity);
    const bool fits = expected.has_value() && expected->size() < given;
    FUZZ_EXPECT(ck, got == (fits ? 1 : 0));
    FUZZ_EXPECT(ck, capacity == (expected.has_value() ? expected->size() + 1 : given));
    if (fits) {
        FUZZ_EXPECT(ck, std::string(buffer.data()) == *expected);
    } else {
        // A text that does not fit leaves the buffer as it was.
        FUZZ_EXPECT(ck, std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 'x'; }));
    }
    FUZZ_EXPECT(ck, buffer[given] == 'x');
}

// ---- Flat write -------------------------------------------------------------------

// The target of the flat write: two tracks, so that an input of a few sectors more
// finds it too small.
constexpr u32 FLAT_TARGET_HEADS = 2;
constexpr u32 FLAT_TARGET_SECTORS_PER_TRACK = 63;
constexpr u32 FLAT_TARGET_SECTORS = FLAT_TARGET_HEADS * FLAT_TARGET_SECTORS_PER_TRACK;
constexpr wchar_t FLAT_IMAGE_NAME[] = L"flat.img";

bool HasSignature(const std::vector<u8>& file) {
    return file.size() >= IMAGE_HEADER_SIZE &&
           std::memcmp(file.data() + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH) == 0;
}

bool HeaderHolds(const std::vector<u8>& file) {
    u8 sum = 0;
    for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sum = static_cast<u8>(sum + file[i]);
    return LoadLe16(file.data()) == IMAGE_HEADER_SIZE && sum == 0;
}

// The result the flat write must give a file, and the body it then writes: a
// length of whole sectors; then the header probe (an empty file cannot be read, a
// signature with a header that does not hold is refused, one that holds is passed
// over when it declares the disk's sector size and the body is as long as it
// declares); then a body of at least one sector that the disk holds.
int FlatResultAsWritten(const std::vector<u8>& file, size_t* bodyStart) {
    *bodyStart = 0;
    if (file.size() % SECTOR_BYTES != 0)
        return 4;
    if (file.empty())
        return 3;
    if (HasSignature(file)) {
        if (!HeaderHolds(file) || LoadLe16(file.data() + IH_SECTOR_SIZE) != SECTOR_BYTES)
            return 4;
        *bodyStart = IMAGE_HEADER_SIZE;
        const u64 declared = static_cast<u64>(LoadLe32(file.data() + IH_SECTOR_COUNT)) *
                             LoadLe16(file.data() + IH_SECTOR_SIZE);
        if (file.size() - IMAGE_HEADER_SIZE < declared)
            return 4;
    }
    const size_t sectors = (file.size() - *bodyStart) / SECTOR_BYTES;
    return sectors == 0 || sectors > FLAT_TARGET_SECTORS ? 4 : 0;
}

void CheckFlatWrite(Checker& ck, const std::vector<u8>& file, bool verify) {
    size_t bodyStart = 0;
    const int expected = FlatResultAsWritten(file, &bodyStart);
    FuzzPlatform host;
    SparseDisk& target =
        host.AddDisk(1, MakeSparseDisk(nullptr, 0, FLAT_TARGET_SECTORS, FLAT_TARGET_HEADS,
                                       FLAT_TARGET_SECTORS_PER_TRACK));
    host.files.Put(FLAT_IMAGE_NAME, file);
    JobOptions options = JobOn(FLAT_IMAGE_NAME);
    options.verify = verify;
    const int result = WriteFlatImage(*MakeReporter(0), options);
    FUZZ_EXPECT(ck, result == expected);
    FUZZ_EXPECT(ck, host.openDevices == 0);
    const std::vector<u8>* after = host.files.Find(FLAT_IMAGE_NAME);
    FUZZ_EXPECT(ck, host.files.Count() == 1 && after != nullptr && *after == file);
    if (result != 0) {
        // Every refusal comes before the store is taken off line and the first write.
        FUZZ_EXPECT(ck, target.writes == 0 && host.events.empty());
        return;
    }
    // The body from sector 0, and nothing else on the disk: behind a body shorter
    // than the boot block, the block as the disk had it (zeros here).
    const size_t sectors = (file.size() - bodyStart) / SECTOR_BYTES;
    const u64 extent = SparseExtent(target);
    std::vector<u8> expectedBytes(file.begin() + static_cast<std::ptrdiff_t>(bodyStart),
                                  file.end());
    expectedBytes.resize(std::max<size_t>(expectedBytes.size(), extent * SECTOR_BYTES), 0);
    FUZZ_EXPECT(ck, SparseBytes(target, expectedBytes.size() / SECTOR_BYTES) == expectedBytes);
    FUZZ_EXPECT(ck, sectors == 0 || target.writes > 0);
    FUZZ_EXPECT(ck, extent <= std::max<u64>(sectors, 1));  // a boot block of one sector
    // The store stays off line: the terminal restarts.
    FUZZ_EXPECT(ck, !host.events.empty() && host.events.back().rfind("dismount", 0) == 0);
}

}  // namespace

int FuzzCommandLine(const u8* data, size_t size) {
    Checker ck("command_line");
    const std::wstring line = LineFromInput(data, size);
    const ReferenceParse expected = ParseAsWritten(line);
    FuzzPlatform host;
    RunOptions options;
    int exitCode = -1;
    const ParseOutcome outcome = ParseCommandLine(line.c_str(), &options, &exitCode);
    FUZZ_EXPECT(ck, (outcome == ParseOutcome::Exit) == expected.exits);
    FUZZ_EXPECT(ck, exitCode == expected.exitCode);
    FUZZ_EXPECT(ck, SameOptions(options, expected.options));
    const bool usage = host.console.find(L"Usage:  vodra -devdump") != std::wstring::npos;
    FUZZ_EXPECT(ck, usage == expected.usage);
    FUZZ_EXPECT(ck, expected.tooLong == (host.console.find(L"99") != std::wstring::npos && !usage &&
                                         !expected.devices && !expected.version));
    // Parsing opens no disk but the listing's, and no file at all.
    FUZZ_EXPECT(ck, host.openDevices == 0 && host.files.Count() == 0);
    return ck.Failures();
}

int FuzzSmbios(const u8* data, size_t size) {
    Checker ck("smbios");
    if (size >= 5 && std::memcmp(data, "DMI:", 4) == 0) {
        // The exported tables, with the BIOS area behind them.
        const size_t epBytes = std::min<size_t>(data[4], size - 5);
        const std::vector<u8> ep(data + 5, data + 5 + epBytes);
        const std::vector<u8> table(data + 5 + epBytes, data + size);
        CheckVersion(ck, FallbackArea(), &ep, &table, size);
        const std::vector<u8> sealed = SealedEntryPoint(ep);
        if (sealed != ep)
            CheckVersion(ck, FallbackArea(), &sealed, &table, size);
        return ck.Failures();
    }
    std::vector<u8> view(BIOS_AREA_BYTES, 0);
    if (size > 0)
        std::memcpy(view.data(), data, std::min<size_t>(size, BIOS_AREA_BYTES));
    CheckVersion(ck, view, nullptr, nullptr, size);
    const std::vector<u8> sealed = SealedView(view);
    if (sealed != view)
        CheckVersion(ck, sealed, nullptr, nullptr, size);
    return ck.Failures();
}

int FuzzFlatWrite(const u8* data, size_t size) {
    Checker ck("flat_write");
    const std::vector<u8> file(data, data + size);
    // With the read-back when the input's size is odd.
    const bool verify = size % 2 == 1;
    CheckFlatWrite(ck, file, verify);
    // Most mutations break the length or the header's sum: the file is also written
    // padded to whole sectors with its header sealed again.
    std::vector<u8> normal = file;
    normal.resize((size + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES, 0);
    if (HasSignature(normal) && LoadLe16(normal.data()) == IMAGE_HEADER_SIZE)
        SealImageHeader(normal.data());
    if (normal != file)
        CheckFlatWrite(ck, normal, verify);
    return ck.Failures();
}
