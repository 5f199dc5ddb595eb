// The 32-byte FAT directory entry, the long-name entry, and the one classification
// of an entry that every walker and copier of this system goes by. Records only:
// no I/O.
#pragma once

#include <cstddef>
#include <string>

#include "base/types.h"

// ---- Directory entry: fields (byte offsets in an entry) ------------------------

inline constexpr u32 DIR_ENTRY_SIZE = 32;
inline constexpr u32 DIR_NAME = 0;  // 8 bytes, blank-padded; first byte is a marker
inline constexpr u32 DIR_EXT = 8;   // 3 bytes, blank-padded
inline constexpr u32 DIR_ATTR = 11;
inline constexpr u32 DIR_CASE = 12;  // u8: the 8.3 name's base or extension is lower case
inline constexpr u8 CASE_LOWER_BASE = 0x08;
inline constexpr u8 CASE_LOWER_EXT = 0x10;
inline constexpr u32 DIR_WRITE_TIME = 22;     // u16: hours << 11, minutes << 5, seconds / 2
inline constexpr u32 DIR_WRITE_DATE = 24;     // u16: (year - 1980) << 9, month << 5, day
inline constexpr u32 DIR_FIRST_CLUSTER = 26;  // u16
inline constexpr u32 DIR_FILE_SIZE = 28;      // u32

// Markers in the first name byte.
inline constexpr u8 DIR_MARK_END = 0x00;  // this entry and all behind it are free
inline constexpr u8 DIR_MARK_DOT = 0x2E;  // "." and ".."
inline constexpr u8 DIR_MARK_DELETED = 0xE5;
inline constexpr u8 DIR_MARK_E5_STORED = 0x05;  // a name whose first byte is 0xE5

// Attribute bits and values.
inline constexpr u8 ATTR_READ_ONLY = 0x01;
inline constexpr u8 ATTR_HIDDEN = 0x02;
inline constexpr u8 ATTR_SYSTEM = 0x04;
inline constexpr u8 ATTR_VOLUME_LABEL = 0x08;
inline constexpr u8 ATTR_DIRECTORY = 0x10;
inline constexpr u8 ATTR_ARCHIVE = 0x20;
inline constexpr u8 ATTR_LONG_NAME = 0x0F;    // the whole attribute byte
inline constexpr u8 ATTR_PASSED_OVER = 0x28;  // volume label + archive: every walker skips it

// The fields the engine and its users read or change; every other byte of an entry
// is carried along untouched by FormatDirEntry.
struct DirEntry {
    u8 name[8];
    u8 ext[3];
    u8 bAttr;
    u16 wFirstCluster;
    u32 dwFileSize;
};

void ParseDirEntry(const u8* bytes, DirEntry* entry);
void FormatDirEntry(const DirEntry& entry, u8* bytes);

// Entry index of a buffer of directory entries.
inline u8* EntryAt(u8* entries, int index) {
    return entries + static_cast<std::ptrdiff_t>(index) * DIR_ENTRY_SIZE;
}
inline const u8* EntryAt(const u8* entries, int index) {
    return entries + static_cast<std::ptrdiff_t>(index) * DIR_ENTRY_SIZE;
}
u16 EntryFirstCluster(const u8* entry);
void SetEntryFirstCluster(u8* entry, u16 cluster);
u32 EntryFileSize(const u8* entry);
void SetEntryFileSize(u8* entry, u32 size);

// ---- Classification ------------------------------------------------------------

// What an entry is. The first byte decides before the attribute: an entry whose
// first byte is a marker is End, Deleted or Dot whatever its attribute holds.
enum class DirEntryKind {
    End,         // first byte 0x00
    Deleted,     // first byte 0xE5
    Dot,         // first byte 0x2E: "." or ".."
    LongName,    // attribute 0x0F
    PassedOver,  // attribute 0x28
    Directory,   // attribute bit 0x10
    File,        // everything else: a live short entry that is not a directory
};

DirEntryKind ClassifyDirEntry(const u8* entry);

// A live short entry: a file or a directory.
inline bool IsLiveEntry(DirEntryKind kind) {
    return kind == DirEntryKind::File || kind == DirEntryKind::Directory;
}

// The attribute alone, whatever the first byte says: a deleted long-name entry
// still has the long-name form, an end entry may carry 0x28.
bool HasLongNameAttr(const u8* entry);
bool HasPassedOverAttr(const u8* entry);

// ---- Long-name entry -----------------------------------------------------------

// Fields (byte offsets in an entry); the attribute is at DIR_ATTR.
inline constexpr u32 LFN_SEQUENCE = 0;
inline constexpr u32 LFN_NAME1 = 1;  // 5 UTF-16 characters
inline constexpr u32 LFN_TYPE = 12;
inline constexpr u32 LFN_CHECKSUM = 13;
inline constexpr u32 LFN_NAME2 = 14;          // 6 UTF-16 characters
inline constexpr u32 LFN_FIRST_CLUSTER = 26;  // u16, always 0
inline constexpr u32 LFN_NAME3 = 28;          // 2 UTF-16 characters

inline constexpr u8 LFN_FIRST_STORED = 0x40;  // sequence-byte bit of a run's first entry
inline constexpr u8 LFN_COUNT_MASK = 0x0F;    // low bits: entries in the run
inline constexpr u32 LFN_CHARS = 13;          // UTF-16 characters per long-name entry

struct LongNameEntry {
    u8 sequence;
    u16 chars[LFN_CHARS];  // as stored: the terminator and 0xFFFF fill included
    u8 attr;
    u8 type;
    u8 checksum;
    u16 firstCluster;
};

void ParseLongNameEntry(const u8* bytes, LongNameEntry* entry);
void FormatLongNameEntry(const LongNameEntry& entry, u8* bytes);

// The sequence byte of the entry stored first in a run carries LFN_FIRST_STORED; its
// low four bits are taken as the number of entries in the run.
inline bool IsFirstStoredLongName(u8 sequence) {
    return (sequence & LFN_FIRST_STORED) != 0;
}
inline int LongNameRunLength(u8 sequence) {
    return sequence & LFN_COUNT_MASK;
}

// The checksum of an entry's 11 name bytes that each long-name entry of its run holds.
u8 EntryNameChecksum(const u8* entry);

// The long name of the short entry at index of entries, from the long-name entries
// right before it: a whole run (sequence numbers 1 to n upward from the short entry,
// the last one marked first-stored, each with the short name's checksum), UTF-16
// pairs joined. Empty when the entries before it are no such run.
std::wstring LongNameBefore(const u8* entries, u32 index);

// A FAT-coded date and time, taken apart: a date of 0 (none recorded) reads as
// 1980-01-01, and a month or day of 0 as 1.
struct FatTimestamp {
    u16 year, month, day, hour, minute, second;
};
FatTimestamp DecodeFatTimestamp(u16 date, u16 time);
