// The KRV capture: one walk over the flash volume counts the clusters in use (the
// denominator of the progress), a second copies every live entry and the data of
// every file into a compacted volume that exists only as the image file. The image
// volume is a copy of the source's geometry whose FAT and root directory are built
// in memory and written once at the end; its data area is written as the copy goes.

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/byte_order.h"
#include "base/progress_meter.h"
#include "capture/captures.h"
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
#include "platform/platform.h"
#include "resources/resources.h"

namespace {

// File data move in batches of up to this many sectors.
constexpr u32 TRANSFER_SECTORS = 64;
constexpr char DEFAULT_TARGET_BIOS[] = "B52N7,B52H6,B52H5";
// The last percentage the copy itself may report; 100 is reported when all is done.
constexpr u32 COPY_PERCENT_LIMIT = 99;

// One image subdirectory being filled; the stack of them follows the nesting of the
// copy walk.
struct OpenDir {
    u16 wCluster;          // image cluster the buffer goes to
    u16 wEntries;          // entries placed in the buffer
    u8* pClusterBuf;       // one cluster of the image directory
    OpenDir* pParent;      // the directory it lies in; nullptr in the root
    u16 wDirFirstCluster;  // the directory's first image cluster
};

struct CaptureContext {
    Reporter* reporter;
    // Counts the copied clusters against the sizing walk's count.
    ProgressMeter* progress;
    u32 dwClustersPerBatch;
    u8 abSourceMbr[MOUNT_SECTOR_BYTES];
    u8 abImageMbr[KRV_SECTOR_SIZE];
    u8 abSourceBoot[MOUNT_SECTOR_BYTES];
    u8 abImageBoot[KRV_SECTOR_SIZE];
    FatVolume volSource;
    FatVolume volImage;
    u32 dwSizedClusters;
    OpenDir* pOpenDirs;
    u8* pTransfer;  // TRANSFER_SECTORS source sectors
    // One bit per source cluster: the clusters of the directories the walk is in.
    // An entry that leads back into one of them (an ancestor) would walk the same
    // tree again without end.
    u8* pEnteredDirs;
    u32 dwEnteredDirsBytes;
    // An interrupt arrived during the copy, which then failed so that the live
    // volume is put back before the run ends.
    bool bInterrupted;
};

// What the capture changed on the live system and must put back.
struct LiveChanges {
    ModDateStamp stamp;
    bool bStampTaken;      // ReadModDateStamp ran: RestoreModDate is due
    bool bDismounted;      // the store must be mounted again
    bool bExcluded;        // UndoExclusion is due
    bool bExclusionStuck;  // the exclusion failed and could not undo itself
};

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

// The layout keeps the source's geometry behind a fixed MBR whose partition starts
// at KRV_BOOT_SECTOR, and the restore reads it in 512-byte sectors. A FAT at or
// below that sector would overwrite the boot sector, and more sectors per cluster
// than a transfer holds would make batches of no cluster.
bool LayoutCarries(const FatVolume* volume) {
    return volume->wBytesPerSector == KRV_SECTOR_SIZE &&
           volume->wFirstFatSector > KRV_BOOT_SECTOR &&
           volume->wSectorsPerCluster <= TRANSFER_SECTORS;
}

void ReleaseOpenDir(OpenDir* dir) {
    delete[] dir->pClusterBuf;
    delete dir;
}

void ReleaseContext(CaptureContext* ctx) {
    while (ctx->pOpenDirs != nullptr) {
        OpenDir* dir = ctx->pOpenDirs;
        ctx->pOpenDirs = dir->pParent;
        ReleaseOpenDir(dir);
    }
    ReleaseVolume(&ctx->volSource);
    ReleaseVolume(&ctx->volImage);
    delete[] ctx->pTransfer;
    delete[] ctx->pEnteredDirs;
    delete ctx;
}

// Writes sectors of the image volume at their place in the image file, behind the
// header. The byte count is the smaller of the sectors asked for and the buffer.
int ImageWriteSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer,
                              u32 bufferBytes) {
    File* file = static_cast<File*>(volume->pOwner);
    const u64 wanted = static_cast<u64>(count) * volume->wBytesPerSector;
    const size_t bytes = static_cast<size_t>(wanted < bufferBytes ? wanted : bufferBytes);
    const u64 offset = (static_cast<u64>(volume->wHeaderSectors) + first) * volume->wBytesPerSector;
    if (!file->Seek(static_cast<i64>(offset), SEEK_SET))
        return -1;
    if (file->Write(buffer, 1, bytes) != bytes)
        return -1;
    return 0;
}

// The image is only ever written; a read through its volume would be a mistake,
// and the writer in the read slot would turn it into a write.
int ImageReadSectorsCallback(FatVolume* /*volume*/, u32 /*first*/, u32 /*count*/, void* /*buffer*/,
                             u32 /*bufferBytes*/) {
    return -1;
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
    if (!IsDataCluster(volume, firstCluster))
        return -1;
    const int count = CountClusterChain(volume, firstCluster);
    if (count < 0)
        return -1;
    u16 cluster = firstCluster;
    for (int i = 0; i < count; ++i) {
        const u32 byte = cluster / 8u;
        const u8 bit = static_cast<u8>(1u << (cluster % 8u));
        if (byte >= ctx->dwEnteredDirsBytes || (ctx->pEnteredDirs[byte] & bit) != 0) {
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

// Counts into the context's dwSizedClusters the clusters of every directory and the
// clusters every file's size calls for, and descends into directories.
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
            const int result =
                WalkDirectory(volume, path, EntryFirstCluster(e), context, SizingVisitor);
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

// Gives the clusters in pTransfer a run of the image behind *last and writes them
// with one call.
int StoreBatch(CaptureContext* ctx, u8* imageEntry, u16* last, u32 clusters) {
    FatVolume* image = &ctx->volImage;
    u16 first = 0;
    if (AllocImageRun(image, *last, clusters, &first) != 0)
        return -1;
    if (EntryFirstCluster(imageEntry) == 0)
        SetEntryFirstCluster(imageEntry, first);
    *last = static_cast<u16>(first + clusters - 1);
    const u32 sectors = clusters * image->wSectorsPerCluster;
    if (image->pfnWriteSectors(image, ClusterToSector(image, first), sectors, ctx->pTransfer,
                               sectors * image->wBytesPerSector) != 0) {
        return -1;
    }
    ctx->progress->Advance(clusters);
    return 0;
}

// Copies the data of file entry e along its chain into a run of the image and sets
// the image entry's first cluster.
int CopyFile(CaptureContext* ctx, u8* imageEntry, const u8* e) {
    FatVolume* source = &ctx->volSource;
    SetEntryFirstCluster(imageEntry, 0);
    u16 cluster = EntryFirstCluster(e);
    if (cluster < FIRST_DATA_CLUSTER)
        return 0;
    // Counted first: a chain that loops would otherwise be read without end.
    const int chain = CountClusterChain(source, cluster);
    if (chain < 0)
        return -1;

    u16 last = 0;
    u32 copied = 0;
    while (copied < static_cast<u32>(chain)) {
        if (Interrupted(ctx))
            return -1;
        const u32 batch = MinU32(ctx->dwClustersPerBatch, static_cast<u32>(chain) - copied);
        const int read =
            ReadClusterChain(source, ctx->pTransfer, &cluster, static_cast<int>(batch));
        if (read <= 0)
            return -1;
        if (StoreBatch(ctx, imageEntry, &last, static_cast<u32>(read)) != 0)
            return -1;
        copied += static_cast<u32>(read);
    }

    // A chain cut short (a power loss while the file grew) still gets the clusters its
    // size claims, zeroed: the restore lays every run out from the sizes, and a short
    // run would hand the file's tail to whatever follows it.
    const u32 sized = ClustersOf(EntryFileSize(e), source->dwBytesPerCluster);
    if (copied < sized) {
        std::memset(ctx->pTransfer, 0, TRANSFER_SECTORS * source->wBytesPerSector);
        while (copied < sized) {
            const u32 batch = MinU32(ctx->dwClustersPerBatch, sized - copied);
            if (StoreBatch(ctx, imageEntry, &last, batch) != 0)
                return -1;
            copied += batch;
        }
    }
    return 0;
}

// Takes the top directory off the stack and writes the rest of its run: the buffer
// with its entries, then zeroed clusters up to the run's end, so that the image
// file holds every cluster of the run even where the directory was sized larger
// than it filled.
int CloseDir(CaptureContext* ctx) {
    FatVolume* image = &ctx->volImage;
    OpenDir* dir = ctx->pOpenDirs;
    ctx->pOpenDirs = dir->pParent;
    int result = 0;
    u16 cluster = dir->wCluster;
    const u32 limit = FatEntryCount(image);
    for (u32 n = 0; n < limit && cluster < FAT_END_MIN && IsDataCluster(image, cluster); ++n) {
        if (WriteCluster(image, cluster, dir->pClusterBuf, image->dwBytesPerCluster) != 0) {
            result = -1;
            break;
        }
        if (n == 0)
            std::memset(dir->pClusterBuf, 0, image->dwBytesPerCluster);
        GetFatEntry(image, cluster, &cluster);
    }
    ReleaseOpenDir(dir);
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
        if (ReadCluster(source, cluster, ctx->pTransfer, source->dwBytesPerCluster) != 0)
            return -1;
        for (u32 k = 0; k < source->wDirEntriesPerCluster; ++k) {
            const u8* e = EntryAt(ctx->pTransfer, static_cast<int>(k));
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

int CopyVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                int runLength);

// Allocates the image directory's run for bytes of entries, opens it with its "."
// and ".." entries and copies the source directory from sourceFirst into it.
int FillDirectory(CaptureContext* ctx, wchar_t* path, u8* imageEntry, u16 sourceFirst, u32 bytes) {
    FatVolume* image = &ctx->volImage;
    u32 clusters = ClustersOf(bytes, image->dwBytesPerCluster);
    if (clusters == 0)
        clusters = 1;

    OpenDir* dir = new (std::nothrow) OpenDir{};
    if (dir == nullptr)
        return -1;
    dir->pClusterBuf = new (std::nothrow) u8[image->dwBytesPerCluster]();
    u16 first = 0;
    if (dir->pClusterBuf == nullptr || AllocImageRun(image, 0, clusters, &first) != 0) {
        ReleaseOpenDir(dir);
        return -1;
    }
    SetEntryFirstCluster(imageEntry, first);
    SetEntryFileSize(imageEntry, bytes);

    OpenDir* parent = ctx->pOpenDirs;
    FormatDotEntry(EntryAt(dir->pClusterBuf, 0), 1, first);
    FormatDotEntry(EntryAt(dir->pClusterBuf, 1), 2,
                   parent != nullptr ? parent->wDirFirstCluster : 0);
    dir->wCluster = first;
    dir->wEntries = 2;
    dir->wDirFirstCluster = first;
    dir->pParent = parent;
    ctx->pOpenDirs = dir;

    int result = WalkDirectory(&ctx->volSource, path, sourceFirst, ctx, CopyVisitor);
    // A source directory whose every slot is used has no end entry to close it.
    if (result >= 0 && ctx->pOpenDirs == dir)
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

// Copies the entries index to index + runLength into the image directory being
// filled (the image root when no directory is open), then the file's data or the
// directory's contents of the run's short entry.
int CopyVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                int runLength) {
    CaptureContext* ctx = static_cast<CaptureContext*>(context);
    FatVolume* image = &ctx->volImage;
    if (Interrupted(ctx))
        return -1;
    for (int i = index; i <= index + runLength; ++i) {
        const u8* e = EntryAt(entries, i);
        if (IsPassedOver(e))
            continue;
        const DirEntryKind kind = ClassifyDirEntry(e);
        u8* imageEntry = nullptr;
        OpenDir* dir = ctx->pOpenDirs;
        if (dir != nullptr) {
            if (dir->wEntries >= image->wDirEntriesPerCluster) {
                if (WriteCluster(image, dir->wCluster, dir->pClusterBuf,
                                 image->dwBytesPerCluster) != 0) {
                    return -1;
                }
                std::memset(dir->pClusterBuf, 0, image->dwBytesPerCluster);
                dir->wEntries = 0;
                u16 next = FAT_END;
                GetFatEntry(image, dir->wCluster, &next);
                dir->wCluster = next;
            }
            if (kind == DirEntryKind::End)
                return CloseDir(ctx);
            // The run was sized from the source directory; an entry past its end has
            // no place in the image.
            if (dir->wCluster >= FAT_END_MIN || !IsDataCluster(image, dir->wCluster))
                return -1;
            imageEntry = EntryAt(dir->pClusterBuf, dir->wEntries++);
        } else {
            if (kind == DirEntryKind::End)
                return 0;
            // With no directory open the walk is in the root directory.
            if (entries != volume->pRootDir)
                return -1;
            if (i >= volume->wRootEntries)
                return 0;
            imageEntry = FreeRootSlot(image);
            if (imageEntry == nullptr)
                return -1;
        }
        std::memcpy(imageEntry, e, DIR_ENTRY_SIZE);
        if (kind == DirEntryKind::LongName)
            continue;
        // A run swallowed by a damaged sequence byte may hold more than one short
        // entry: each is copied, none is left out behind a folder.
        if (kind == DirEntryKind::Directory) {
            if (MakeDirectory(ctx, path, imageEntry, e) < 0)
                return -1;
            continue;
        }
        if (CopyFile(ctx, imageEntry, e) != 0)
            return -1;
    }
    return 0;
}

// Stamps IMAGE.INI, flushes the registry, takes the store off line, reads the source
// volume again, hides the profile folder and copies the tree into the image. 0, or
// -1 for a failed copy; live records what has to be put back either way.
int CopyVolume(CaptureContext* ctx, DiskDevice& device, LiveChanges* live) {
    FatVolume* source = &ctx->volSource;
    live->bStampTaken = true;
    // Only a stamp that was read can be put back afterwards.
    if (ReadModDateStamp(&live->stamp) && !WriteModDate(CaptureStampTime()))
        ctx->reporter->Debug(1, TextId::StampFailed);
    Host().disks.FlushStoreFiles(FLASH_DISK);
    ctx->reporter->Status(TextId::KrvCopyingAreas);

    device.Dismount();
    live->bDismounted = true;
    // The stamp and the flush went through the file system: the in-memory FAT and
    // root directory must be read again. The image was laid out from the first
    // reading, so the boot sector must not have changed in between.
    ReleaseVolume(source);
    if (MountVolume(source, ctx->abSourceMbr, ctx->abSourceBoot) != 0 ||
        std::memcmp(ctx->abSourceBoot, ctx->abImageBoot, KRV_SECTOR_SIZE) != 0 ||
        FatEntryCount(source) > ctx->dwEnteredDirsBytes * 8u) {
        return -1;
    }

    const int excluded = ExcludeProfileFolder(source);
    live->bExcluded = true;
    if (excluded < -1)
        live->bExclusionStuck = true;
    if (excluded < 0)
        return -1;

    std::memset(ctx->pEnteredDirs, 0, ctx->dwEnteredDirsBytes);
    wchar_t path[PATH_CHARS] = {};
    const int result = WalkDirectory(source, path, 0, ctx, CopyVisitor);
    if (result < 0 || ctx->pOpenDirs != nullptr)
        return -1;
    return 0;
}

// Puts back what the capture changed on the live system, in this order: the
// profile folder, the store, IMAGE.INI's stamp. false, after a message for each,
// when the folder or the stamp could not be put back.
bool UndoLiveChanges(CaptureContext* ctx, DiskDevice& device, LiveChanges* live) {
    bool restored = true;
    if (live->bExcluded) {
        if (UndoExclusion(&ctx->volSource) != 0 || live->bExclusionStuck) {
            ctx->reporter->Error(TextId::SourceProfileRestoreFailed);
            restored = false;
        }
        live->bExcluded = false;
    }
    if (live->bDismounted) {
        device.Mount();
        live->bDismounted = false;
    }
    if (live->bStampTaken) {
        if (!RestoreModDate(live->stamp)) {
            ctx->reporter->Error(TextId::ModDateRestoreFailed);
            restored = false;
        }
        live->bStampTaken = false;
    }
    return restored;
}

// Sector 0, the boot sector, every FAT copy and the root directory of the image.
int WriteClosingSectors(CaptureContext* ctx) {
    FatVolume* image = &ctx->volImage;
    const u32 bps = image->wBytesPerSector;
    if (image->pfnWriteSectors(image, KRV_MBR_SECTOR, 1, ctx->abImageMbr, bps) != 0)
        return -1;
    // The boot sector goes where the template's partition 1 starts: KRV_BOOT_SECTOR.
    PartitionEntry partition;
    ParsePartitionEntry(ctx->abImageMbr, 0, &partition);
    if (image->pfnWriteSectors(image, partition.lba, 1, ctx->abImageBoot, bps) != 0)
        return -1;
    const VolumeGeometry geometry = DeriveGeometry(ctx->abImageBoot);
    const u32 fatBytes = static_cast<u32>(image->wSectorsPerFat) * bps;
    for (u32 k = 0; k < geometry.fatCount; ++k) {
        if (image->pfnWriteSectors(image, KrvFatCopySector(geometry, k), image->wSectorsPerFat,
                                   image->pFat, fatBytes) != 0) {
            return -1;
        }
    }
    return image->pfnWriteSectors(image, KrvRootSector(geometry), image->wRootDirSectors,
                                  image->pRootDir, static_cast<u32>(image->wRootDirSectors) * bps);
}

// The sealed header at offset 0, its sector count taken from the file's length.
int WriteHeader(File* file, const DiskDevice& device, const char* targetBios) {
    if (!file->Seek(0, SEEK_END))
        return -1;
    const i64 size = file->Tell();
    if (size < static_cast<i64>(IMAGE_HEADER_SIZE))
        return -1;
    ImageHeader ih = NewImageHeader(IMAGE_KRV);
    ih.sectorSize = static_cast<u16>(KRV_SECTOR_SIZE);
    ih.sectorsPerTrack = static_cast<u16>(device.dwSectorsPerTrack);
    ih.heads = static_cast<u16>(device.dwHeads);
    ih.cylinders = device.dwCylinders - 1;
    ih.sectorCount = static_cast<u32>((size - IMAGE_HEADER_SIZE) / KRV_SECTOR_SIZE);
    const char* list = targetBios != nullptr && *targetBios != 0 ? targetBios : DEFAULT_TARGET_BIOS;
    std::memcpy(ih.targetBIOS, list, strnlen(list, TARGET_BIOS_SIZE - 1));

    u8 bytes[IMAGE_HEADER_SIZE];
    FormatImageHeader(ih, bytes);
    SealImageHeader(bytes);
    if (!file->Seek(0, SEEK_SET) || file->Write(bytes, 1, IMAGE_HEADER_SIZE) != IMAGE_HEADER_SIZE) {
        return -1;
    }
    return 0;
}

// Steps from the open image file to the complete image: the image volume and its
// buffers, the copy, the undo on the live disk, the closing writes and the header.
// The file is flushed and closed on success; 0 or -1.
int BuildImage(CaptureContext* ctx, DiskDevice& device, const char* targetBios, File* file) {
    Reporter& reporter = *ctx->reporter;
    u32 templateBytes = 0;
    const u8* mbr = LoadBinaryResource(IDR_MBR_TEMPLATE, &templateBytes);
    if (mbr == nullptr || templateBytes < KRV_SECTOR_SIZE)
        return -1;
    std::memcpy(ctx->abImageMbr, mbr, KRV_SECTOR_SIZE);
    std::memcpy(ctx->abImageBoot, ctx->abSourceBoot, KRV_SECTOR_SIZE);

    FatVolume* image = &ctx->volImage;
    *image = ctx->volSource;
    image->pFat = nullptr;
    image->pRootDir = nullptr;
    image->pOwner = file;
    image->wHeaderSectors = KRV_HEADER_SECTORS;
    image->wNextFreeCluster = 0;
    image->pfnReadSectors = ImageReadSectorsCallback;
    image->pfnWriteSectors = ImageWriteSectorsCallback;

    const u32 bps = image->wBytesPerSector;
    const u32 fatBytes = DeriveGeometry(ctx->abImageBoot).sectorsPerFat * bps;
    image->pFat = new (std::nothrow) u8[fatBytes]();
    if (image->pFat == nullptr) {
        reporter.Error(TextId::TargetFatAllocFailed);
        return -1;
    }
    SetFatEntry(image, 0, KRV_FAT_ENTRY0);
    SetFatEntry(image, 1, KRV_FAT_ENTRY1);
    const u32 rootBytes = static_cast<u32>(image->wRootDirSectors) * bps;
    image->pRootDir = new (std::nothrow) u8[rootBytes == 0 ? 1 : rootBytes]();
    if (image->pRootDir == nullptr) {
        reporter.Error(TextId::TargetRootAllocFailed);
        return -1;
    }
    ctx->dwClustersPerBatch = TRANSFER_SECTORS / ctx->volSource.wSectorsPerCluster;
    ctx->pTransfer = new (std::nothrow) u8[TRANSFER_SECTORS * ctx->volSource.wBytesPerSector]();
    if (ctx->pTransfer == nullptr) {
        reporter.Error(TextId::TargetClusterAllocFailed);
        return -1;
    }

    LiveChanges live{};
    const int copied = CopyVolume(ctx, device, &live);
    if (copied < 0) {
        reporter.Error(TextId::KrvCopyFailed);
        if (ctx->bInterrupted)
            reporter.Error(TextId::OperationInterrupted);
    }
    const bool restored = UndoLiveChanges(ctx, device, &live);
    if (copied < 0 || !restored)
        return -1;

    reporter.Progress(100);
    reporter.ProgressLine(TextId::ProgressLineEnd);
    if (WriteClosingSectors(ctx) != 0 || WriteHeader(file, device, targetBios) != 0 ||
        !file->Flush() || !file->Close()) {
        reporter.Error(TextId::KrvCopyFailed);
        return -1;
    }
    return 0;
}

// Everything after the context exists. 0 or -1.
int RunCapture(CaptureContext* ctx, DiskDevice& device, const char* targetBios,
               const wchar_t* imageFile) {
    Reporter& reporter = *ctx->reporter;
    reporter.Status2(TextId::KrvCopyingVolume);

    FatVolume* source = &ctx->volSource;
    source->pOwner = &device;
    source->pfnReadSectors = ReadSectorsCallback;
    source->pfnWriteSectors = WriteSectorsCallback;
    if (MountVolume(source, ctx->abSourceMbr, ctx->abSourceBoot) != 0 || !LayoutCarries(source)) {
        reporter.Error(TextId::SourceMountFailed);
        return -1;
    }
    ctx->dwEnteredDirsBytes = (FatEntryCount(source) + 7) / 8;
    ctx->pEnteredDirs = new (std::nothrow) u8[ctx->dwEnteredDirsBytes]();
    if (ctx->pEnteredDirs == nullptr) {
        reporter.Error(TextId::NoCopyContext);
        return -1;
    }

    wchar_t path[PATH_CHARS] = {};
    reporter.Status(TextId::SizingVolume);
    // A damaged tree (a chain that loops or leaves the FAT, a folder inside itself, a
    // path too long for the walk) would defeat the copy as well; it ends here.
    if (WalkDirectory(source, path, 0, ctx, SizingVisitor) < 0) {
        reporter.Error(TextId::KrvCopyFailed);
        return -1;
    }
    // A file whose chain is longer than its size makes the copy outrun the sizing
    // count; 100 belongs to the end of the whole capture.
    ProgressMeter progress(reporter, ctx->dwSizedClusters, COPY_PERCENT_LIMIT);
    ctx->progress = &progress;

    // The image is built beside the file it will replace, so that an image of that
    // name stays as it was until the new one is complete.
    const std::wstring partial = PartialImageName(imageFile);
    std::unique_ptr<File> file = Host().files.OpenFile(partial.c_str(), FileMode::Create);
    if (file == nullptr) {
        reporter.Error(TextId::KrvOpenFailed);
        return -1;
    }
    int result = BuildImage(ctx, device, targetBios, file.get());
    if (result == 0 && !Host().files.ReplaceFile(partial.c_str(), imageFile)) {
        reporter.Error(TextId::KrvCopyFailed);
        result = -1;
    }
    if (result != 0) {
        file->Close();
        Host().files.DeleteFile(partial.c_str());
    }
    return result;
}

}  // namespace

int CaptureKrvImage(Reporter& reporter, const JobOptions& options, const char* targetBios) {
    if (OutputNameRefused(reporter, options.imageFile)) {
        reporter.Error(TextId::KrvOpenFailed);
        return -1;
    }
    DiskDevice device(reporter);
    if (!device.Open(options.deviceNumber)) {
        reporter.Error(TextId::DeviceInaccessible);
        return -1;
    }
    CaptureContext* ctx = new (std::nothrow) CaptureContext();
    if (ctx == nullptr) {
        reporter.Error(TextId::NoCopyContext);
        device.Close();
        return -1;
    }
    ctx->reporter = &reporter;
    const int result = RunCapture(ctx, device, targetBios, options.imageFile);
    ReleaseContext(ctx);
    device.Close();
    return result;
}
