// The KRV image layout: a 512-byte image header, then a small disk image whose
// sector 0 is the MBR template and whose sector 32 is the captured volume's boot
// sector, followed by that volume's FAT copies, root directory and a compacted data
// area in which every file and directory occupies consecutive clusters from 2 on.
// Both the capture that writes the layout and the restore that reads it take their
// positions from here.
#pragma once

#include "base/byte_order.h"
#include "base/types.h"

inline constexpr u32 KRV_SECTOR_SIZE = 512;
// Image sector of the MBR template.
inline constexpr u32 KRV_MBR_SECTOR = 0;
// Image sector of the boot sector: the MBR template's partition-1 start.
inline constexpr u32 KRV_BOOT_SECTOR = 32;
// Sectors the image header takes in front of image sector 0.
inline constexpr u32 KRV_HEADER_SECTORS = 1;

// FAT16 boot-sector fields (byte offsets).
inline constexpr u32 BPB_BytesPerSec = 0x0B;  // u16
inline constexpr u32 BPB_SecPerClus = 0x0D;   // u8
inline constexpr u32 BPB_RsvdSecCnt = 0x0E;   // u16
inline constexpr u32 BPB_NumFATs = 0x10;      // u8
inline constexpr u32 BPB_RootEntCnt = 0x11;   // u16
inline constexpr u32 BPB_TotSec16 = 0x13;     // u16
inline constexpr u32 BPB_Media = 0x15;        // u8
inline constexpr u32 BPB_FATSz16 = 0x16;      // u16
inline constexpr u32 BPB_SecPerTrk = 0x18;    // u16
inline constexpr u32 BPB_NumHeads = 0x1A;     // u16
inline constexpr u32 BPB_HiddSec = 0x1C;      // u32
inline constexpr u32 BPB_TotSec32 = 0x20;     // u32
inline constexpr u32 BS_VolID = 0x27;         // u32
inline constexpr u32 BS_SIGNATURE = 0x1FE;    // 0x55, 0xAA

// MBR partition entry 1 (byte offsets).
inline constexpr u32 MBR_P1_BOOT_FLAG = 0x1BE;
inline constexpr u32 MBR_P1_START_HEAD = 0x1BF;
inline constexpr u32 MBR_P1_START_SECTOR = 0x1C0;  // bits 6-7: start cylinder bits 8-9
inline constexpr u32 MBR_P1_START_CYLINDER = 0x1C1;
inline constexpr u32 MBR_P1_TYPE = 0x1C2;
inline constexpr u32 MBR_P1_END_HEAD = 0x1C3;
inline constexpr u32 MBR_P1_END_SECTOR = 0x1C4;  // bits 6-7: end cylinder bits 8-9
inline constexpr u32 MBR_P1_END_CYLINDER = 0x1C5;
inline constexpr u32 MBR_P1_LBA_START = 0x1C6;   // u32
inline constexpr u32 MBR_P1_LBA_LENGTH = 0x1CA;  // u32
inline constexpr u8 MBR_BOOT_ACTIVE = 0x80;
inline constexpr u8 MBR_TYPE_FAT16_LBA = 0x0E;

// Directory entry fields (byte offsets in a 32-byte entry) and markers.
inline constexpr u32 DIRENT_SIZE = 32;
inline constexpr u32 DIRENT_ATTR = 11;
inline constexpr u32 DIRENT_FIRST_CLUSTER = 26;  // u16
inline constexpr u32 DIRENT_FILE_SIZE = 28;      // u32
inline constexpr u8 DIRENT_END = 0x00;
inline constexpr u8 DIRENT_DOT = 0x2E;
inline constexpr u8 DIRENT_DELETED = 0xE5;
inline constexpr u8 DIRENT_ATTR_LONG_NAME = 0x0F;
inline constexpr u8 DIRENT_ATTR_DIRECTORY = 0x10;

// The image FAT: entries 0 and 1, and the value that ends every run.
inline constexpr u16 KRV_FAT_ENTRY0 = 0xFFF8;
inline constexpr u16 KRV_FAT_ENTRY1 = 0xFFFF;
inline constexpr u16 KRV_FAT_END_OF_RUN = 0xFFFF;

// File sector (in image sectors from the start of the file) of image sector L.
inline u32 KrvFileSector(u32 headerSectors, u32 imageSector) {
    return headerSectors + imageSector;
}

// Positions of a volume in image sectors, derived from its boot sector the way the
// volume engine mounts it. All values are 32-bit so that no field combination wraps.
struct KrvVolumeLayout {
    u32 dwBytesPerSector;
    u32 dwSectorsPerCluster;
    u32 dwNumFats;
    u32 dwSectorsPerFat;
    u32 dwRootEntries;
    u32 dwFirstFatSector;   // F: hidden sectors (low 16 bits) + reserved sectors
    u32 dwRootDirSector;    // R: F + number of FATs x sectors per FAT
    u32 dwRootDirSectors;   // root entries x 32, in sectors, rounded up
    u32 dwFirstDataSector;  // D: R + root directory sectors, the sector of cluster 2
};

// Reads the positions from a 512-byte boot sector. A bytes-per-sector value below 32
// gives no root directory sectors rather than a division by zero; callers that rely
// on the layout check the field themselves.
KrvVolumeLayout ReadKrvVolumeLayout(const u8* bootSector);

// Image sector of FAT copy k (k from 0).
inline u32 KrvFatCopySector(const KrvVolumeLayout& layout, u32 k) {
    return layout.dwFirstFatSector + k * layout.dwSectorsPerFat;
}

// Image sector of cluster c (c of 2 or more).
inline u32 KrvClusterSector(const KrvVolumeLayout& layout, u32 cluster) {
    return layout.dwFirstDataSector + (cluster - 2) * layout.dwSectorsPerCluster;
}
