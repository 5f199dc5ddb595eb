#include "capture/exclusion.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "fat/dir_walk.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"

namespace {

// Every folder level adds a backslash and at least one character to a path, so no
// tree that the walks can reach is deeper than this below the root.
constexpr int MAX_TREE_DEPTH = PATH_CHARS / 2;

// The exclusion under way: the FAT copies it writes, the entries hidden so far, and
// where the cause of a failure goes.
u16 wFatCopies = 0;
u32 dwHiddenEntries = 0;
WalkFailure* pFailure = nullptr;

// The directory clusters whose changed contents are not on the disk yet, outermost
// first. Reading one of them again from the disk would find its entries still live.
struct OpenDirs {
    u16 awCluster[MAX_TREE_DEPTH];
    int nCount;
};

u32 FatBytes(const FatVolume* volume) {
    return static_cast<u32>(volume->wSectorsPerFat) * volume->wBytesPerSector;
}

u32 RootBytes(const FatVolume* volume) {
    return static_cast<u32>(volume->wRootDirSectors) * volume->wBytesPerSector;
}

// FAT copies lie back to back from wFirstFatSector up to the root directory, as
// many as the boot sector declares; 0 for a geometry that holds no whole copy.
u16 CountFatCopies(const FatVolume* volume) {
    if (volume->wSectorsPerFat == 0 || volume->wRootDirSector <= volume->wFirstFatSector)
        return 0;
    const u32 span = static_cast<u32>(volume->wRootDirSector) - volume->wFirstFatSector;
    if (span % volume->wSectorsPerFat != 0)
        return 0;
    return static_cast<u16>(span / volume->wSectorsPerFat);
}

// Counts the FAT copies the exclusion writes; -1 for a volume it cannot work on.
int BeginExclusion(FatVolume* volume) {
    const u16 copies = CountFatCopies(volume);
    if (volume->pFat == nullptr || volume->pRootDir == nullptr ||
        volume->pfnWriteSectors == nullptr || copies == 0 || volume->dwBytesPerCluster == 0) {
        return -1;
    }
    wFatCopies = copies;
    return 0;
}

int WriteRootDir(FatVolume* volume) {
    return volume->pfnWriteSectors(volume, volume->wRootDirSector, volume->wRootDirSectors,
                                   volume->pRootDir, RootBytes(volume)) == 0
               ? 0
               : -1;
}

// Writes the in-memory FAT to every copy, trying each one.
int WriteFatCopies(FatVolume* volume, u16 copies) {
    int result = 0;
    for (u16 k = 0; k < copies; ++k) {
        const u32 first = volume->wFirstFatSector + static_cast<u32>(k) * volume->wSectorsPerFat;
        if (volume->pfnWriteSectors(volume, first, volume->wSectorsPerFat, volume->pFat,
                                    FatBytes(volume)) != 0) {
            result = -1;
        }
    }
    return result;
}

// True when the chain from first stays inside the FAT and ends. It ends at an end
// mark, or at a cluster whose entry is 0 or 1: free already, because this exclusion
// released it through another chain that shares it, or damaged.
bool ChainEnds(const FatVolume* volume, u16 first) {
    const u32 limit = FatEntryCount(volume);
    u32 steps = 0;
    u16 cluster = first;
    while (cluster >= FIRST_DATA_CLUSTER && cluster < FAT_END_MIN) {
        // A chain without a loop names each cluster once.
        if (!IsDataCluster(volume, cluster) || steps >= limit)
            return false;
        GetFatEntry(volume, cluster, &cluster);
        ++steps;
    }
    return true;
}

int MarkTree(FatVolume* volume, u16 firstCluster, bool isDirectory, OpenDirs* open);

// Marks every entry of one directory cluster before its first end entry deleted,
// after deleting what each live entry owns, and writes the cluster back.
int MarkDirectoryCluster(FatVolume* volume, u16 cluster, OpenDirs* open) {
    for (int i = 0; i < open->nCount; ++i) {
        if (open->awCluster[i] == cluster) {
            NoteWalkFailure(pFailure, WalkFailure::EntersWalkedDir);
            return -1;
        }
    }
    if (open->nCount >= MAX_TREE_DEPTH)
        return -1;

    const u32 clusterBytes = volume->dwBytesPerCluster;
    const int entries = volume->wDirEntriesPerCluster;
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[clusterBytes]);
    // An unreadable cluster would keep its entries live in the image while their
    // clusters stay allocated, out of reach of the disk's tree.
    if (buffer == nullptr || ReadCluster(volume, cluster, buffer.get(), clusterBytes) != 0) {
        NoteWalkFailure(pFailure,
                        buffer != nullptr ? WalkFailure::ReadFailed : WalkFailure::NoMemory);
        return -1;
    }

    open->awCluster[open->nCount++] = cluster;
    int result = 0;
    for (int k = 0; k < entries; ++k) {
        u8* e = EntryAt(buffer.get(), k);
        const DirEntryKind kind = ClassifyDirEntry(e);
        if (kind == DirEntryKind::End)
            break;
        if (IsLiveEntry(kind)) {
            result = MarkTree(volume, EntryFirstCluster(e), kind == DirEntryKind::Directory, open);
            if (result != 0)
                break;
        }
        e[DIR_NAME] = DIR_MARK_DELETED;
    }
    --open->nCount;

    if (result != 0)
        return -1;
    result = WriteCluster(volume, cluster, buffer.get(), clusterBytes);
    if (result != 0)
        NoteWalkFailure(pFailure, WalkFailure::DiskWriteFailed);
    return result;
}

int MarkTree(FatVolume* volume, u16 firstCluster, bool isDirectory, OpenDirs* open) {
    if (!ChainEnds(volume, firstCluster)) {
        NoteWalkFailure(pFailure, WalkFailure::BadChain);
        return -1;
    }
    u16 cluster = firstCluster;
    while (cluster >= FIRST_DATA_CLUSTER && cluster < FAT_END_MIN) {
        if (isDirectory && MarkDirectoryCluster(volume, cluster, open) != 0)
            return -1;
        u16 next = FAT_FREE;
        if (GetFatEntry(volume, cluster, &next) != 0)
            return -1;
        SetFatEntry(volume, cluster, FAT_FREE);
        cluster = next;
    }
    return 0;
}

}  // namespace

int MarkTreeDeleted(FatVolume* volume, u16 firstCluster, bool isDirectory) {
    OpenDirs open{};
    return MarkTree(volume, firstCluster, isDirectory, &open);
}

// True when every entry of a run but its last is a long-name entry. A damaged
// sequence byte that claims more entries than stand there makes the walk hand over
// a run that swallows the entries behind it.
bool RunIsWhole(const u8* entries, int index, int runLength) {
    for (int k = 1; k < runLength; ++k) {
        if (!HasLongNameAttr(EntryAt(entries, index + k)))
            return false;
    }
    return true;
}

bool InRootDir(const FatVolume* volume, const u8* entries) {
    return volume->pRootDir != nullptr && entries >= volume->pRootDir &&
           entries < volume->pRootDir + RootBytes(volume);
}

namespace {

// Hides the entry at index + runLength and its run when the walk names it target:
// 3 when hidden, 0 when it is not the target, -1 on a failure.
int HideIfTarget(FatVolume* volume, const wchar_t* path, const wchar_t* target, u8* entries,
                 int index, int runLength) {
    u8* e = EntryAt(entries, index + runLength);
    const DirEntryKind kind = ClassifyDirEntry(e);
    if (!IsLiveEntry(kind))
        return 0;
    if (ComparePaths(target, path) != 0)
        return 0;
    // Only root entries are hidden, and only by an exclusion under way.
    if (!InRootDir(volume, entries) || wFatCopies == 0)
        return -1;

    for (int k = runLength; k >= 0; --k) EntryAt(entries, index + k)[DIR_NAME] = DIR_MARK_DELETED;
    ++dwHiddenEntries;
    if (MarkTreeDeleted(volume, EntryFirstCluster(e), kind == DirEntryKind::Directory) != 0)
        return -1;
    if (WriteRootDir(volume) != 0 || WriteFatCopies(volume, wFatCopies) != 0) {
        NoteWalkFailure(pFailure, WalkFailure::DiskWriteFailed);
        return -1;
    }
    return 3;
}

}  // namespace

int ExcludeVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                   int runLength) {
    const wchar_t* target = static_cast<const wchar_t*>(context);
    // A damaged run that swallows short entries still names the entry behind it, as
    // the copy walk will: that name is checked first. The target may also be among
    // the entries the run swallowed, so the rest of the root is then walked again
    // from the entry behind the run's first, and this walk stops (but behind an end
    // marker that the run swallowed), so that every entry is looked at under its own
    // name once.
    const bool swallows = runLength > 0 && !RunIsWhole(entries, index, runLength) &&
                          InRootDir(volume, EntryAt(entries, index));
    const int hidden = HideIfTarget(volume, path, target, entries, index, runLength);
    if (hidden < 0 || !swallows)
        return hidden;
    u8* rest = EntryAt(entries, index + 1);
    const int first = static_cast<int>((rest - volume->pRootDir) / DIR_ENTRY_SIZE);
    if (first >= volume->wRootEntries)
        return hidden;
    wchar_t rootPath[PATH_CHARS] = {};
    const int result = WalkEntries(volume, rootPath, rest, volume->wRootEntries - first, context,
                                   nullptr, ExcludeVisitor, pFailure);
    if (result < 0)
        return -1;
    // That walk ends at the first end marker. One that the run swallowed ends neither
    // this walk nor the copy walk: both go on behind the run, and so must the search.
    for (int k = 1; k < runLength; ++k) {
        if (ClassifyDirEntry(EntryAt(entries, index + k)) == DirEntryKind::End)
            return hidden;
    }
    return WALK_STOP;
}

int ExcludeFolder(FatVolume* volume, const wchar_t* path) {
    if (BeginExclusion(volume) != 0)
        return -1;
    wchar_t szTargetPath[PATH_CHARS] = {};
    std::wcsncpy(szTargetPath, path, PATH_CHARS - 1);
    // Hiding the entries of a damaged long-name run can make a later walk group the
    // root's entries otherwise and meet the target again under its name: the root is
    // walked until a pass hides nothing. Every pass but the last hides an entry, so
    // there are at most as many passes as root entries.
    int result = 0;
    for (u32 pass = 0; pass <= volume->wRootEntries; ++pass) {
        const u32 hiddenBefore = dwHiddenEntries;
        wchar_t walkPath[PATH_CHARS] = {};
        result = WalkDirectory(volume, walkPath, 0, szTargetPath, ExcludeVisitor, pFailure);
        if (result < 0 || dwHiddenEntries == hiddenBefore)
            break;
    }
    wFatCopies = 0;
    return result;
}

int ExcludeProfileFolder(FatVolume* volume, WalkFailure* failure) {
    pFailure = failure;
    const int result = ExcludeFolder(volume, PROFILE_FOLDER);
    pFailure = nullptr;
    return result < 0 ? -1 : 0;
}
