// Hiding the profile folder of the flash volume from a capture.
//
// The exclusion deletes the way FAT16 deletes: entries get the first byte 0xE5 and the
// clusters are released in every FAT copy the volume has; nothing is erased. It
// writes through the volume's sector callbacks, which for a capture lead to the
// in-memory overlay of its source disk: the captures copy a volume without the
// folder, and the disk itself keeps it. Nothing is ever put back; the in-memory FAT
// and root directory of the volume stay as the exclusion left them.
#pragma once

#include "base/types.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"

inline constexpr wchar_t PROFILE_FOLDER[] = L"\\Documents and Settings";

// Marks PROFILE_FOLDER and everything below it deleted. Returns 0 when the folder
// is hidden or absent; -1 when it could not be hidden (no memory, a failed read or
// write, a damaged tree), leaving the volume part way. With failure, the cause of a
// -1 is recorded there (NoteWalkFailure).
int ExcludeProfileFolder(FatVolume* volume, WalkFailure* failure = nullptr);
// Hides every entry of the root directory whose path equals path (a folder or a
// file, letter case ignored). Returns the result of the root walk: -1 on a failure.
int ExcludeFolder(FatVolume* volume, const wchar_t* path);
// The DirVisitor of ExcludeFolder; context is the path to hide. 0 for an entry it
// passes over, 3 after hiding one, -1 on a failure. A long-name run that swallows
// other entries (a damaged sequence byte) has the rest of the root walked again
// under each entry's own name, and 2 then ends the walk it came from.
int ExcludeVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                   int runLength);
// Releases the chain from firstCluster in the in-memory FAT and, for a directory,
// marks every entry of each of its clusters deleted, everything below first. A first
// cluster below 2 owns nothing. Returns -1, leaving the rest undone, for a failed
// read, write or allocation and for a damaged tree: a cluster outside the FAT, a
// chain that loops, a directory inside itself, or folders nested too deep to walk.
int MarkTreeDeleted(FatVolume* volume, u16 firstCluster, bool isDirectory);
