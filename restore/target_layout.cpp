#include "restore/target_layout.h"

#include <algorithm>

#include "format/boot_sector.h"
#include "format/krv_layout.h"
#include "format/mbr.h"

// Microsoft's FAT16 cluster-size table (fatgen103), rows 0 to 7.
const ClusterSizeRow FAT16_CLUSTER_SIZES[FAT16_CLUSTER_ROWS] = {
    {8400, 0},     {32680, 2},    {262144, 4},   {524288, 8},
    {1048576, 16}, {2097152, 32}, {4194304, 64}, {0xFFFFFFFF, 0},
};

namespace {

// Row 7 stands for every size beyond the table, also one past 32 bits.
u32 FindRow(u64 diskSectors) {
    for (u32 row = 0; row + 1 < FAT16_CLUSTER_ROWS; ++row) {
        if (FAT16_CLUSTER_SIZES[row].dwSizeLimit >= diskSectors)
            return row;
    }
    return FAT16_CLUSTER_ROWS - 1;
}

// Lays the volume out on layout->usedSectors from the partition start on, with the
// row's cluster size already chosen and no more clusters than FAT16 counts.
LayoutResult LayOutVolume(const TargetGeometry& geometry, const VolumeGeometry& image,
                          u32 headerSectors, u32 imageSectors, TargetLayout* layout) {
    layout->partitionStart = geometry.dwSectorsPerTrack;
    if (layout->partitionStart >= layout->usedSectors)
        return LayoutResult::DiskTooSmall;
    layout->partitionLength = layout->usedSectors - layout->partitionStart;

    layout->clusters = layout->partitionLength / layout->sectorsPerCluster;
    // The clusters and the two reserved entries, 256 entries to a sector, rounded up.
    layout->fatSectors = static_cast<u16>((layout->clusters + 0x101) >> 8);

    layout->numFats = image.fatCount;
    layout->rootDirSectors = image.rootDirSectors;

    // Two FATs are counted whatever the image declares, so that the data area of the
    // usual two-FAT volume starts on a multiple of 8 sectors.
    u32 x = layout->rootDirSectors + 2u * layout->fatSectors + 1;
    layout->reservedSectors = static_cast<u16>(((x + 7) & ~7u) - x + 1);
    layout->firstFatSector = layout->partitionStart + layout->reservedSectors;
    layout->rootDirSector = layout->firstFatSector + layout->numFats * layout->fatSectors;
    layout->dataSector = layout->rootDirSector + layout->rootDirSectors;
    if (layout->dataSector >= layout->usedSectors)
        return LayoutResult::DiskTooSmall;
    u32 dataClusters = (layout->usedSectors - layout->dataSector) / layout->sectorsPerCluster;
    if (dataClusters == 0)
        return LayoutResult::DiskTooSmall;
    layout->lastCluster = dataClusters + 1;

    // The file must hold at least the whole root directory; the copy reads from there.
    const u64 imageRoot = headerSectors + KrvRestoreRootSector(image);
    if (imageRoot + layout->rootDirSectors > imageSectors)
        return LayoutResult::ImageTruncated;
    layout->imageRootSector = static_cast<u32>(imageRoot);
    layout->copySectors = imageSectors - layout->imageRootSector;
    if (static_cast<u64>(layout->rootDirSector) + layout->copySectors > layout->usedSectors) {
        return LayoutResult::DataTooLarge;
    }
    return LayoutResult::Ok;
}

}  // namespace

LayoutResult ComputeTargetLayout(const TargetGeometry& geometry, const u8* imageBootSector,
                                 u32 headerSectors, u32 imageSectors, TargetLayout* layout) {
    *layout = TargetLayout{};
    u64 perCylinder = static_cast<u64>(geometry.dwHeads) * geometry.dwSectorsPerTrack;
    layout->diskSectors = perCylinder * geometry.dwCylinders;
    if (perCylinder == 0)
        return LayoutResult::DiskTooSmall;

    layout->rowFound = FindRow(layout->diskSectors);
    if (layout->rowFound == 0)
        return LayoutResult::DiskTooSmall;

    const VolumeGeometry image = DeriveGeometry(imageBootSector);
    u32 imageSpc = image.sectorsPerCluster;
    u32 foundSpc = FAT16_CLUSTER_SIZES[layout->rowFound].bySectorsPerCluster;
    if (foundSpc != 0 && imageSpc >= foundSpc) {
        layout->row = layout->rowFound;
        layout->usedSectors = static_cast<u32>(layout->diskSectors);
        layout->chsCylinders = geometry.dwCylinders;
    } else {
        // The target's cluster may not be larger than the image's: each image cluster
        // must become a whole number of target clusters.
        u32 row = layout->rowFound;
        for (; row > 0; --row) {
            u32 spc = FAT16_CLUSTER_SIZES[row].bySectorsPerCluster;
            if (spc != 0 && spc <= imageSpc)
                break;
        }
        if (row == 0)
            return LayoutResult::NoClusterSize;
        layout->row = row;
        layout->usedSectors = FAT16_CLUSTER_SIZES[row].dwSizeLimit;
        layout->chsCylinders = static_cast<u32>(layout->usedSectors / perCylinder);
    }
    layout->sectorsPerCluster = FAT16_CLUSTER_SIZES[layout->row].bySectorsPerCluster;
    layout->clusterRatio = imageSpc / layout->sectorsPerCluster;

    const u32 start = geometry.dwSectorsPerTrack;
    const bool tooManyClusters =
        layout->usedSectors > start &&
        (layout->usedSectors - start) / layout->sectorsPerCluster > FAT16_MAX_CLUSTERS;
    if (!tooManyClusters) {
        LayoutResult result = LayOutVolume(geometry, image, headerSectors, imageSectors, layout);
        if (result != LayoutResult::DataTooLarge)
            return result;
    }

    // The table's size would hold more clusters than FAT16 counts, or leave the image's
    // data no room: the row's cluster size stays, and the volume is the largest one
    // those clusters number, or the whole disk where the disk is smaller. Below 2^32:
    // the start lies inside a row's limit.
    const u64 largest =
        static_cast<u64>(start) + static_cast<u64>(FAT16_MAX_CLUSTERS) * layout->sectorsPerCluster;
    layout->usedSectors = static_cast<u32>(std::min(layout->diskSectors, largest));
    layout->chsCylinders = static_cast<u32>(layout->usedSectors / perCylinder);
    return LayOutVolume(geometry, image, headerSectors, imageSectors, layout);
}

void FillTargetMbrEntry(const TargetLayout& layout, const TargetGeometry& geometry,
                        bool mbrCodeGiven, u8* mbr) {
    PartitionEntry entry;
    ParsePartitionEntry(mbr, 0, &entry);
    if (mbrCodeGiven)
        entry.type = MBR_TYPE_FAT16_LBA;
    // Only bits 0-9 of the end cylinder have a place; larger numbers are not clamped.
    u32 endCylinder = layout.chsCylinders - 1;
    entry.endHead = static_cast<u8>(geometry.dwHeads - 1);
    entry.endSector =
        static_cast<u8>((geometry.dwSectorsPerTrack & 0x3F) | ((endCylinder >> 2) & 0xC0));
    entry.endCylinder = static_cast<u8>(endCylinder & 0xFF);
    entry.lba = layout.partitionStart;
    entry.length = layout.partitionLength;
    FormatPartitionEntry(entry, 0, mbr);
}

void FillTargetBootSector(const TargetLayout& layout, const TargetGeometry& geometry,
                          u32 volumeSerial, u8* bootSector) {
    BootSector boot;
    ParseBootSector(bootSector, &boot);
    boot.sectorsPerCluster = layout.sectorsPerCluster;
    boot.reservedSectors = layout.reservedSectors;
    boot.sectorsPerFat = layout.fatSectors;
    boot.sectorsPerTrack = static_cast<u16>(geometry.dwSectorsPerTrack);
    boot.hiddenSectors = layout.partitionStart;
    bool small = layout.partitionLength < 0x10000;
    boot.totalSectors16 = small ? static_cast<u16>(layout.partitionLength) : 0;
    boot.totalSectors32 = small ? 0 : layout.partitionLength;
    boot.heads = static_cast<u16>(geometry.dwHeads);
    boot.volumeId = volumeSerial;
    FormatBootSector(boot, bootSector);
}
