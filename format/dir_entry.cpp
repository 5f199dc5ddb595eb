#include "format/dir_entry.h"

#include <cstring>

#include "base/byte_order.h"

namespace {

// Where the 13 characters of a long-name entry lie: 5, 6 and 2 UTF-16 units.
struct LfnPiece {
    u32 offset;
    u32 chars;
};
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
        for (u32 c = 0; c < piece.chars; ++c) *out++ = LoadLe16(bytes + piece.offset + 2 * c);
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
        for (u32 c = 0; c < piece.chars; ++c) StoreLe16(bytes + piece.offset + 2 * c, *in++);
    }
    bytes[DIR_ATTR] = entry.attr;
    bytes[LFN_TYPE] = entry.type;
    bytes[LFN_CHECKSUM] = entry.checksum;
    StoreLe16(bytes + LFN_FIRST_CLUSTER, entry.firstCluster);
}
