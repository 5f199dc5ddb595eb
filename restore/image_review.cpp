#include "restore/image_review.h"

#include <memory>
#include <new>

#include "base/byte_order.h"
#include "format/boot_sector.h"
#include "format/fat_entry.h"
#include "format/krv_layout.h"
#include "format/oem_code_page.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/host.h"
#include "restore/image_checks.h"
#include "restore/image_checksum.h"
#include "restore/image_open.h"
#include "restore/image_volume.h"
#include "restore/krv_fixup.h"
#include "restore/target_layout.h"

namespace {

// The sector size every image of this system has, and the only one the restore takes.
constexpr u32 SECTOR_BYTES = KRV_SECTOR_SIZE;
// The most clusters a restored FAT16 volume can have: the dry run lays the image onto
// as many, of the image's own size, so that only the image can fail it.
constexpr u32 DRY_RUN_LAST_CLUSTER = FAT16_MAX_CLUSTERS + 1;

void DescribeKrvVolume(const ImageFacts& facts, InspectedVolume* volume) {
    const VolumeGeometry geometry = DeriveGeometry(facts.imageBoot);
    volume->present = true;
    volume->TakeGeometry(geometry);
    volume->firstDataSector =
        static_cast<u32>(KrvRestoreRootSector(geometry) + geometry.rootDirSectors);
    volume->volumeClusters = DataClusterCount(facts.imageBoot);
}

// The dry run of the restore's fix-up over the image file, listing the tree it walks.
int DryRun(Reporter& reporter, File& image, const ImageFacts& facts, ImageInspection* inspection,
           const char16_t* codePage) {
    const VolumeGeometry geometry = DeriveGeometry(facts.imageBoot);
    const u64 rootSector = facts.headerSectors + KrvRestoreRootSector(geometry);
    // The copy starts at the root directory; a file that ends before it is cut short.
    if (rootSector + geometry.rootDirSectors > facts.imageSectors) {
        reporter.Error(TextId::InvalidImageFileCrLf);
        return -1;
    }
    const u64 entries = static_cast<u64>(DRY_RUN_LAST_CLUSTER) + 1;
    std::unique_ptr<u8[]> fat(new (std::nothrow) u8[entries * 2]());
    if (!fat) {
        reporter.Error(TextId::FatalAllocation);
        return -1;
    }
    std::vector<u8> imageFat;
    if (ReadImageFat(reporter, image, facts, &imageFat) != 0)
        return -1;
    TreeLister lister(&inspection->entries, codePage);
    FixupContext ctx{};
    ctx.reporter = &reporter;
    ctx.pImage = &image;
    ctx.dwImageRootSector = static_cast<u32>(rootSector);
    ctx.dwRootDirSector = static_cast<u32>(rootSector);
    ctx.dwCopyEnd =
        facts.imageSectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(facts.imageSectors);
    ctx.dwBytesPerSector = geometry.bytesPerSector;
    ctx.dwSectorsPerCluster = geometry.sectorsPerCluster;
    ctx.dwClusterRatio = 1;
    ctx.dwDataSector = ctx.dwRootDirSector + geometry.rootDirSectors;
    ctx.dwLastCluster = DRY_RUN_LAST_CLUSTER;
    ctx.pFat = fat.get();
    ctx.observer = &lister;
    ctx.pImageFat = imageFat.data();
    ctx.dwImageFatEntries = static_cast<u32>(imageFat.size() / 2);
    if (FixupDirectory(ctx, ctx.dwRootDirSector, geometry.rootDirSectors) != 0) {
        reporter.Error(TextId::FixupFailed);
        return -1;
    }
    inspection->volume.clustersInUse = ctx.dwClustersChained;
    // The restore copies such an entry as the image holds it, as a capture found it;
    // no FAT driver opens it, and no folder can hold it.
    if (lister.MetBlankName()) {
        reporter.Error(TextId::BlankEntryName, lister.BlankNameFolder().c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int InspectOpenImage(Reporter& reporter, File& image, ImageInspection* inspection,
                     ImageFacts* facts, u32 codePage) {
    const char16_t* highHalf = OemCodePageTable(codePage);
    *inspection = ImageInspection{};
    ErrorTrackingReporter tracker(reporter);
    int result = CheckImageStart(tracker, image, SECTOR_BYTES, facts);
    inspection->fileSize = facts->fileSize;
    inspection->hasHeader = result == 0 && facts->hasHeader;
    inspection->headerInvalid = result != 0 && facts->fileSize >= IMAGE_HEADER_SIZE &&
                                ClassifyImageHeader(facts->ih) == HeaderClass::Invalid;
    if (inspection->hasHeader)
        inspection->header = facts->header;
    if (result == 0 && inspection->hasHeader && facts->header.imageKind == IMAGE_FLAT) {
        // The flat write takes any complete body of whole sectors; the volume inside
        // is only shown.
        inspection->flat = true;
        if (CheckFlatImageBody(tracker, facts->ih, facts->fileSize - IMAGE_HEADER_SIZE) != 0) {
            inspection->refusal = tracker.LastError();
            return -1;
        }
        inspection->restorable = true;
        FlatImageVolume volume(image, facts->headerSectors, highHalf);
        if (facts->header.sectorSize == SECTOR_BYTES && volume.Mount()) {
            volume.Describe(&inspection->volume);
            inspection->volume.present = volume.ListTree(&inspection->entries);
        }
        return 0;
    }
    if (result == 0)
        result = CheckKrvImageMbr(tracker, image, SECTOR_BYTES, facts);
    if (result == 0)
        result = CheckKrvImageBoot(tracker, image, facts);
    if (result == 0) {
        DescribeKrvVolume(*facts, &inspection->volume);
        result = DryRun(tracker, image, *facts, inspection, highHalf);
    }
    inspection->restorable = result == 0;
    if (result != 0)
        inspection->refusal = tracker.LastError();
    return result == 0 ? 0 : -1;
}

std::unique_ptr<File> OpenReviewedImage(Reporter& reporter, const JobOptions& options,
                                        TextId* refusal, ReviewedStorage* storage) {
    OpenedImage opened = OpenImageForReading(reporter, options.imageFile);
    if (opened.opening != ImageOpening::Opened) {
        if (opened.opening == ImageOpening::NotOpened)
            reporter.Error(TextId::ImageOpenForReadFailed, options.imageFile);
        *refusal = opened.refusal;
        return nullptr;
    }
    std::unique_ptr<File> image = std::move(opened.file);
    if (!image->Sequential())
        return image;
    StreamKeepFailure failure;
    std::unique_ptr<File> kept = Host().files.KeepStream(*image, &failure);
    if (opened.compressed != nullptr && opened.compressed->failure() != ZstdFailure::None) {
        // The stream's failure is named on the debug output: the image is no image.
        reporter.Error(TextId::InvalidImageFile);
        *refusal = TextId::InvalidImageFile;
        return nullptr;
    }
    if (kept && opened.compressed != nullptr) {
        // Kept to the stream's end: every frame whole, nothing behind the last.
        storage->compressed = true;
        storage->storedBytes = opened.compressed->StoredBytes();
        if (!opened.compressed->StoredDigest(&storage->storedDigest)) {
            kept.reset();
            failure.kind = StreamKeepKind::Read;
            failure.reason = L"the compressed image does not end where its last frame does";
        }
    }
    image->Close();
    if (kept)
        return kept;
    if (failure.kind == StreamKeepKind::Read)
        reporter.Debug(1, TextId::StreamKeepReadFailed, failure.reason.c_str());
    else
        reporter.Debug(1,
                       failure.kind == StreamKeepKind::Write ? TextId::StreamKeepWriteFailed
                                                             : TextId::StreamKeepNoFile,
                       failure.folder.c_str(), failure.reason.c_str());
    reporter.Error(TextId::StreamNotKept);
    *refusal = TextId::StreamNotKept;
    return nullptr;
}

bool ReviewedImageMatches(Reporter& reporter, const JobOptions& options, File& image,
                          const ReviewedStorage& storage) {
    return ImageMatchesChecksum(reporter, options, image,
                                storage.compressed ? &storage.storedDigest : nullptr);
}

int InspectImage(Reporter& reporter, const JobOptions& options, ImageInspection* inspection) {
    *inspection = ImageInspection{};
    ReviewedStorage storage;
    std::unique_ptr<File> image =
        OpenReviewedImage(reporter, options, &inspection->refusal, &storage);
    if (!image)
        return -1;
    ImageFacts facts;
    int result = InspectOpenImage(reporter, *image, inspection, &facts, options.codePage);
    inspection->signature = InspectSignature(options);
    inspection->compressed = storage.compressed;
    inspection->storedSize = storage.compressed ? storage.storedBytes : inspection->fileSize;
    // As the restore does: the image's own checks first, then its checksum file.
    if (result == 0 && !ReviewedImageMatches(reporter, options, *image, storage)) {
        inspection->restorable = false;
        inspection->refusal = TextId::ImageChecksumMismatch;
        result = -1;
    }
    image->Close();
    return result;
}
