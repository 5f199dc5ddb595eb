// The KRV image layout: a 512-byte image header, then a small disk image whose
// sector 0 is the MBR template and whose sector 32 is the captured volume's boot
// sector, followed by that volume's FAT copies, root directory and a compacted data
// area in which every file and directory occupies consecutive clusters from 2 on.
// The capture that writes the layout and the restore that reads it take their
// positions from here; the volume's own positions come from DeriveGeometry.
#pragma once

#include "base/types.h"
#include "format/boot_sector.h"

inline constexpr u32 KRV_SECTOR_SIZE = 512;
// Image sector of the MBR template.
inline constexpr u32 KRV_MBR_SECTOR = 0;
// Image sector of the boot sector: the MBR template's partition-1 start.
inline constexpr u32 KRV_BOOT_SECTOR = 32;
// Sectors the image header takes in front of image sector 0.
inline constexpr u32 KRV_HEADER_SECTORS = 1;

// Entries 0 and 1 of the image FAT (and of a restored FAT); runs end with FAT_END.
inline constexpr u16 KRV_FAT_ENTRY0 = 0xFFF8;
inline constexpr u16 KRV_FAT_ENTRY1 = 0xFFFF;

// File sector (in image sectors from the start of the file) of image sector L.
inline u32 KrvFileSector(u32 headerSectors, u32 imageSector) {
    return headerSectors + imageSector;
}

// Image sector of FAT copy k (k from 0).
inline u32 KrvFatCopySector(const VolumeGeometry& geometry, u32 k) {
    return geometry.firstFatSector + k * geometry.sectorsPerFat;
}

// Image sector of the root directory.
inline u32 KrvRootSector(const VolumeGeometry& geometry) {
    return geometry.rootDirSector;
}

// Image sectors of the first FAT and of the root directory as the restore reads an
// image: with the whole 32-bit hidden-sector count, so that a bare disk image whose
// partition starts past sector 65535 is read where its volume lies. A capture's
// volume counts fewer hidden sectors, where these agree with the positions above.
// 64 bits wide: no sum of the boot sector's fields wraps.
inline u64 KrvRestoreFatSector(const VolumeGeometry& geometry) {
    return static_cast<u64>(geometry.hiddenSectors) + geometry.reservedSectors;
}
inline u64 KrvRestoreRootSector(const VolumeGeometry& geometry) {
    return KrvRestoreFatSector(geometry) +
           static_cast<u64>(geometry.fatCount) * geometry.sectorsPerFat;
}

// Image sector of cluster c (c of 2 or more).
inline u32 KrvClusterSector(const VolumeGeometry& geometry, u32 cluster) {
    return geometry.firstDataSector + (cluster - 2) * geometry.sectorsPerCluster;
}
