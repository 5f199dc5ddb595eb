// Depth-first walks over the directories of a mounted FatVolume, with each entry's
// full path built from long names, and the name and path routines they use.
#pragma once

#include "base/types.h"
#include "fat/fat_volume.h"
#include "format/dir_entry.h"

// Long-name entries held back from one cluster of a directory for the next.
inline constexpr int CARRY_ENTRIES = 20;
inline constexpr u32 CARRY_BYTES = CARRY_ENTRIES * DIR_ENTRY_SIZE;  // 640
// Wide characters of a path buffer, terminator included; name buffers are as large.
inline constexpr int PATH_CHARS = 256;
// Bytes of a FormatShortName output: 8 + "." + 3 + terminator.
inline constexpr int SHORT_NAME_BYTES = 13;

// Results of a visitor and of the walks besides 0 and -1.
inline constexpr int WALK_END = 1;   // the walk met an end entry (first byte 0x00)
inline constexpr int WALK_STOP = 2;  // a visitor asked to stop

// Why a walk failed. The walk records its own causes; a visitor records the cause
// of its own failure (a cluster of the entry it follows, a write of its own) in the
// same place, and the first cause recorded is kept.
enum class WalkFailure {
    None,
    PathTooLong,       // an entry's path would not fit in PATH_CHARS
    ReadFailed,        // a cluster could not be read
    BadChain,          // a chain loops or names a cluster that is not a data cluster
    EntersWalkedDir,   // a directory entry leads back into a directory being walked
    ImageWriteFailed,  // a visitor's write to the image it builds failed
    DiskWriteFailed,   // a visitor's write to the walked volume failed
    NoMemory,          // a buffer could not be allocated
};

// Records cause in *failure when failure is given and holds no cause yet.
void NoteWalkFailure(WalkFailure* failure, WalkFailure cause);

// Called for every entry of a walk. path holds the entry's path: the directory's
// path, "\" and the entry's name. For a long-name run, index is the run's first
// entry and the short entry is at index + runLength; otherwise runLength is 0. End,
// dot, deleted and 0x28 entries are visited with the directory's own path.
// Returns a negative value for an error, WALK_STOP to stop, anything else to go on.
// A visitor descends by calling WalkDirectory with the same path buffer and returns
// its result. It must not descend into an entry whose first cluster is below 2:
// cluster 0 names the root directory, and a damaged entry would walk it again.
using DirVisitor = int (*)(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                           int runLength);

// Visits the count entries of entries in order. path is a buffer of PATH_CHARS wide
// characters; it holds on return what it held on entry. With a carry buffer
// (CARRY_BYTES), a long-name run that does not end inside entries is copied there
// instead of being visited (up to CARRY_ENTRIES entries; more are dropped); without
// one it is dropped. Returns -1 when a visitor failed or an entry's path would not
// fit in PATH_CHARS, WALK_STOP when a visitor stopped, WALK_END after an end entry,
// else 0. With failure, a failure of the walk itself is recorded there (a visitor's
// negative result is the visitor's to record).
int WalkEntries(FatVolume* volume, wchar_t* path, u8* entries, int count, void* context, u8* carry,
                DirVisitor visitor, WalkFailure* failure = nullptr);

// Walks the directory that starts at firstCluster (0 = the in-memory root directory)
// cluster by cluster along its chain, carrying long-name runs across clusters.
// Root: the result of WalkEntries. Chain: 0 walked, WALK_STOP stopped, -1 when a
// read, an allocation or a visitor failed, or the chain loops or names a cluster
// that is not a data cluster (a first cluster of 1 included). With failure, as for
// WalkEntries.
int WalkDirectory(FatVolume* volume, wchar_t* path, u16 firstCluster, void* context,
                  DirVisitor visitor, WalkFailure* failure = nullptr);

// The name of entry index of entries (count entries), in name (PATH_CHARS wide
// characters), and in *runLength the long-name entries it spans (0 for a short
// name). A long name is read only when its whole run and short entry lie inside
// entries. Returns name, or nullptr for dot, deleted, end and 0x28 entries and for a
// long-name entry that does not begin a complete run.
wchar_t* GetEntryName(FatVolume* volume, const u8* entries, int count, int index, wchar_t* name,
                      int* runLength);

// Writes the 8.3 name of the 8 name and 3 extension bytes, blanks cut, into out
// (SHORT_NAME_BYTES, zero-filled by the caller). Bytes are taken as stored.
void FormatShortName(char* out, const u8* name, const u8* ext);

// Compares two paths that begin with a backslash component by component, ignoring
// letter case: 0 the same path, 1 when a names a folder that contains b, 2 when b
// names a folder that contains a, -1 otherwise.
int ComparePaths(const wchar_t* a, const wchar_t* b);
