// The sizing and copy walks of the KRV capture over the source volume.

#include "capture/krv_tree_copy.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/byte_order.h"
#include "base/progress_meter.h"
#include "capture/exclusion.h"
#include "capture/image_ini.h"
#include "disk/disk_device.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "format/mbr.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "resources/resources.h"

namespace {

u32 ClustersOf(u64 bytes, u32 bytesPerCluster) {
    const u64 clusters = (bytes + bytesPerCluster - 1) / bytesPerCluster;
    return clusters > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(clusters);
}

u32 MinU32(u32 a, u32 b) {
    return a < b ? a : b;
}

// True, and remembered, once an interrupt has arrived: the copy stops there.
bool Interrupted(CaptureContext* ctx) {
    if (Host().interrupts.Signal() != 0)
        ctx->bInterrupted = true;
    return ctx->bInterrupted;
}

// Entries the image leaves out: the source's dot entries, deleted entries, and every
// entry with the 0x28 attribute, an end entry with it included.
bool IsPassedOver(const u8* e) {
    const DirEntryKind kind = ClassifyDirEntry(e);
    return kind == DirEntryKind::Dot || kind == DirEntryKind::Deleted || HasPassedOverAttr(e);
}

// Unmarks the first clusters clusters of the directory chain from firstCluster.
void LeaveDirectoryChain(CaptureContext* ctx, u16 firstCluster, u32 clusters) {
    u16 cluster = firstCluster;
    for (u32 i = 0; i < clusters; ++i) {
        ctx->pEnteredDirs[cluster / 8u] &= static_cast<u8>(~(1u << (cluster % 8u)));
        GetFatEntry(&ctx->volSource, cluster, &cluster);
    }
}

// Counts the directory chain from firstCluster in *clusters and marks its clusters
// entered. -1 when the chain starts below cluster 2, leaves the FAT or loops, or
// shares a cluster with a directory the walk is in.
int EnterDirectoryChain(CaptureContext* ctx, u16 firstCluster, u32* clusters) {
    const FatVolume* volume = &ctx->volSource;
    const int count =
        IsDataCluster(volume, firstCluster) ? CountClusterChain(volume, firstCluster) : -1;
    if (count < 0) {
        NoteWalkFailure(&ctx->walkFailure, WalkFailure::BadChain);
        return -1;
    }
    u16 cluster = firstCluster;
    for (int i = 0; i < count; ++i) {
        const u32 byte = cluster / 8u;
        const u8 bit = static_cast<u8>(1u << (cluster % 8u));
        if (byte >= ctx->dwEnteredDirsBytes || (ctx->pEnteredDirs[byte] & bit) != 0) {
            NoteWalkFailure(&ctx->walkFailure, byte >= ctx->dwEnteredDirsBytes
                                                   ? WalkFailure::BadChain
                                                   : WalkFailure::EntersWalkedDir);
            LeaveDirectoryChain(ctx, firstCluster, static_cast<u32>(i));
            return -1;
        }
        ctx->pEnteredDirs[byte] |= bit;
        GetFatEntry(volume, cluster, &cluster);  // in range: CountClusterChain followed it
    }
    *clusters = static_cast<u32>(count);
    return 0;
}

void AddSizedClusters(CaptureContext* ctx, u32 clusters) {
    const u64 sum = static_cast<u64>(ctx->dwSizedClusters) + clusters;
    ctx->dwSizedClusters = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sum);
}

// Allocates count consecutive image clusters, the first linked behind previous (0:
// none), in *first. The image FAT is only ever filled, so the allocator hands its
// clusters out in rising order; a run that came out otherwise could not be written
// in one piece and is refused.
int AllocImageRun(FatVolume* image, u16 previous, u32 count, u16* first) {
    u16 last = previous;
    for (u32 i = 0; i < count; ++i) {
        const u16 cluster = AllocCluster(image, last);
        if (cluster == 0)
            return -1;
        if (last != 0 && cluster != last + 1)
            return -1;
        if (i == 0)
            *first = cluster;
        last = cluster;
    }
    return 0;
}

// Gives the data of file entry e (copied to imageEntry) its run in the image: the
// clusters of its chain, or more where its size claims more, and sets the image
// entry's first cluster. The data are read when the image is written.
int LayOutFile(CaptureContext* ctx, u8* imageEntry, const u8* e) {
    FatVolume* source = &ctx->volSource;
    SetEntryFirstCluster(imageEntry, 0);
    const u16 cluster = EntryFirstCluster(e);
    if (cluster < FIRST_DATA_CLUSTER)
        return 0;
    // Counted first: a chain that loops would otherwise be read without end.
    const int chain = CountClusterChain(source, cluster);
    if (chain < 0) {
        NoteWalkFailure(&ctx->walkFailure, WalkFailure::BadChain);
        return -1;
    }
    // A chain cut short (a power loss while the file grew) still gets the clusters its
    // size claims, zeroed: the restore lays every run out from the sizes, and a short
    // run would hand the file's tail to whatever follows it.
    const u32 sized = ClustersOf(EntryFileSize(e), source->dwBytesPerCluster);
    ImageRun run;
    run.clusters = sized > static_cast<u32>(chain) ? sized : static_cast<u32>(chain);
    run.sourceFirst = cluster;
    run.chain = static_cast<u32>(chain);
    if (AllocImageRun(&ctx->volImage, 0, run.clusters, &run.first) != 0)
        return -1;
    SetEntryFirstCluster(imageEntry, run.first);
    ctx->runs.push_back(run);
    return 0;
}

// Writes clusters clusters of data to the sink in batches, each counted by the
// progress meter.
int StoreBatches(CaptureContext* ctx, ImageSink& sink, const u8* data, u32 clusters) {
    const u32 clusterBytes = ctx->volImage.dwBytesPerCluster;
    for (u32 stored = 0; stored < clusters;) {
        if (stored > 0 && Interrupted(ctx))
            return -1;
        const u32 batch = MinU32(ctx->dwClustersPerBatch, clusters - stored);
        if (!sink.Write(data + static_cast<size_t>(stored) * clusterBytes,
                        static_cast<size_t>(batch) * clusterBytes)) {
            NoteWalkFailure(&ctx->walkFailure, WalkFailure::ImageWriteFailed);
            return -1;
        }
        ctx->progress->Advance(batch);
        stored += batch;
    }
    return 0;
}

// The data of one file's run: its source chain, then zeroed clusters up to the run's
// end.
int WriteFileRun(CaptureContext* ctx, ImageSink& sink, const ImageRun& run) {
    FatVolume* source = &ctx->volSource;
    u16 cluster = run.sourceFirst;
    u32 copied = 0;
    while (copied < run.chain) {
        if (Interrupted(ctx))
            return -1;
        const u32 wanted = MinU32(ctx->dwClustersPerRead, run.chain - copied);
        const int read =
            ReadClusterChain(source, ctx->pTransfer.get(), &cluster, static_cast<int>(wanted));
        if (read <= 0) {
            NoteWalkFailure(&ctx->walkFailure, WalkFailure::ReadFailed);
            return -1;
        }
        if (StoreBatches(ctx, sink, ctx->pTransfer.get(), static_cast<u32>(read)) != 0)
            return -1;
        copied += static_cast<u32>(read);
    }
    if (copied < run.clusters) {
        std::memset(ctx->pTransfer.get(), 0, size_t{TRANSFER_SECTORS} * source->wBytesPerSector);
        while (copied < run.clusters) {
            const u32 batch = MinU32(ctx->dwClustersPerBatch, run.clusters - copied);
            if (StoreBatches(ctx, sink, ctx->pTransfer.get(), batch) != 0)
                return -1;
            copied += batch;
        }
    }
    return 0;
}

// The clusters of one directory's run as the layout walk filled them.
int WriteDirectoryRun(CaptureContext* ctx, ImageSink& sink, const ImageRun& run) {
    const u32 clusterBytes = ctx->volImage.dwBytesPerCluster;
    for (u32 n = 0; n < run.clusters; ++n) {
        const auto kept = ctx->dirClusters.find(static_cast<u16>(run.first + n));
        u8* cluster = ctx->pTransfer.get();
        std::memset(cluster, 0, clusterBytes);
        if (kept != ctx->dirClusters.end())
            std::memcpy(cluster, kept->second.data(), kept->second.size());
        if (!sink.Write(cluster, clusterBytes)) {
            NoteWalkFailure(&ctx->walkFailure, WalkFailure::ImageWriteFailed);
            return -1;
        }
    }
    return 0;
}

// Zeros from image sector *at up to sector, which must not lie behind it.
bool SkipTo(ImageSink& sink, u32* at, u32 sector) {
    if (sector < *at)
        return false;
    const bool skipped = sink.Skip(static_cast<u64>(sector - *at) * KRV_SECTOR_SIZE);
    *at = sector;
    return skipped;
}

// count sectors of data at image sector sector.
bool PutSectors(ImageSink& sink, u32* at, u32 sector, const u8* data, u32 count) {
    if (!SkipTo(sink, at, sector) || !sink.Write(data, size_t{count} * KRV_SECTOR_SIZE))
        return false;
    *at = sector + count;
    return true;
}

// The MBR, the boot sector, every FAT copy and the root directory, in this order;
// *at ends behind the root directory.
bool WriteSystemAreas(CaptureContext* ctx, ImageSink& sink, u32* at) {
    FatVolume* image = &ctx->volImage;
    // The boot sector goes where the template's partition 1 starts: KRV_BOOT_SECTOR.
    PartitionEntry partition;
    ParsePartitionEntry(ctx->abImageMbr, 0, &partition);
    const VolumeGeometry geometry = DeriveGeometry(ctx->abImageBoot);
    if (!PutSectors(sink, at, KRV_MBR_SECTOR, ctx->abImageMbr, 1) ||
        !PutSectors(sink, at, partition.lba, ctx->abImageBoot, 1)) {
        return false;
    }
    for (u32 k = 0; k < geometry.fatCount; ++k) {
        if (!PutSectors(sink, at, KrvFatCopySector(geometry, k), image->pFat,
                        image->wSectorsPerFat)) {
            return false;
        }
    }
    return PutSectors(sink, at, KrvRootSector(geometry), image->pRootDir, image->wRootDirSectors);
}

}  // namespace

u32 ImageSectors(const CaptureContext* ctx) {
    const FatVolume* image = &ctx->volImage;
    const VolumeGeometry geometry = DeriveGeometry(ctx->abImageBoot);
    if (ctx->runs.empty())
        return KrvRootSector(geometry) + image->wRootDirSectors;
    const ImageRun& last = ctx->runs.back();
    return ClusterToSector(image, static_cast<u16>(last.first + last.clusters - 1)) +
           image->wSectorsPerCluster;
}

int WriteImageInOrder(CaptureContext* ctx, ImageSink& sink) {
    FatVolume* image = &ctx->volImage;
    u32 at = 0;
    if (!WriteSystemAreas(ctx, sink, &at)) {
        NoteWalkFailure(&ctx->walkFailure, WalkFailure::ImageWriteFailed);
        return -1;
    }
    u32 next = FIRST_DATA_CLUSTER;
    for (const ImageRun& run : ctx->runs) {
        // The allocator hands runs out one behind the other from cluster 2 on.
        if (run.first != next || !SkipTo(sink, &at, ClusterToSector(image, run.first)))
            return -1;
        const int written =
            run.directory ? WriteDirectoryRun(ctx, sink, run) : WriteFileRun(ctx, sink, run);
        if (written != 0)
            return -1;
        next = run.first + run.clusters;
        at = ClusterToSector(image, static_cast<u16>(next - 1)) + image->wSectorsPerCluster;
    }
    return 0;
}

namespace {

// Takes the top directory off the stack and writes the rest of its run: the buffer
// with its entries, then zeroed clusters up to the run's end, so that the image
// file holds every cluster of the run even where the directory was sized larger
// than it filled.
int CloseDir(CaptureContext* ctx) {
    FatVolume* image = &ctx->volImage;
    std::unique_ptr<OpenDir> dir = std::move(ctx->pOpenDirs);
    ctx->pOpenDirs = std::move(dir->pParent);
    u8* buffer = dir->pClusterBuf.get();
    int result = 0;
    u16 cluster = dir->wCluster;
    const u32 limit = FatEntryCount(image);
    for (u32 n = 0; n < limit && cluster < FAT_END_MIN && IsDataCluster(image, cluster); ++n) {
        if (WriteCluster(image, cluster, buffer, image->dwBytesPerCluster) != 0) {
            NoteWalkFailure(&ctx->walkFailure, WalkFailure::ImageWriteFailed);
            result = -1;
            break;
        }
        if (n == 0)
            std::memset(buffer, 0, image->dwBytesPerCluster);
        GetFatEntry(image, cluster, &cluster);
    }
    return result;
}

void FormatDotEntry(u8* entry, int dots, u16 cluster) {
    std::memset(entry, ' ', 11);
    for (int i = 0; i < dots; ++i) entry[DIR_NAME + i] = DIR_MARK_DOT;
    entry[DIR_ATTR] = ATTR_DIRECTORY;
    SetEntryFirstCluster(entry, cluster);
}

// Bytes of the image directory for the source directory that starts at cluster:
// its own "." and ".." and 32 for every live entry of its chain, each cluster up to
// its first end entry. The image writes dot entries of its own, so they are counted
// whether the source has them or not. -1 when a cluster cannot be read.
int SizeImageDirectory(CaptureContext* ctx, u16 cluster, u32 chain, u64* bytes) {
    FatVolume* source = &ctx->volSource;
    u64 entries = 2;
    for (u32 n = 0; n < chain; ++n) {
        // The transfer buffer holds at least one cluster and no file is being copied.
        if (ReadCluster(source, cluster, ctx->pTransfer.get(), source->dwBytesPerCluster) != 0) {
            NoteWalkFailure(&ctx->walkFailure, WalkFailure::ReadFailed);
            return -1;
        }
        for (u32 k = 0; k < source->wDirEntriesPerCluster; ++k) {
            const u8* e = EntryAt(ctx->pTransfer.get(), static_cast<int>(k));
            if (ClassifyDirEntry(e) == DirEntryKind::End)
                break;
            if (!IsPassedOver(e))
                ++entries;
        }
        GetFatEntry(source, cluster, &cluster);  // in range: the chain was counted
    }
    *bytes = entries * DIR_ENTRY_SIZE;
    return 0;
}

// Allocates the image directory's run for bytes of entries, opens it with its "."
// and ".." entries and copies the source directory from sourceFirst into it.
int FillDirectory(CaptureContext* ctx, wchar_t* path, u8* imageEntry, u16 sourceFirst, u32 bytes) {
    FatVolume* image = &ctx->volImage;
    const u32 sized = ClustersOf(bytes, image->dwBytesPerCluster);
    const u32 clusters = sized == 0 ? 1 : sized;

    std::unique_ptr<OpenDir> dir(new (std::nothrow) OpenDir());
    if (!dir) {
        NoteWalkFailure(&ctx->walkFailure, WalkFailure::NoMemory);
        return -1;
    }
    dir->pClusterBuf.reset(new (std::nothrow) u8[image->dwBytesPerCluster]());
    u16 first = 0;
    if (!dir->pClusterBuf || AllocImageRun(image, 0, clusters, &first) != 0)
        return -1;
    ImageRun run;
    run.first = first;
    run.clusters = clusters;
    run.directory = true;
    ctx->runs.push_back(run);
    SetEntryFirstCluster(imageEntry, first);
    SetEntryFileSize(imageEntry, bytes);

    const OpenDir* parent = ctx->pOpenDirs.get();
    FormatDotEntry(EntryAt(dir->pClusterBuf.get(), 0), 1, first);
    FormatDotEntry(EntryAt(dir->pClusterBuf.get(), 1), 2,
                   parent != nullptr ? parent->wDirFirstCluster : 0);
    dir->wCluster = first;
    dir->wEntries = 2;
    dir->wDirFirstCluster = first;
    dir->pParent = std::move(ctx->pOpenDirs);
    ctx->pOpenDirs = std::move(dir);

    int result =
        WalkDirectory(&ctx->volSource, path, sourceFirst, ctx, CopyVisitor, &ctx->walkFailure);
    // A source directory whose every slot is used has no end entry to close it. It
    // is still the top when its first cluster is: no other directory has that one.
    if (result >= 0 && ctx->pOpenDirs != nullptr && ctx->pOpenDirs->wDirFirstCluster == first)
        result = CloseDir(ctx);
    return result;
}

// Gives the directory entry e (copied to imageEntry) its run in the image and copies
// the source directory into it.
int MakeDirectory(CaptureContext* ctx, wchar_t* path, u8* imageEntry, const u8* e) {
    const u16 sourceFirst = EntryFirstCluster(e);
    u32 chain = 0;
    if (EnterDirectoryChain(ctx, sourceFirst, &chain) != 0)
        return -1;
    u64 bytes = 0;
    if (SizeImageDirectory(ctx, sourceFirst, chain, &bytes) != 0)
        return -1;
    bytes += EntryFileSize(e);
    if (bytes > 0xFFFFFFFFu)
        return -1;
    const int result = FillDirectory(ctx, path, imageEntry, sourceFirst, static_cast<u32>(bytes));
    LeaveDirectoryChain(ctx, sourceFirst, chain);
    return result;
}

// The slot of the image root the next copied entry goes to: the root is packed from
// slot 0, so it is the first free one.
u8* FreeRootSlot(FatVolume* image) {
    for (int i = 0; i < image->wRootEntries; ++i) {
        u8* slot = EntryAt(image->pRootDir, i);
        if (ClassifyDirEntry(slot) == DirEntryKind::End)
            return slot;
    }
    return nullptr;
}

// The slot of the directory being filled (the top of the stack) that the entry of
// kind goes to, in *slot; a full cluster is written first and the next cluster of
// the run taken. An end entry closes the directory: *slot stays nullptr and the
// result is the close's. -1 for a failure.
int OpenDirSlot(CaptureContext* ctx, DirEntryKind kind, u8** slot) {
    FatVolume* image = &ctx->volImage;
    OpenDir* dir = ctx->pOpenDirs.get();
    if (dir->wEntries >= image->wDirEntriesPerCluster) {
        if (WriteCluster(image, dir->wCluster, dir->pClusterBuf.get(), image->dwBytesPerCluster) !=
            0) {
            NoteWalkFailure(&ctx->walkFailure, WalkFailure::ImageWriteFailed);
            return -1;
        }
        std::memset(dir->pClusterBuf.get(), 0, image->dwBytesPerCluster);
        dir->wEntries = 0;
        u16 next = FAT_END;
        GetFatEntry(image, dir->wCluster, &next);
        dir->wCluster = next;
    }
    if (kind == DirEntryKind::End)
        return CloseDir(ctx);
    // The run was sized from the source directory; an entry past its end has no
    // place in the image.
    if (dir->wCluster >= FAT_END_MIN || !IsDataCluster(image, dir->wCluster))
        return -1;
    *slot = EntryAt(dir->pClusterBuf.get(), dir->wEntries++);
    return 0;
}

// The slot of the image root that entry i of the source root (entries) goes to, in
// *slot; nullptr with 0 when the root's entries have ended, -1 for a failure.
int RootSlot(CaptureContext* ctx, const FatVolume* volume, const u8* entries, int i,
             DirEntryKind kind, u8** slot) {
    if (kind == DirEntryKind::End)
        return 0;
    // With no directory open the walk is in the root directory.
    if (entries != volume->pRootDir)
        return -1;
    if (i >= volume->wRootEntries)
        return 0;
    *slot = FreeRootSlot(&ctx->volImage);
    return *slot == nullptr ? -1 : 0;
}

// What follows the copy of source entry e into imageEntry: a long-name entry is only
// copied, a directory gets its run and contents, a file its data.
int CopyEntry(CaptureContext* ctx, wchar_t* path, u8* imageEntry, const u8* e, DirEntryKind kind) {
    if (kind == DirEntryKind::LongName)
        return 0;
    // A run swallowed by a damaged sequence byte may hold more than one short entry:
    // each is copied, none is left out behind a folder.
    if (kind == DirEntryKind::Directory)
        return MakeDirectory(ctx, path, imageEntry, e) < 0 ? -1 : 0;
    return LayOutFile(ctx, imageEntry, e) != 0 ? -1 : 0;
}

}  // namespace

bool LayoutCarries(const FatVolume* volume, Reporter* reporter) {
    TextId reason;
    unsigned value;
    if (volume->wBytesPerSector != KRV_SECTOR_SIZE) {
        reason = TextId::LayoutSectorSize;
        value = volume->wBytesPerSector;
    } else if (volume->wFirstFatSector <= KRV_BOOT_SECTOR) {
        reason = TextId::LayoutFatOnBootSector;
        value = volume->wFirstFatSector;
    } else if (volume->wSectorsPerCluster < KRV_MIN_SECTORS_PER_CLUSTER) {
        reason = TextId::LayoutOneSectorCluster;
        value = volume->wSectorsPerCluster;
    } else if (volume->wSectorsPerCluster > TRANSFER_SECTORS) {
        reason = TextId::LayoutClusterTooLarge;
        value = volume->wSectorsPerCluster;
    } else {
        return true;
    }
    if (reporter != nullptr)
        reporter->Debug(1, reason, value);
    return false;
}

int ImageWriteSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer,
                              u32 bufferBytes) {
    CaptureContext* ctx = static_cast<CaptureContext*>(volume->pOwner);
    const u32 clusterBytes = volume->dwBytesPerCluster;
    // Only whole directory clusters are written while the layout is built.
    if (first < volume->wFirstDataSector || count != volume->wSectorsPerCluster ||
        (first - volume->wFirstDataSector) % volume->wSectorsPerCluster != 0 ||
        bufferBytes < clusterBytes) {
        return -1;
    }
    const u16 cluster =
        static_cast<u16>((first - volume->wFirstDataSector) / volume->wSectorsPerCluster + 2);
    const u8* bytes = static_cast<const u8*>(buffer);
    u32 used = clusterBytes;
    while (used > 0 && bytes[used - 1] == 0) --used;
    if (used == 0) {
        ctx->dirClusters.erase(cluster);
        return 0;
    }
    ctx->dirClusters[cluster].assign(bytes, bytes + used);
    return 0;
}

int ImageReadSectorsCallback(FatVolume* /*volume*/, u32 /*first*/, u32 /*count*/, void* /*buffer*/,
                             u32 /*bufferBytes*/) {
    return -1;
}

int SizingVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                  int runLength) {
    CaptureContext* ctx = static_cast<CaptureContext*>(context);
    for (int i = index; i <= index + runLength; ++i) {
        const u8* e = EntryAt(entries, i);
        const DirEntryKind kind = ClassifyDirEntry(e);
        if (kind == DirEntryKind::End || IsPassedOver(e) || kind == DirEntryKind::LongName)
            continue;
        if (kind == DirEntryKind::Directory) {
            u32 clusters = 0;
            if (EnterDirectoryChain(ctx, EntryFirstCluster(e), &clusters) != 0)
                return -1;
            AddSizedClusters(ctx, clusters);
            const int result = WalkDirectory(volume, path, EntryFirstCluster(e), context,
                                             SizingVisitor, &ctx->walkFailure);
            LeaveDirectoryChain(ctx, EntryFirstCluster(e), clusters);
            // A run is long-name entries and one short entry; a damaged sequence byte
            // makes it swallow the entries behind it, which must still be counted.
            if (result < 0)
                return result;
            continue;
        }
        AddSizedClusters(ctx, ClustersOf(EntryFileSize(e), volume->dwBytesPerCluster));
    }
    return 0;
}

int CopyVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                int runLength) {
    CaptureContext* ctx = static_cast<CaptureContext*>(context);
    if (Interrupted(ctx))
        return -1;
    for (int i = index; i <= index + runLength; ++i) {
        const u8* e = EntryAt(entries, i);
        if (IsPassedOver(e))
            continue;
        const DirEntryKind kind = ClassifyDirEntry(e);
        u8* imageEntry = nullptr;
        const int placed = ctx->pOpenDirs ? OpenDirSlot(ctx, kind, &imageEntry)
                                          : RootSlot(ctx, volume, entries, i, kind, &imageEntry);
        if (imageEntry == nullptr)
            return placed;
        std::memcpy(imageEntry, e, DIR_ENTRY_SIZE);
        if (CopyEntry(ctx, path, imageEntry, e, kind) != 0)
            return -1;
    }
    return 0;
}
