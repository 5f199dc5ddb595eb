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
#include "capture/capture_report.h"
#include "capture/captures.h"
#include "capture/exclusion.h"
#include "capture/image_ini.h"
#include "capture/krv_tree_copy.h"
#include "disk/disk_device.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "format/mbr.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "platform/host.h"
#include "resources/resources.h"

namespace {

constexpr char DEFAULT_TARGET_BIOS[] = "B52N7,B52H6,B52H5";
// The last percentage the copy itself may report; 100 is reported when all is done.
constexpr u32 COPY_PERCENT_LIMIT = 99;

// Flushes the registry, takes the store off line, reads the source volume again,
// stamps IMAGE.INI, hides the profile folder and copies the tree into the image. The
// stamp and the exclusion land in the overlay of the source disk, never on the disk.
// 0, or -1 for a failed copy.
int CopyVolume(CaptureContext* ctx, DiskDevice& device) {
    FatVolume* source = &ctx->volSource;
    Host().disks.FlushRegistry(FLASH_DISK);
    ctx->reporter->Status(TextId::KrvCopyingAreas);

    device.Dismount();
    // The registry flush went through the file system: the in-memory FAT and root
    // directory must be read again. The image was laid out from the first reading,
    // so the boot sector must not have changed in between.
    ReleaseVolume(source);
    if (MountVolume(source, ctx->abSourceMbr, ctx->abSourceBoot) != 0 ||
        std::memcmp(ctx->abSourceBoot, ctx->abImageBoot, KRV_SECTOR_SIZE) != 0 ||
        FatEntryCount(source) > ctx->dwEnteredDirsBytes * 8u) {
        return -1;
    }
    if (StampsImageIni(device.byDevNum) && !WriteModDate(source, CaptureStampTime()))
        ctx->reporter->Debug(1, TextId::StampFailed);

    ctx->walkFailure = WalkFailure::None;
    if (ExcludeProfileFolder(source, &ctx->walkFailure) < 0)
        return -1;

    std::memset(ctx->pEnteredDirs, 0, ctx->dwEnteredDirsBytes);
    wchar_t path[PATH_CHARS] = {};
    ctx->walkFailure = WalkFailure::None;
    const int result = WalkDirectory(source, path, 0, ctx, CopyVisitor, &ctx->walkFailure);
    if (result < 0 || ctx->pOpenDirs != nullptr)
        return -1;
    return 0;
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
// buffers, the copy, the closing writes and the header. The store is mounted again
// after the copy whatever its outcome. The file is flushed and closed on success;
// 0 or -1.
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
    ctx->dwClustersPerRead = SOURCE_READ_SECTORS / ctx->volSource.wSectorsPerCluster;
    // Left uncleared: every byte stored from it was read into it first, and a large
    // buffer cleared is a megabyte of pages touched for a volume of a few files.
    ctx->pTransfer =
        new (std::nothrow) u8[SOURCE_READ_SECTORS * ctx->volSource.wBytesPerSector];
    if (ctx->pTransfer == nullptr) {
        reporter.Error(TextId::TargetClusterAllocFailed);
        return -1;
    }

    const int copied = CopyVolume(ctx, device);
    device.Mount();
    if (copied < 0) {
        reporter.Error(TextId::KrvCopyFailed);
        ReportWalkFailure(reporter, ctx->walkFailure);
        ReportNoSpace(reporter, *file);
        if (ctx->bInterrupted)
            reporter.Error(TextId::OperationInterrupted);
        return -1;
    }

    reporter.Progress(100);
    reporter.ProgressLine(TextId::ProgressLineEnd);
    if (WriteClosingSectors(ctx) != 0 || WriteHeader(file, device, targetBios) != 0 ||
        !file->Flush() || !file->Close()) {
        reporter.Error(TextId::KrvCopyFailed);
        ReportNoSpace(reporter, *file);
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
    // Without a whole cylinder the header would record no disk.
    if (ReportNoWholeCylinder(reporter, device)) {
        reporter.Error(TextId::SourceMountFailed);
        return -1;
    }
    MountFailure failure = MountFailure::None;
    if (MountVolume(source, ctx->abSourceMbr, ctx->abSourceBoot, &failure) != 0) {
        ReportMountFailure(reporter, failure, ctx->abSourceMbr, ctx->abSourceBoot);
        reporter.Error(TextId::SourceMountFailed);
        return -1;
    }
    if (!LayoutCarries(source, &reporter)) {
        reporter.Error(TextId::SourceMountFailed);
        // The other refusals are the tool's own limits; this one has a way out the
        // operator should be told.
        if (source->wSectorsPerCluster < KRV_MIN_SECTORS_PER_CLUSTER)
            reporter.Error(TextId::LayoutOneSectorCluster);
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
    if (WalkDirectory(source, path, 0, ctx, SizingVisitor, &ctx->walkFailure) < 0) {
        reporter.Error(TextId::KrvCopyFailed);
        ReportWalkFailure(reporter, ctx->walkFailure);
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
    // The checksum pass reads the finished image with a buffer of its own.
    delete[] ctx->pTransfer;
    ctx->pTransfer = nullptr;
    if (result == 0 && !PutImageInPlace(reporter, partial.c_str(), imageFile)) {
        reporter.Error(TextId::KrvCopyFailed);
        result = -1;
    }
    if (result != 0) {
        file->Close();
        Host().files.Remove(partial.c_str());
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
    // Whatever the capture changes of its source (the stamp, the hidden profile
    // folder) stays in memory: the disk is only read.
    device.KeepWritesInMemory();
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
