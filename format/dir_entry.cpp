/*
 * Converts 32-byte FAT directory entries between their stored bytes and records, sorts them into
 * kinds, and rebuilds long names and dates from them. The functions keep no state and check no
 * buffer length, so the caller must supply whole entries. LongNameBefore draws on several of the
 * others: it takes the short entry's checksum, then parses the long-name entries stored ahead of
 * it, nearest first.
 */
#include "format/dir_entry.h"

#include <cstring>

#include "base/byte_order.h"

namespace {

// Where the 13 characters of a long-name entry lie: 5, 6 and 2 UTF-16 units.
struct LfnPiece {
    u32 offset;
    u32 chars;
};
// In name order, since parsing and formatting each run one pointer through chars across all the
// pieces; 5 + 6 + 2 must stay equal to LFN_CHARS, or that pointer overruns the array or stops
// short.
constexpr LfnPiece LFN_PIECES[] = {{LFN_NAME1, 5}, {LFN_NAME2, 6}, {LFN_NAME3, 2}};

}  // namespace

void ParseDirEntry(const u8* bytes, DirEntry* entry) {
    std::memcpy(entry->name, bytes + DIR_NAME, sizeof entry->name);
    std::memcpy(entry->ext, bytes + DIR_EXT, sizeof entry->ext);
    entry->bAttr = bytes[DIR_ATTR];
    entry->wFirstCluster = LoadLe16(bytes + DIR_FIRST_CLUSTER);
    entry->dwFileSize = LoadLe32(bytes + DIR_FILE_SIZE);
}

void FormatDirEntry(const DirEntry& entry, u8* bytes) {
    std::memcpy(bytes + DIR_NAME, entry.name, sizeof entry.name);
    std::memcpy(bytes + DIR_EXT, entry.ext, sizeof entry.ext);
    bytes[DIR_ATTR] = entry.bAttr;
    StoreLe16(bytes + DIR_FIRST_CLUSTER, entry.wFirstCluster);
    StoreLe32(bytes + DIR_FILE_SIZE, entry.dwFileSize);
}

u16 EntryFirstCluster(const u8* entry) {
    return LoadLe16(entry + DIR_FIRST_CLUSTER);
}
void SetEntryFirstCluster(u8* entry, u16 cluster) {
    StoreLe16(entry + DIR_FIRST_CLUSTER, cluster);
}
u32 EntryFileSize(const u8* entry) {
    return LoadLe32(entry + DIR_FILE_SIZE);
}
void SetEntryFileSize(u8* entry, u32 size) {
    StoreLe32(entry + DIR_FILE_SIZE, size);
}

DirEntryKind ClassifyDirEntry(const u8* entry) {
    switch (entry[DIR_NAME]) {
        case DIR_MARK_END:
            return DirEntryKind::End;
        case DIR_MARK_DELETED:
            return DirEntryKind::Deleted;
        case DIR_MARK_DOT:
            return DirEntryKind::Dot;
        default:
            break;
    }
    const u8 attr = entry[DIR_ATTR];
    // Compared as whole bytes: neither 0x0F nor 0x28 has bit 0x10, so without these two tests both
    // would come out as File.
    if (attr == ATTR_LONG_NAME)
        return DirEntryKind::LongName;
    if (attr == ATTR_PASSED_OVER)
        return DirEntryKind::PassedOver;
    return (attr & ATTR_DIRECTORY) != 0 ? DirEntryKind::Directory : DirEntryKind::File;
}

bool HasLongNameAttr(const u8* entry) {
    return entry[DIR_ATTR] == ATTR_LONG_NAME;
}

bool HasPassedOverAttr(const u8* entry) {
    return entry[DIR_ATTR] == ATTR_PASSED_OVER;
}

void ParseLongNameEntry(const u8* bytes, LongNameEntry* entry) {
    entry->sequence = bytes[LFN_SEQUENCE];
    u16* out = entry->chars;
    for (const LfnPiece& piece : LFN_PIECES) {
        for (u32 c = 0; c < piece.chars; ++c)
            *out++ = LoadLe16(bytes + piece.offset + 2 * size_t{c});
    }
    entry->attr = bytes[DIR_ATTR];
    entry->type = bytes[LFN_TYPE];
    entry->checksum = bytes[LFN_CHECKSUM];
    entry->firstCluster = LoadLe16(bytes + LFN_FIRST_CLUSTER);
}

void FormatLongNameEntry(const LongNameEntry& entry, u8* bytes) {
    bytes[LFN_SEQUENCE] = entry.sequence;
    const u16* in = entry.chars;
    for (const LfnPiece& piece : LFN_PIECES) {
        for (u32 c = 0; c < piece.chars; ++c)
            StoreLe16(bytes + piece.offset + 2 * size_t{c}, *in++);
    }
    bytes[DIR_ATTR] = entry.attr;
    bytes[LFN_TYPE] = entry.type;
    bytes[LFN_CHECKSUM] = entry.checksum;
    StoreLe16(bytes + LFN_FIRST_CLUSTER, entry.firstCluster);
}

u8 EntryNameChecksum(const u8* entry) {
    u8 sum = 0;
    // Rotates the sum right by one bit, then adds the next name byte modulo 256. For a name
    // starting "AB" the sum is 0x41, then 0x80 + 0x20 + 0x42 = 0xE2.
    for (u32 i = 0; i < 11; ++i) sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

std::wstring LongNameBefore(const u8* entries, u32 index) {
    constexpr u32 MOST_ENTRIES = 20;  // 260 characters, the longest name FAT allows
    constexpr u8 ORDER_BITS = 0x1F;   // sequence numbers 1 to 20
    const u8 checksum = EntryNameChecksum(EntryAt(entries, static_cast<int>(index)));
    std::u16string units;
    bool complete = false;
    // n is both the distance back from the short entry and the sequence number expected there. The
    // test against index keeps the walk inside the buffer; at index 0 no long-name entry is read
    // and the result is empty.
    for (u32 n = 1; n <= MOST_ENTRIES && n <= index && !complete; ++n) {
        const u8* e = EntryAt(entries, static_cast<int>(index - n));
        // The deletion mark takes the place of the sequence byte, and 0xE5 would pass for number 5
        // with the first-stored bit set, so it is refused before the number is checked.
        if (!HasLongNameAttr(e) || e[LFN_SEQUENCE] == DIR_MARK_DELETED)
            return {};
        LongNameEntry lfn;
        ParseLongNameEntry(e, &lfn);
        if ((lfn.sequence & ORDER_BITS) != n || lfn.checksum != checksum)
            return {};
        complete = IsFirstStoredLongName(lfn.sequence);
        for (u16 unit : lfn.chars) units.push_back(static_cast<char16_t>(unit));
    }
    if (!complete)
        return {};
    std::wstring name;
    // A name that fills its last entry has no terminator, so the end of units also ends it.
    for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            // The pair 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; an unpaired half
            // is passed on as it stands.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        name += static_cast<wchar_t>(c);
    }
    return name;
}

FatTimestamp DecodeFatTimestamp(u16 date, u16 time) {
    FatTimestamp stamp;
    // A date of 0x586E splits into 44, 3 and 14: 2024-03-14.
    stamp.year = static_cast<u16>(1980 + (date >> 9));
    stamp.month = static_cast<u16>((date >> 5) & 0x0F);
    stamp.day = static_cast<u16>(date & 0x1F);
    if (stamp.month == 0)
        stamp.month = 1;
    if (stamp.day == 0)
        stamp.day = 1;
    stamp.hour = static_cast<u16>(time >> 11);
    stamp.minute = static_cast<u16>((time >> 5) & 0x3F);
    stamp.second = static_cast<u16>((time & 0x1F) * 2);
    return stamp;
}
