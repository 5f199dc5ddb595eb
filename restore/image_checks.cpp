#include "restore/image_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "format/boot_sector.h"
#include "format/krv_layout.h"
#include "restore/image_probe.h"

namespace {

int Fail(Reporter& reporter, TextId message) {
    reporter.Error(message);
    return -1;
}

bool ReadBlockAt(File& image, const ImageFacts& facts, u64 sector, u8* block) {
    if (!image.Seek(static_cast<i64>(sector * facts.imageSectorSize), SEEK_SET))
        return false;
    return image.Read(block, 1, KRV_SECTOR_SIZE) == KRV_SECTOR_SIZE;
}

// The header probe at the image's start, which fills facts.
int ProbeStart(Reporter& reporter, File& image, ImageFacts* facts);

bool IsPowerOfTwo(u32 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

int CheckImageStart(Reporter& reporter, File& image, u32 sectorBytes, ImageFacts* facts) {
    // A stream's length is unknown: the job that reads it tests what it gets.
    if (image.Sequential())
        return ProbeStart(reporter, image, facts);
    if (!image.Seek(0, SEEK_END))
        return Fail(reporter, TextId::ImageFileOperationError);
    i64 size = image.Tell();
    // Known whatever the tests below find: the inspection reports it.
    if (size >= 0)
        facts->fileSize = static_cast<u64>(size);
    if (size < 0 || sectorBytes == 0 || static_cast<u64>(size) % sectorBytes != 0) {
        return Fail(reporter, TextId::InvalidImageFileCrLf);
    }
    if (!image.Seek(0, SEEK_SET))
        return Fail(reporter, TextId::ImageFileOperationError);
    return ProbeStart(reporter, image, facts);
}

namespace {

int ProbeStart(Reporter& reporter, File& image, ImageFacts* facts) {
    switch (ProbeImageHeader(image, reporter, facts->ih)) {
        case ProbeResult::ReadFailed:
        case ProbeResult::Invalid:
            return -1;  // the probe has shown its message
        case ProbeResult::NoHeader:
            facts->hasHeader = false;
            facts->headerSectors = 0;
            facts->imageSectorSize = KRV_SECTOR_SIZE;
            memcpy(facts->imageMbr, facts->ih, KRV_SECTOR_SIZE);
            break;
        case ProbeResult::Valid:
            ParseImageHeader(facts->ih, &facts->header);
            facts->hasHeader = true;
            facts->headerSectors = KRV_HEADER_SECTORS;
            facts->imageSectorSize = facts->header.sectorSize;
            break;
    }
    return 0;
}

}  // namespace

int CheckKrvImageMbr(Reporter& reporter, File& image, u32 sectorBytes, ImageFacts* facts) {
    // The restore moves 512-byte sectors between file, buffers and disk; other sizes
    // would misplace every position the layout computes.
    if (facts->imageSectorSize != KRV_SECTOR_SIZE || sectorBytes != KRV_SECTOR_SIZE) {
        return Fail(reporter, TextId::InvalidImageFileCrLf);
    }
    // A file cut short in transfer: its data area would be copied incomplete.
    if (facts->headerSectors != 0 &&
        (facts->fileSize - IMAGE_HEADER_SIZE) / KRV_SECTOR_SIZE < facts->header.sectorCount) {
        return Fail(reporter, TextId::InvalidImageFileCrLf);
    }
    if (facts->headerSectors != 0 &&
        !ReadBlockAt(image, *facts, KrvFileSector(facts->headerSectors, KRV_MBR_SECTOR),
                     facts->imageMbr)) {
        return Fail(reporter, TextId::ImageMbrReadFailed);
    }
    ParsePartitionEntry(facts->imageMbr, 0, &facts->partition);
    if (facts->partition.bootFlag != MBR_BOOT_ACTIVE ||
        facts->partition.startSector > MBR_CHS_SECTOR_MAX) {
        return Fail(reporter, TextId::ImageMbrInvalid);
    }
    facts->imageSectors = facts->fileSize / facts->imageSectorSize;
    return 0;
}

int CheckKrvImageBoot(Reporter& reporter, File& image, ImageFacts* facts) {
    const u64 bootSector = static_cast<u64>(facts->partition.lba) + facts->headerSectors;
    if (!ReadBlockAt(image, *facts, bootSector, facts->imageBoot)) {
        return Fail(reporter, TextId::ImagePbrReadFailed);
    }
    // Each image cluster must become a whole number of target clusters, and the
    // boot sector must describe at least one FAT of 512-byte sectors behind itself
    // and a root directory: without them the copy would start from the wrong sector
    // and lay a volume out of stray bytes.
    const VolumeGeometry geometry = DeriveGeometry(facts->imageBoot);
    if (geometry.bytesPerSector != KRV_SECTOR_SIZE || geometry.sectorsPerCluster < 2 ||
        !IsPowerOfTwo(geometry.sectorsPerCluster) || geometry.fatCount == 0 ||
        geometry.sectorsPerFat == 0 || geometry.rootEntries == 0 ||
        KrvRestoreFatSector(geometry) <= facts->partition.lba) {
        return Fail(reporter, TextId::InvalidImageFileCrLf);
    }
    return 0;
}

bool FlatSectorSizeValid(u32 bytesPerSector) {
    constexpr u32 MOST_SECTOR_BYTES = 4096;
    return bytesPerSector >= KRV_SECTOR_SIZE && bytesPerSector <= MOST_SECTOR_BYTES &&
           IsPowerOfTwo(bytesPerSector);
}

int CheckFlatImageBody(Reporter& reporter, const u8* header, u64 bodyLength) {
    if (!FlatSectorSizeValid(LoadLe16(header + IH_SECTOR_SIZE)))
        return Fail(reporter, TextId::InvalidImageFile);
    // Nothing to write: a success would leave the disk as it was.
    if (bodyLength == 0)
        return Fail(reporter, TextId::ImageHoldsNoSectors);
    const u64 declared =
        static_cast<u64>(LoadLe32(header + IH_SECTOR_COUNT)) * LoadLe16(header + IH_SECTOR_SIZE);
    return bodyLength < declared ? Fail(reporter, TextId::InvalidImageFile) : 0;
}

ImageFatPlace LocateImageFat(const ImageFacts& facts) {
    const VolumeGeometry geometry = DeriveGeometry(facts.imageBoot);
    // The entries of the clusters the file holds, and of the two in front of them: a
    // run beyond them lies past the file's end. No more than FAT16 numbers.
    const u64 dataSector =
        facts.headerSectors + KrvRestoreRootSector(geometry) + geometry.rootDirSectors;
    const u64 spc = geometry.sectorsPerCluster == 0 ? 1 : geometry.sectorsPerCluster;
    const u64 clusters =
        facts.imageSectors > dataSector ? (facts.imageSectors - dataSector + spc - 1) / spc : 0;
    const u64 entries = std::min<u64>(clusters + 2, 65536);
    const u64 sectors = std::min<u64>((entries * 2 + KRV_SECTOR_SIZE - 1) / KRV_SECTOR_SIZE,
                                      geometry.sectorsPerFat);
    // The first copy, which follows the boot sector the checks read before it.
    return {facts.headerSectors + KrvRestoreFatSector(geometry), static_cast<u32>(sectors)};
}

int ReadImageFat(Reporter& reporter, File& image, const ImageFacts& facts, std::vector<u8>* fat) {
    const ImageFatPlace place = LocateImageFat(facts);
    fat->assign(static_cast<size_t>(place.sectors) * KRV_SECTOR_SIZE, 0);
    if (!image.Seek(static_cast<i64>(place.firstFileSector * KRV_SECTOR_SIZE), SEEK_SET) ||
        image.Read(fat->data(), KRV_SECTOR_SIZE, place.sectors) != place.sectors) {
        return Fail(reporter, TextId::InvalidImageFileCrLf);
    }
    return 0;
}
