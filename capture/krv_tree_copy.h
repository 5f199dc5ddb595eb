// The tree copy of the KRV capture: the sizing walk that counts the clusters in use
// and the copy walk that writes every live entry and every file's data into the
// compacted image volume, each file and directory on consecutive clusters.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/progress_meter.h"
#include "base/report.h"
#include "base/types.h"
#include "capture/image_output.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "format/krv_layout.h"

// File data move into the image in batches of up to this many sectors.
inline constexpr u32 TRANSFER_SECTORS = 64;
// The source is read in requests of up to this many sectors (a megabyte), each
// written to the image in batches.
inline constexpr u32 SOURCE_READ_SECTORS = 2048;

// One image subdirectory being filled; the stack of them follows the nesting of the
// copy walk. Each owns its cluster buffer and the directory below it.
struct OpenDir {
    u16 wCluster = 0;                   // image cluster the buffer goes to
    u16 wEntries = 0;                   // entries placed in the buffer
    std::unique_ptr<u8[]> pClusterBuf;  // one cluster of the image directory
    std::unique_ptr<OpenDir> pParent;   // the directory it lies in; empty in the root
    u16 wDirFirstCluster = 0;           // the directory's first image cluster
};

// One run of consecutive image clusters as the layout walk handed it out: a
// directory, whose clusters the walk kept in memory, or the data of one file, read
// from the source chain that starts at sourceFirst (chain clusters of it, then zeroed
// clusters up to clusters).
struct ImageRun {
    u16 first = 0;
    u32 clusters = 0;
    bool directory = false;
    u16 sourceFirst = 0;
    u32 chain = 0;
};

// The state of one KRV capture, a value that owns its buffers: the image's FAT and
// root directory (behind volImage's pFat and pRootDir), the transfer buffer, the
// entered-directory bits and the stack of open directories. The source volume's
// in-memory FAT and root directory are released with it.
struct CaptureContext {
    CaptureContext() = default;
    ~CaptureContext() { ReleaseVolume(&volSource); }
    CaptureContext(const CaptureContext&) = delete;
    CaptureContext& operator=(const CaptureContext&) = delete;

    Reporter* reporter = nullptr;
    // Counts the copied clusters against the sizing walk's count.
    std::optional<ProgressMeter> progress;
    u32 dwClustersPerBatch = 0;
    u32 dwClustersPerRead = 0;
    u8 abSourceMbr[MOUNT_SECTOR_BYTES] = {};
    u8 abImageMbr[KRV_SECTOR_SIZE] = {};
    u8 abSourceBoot[MOUNT_SECTOR_BYTES] = {};
    u8 abImageBoot[KRV_SECTOR_SIZE] = {};
    FatVolume volSource{};
    FatVolume volImage{};
    std::unique_ptr<u8[]> imageFat;      // volImage.pFat
    std::unique_ptr<u8[]> imageRootDir;  // volImage.pRootDir
    u32 dwSizedClusters = 0;
    std::unique_ptr<OpenDir> pOpenDirs;  // the top of the stack
    std::unique_ptr<u8[]> pTransfer;     // SOURCE_READ_SECTORS source sectors
    // One bit per source cluster: the clusters of the directories the walk is in.
    // An entry that leads back into one of them (an ancestor) would walk the same
    // tree again without end.
    std::unique_ptr<u8[]> pEnteredDirs;
    u32 dwEnteredDirsBytes = 0;
    // An interrupt arrived during the copy, which then failed so that the
    // unfinished image is removed before the run ends.
    bool bInterrupted = false;
    // Why the sizing or the copy walk failed, for the capture's debug output.
    WalkFailure walkFailure = WalkFailure::None;
    // What the layout walk laid out, in the order of its clusters, and the clusters
    // of the image directories that hold anything but zeros, each cut behind its last
    // byte that is not zero: the memory they take follows the entries, not the
    // cluster size.
    std::vector<ImageRun> runs;
    std::map<u16, std::vector<u8>> dirClusters;
};

// The smallest cluster, in sectors, that a restore lays out.
constexpr u16 KRV_MIN_SECTORS_PER_CLUSTER = 2;

// The layout keeps the source's geometry behind a fixed MBR whose partition starts
// at KRV_BOOT_SECTOR, and the restore reads it in 512-byte sectors. A FAT at or
// below that sector would overwrite the boot sector, and more sectors per cluster
// than a transfer holds would make batches of no cluster. No restore lays out clusters
// of fewer than KRV_MIN_SECTORS_PER_CLUSTER sectors, so such a volume is refused too.
// With a reporter, the reason of a refusal goes to its debug output.
bool LayoutCarries(const FatVolume* volume, Reporter* reporter = nullptr);

// Sector callbacks of the image volume (pOwner is the CaptureContext) during the
// layout walk: a write of directory clusters is kept in dirClusters; reads fail, the
// image is only written.
int ImageWriteSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer,
                              u32 bufferBytes);
int ImageReadSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer,
                             u32 bufferBytes);

// Visitors of the source walk (context: the CaptureContext). SizingVisitor adds to
// dwSizedClusters the clusters of every directory and the clusters every file's size
// calls for; CopyVisitor lays out each live entry in the image volume: it copies the
// entry, gives each directory and file its run (recorded in runs) and fills the
// directories, but reads no file data.
int SizingVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                  int runLength);
int CopyVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                int runLength);

// The image's bytes from image sector 0 on, once the layout walk is done: the MBR,
// the boot sector, every FAT copy, the root directory and every run in the order of
// its clusters, file data read from the source as it goes. The areas between them
// are zeros. 0, or -1 with the cause recorded in walkFailure where it has one.
int WriteImageInOrder(CaptureContext* ctx, ImageSink& sink);
// Image sectors of the finished layout: up to the end of the last run, or of the
// root directory when no run was laid out.
u32 ImageSectors(const CaptureContext* ctx);
