#include "fat/dir_walk.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <string>

#include "base/text_format.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/oem_code_page.h"

namespace {

// End, dot, deleted and 0x28 entries: visited with the directory's own path.
bool IsMarkerEntry(DirEntryKind kind) {
    return kind == DirEntryKind::End || kind == DirEntryKind::Dot ||
           kind == DirEntryKind::Deleted || kind == DirEntryKind::PassedOver;
}

// Reduces a visitor's result to -1, WALK_STOP or 0. A visitor that passes on a WALK_END from a
// walk of its own therefore does not end this one.
int VisitResult(int result) {
    if (result < 0)
        return -1;
    if (result == WALK_STOP)
        return WALK_STOP;
    return 0;
}

// Appends count bytes of text up to its first NUL, then cuts trailing blanks.
void AppendTrimmed(char* out, const u8* text, size_t count) {
    // Appending starts at the terminator already in out, so the caller must have set one.
    size_t length = std::strlen(out);
    for (size_t i = 0; i < count && text[i] != 0; ++i) out[length++] = static_cast<char>(text[i]);
    while (length > 0 && out[length - 1] == ' ') --length;
    out[length] = 0;
}

// The end of the path component that starts at p: the next backslash or the terminator.
const wchar_t* ComponentEnd(const wchar_t* p) {
    while (*p != 0 && *p != L'\\') ++p;
    return p;
}

bool SameComponent(const wchar_t* a, const wchar_t* aEnd, const wchar_t* b, const wchar_t* bEnd) {
    // Equal lengths are settled first, so the loop needs to watch only the end of a.
    if (aEnd - a != bEnd - b)
        return false;
    for (; a < aEnd; ++a, ++b) {
        if (std::towupper(static_cast<wint_t>(*a)) != std::towupper(static_cast<wint_t>(*b))) {
            return false;
        }
    }
    return true;
}

// Length of a terminated text of at most limit characters; limit when unterminated.
size_t BoundedLength(const wchar_t* text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

// True when every entry from index to the end of the buffer is a long-name entry.
bool OnlyLongNamesFrom(const u8* entries, int index, int count) {
    for (int i = index; i < count; ++i) {
        if (!HasLongNameAttr(EntryAt(entries, i)))
            return false;
    }
    return true;
}

// Skips whatever stands before the first backslash: "\A\B" gives "A\B". A path without one is
// taken from its start.
const wchar_t* FirstComponent(const wchar_t* path) {
    const wchar_t* slash = std::wcschr(path, L'\\');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void NoteWalkFailure(WalkFailure* failure, WalkFailure cause) {
    if (failure != nullptr && *failure == WalkFailure::None)
        *failure = cause;
}

wchar_t* GetEntryName(FatVolume* /*volume*/, const u8* entries, int count, int index, wchar_t* name,
                      int* runLength) {
    *runLength = 0;
    if (index < 0 || index >= count)
        return nullptr;
    const u8* e = EntryAt(entries, index);
    const DirEntryKind kind = ClassifyDirEntry(e);
    if (kind == DirEntryKind::Dot)
        return nullptr;

    // The long-name form is read from the attribute alone: a deleted entry of that
    // form still begins a run here.
    const u8 sequence = e[LFN_SEQUENCE];
    if (HasLongNameAttr(e) && IsFirstStoredLongName(sequence)) {
        const int n = LongNameRunLength(sequence);
        // The run and its short entry must lie inside the buffer.
        if (index + n >= count)
            return nullptr;
        std::wmemset(name, 0, static_cast<size_t>(n) * LFN_CHARS + 1);
        for (int k = 0; k < n; ++k) {
            LongNameEntry piece;
            ParseLongNameEntry(EntryAt(entries, index + k), &piece);
            wchar_t* out = name + static_cast<size_t>(n - 1 - k) * LFN_CHARS;
            for (u32 c = 0; c < LFN_CHARS; ++c) out[c] = static_cast<wchar_t>(piece.chars[c]);
        }
        *runLength = n;
        return name;
    }

    if (IsLiveEntry(kind)) {
        char shortName[SHORT_NAME_BYTES] = {};
        FormatShortName(shortName, e + DIR_NAME, e + DIR_EXT);
        const std::wstring wide = DecodeOemText(shortName, nullptr);
        std::wmemcpy(name, wide.c_str(), wide.size() + 1);
        return name;
    }
    return nullptr;
}

void FormatShortName(char* out, const u8* name, const u8* ext) {
    AppendTrimmed(out, name, 8);
    // A blank first extension byte means no extension, and no dot is written. "README  " with
    // "TXT" gives "README.TXT".
    if (ext[0] == ' ')
        return;
    std::strcat(out, ".");
    AppendTrimmed(out, ext, 3);
}

namespace {

// Whether the long-name entry e at i begins a run that may go on in the next cluster.
// Only such a run is held back: one followed by an entry of another kind is damaged, and
// carrying it would hide every entry behind it from the walk.
bool RunGoesOnInNextCluster(const u8* entries, int i, int count, const u8* e) {
    const int n = LongNameRunLength(e[LFN_SEQUENCE]);
    return IsFirstStoredLongName(e[LFN_SEQUENCE]) && i + n >= count &&
           OnlyLongNamesFrom(entries, i, count);
}

// Visits the named entry at i with its name appended to the path of pathLength
// characters; *runLength is how many long-name entries came before its short entry.
// *result is what the visitor returned; false when the path would grow too long.
bool VisitNamedEntry(FatVolume* volume, wchar_t* path, size_t pathLength, u8* entries, int count,
                     int i, void* context, DirVisitor visitor, WalkFailure* failure, int* result,
                     int* runLength) {
    wchar_t name[PATH_CHARS];
    *runLength = 0;
    const wchar_t* entryName = GetEntryName(volume, entries, count, i, name, runLength);
    const size_t nameLength = entryName != nullptr ? std::wcslen(entryName) : 0;
    if (pathLength + 1 + nameLength >= static_cast<size_t>(PATH_CHARS)) {
        NoteWalkFailure(failure, WalkFailure::PathTooLong);
        return false;
    }
    path[pathLength] = L'\\';
    std::wmemcpy(path + pathLength + 1, name, nameLength);
    path[pathLength + 1 + nameLength] = 0;
    *result = visitor(volume, path, context, entries, i, *runLength);
    path[pathLength] = 0;
    return true;
}

}  // namespace

int WalkEntries(FatVolume* volume, wchar_t* path, u8* entries, int count, void* context, u8* carry,
                DirVisitor visitor, WalkFailure* failure) {
    const size_t pathLength = BoundedLength(path, PATH_CHARS);
    if (pathLength >= static_cast<size_t>(PATH_CHARS)) {
        NoteWalkFailure(failure, WalkFailure::PathTooLong);
        return -1;
    }
    if (carry != nullptr)
        std::memset(carry, 0, CARRY_BYTES);
    int carried = 0;
    bool carryMode = false;

    for (int i = 0; i < count; ++i) {
        const u8* e = EntryAt(entries, i);
        const DirEntryKind kind = ClassifyDirEntry(e);
        if (kind == DirEntryKind::LongName) {
            carryMode = carryMode || RunGoesOnInNextCluster(entries, i, count, e);
            if (carryMode) {
                if (carry != nullptr && carried < CARRY_ENTRIES)
                    std::memcpy(EntryAt(carry, carried++), e, DIR_ENTRY_SIZE);
                continue;
            }
        }
        int result = 0;
        if (IsMarkerEntry(kind)) {
            result = visitor(volume, path, context, entries, i, 0);
        } else {
            int runLength = 0;
            if (!VisitNamedEntry(volume, path, pathLength, entries, count, i, context, visitor,
                                 failure, &result, &runLength)) {
                return -1;
            }
            i += runLength;
        }
        result = VisitResult(result);
        if (result != 0)
            return result;
        if (ClassifyDirEntry(EntryAt(entries, i)) == DirEntryKind::End)
            return WALK_END;
    }
    return 0;
}

int WalkDirectory(FatVolume* volume, wchar_t* path, u16 firstCluster, void* context,
                  DirVisitor visitor, WalkFailure* failure) {
    if (firstCluster == 0) {
        return WalkEntries(volume, path, volume->pRootDir, volume->wRootEntries, context, nullptr,
                           visitor, failure);
    }

    const u32 workBytes = volume->dwBytesPerCluster + CARRY_BYTES;
    const std::unique_ptr<u8[]> workBuffer(new (std::nothrow) u8[workBytes]());
    const std::unique_ptr<u8[]> carryBuffer(new (std::nothrow) u8[CARRY_BYTES]());
    u8* work = workBuffer.get();
    u8* carry = carryBuffer.get();
    int result = 0;
    if (work == nullptr || carry == nullptr) {
        NoteWalkFailure(failure, WalkFailure::NoMemory);
        result = -1;
    }

    // A chain without a loop has fewer clusters than the FAT has entries.
    const u32 stepLimit = FatEntryCount(volume);
    u32 steps = 0;
    u16 cluster = firstCluster;
    while (result == 0 && cluster < FAT_END_MIN) {
        if (!IsDataCluster(volume, cluster) || steps++ >= stepLimit) {
            NoteWalkFailure(failure, WalkFailure::BadChain);
            result = -1;
            break;
        }
        int carried = 0;
        while (carried < CARRY_ENTRIES &&
               ClassifyDirEntry(EntryAt(carry, carried)) != DirEntryKind::End) {
            std::memcpy(EntryAt(work, carried), EntryAt(carry, carried), DIR_ENTRY_SIZE);
            ++carried;
        }
        if (ReadCluster(volume, cluster, EntryAt(work, carried), volume->dwBytesPerCluster) != 0) {
            NoteWalkFailure(failure, WalkFailure::ReadFailed);
            result = -1;
            break;
        }
        const int walked = WalkEntries(volume, path, work, carried + volume->wDirEntriesPerCluster,
                                       context, carry, visitor, failure);
        std::memset(work, 0, workBytes);
        if (walked == -1 || walked == WALK_STOP) {
            result = walked;
            break;
        }
        if (walked == WALK_END)
            break;
        GetFatEntry(volume, cluster, &cluster);  // in range: IsDataCluster checked it
    }
    return result;
}

// Steps through both paths one component at a time until they differ or one runs out. "\A" against
// "\a\B" matches on the first component and only b has more, giving 1; "\A\B" against "\A\C" gives
// -1.
int ComparePaths(const wchar_t* a, const wchar_t* b) {
    const wchar_t* pa = FirstComponent(a);
    const wchar_t* pb = FirstComponent(b);
    for (;;) {
        const wchar_t* ea = ComponentEnd(pa);
        const wchar_t* eb = ComponentEnd(pb);
        const bool equal = SameComponent(pa, ea, pb, eb);
        const bool moreA = *ea == L'\\';
        const bool moreB = *eb == L'\\';
        if (!equal)
            return -1;
        if (moreA && moreB) {
            pa = ea + 1;
            pb = eb + 1;
            continue;
        }
        if (moreA)
            return 2;
        if (moreB)
            return 1;
        return 0;
    }
}
