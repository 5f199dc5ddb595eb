// Hiding the profile folder of the flash volume for the time of a capture, and
// putting back every byte that hiding it changed.
//
// The exclusion works on a mounted device volume (both sector callbacks bound) while
// the device's store is dismounted. It deletes on the disk itself, the way FAT16
// deletes: entries get the first byte 0xE5 and the clusters are released in every
// FAT copy the volume has; nothing is erased. What it changed is kept process-wide
// (the FAT and root directory as they were, and the first bytes of every changed
// directory cluster) until UndoExclusion puts it back. One exclusion at a time.
#pragma once

#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "base/types.h"

inline constexpr wchar_t PROFILE_FOLDER[] = L"\\Documents and Settings";

// Saves the in-memory FAT and root directory and marks PROFILE_FOLDER and
// everything below it deleted on the disk. Returns 0 when the folder is hidden or
// absent; -1 when it could not be hidden (no memory, a failed read or write, a
// damaged tree), after everything it did has been undone; -2 when, on top of
// that, the undo failed too and the disk may still differ. An exclusion left
// behind by an earlier run that was never undone is dropped first. With failure,
// the cause of a -1 or -2 is recorded there (NoteWalkFailure).
int ExcludeProfileFolder(FatVolume* volume, WalkFailure* failure = nullptr);
// Reverses everything ExcludeProfileFolder or ExcludeFolder changed: the root
// directory and every FAT copy get the saved contents, each changed directory
// cluster its former first bytes (newest change first). Rewrites the root and the
// FAT even when nothing was hidden; does nothing when there is no exclusion. Always
// tries every write and ends the exclusion; -1 when any of them failed, else 0.
int UndoExclusion(FatVolume* volume);
// Hides every entry of the root directory whose path equals path (a folder or a
// file, letter case ignored). Saves the FAT and root directory first when no
// exclusion is under way. Returns the result of the root walk: -1 on a failure,
// which is not undone here (call UndoExclusion).
int ExcludeFolder(FatVolume* volume, const wchar_t* path);
// The DirVisitor of ExcludeFolder; context is the path to hide. 0 for an entry it
// passes over, 3 after hiding one, -1 on a failure. A long-name run that swallows
// other entries (a damaged sequence byte) has the rest of the root walked again
// under each entry's own name, and 2 then ends the walk it came from.
int ExcludeVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                   int runLength);
// Releases the chain from firstCluster in the in-memory FAT and, for a directory,
// marks every entry of each of its clusters deleted on the disk, everything below
// first (each changed cluster is recorded for UndoExclusion). A first cluster below
// 2 owns nothing. Returns -1, leaving the rest undone, for a failed read, write or
// allocation and for a damaged tree: a cluster outside the FAT, a chain that loops,
// a directory inside itself, or folders nested too deep to be walked.
int MarkTreeDeleted(FatVolume* volume, u16 firstCluster, bool isDirectory);
