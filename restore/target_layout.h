// The layout of a restored disk: one FAT16 partition on the target's geometry with
// the cluster size of the FAT16 cluster-size table, never larger than the image's,
// and where the image's root directory and data area land on it.
#pragma once

#include "base/types.h"

// One row of the FAT16 cluster-size table: volumes of up to dwSizeLimit sectors use
// bySectorsPerCluster; 0 marks a size FAT16 does not serve.
struct ClusterSizeRow {
    u32 dwSizeLimit;
    u8 bySectorsPerCluster;
};
inline constexpr u32 FAT16_CLUSTER_ROWS = 8;
extern const ClusterSizeRow FAT16_CLUSTER_SIZES[FAT16_CLUSTER_ROWS];

// The largest cluster count the layout accepts.
inline constexpr u32 FAT16_MAX_CLUSTERS = 0xFFF6;

// The target's geometry as the disk device reports it.
struct TargetGeometry {
    u32 dwCylinders;
    u32 dwHeads;
    u32 dwSectorsPerTrack;
};

struct TargetLayout {
    u64 diskSectors;       // cylinders x heads x sectors per track
    u32 rowFound;          // first table row whose limit holds the disk
    u32 row;               // row used, after a step-down
    u32 chsCylinders;      // cylinders the partition's CHS end follows
    u32 usedSectors;       // the whole disk, the row's limit after a step-down, or
                           // the largest volume of the row's cluster size
    u32 partitionStart;    // the target's sectors per track
    u32 partitionLength;   // usedSectors - partitionStart
    u8 sectorsPerCluster;  // from the table row used
    u32 clusters;          // partitionLength / sectorsPerCluster
    u16 fatSectors;        // sectors of one FAT copy
    u16 reservedSectors;   // 1 to 8: puts the data area on a multiple of 8 sectors
    u32 numFats;           // FAT copies, from the image boot sector
    u32 firstFatSector;    // partitionStart + reservedSectors
    u32 rootDirSector;     // firstFatSector + numFats x fatSectors
    u32 rootDirSectors;    // the same on image and target
    u32 dataSector;        // rootDirSector + rootDirSectors: sector of cluster 2
    u32 lastCluster;       // the highest cluster lying wholly inside the partition
    u32 imageRootSector;   // file sector of the image's root directory
    u32 copySectors;       // file sectors from imageRootSector to the end of the file
    u32 clusterRatio;      // image sectors per cluster / target sectors per cluster
};

enum class LayoutResult {
    Ok,
    DiskTooSmall,    // 8,400 sectors or fewer, or no room for the volume's own areas
    NoClusterSize,   // the image's cluster is smaller than any row offers
    ImageTruncated,  // the file ends before the image's root directory
    DataTooLarge,    // root directory and data would end past the largest partition
};

// Computes the target layout from the target's geometry, the image's 512-byte boot
// sector, the header sectors in front of the image and the file's length in image
// sectors. The table row, stepped down to the image's cluster size where needed,
// gives the cluster size and the volume's size. Where that size would hold more than
// FAT16_MAX_CLUSTERS clusters or leave the image's root directory and data no room,
// the volume is the largest one of that cluster size instead: partition start +
// FAT16_MAX_CLUSTERS clusters, or the whole disk where the disk is smaller; only data
// that do not fit that volume give DataTooLarge. The image boot sector's sectors per
// cluster must be a power of two and its bytes per sector 512; the restore checks
// both before it asks for a layout. Fills *layout as far as the result allows (with
// DataTooLarge, the whole largest volume); nothing is written anywhere else.
LayoutResult ComputeTargetLayout(const TargetGeometry& geometry, const u8* imageBootSector,
                                 u32 headerSectors, u32 imageSectors, TargetLayout* layout);

// Rewrites partition entry 1 of the target MBR for the layout: end CHS, start sector
// and length, and the type 0x0E when MBR boot code is given. Boot flag, start CHS
// and everything else stay.
void FillTargetMbrEntry(const TargetLayout& layout, const TargetGeometry& geometry,
                        bool mbrCodeGiven, u8* mbr);

// Rewrites the target boot sector's geometry fields for the layout: sectors per
// cluster, reserved sectors, sectors per FAT, total sectors, sectors per track,
// heads, hidden sectors and the volume serial number. Everything else stays.
void FillTargetBootSector(const TargetLayout& layout, const TargetGeometry& geometry,
                          u32 volumeSerial, u8* bootSector);
