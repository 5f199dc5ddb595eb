// Hiding the profile folder of the flash volume for the time of a capture, and
// putting back every byte that hiding it changed.
#pragma once

#include "fat/fat_volume.h"
#include "platform/types.h"

inline constexpr wchar_t PROFILE_FOLDER[] = L"\\Documents and Settings";

// Saves the in-memory FAT and root directory and marks PROFILE_FOLDER and
// everything below it deleted on the disk. 0 when hidden or absent; -1 when a
// write failed or the volume is damaged (what was done is then undone).
int ExcludeProfileFolder(FatVolume* volume);
// Reverses everything ExcludeProfileFolder changed. 0, or -1 when a write failed.
int UndoExclusion(FatVolume* volume);
// Hides one folder (or file) of the root directory; the walk's result.
int ExcludeFolder(FatVolume* volume, const wchar_t* path);
int ExcludeVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                   int runLength);
// Deletes a chain and, for a directory, everything in it. 0, or -1 on a damaged
// chain or a failed write.
int MarkTreeDeleted(FatVolume* volume, u16 firstCluster, bool isDirectory);
