// The KRV capture: one walk over the flash volume counts the clusters in use (the
// denominator of the progress), a second lays out every live entry in a compacted
// volume that exists only as the image: a copy of the source's geometry whose FAT
// and directories are built in memory. The image is then written front to back,
// header first, each file's data read from the source as its clusters come, and
// hashed on the way: nothing of it is read back.

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/byte_order.h"
#include "base/job_phases.h"
#include "base/progress_meter.h"
#include "capture/capture_report.h"
#include "capture/captures.h"
#include "capture/exclusion.h"
#include "capture/image_ini.h"
#include "capture/image_output.h"
#include "capture/krv_tree_copy.h"
#include "capture/zstd_sink.h"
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

    std::memset(ctx->pEnteredDirs.get(), 0, ctx->dwEnteredDirsBytes);
    wchar_t path[PATH_CHARS] = {};
    ctx->walkFailure = WalkFailure::None;
    const int result = WalkDirectory(source, path, 0, ctx, CopyVisitor, &ctx->walkFailure);
    if (result < 0 || ctx->pOpenDirs != nullptr)
        return -1;
    return 0;
}

// The sealed header of an image of sectors image sectors.
void FormatHeader(const DiskDevice& device, const char* targetBios, u32 sectors, u8* bytes) {
    ImageHeader ih = NewImageHeader(IMAGE_KRV);
    ih.sectorSize = static_cast<u16>(KRV_SECTOR_SIZE);
    ih.sectorsPerTrack = static_cast<u16>(device.dwSectorsPerTrack);
    ih.heads = static_cast<u16>(device.dwHeads);
    ih.cylinders = device.dwCylinders - 1;
    ih.sectorCount = sectors;
    const char* list = targetBios != nullptr && *targetBios != 0 ? targetBios : DEFAULT_TARGET_BIOS;
    std::memcpy(ih.targetBIOS, list, strnlen(list, TARGET_BIOS_SIZE - 1));
    FormatImageHeader(ih, bytes);
    SealImageHeader(bytes);
}

// Everything one KRV capture owns; its members release themselves, the image file
// first and the device last.
struct KrvCaptureRun {
    KrvCaptureRun(Reporter& r, const JobOptions& o, const char* bios, int zstdLevel)
        : reporter(r), options(o), targetBios(bios), device(r), target(o.imageFile, zstdLevel) {
        ctx.reporter = &r;
    }

    int Run();
    int Check();
    int MountSource();
    int Prepare();
    int PrepareImageVolume();
    int Copy();
    int Finish();
    int End(int result);

    // The one way out of a phase that has a text of its own.
    int Fail(TextId text) {
        reporter.Error(text);
        return -1;
    }

    Reporter& reporter;
    const JobOptions& options;
    const char* targetBios;
    DiskDevice device;
    CaptureContext ctx;
    // The image is built beside the file it will replace, so that an image of that
    // name stays as it was until the new one is complete; or it goes to standard
    // output.
    ImageTarget target;
    File* file = nullptr;
    std::optional<HashingSink> sink;
    // A compressed image's bytes pass through the compressor on their way to sink.
    std::optional<ZstdSink> packed;
    Sha256Digest digest;
};

int KrvCaptureRun::Run() {
    return End(RunPhases(*this));
}

// The device, the source volume and the sizing walk: everything that can refuse the
// volume before the image file exists.
int KrvCaptureRun::Check() {
    if (!device.Open(options.deviceNumber, DiskAccess::ReadOnly))
        return Fail(TextId::DeviceInaccessible);
    // Whatever the capture changes of its source (the stamp, the hidden profile
    // folder) stays in memory: the disk is only read.
    device.KeepWritesInMemory();
    reporter.Status2(TextId::KrvCopyingVolume);
    if (MountSource() != 0)
        return -1;

    FatVolume* source = &ctx.volSource;
    ctx.dwEnteredDirsBytes = (FatEntryCount(source) + 7) / 8;
    ctx.pEnteredDirs.reset(new (std::nothrow) u8[ctx.dwEnteredDirsBytes]());
    if (!ctx.pEnteredDirs)
        return Fail(TextId::NoCopyContext);

    wchar_t path[PATH_CHARS] = {};
    reporter.Status(TextId::SizingVolume);
    // A damaged tree (a chain that loops or leaves the FAT, a folder inside itself, a
    // path too long for the walk) would defeat the copy as well; it ends here.
    if (WalkDirectory(source, path, 0, &ctx, SizingVisitor, &ctx.walkFailure) < 0) {
        reporter.Error(TextId::KrvCopyFailed);
        ReportWalkFailure(reporter, ctx.walkFailure);
        return -1;
    }
    return 0;
}

int KrvCaptureRun::MountSource() {
    FatVolume* source = &ctx.volSource;
    source->pOwner = &device;
    source->pfnReadSectors = ReadSectorsCallback;
    source->pfnWriteSectors = WriteSectorsCallback;
    // Without a whole cylinder the header would record no disk.
    if (ReportNoWholeCylinder(reporter, device))
        return Fail(TextId::SourceMountFailed);
    MountFailure failure = MountFailure::None;
    if (MountVolume(source, ctx.abSourceMbr, ctx.abSourceBoot, &failure) != 0) {
        ReportMountFailure(reporter, failure, ctx.abSourceMbr, ctx.abSourceBoot);
        return Fail(TextId::SourceMountFailed);
    }
    ReportHiddenSectors(reporter, *source, ctx.abSourceMbr);
    if (!LayoutCarries(source, &reporter)) {
        reporter.Error(TextId::SourceMountFailed);
        // The other refusals are the tool's own limits; this one has a way out the
        // operator should be told.
        if (source->wSectorsPerCluster < KRV_MIN_SECTORS_PER_CLUSTER)
            reporter.Error(TextId::LayoutOneSectorCluster);
        return -1;
    }
    return 0;
}

// The progress meter, the image file, the MBR template and the image volume with
// its buffers.
int KrvCaptureRun::Prepare() {
    // A file whose chain is longer than its size makes the copy outrun the sizing
    // count; 100 belongs to the end of the whole capture.
    ctx.progress.emplace(reporter, ctx.dwSizedClusters, COPY_PERCENT_LIMIT);
    file = target.Open(reporter);
    if (file == nullptr)
        return Fail(TextId::KrvOpenFailed);
    sink.emplace(*file, !target.InOrder());
    if (!sink->Allocate())
        return Fail(TextId::TargetClusterAllocFailed);
    if (target.ZstdLevel() > 0 && !packed.emplace(*sink).Start(target.ZstdLevel()))
        return Fail(TextId::TargetClusterAllocFailed);
    u32 templateBytes = 0;
    const u8* mbr = LoadBinaryResource(IDR_MBR_TEMPLATE, &templateBytes);
    if (mbr == nullptr || templateBytes < KRV_SECTOR_SIZE)
        return -1;
    std::memcpy(ctx.abImageMbr, mbr, KRV_SECTOR_SIZE);
    std::memcpy(ctx.abImageBoot, ctx.abSourceBoot, KRV_SECTOR_SIZE);
    return PrepareImageVolume();
}

// The image volume: the source's geometry, written into the file behind the header,
// with a FAT and root directory of its own in memory.
int KrvCaptureRun::PrepareImageVolume() {
    FatVolume* image = &ctx.volImage;
    *image = ctx.volSource;
    image->pFat = nullptr;
    image->pRootDir = nullptr;
    image->pOwner = &ctx;
    image->wHeaderSectors = KRV_HEADER_SECTORS;
    image->wNextFreeCluster = 0;
    image->pfnReadSectors = ImageReadSectorsCallback;
    image->pfnWriteSectors = ImageWriteSectorsCallback;

    const u32 bps = image->wBytesPerSector;
    const u32 fatBytes = DeriveGeometry(ctx.abImageBoot).sectorsPerFat * bps;
    ctx.imageFat.reset(new (std::nothrow) u8[fatBytes]());
    if (!ctx.imageFat)
        return Fail(TextId::TargetFatAllocFailed);
    image->pFat = ctx.imageFat.get();
    SetFatEntry(image, 0, KRV_FAT_ENTRY0);
    SetFatEntry(image, 1, KRV_FAT_ENTRY1);
    const u32 rootBytes = static_cast<u32>(image->wRootDirSectors) * bps;
    ctx.imageRootDir.reset(new (std::nothrow) u8[rootBytes == 0 ? 1 : rootBytes]());
    if (!ctx.imageRootDir)
        return Fail(TextId::TargetRootAllocFailed);
    image->pRootDir = ctx.imageRootDir.get();
    ctx.dwClustersPerBatch = TRANSFER_SECTORS / ctx.volSource.wSectorsPerCluster;
    ctx.dwClustersPerRead = SOURCE_READ_SECTORS / ctx.volSource.wSectorsPerCluster;
    // Left uncleared: every byte stored from it was read into it first, and a large
    // buffer cleared is a megabyte of pages touched for a volume of a few files.
    ctx.pTransfer.reset(new (std::nothrow)
                            u8[size_t{SOURCE_READ_SECTORS} * ctx.volSource.wBytesPerSector]);
    if (!ctx.pTransfer)
        return Fail(TextId::TargetClusterAllocFailed);
    return 0;
}

// The layout of the tree and the image written in order; the store is mounted
// again after them whatever their outcome.
int KrvCaptureRun::Copy() {
    int copied = CopyVolume(&ctx, device);
    if (copied >= 0) {
        u8 header[IMAGE_HEADER_SIZE];
        const u32 sectors = ImageSectors(&ctx);
        FormatHeader(device, targetBios, sectors, header);
        if (RunFacts* facts = reporter.Facts(); facts != nullptr)
            facts->image.kind = header[IH_IMAGE_KIND];
        ImageSink& out = packed ? static_cast<ImageSink&>(*packed) : *sink;
        const bool started =
            !packed || packed->SetLength(IMAGE_HEADER_SIZE + u64{sectors} * KRV_SECTOR_SIZE);
        copied =
            started && out.Write(header, IMAGE_HEADER_SIZE) ? WriteImageInOrder(&ctx, out) : -1;
    }
    device.Mount();
    if (copied >= 0)
        return 0;
    reporter.Error(TextId::KrvCopyFailed);
    ReportWalkFailure(reporter, ctx.walkFailure);
    ReportNoSpace(reporter, *file);
    if (ctx.bInterrupted)
        reporter.Error(TextId::OperationInterrupted);
    return -1;
}

// The closing writes and the header, the file flushed and closed, and the image put
// in place.
int KrvCaptureRun::Finish() {
    reporter.Progress(100);
    reporter.ProgressLine(TextId::ProgressLineEnd);
    if ((packed && !packed->Finish()) || !sink->Finish(&digest) || !file->Flush() ||
        !file->Close()) {
        reporter.Error(TextId::KrvCopyFailed);
        ReportNoSpace(reporter, *file);
        return -1;
    }
    switch (target.Commit(reporter, digest)) {
        case ImagePlacement::Placed:
            return 0;
        case ImagePlacement::OlderKept:
            return Fail(TextId::KrvCopyFailed);
        case ImagePlacement::ImageWithoutCompanions:
            reporter.Error(TextId::ImagePlacedWithoutChecksum, options.imageFile);
            return -1;
    }
    return -1;
}

// A capture that failed once its file existed leaves no file behind.
int KrvCaptureRun::End(int result) {
    if (result != 0)
        target.Abandon();
    return result;
}

}  // namespace

int CaptureKrvImage(Reporter& reporter, const JobOptions& options, const char* targetBios) {
    std::optional<MinisignSecretKey> signingKey;
    if (!SigningKeyChecked(reporter, options, &signingKey))
        return -1;
    const int zstdLevel = ZstdLevelChecked(reporter, options.imageFile, options.zstdLevel);
    if (zstdLevel < 0 || OutputNameRefused(reporter, options.imageFile, signingKey.has_value())) {
        reporter.Error(TextId::KrvOpenFailed);
        return -1;
    }
    KrvCaptureRun run(reporter, options, targetBios, zstdLevel);
    if (signingKey)
        run.target.SignWith(&*signingKey);
    return run.Run();
}
