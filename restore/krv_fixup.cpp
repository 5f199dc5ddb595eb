#include "restore/krv_fixup.h"

#include <cstdio>
#include <memory>
#include <new>

#include "base/byte_order.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"

namespace {

// Paths of a directory walk are 256 characters; at two characters a level no tree
// that a capture can walk is deeper than this.
constexpr u32 MAX_DIRECTORY_DEPTH = 128;

u16 FixupFatEntry(const u8* fat, u32 cluster) {
    return LoadLe16(fat + 2 * size_t{cluster});
}
void SetFixupFatEntry(u8* fat, u32 cluster, u16 value) {
    StoreLe16(fat + 2 * size_t{cluster}, value);
}

bool ReadDirectorySectors(FixupContext& ctx, u32 start, u32 count, u8* buffer) {
    u64 fileSector = static_cast<u64>(ctx.dwImageRootSector) + (start - ctx.dwRootDirSector);
    u64 bytes = static_cast<u64>(count) * ctx.dwBytesPerSector;
    if (!ctx.pImage->Seek(static_cast<i64>(fileSector * ctx.dwBytesPerSector), SEEK_SET)) {
        return false;
    }
    return ctx.pImage->Read(buffer, 1, bytes) == bytes;
}

// The digest of the directory of count sectors in entries, as read, when the
// extents are noted; false when it could not be taken.
bool DigestDirectory(const FixupContext& ctx, u32 count, const u8* entries, Sha256Digest* digest) {
    if (ctx.pExtents == nullptr)
        return true;
    Sha256Stream hash;
    return hash.Add(entries, static_cast<size_t>(count) * ctx.dwBytesPerSector) &&
           hash.Finish(digest);
}

void NoteExtent(FixupContext& ctx, u32 start, u32 count, const Sha256Digest& digest) {
    if (ctx.pExtents != nullptr)
        ctx.pExtents->push_back({start, count, digest});
}

// Gives the entry e of the given kind (neither deleted nor of the long-name form) its
// target size and first cluster; *first is that cluster, 0 for an entry without
// one. false, with the cause on the debug output, when it cannot have one.
bool RenumberEntry(const FixupContext& ctx, u8* e, DirEntryKind kind, u32* first) {
    DirEntry entry;
    ParseDirEntry(e, &entry);
    // The directory bit of the dot entries counts too: ".." names the parent.
    const bool isDirectory = (entry.bAttr & ATTR_DIRECTORY) != 0;
    // The image keeps a subdirectory's length here; FAT wants 0 in every one.
    if (isDirectory)
        SetEntryFileSize(e, 0);
    const u32 oldFirst = entry.wFirstCluster;
    *first = 0;
    if (oldFirst == 0) {
        // Every folder of the layout has a run; one at cluster 0 would name the
        // root directory on the restored disk (".." of a first-level folder does).
        if (isDirectory && kind != DirEntryKind::Dot) {
            ctx.reporter->Debug(1, TextId::FolderNamesRoot);
            return false;
        }
        return true;
    }
    // Computed in 32 bits and checked before anything is stored, so that a damaged
    // entry can neither wrap onto another file's clusters nor reach past the FAT.
    const u32 target = oldFirst < 2 ? 0 : (oldFirst - 2) * ctx.dwClusterRatio + 2;
    if (target < 2 || target > ctx.dwLastCluster) {
        ctx.reporter->Debug(1, TextId::ClusterDoesNotFit, oldFirst);
        return false;
    }
    SetEntryFirstCluster(e, static_cast<u16>(target));
    *first = target;
    return true;
}

// True when the directory of count sectors from start lies inside the copied
// sectors; false, with the cause on the debug output, otherwise.
bool InsideCopy(const FixupContext& ctx, u32 start, u32 count) {
    // A directory that reaches past the copied data would be read from stale sectors.
    if (start < ctx.dwRootDirSector || static_cast<u64>(start) + count > ctx.dwCopyEnd) {
        ctx.reporter->Debug(1, TextId::DirectoryOutsideImage, static_cast<unsigned long>(start),
                            static_cast<unsigned long>(count));
        return false;
    }
    return true;
}

// Reads the directory of count sectors from start, with one zero sector more that
// ends the walk of a directory whose every slot is used, into *buffer. false after
// its message when it lies outside the copied sectors or cannot be allocated or read.
bool ReadDirectory(FixupContext& ctx, u32 start, u32 count, std::unique_ptr<u8[]>* buffer) {
    if (!InsideCopy(ctx, start, count))
        return false;
    const u64 bufferBytes64 = (static_cast<u64>(count) + 1) * ctx.dwBytesPerSector;
    if (bufferBytes64 <= 0xFFFFFFFFu)
        buffer->reset(new (std::nothrow) u8[bufferBytes64]());
    if (!*buffer) {
        ctx.reporter->Console(TextId::FixupAllocFailed);
        return false;
    }
    if (!ReadDirectorySectors(ctx, start, count, buffer->get())) {
        ctx.reporter->Console(TextId::FixupReadFailed, static_cast<unsigned long>(start), count,
                              static_cast<u32>(bufferBytes64));
        return false;
    }
    return true;
}

// Chains the run of an entry of size bytes from target cluster first in the FAT.
// false, with the cause on the debug output, when it reaches past the FAT or
// shares a cluster with a run chained before.
bool ChainRun(FixupContext& ctx, u32 first, u32 size) {
    const u32 clusterBytes = ctx.dwSectorsPerCluster * ctx.dwBytesPerSector;
    u32 run = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
    if (run == 0)
        run = 1;
    if (run > ctx.dwLastCluster - first + 1) {
        ctx.reporter->Debug(1, TextId::RunDoesNotFit, static_cast<unsigned long>(run), first);
        return false;
    }
    const u32 last = first + run - 1;
    for (u32 c = first; c <= last; ++c) {
        // Runs of a KRV image never share a cluster; one that does is damaged and
        // would cross-link the restored files (or loop back into a parent).
        if (FixupFatEntry(ctx.pFat, c) != 0) {
            ctx.reporter->Debug(1, TextId::ClusterClaimedTwice, c);
            return false;
        }
    }
    for (u32 c = first; c < last; ++c) SetFixupFatEntry(ctx.pFat, c, static_cast<u16>(c + 1));
    SetFixupFatEntry(ctx.pFat, last, FAT_END);
    ctx.dwClustersChained += run;
    return true;
}

// The place on the target of the subdirectory of size bytes at target cluster
// first, one level below ctx.dwDepth; false, with the cause on the debug output,
// when that is deeper than any capture goes.
bool PlaceSubdirectory(const FixupContext& ctx, u32 first, u32 size, DirPlace* place) {
    if (ctx.dwDepth >= MAX_DIRECTORY_DEPTH) {
        ctx.reporter->Debug(1, TextId::DirectoriesTooDeep, MAX_DIRECTORY_DEPTH);
        return false;
    }
    const u32 bps = ctx.dwBytesPerSector;
    place->first = ctx.dwDataSector + (first - 2) * ctx.dwSectorsPerCluster;
    place->count = size / bps + (size % bps != 0 ? 1 : 0);
    place->depth = ctx.dwDepth + 1;
    return true;
}

// Whether the run of an entry of size bytes from image cluster first is, in the
// image's FAT, one chain of consecutive clusters, as long as the size says (at
// least one cluster); it may go on behind that, as a capture lays out a file whose
// chain was longer than its size. true when there is no FAT to prove it by; false,
// with the cause on the debug output, otherwise.
bool RunInImageFat(const FixupContext& ctx, u32 first, u32 size) {
    if (ctx.pImageFat == nullptr)
        return true;
    const u32 clusterBytes = ctx.dwSectorsPerCluster * ctx.dwClusterRatio * ctx.dwBytesPerSector;
    u32 run = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
    if (run == 0)
        run = 1;
    for (u32 k = 0; k < run; ++k) {
        const u64 cluster = static_cast<u64>(first) + k;
        const u16 entry = cluster < ctx.dwImageFatEntries
                              ? FixupFatEntry(ctx.pImageFat, static_cast<u32>(cluster))
                              : 0;
        const bool last = k + 1 == run;
        if (last ? entry >= FAT_END_MIN || entry == cluster + 1 : entry == cluster + 1)
            continue;
        ctx.reporter->Debug(1, TextId::RunNotInImageFat, first, run, static_cast<u32>(entry));
        return false;
    }
    return true;
}

// Whether the entry e of the given kind, at slot of its directory, can stand in a KRV
// tree: "." and ".." only in a subdirectory's first two slots, every folder with its
// size, every file with a size with its cluster. false, with the cause on the debug
// output, otherwise.
bool LaidOutAsKrv(const FixupContext& ctx, const u8* e, DirEntryKind kind, u32 slot) {
    const u32 first = EntryFirstCluster(e);
    if (kind == DirEntryKind::Dot) {
        if (ctx.dwDepth > 0 && slot < 2)
            return true;
        ctx.reporter->Debug(1, TextId::MisplacedDotEntry, first);
        return false;
    }
    const u32 size = EntryFileSize(e);
    const bool isDirectory = (e[DIR_ATTR] & ATTR_DIRECTORY) != 0;
    if (isDirectory && size == 0) {
        ctx.reporter->Debug(1, TextId::FolderWithoutSize, first);
        return false;
    }
    // A folder at cluster 0 names the root: RenumberEntry says so.
    if (!isDirectory && first == 0 && size != 0) {
        ctx.reporter->Debug(1, TextId::FileWithoutCluster, static_cast<unsigned long>(size));
        return false;
    }
    return true;
}

// Renumbers the entry e, at slot of a directory's entries, and chains its run. *sub
// is the place of the subdirectory it names when that has contents (count 0
// otherwise). 0 or -1.
int FixEntry(FixupContext& ctx, u8* entries, u8* e, u32 slot, DirPlace* sub) {
    *sub = DirPlace{};
    const DirEntryKind kind = ClassifyDirEntry(e);
    // Long-name entries own no clusters; so does any entry of the long-name form, a
    // dot entry of that form included.
    if (kind == DirEntryKind::Deleted || HasLongNameAttr(e))
        return 0;
    if (!LaidOutAsKrv(ctx, e, kind, slot))
        return -1;
    if (ctx.observer != nullptr && kind != DirEntryKind::Dot)
        ctx.observer->Entry(entries, static_cast<u32>((e - entries) / DIR_ENTRY_SIZE));
    // The size before RenumberEntry clears a folder's.
    const u32 size = EntryFileSize(e);
    const bool isDirectory = (e[DIR_ATTR] & ATTR_DIRECTORY) != 0;
    const u32 imageFirst = EntryFirstCluster(e);
    u32 first = 0;
    if (!RenumberEntry(ctx, e, kind, &first))
        return -1;
    if (first == 0 || kind == DirEntryKind::Dot)
        return 0;
    if (!ChainRun(ctx, first, size))
        return -1;
    if (isDirectory && size != 0 && !PlaceSubdirectory(ctx, first, size, sub))
        return -1;
    if (sub->count != 0 && !InsideCopy(ctx, sub->first, sub->count))
        return -1;
    // Last, so that the causes above are named first: a run the image's FAT does not
    // chain as the layout does lies in no KRV tree.
    return RunInImageFat(ctx, imageFirst, size) ? 0 : -1;
}

// Fixes the subdirectory at place, one level deeper.
int FixupSubdirectory(FixupContext& ctx, const DirPlace& place) {
    ++ctx.dwDepth;
    if (ctx.observer != nullptr)
        ctx.observer->Enter();
    const int result = FixupDirectory(ctx, place.first, place.count);
    if (ctx.observer != nullptr)
        ctx.observer->Leave();
    --ctx.dwDepth;
    return result != 0 ? -1 : 0;
}

// Renumbers the entry e of a directory's entries, chains its run and descends into
// it when it is a subdirectory with contents. 0 or -1.
int FixupEntry(FixupContext& ctx, u8* entries, u8* e) {
    DirPlace sub;
    const u32 slot = static_cast<u32>((e - entries) / DIR_ENTRY_SIZE);
    if (FixEntry(ctx, entries, e, slot, &sub) != 0)
        return -1;
    return sub.count != 0 ? FixupSubdirectory(ctx, sub) : 0;
}

}  // namespace

int FixupDirectory(FixupContext& ctx, u32 dwStartSector, u32 dwSectorCount) {
    std::unique_ptr<u8[]> buffer;
    if (!ReadDirectory(ctx, dwStartSector, dwSectorCount, &buffer))
        return -1;
    Sha256Digest digest;
    if (!DigestDirectory(ctx, dwSectorCount, buffer.get(), &digest))
        return -1;
    for (u8* e = buffer.get(); ClassifyDirEntry(e) != DirEntryKind::End; e += DIR_ENTRY_SIZE) {
        if (FixupEntry(ctx, buffer.get(), e) != 0)
            return -1;
    }
    NoteExtent(ctx, dwStartSector, dwSectorCount, digest);
    return 0;
}

bool RenumberEntries(const FixupContext& ctx, u8* entries, u32 bytes, bool* ended) {
    for (u32 at = 0; !*ended && at + DIR_ENTRY_SIZE <= bytes; at += DIR_ENTRY_SIZE) {
        u8* e = entries + at;
        const DirEntryKind kind = ClassifyDirEntry(e);
        if (kind == DirEntryKind::End) {
            *ended = true;
            break;
        }
        if (kind == DirEntryKind::Deleted || HasLongNameAttr(e))
            continue;
        u32 first = 0;
        if (!RenumberEntry(ctx, e, kind, &first))
            return false;
    }
    return true;
}

PassFixup::PassFixup(const FixupContext& ctx, u32 rootSectors) : ctx_(ctx) {
    ctx_.pExtents = nullptr;
    ctx_.pImage = nullptr;
    ctx_.observer = nullptr;
    pending_.emplace(ctx.dwRootDirSector, DirPlace{ctx.dwRootDirSector, rootSectors, 0});
}

const DirPlace* PassFixup::Upcoming() const {
    return pending_.empty() ? nullptr : &pending_.begin()->second;
}

void PassFixup::Begin() {
    ctx_.dwDepth = pending_.begin()->second.depth;
    pending_.erase(pending_.begin());
    ended_ = false;
    slot_ = 0;
}

bool PassFixup::Add(u8* entries, u32 bytes, u32 passed) {
    for (u32 at = 0; !ended_ && at + DIR_ENTRY_SIZE <= bytes; at += DIR_ENTRY_SIZE) {
        u8* e = entries + at;
        if (ClassifyDirEntry(e) == DirEntryKind::End) {
            ended_ = true;
            break;
        }
        DirPlace sub;
        if (FixEntry(ctx_, entries, e, slot_++, &sub) != 0)
            return false;
        if (sub.count == 0)
            continue;
        // Its run is apart from every run chained before, the directory's own among
        // them, so it lies ahead of these bytes or behind the directory; behind, its
        // sectors are gone from the stream.
        if (sub.first < passed) {
            ctx_.reporter->Debug(1, TextId::DirectoryBehindPass,
                                 static_cast<unsigned long>(sub.first));
            return false;
        }
        pending_.emplace(sub.first, sub);
    }
    return true;
}
