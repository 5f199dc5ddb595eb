// The FAT16 boot sector with its parameter block, and the volume geometry that
// follows from it. Records only: no I/O.
#pragma once

#include "base/types.h"

inline constexpr u32 BOOT_SECTOR_SIZE = 512;

// Fields of the boot sector (byte offsets).
inline constexpr u32 BS_JUMP = 0x00;  // 3 bytes: the jump to the boot code
inline constexpr u32 BS_JUMP_BYTES = 3;
inline constexpr u32 BPB_BYTES_PER_SECTOR = 0x0B;     // u16
inline constexpr u32 BPB_SECTORS_PER_CLUSTER = 0x0D;  // u8
inline constexpr u32 BPB_RESERVED_SECTORS = 0x0E;     // u16
inline constexpr u32 BPB_FAT_COUNT = 0x10;            // u8
inline constexpr u32 BPB_ROOT_ENTRIES = 0x11;         // u16
inline constexpr u32 BPB_TOTAL_SECTORS_16 = 0x13;     // u16
inline constexpr u32 BPB_MEDIA = 0x15;                // u8
inline constexpr u32 BPB_SECTORS_PER_FAT = 0x16;      // u16
inline constexpr u32 BPB_SECTORS_PER_TRACK = 0x18;    // u16
inline constexpr u32 BPB_HEADS = 0x1A;                // u16
inline constexpr u32 BPB_HIDDEN_SECTORS = 0x1C;       // u32
inline constexpr u32 BPB_TOTAL_SECTORS_32 = 0x20;     // u32
inline constexpr u32 BS_VOLUME_ID = 0x27;             // u32
inline constexpr u32 BS_BOOT_CODE = 0x3E;             // boot code, up to the signature
inline constexpr u32 BS_SIGNATURE = 0x1FE;            // u16
inline constexpr u16 BS_SIGNATURE_VALUE = 0xAA55;

// The parameter block fields and the signature. Format writes these fields and
// nothing else, so that a parsed and formatted sector keeps every other byte.
struct BootSector {
    u16 bytesPerSector;
    u8 sectorsPerCluster;
    u16 reservedSectors;
    u8 fatCount;
    u16 rootEntries;
    u16 totalSectors16;
    u8 media;
    u16 sectorsPerFat;
    u16 sectorsPerTrack;
    u16 heads;
    u32 hiddenSectors;
    u32 totalSectors32;
    u32 volumeId;
    u16 signature;
};

void ParseBootSector(const u8* bytes, BootSector* boot);
void FormatBootSector(const BootSector& boot, u8* bytes);

// The positions of a volume, in sectors from the start of the medium, and the
// fields they come from. All values are 32 bits wide and no sum of the 8- and
// 16-bit fields wraps in them.
struct VolumeGeometry {
    u32 bytesPerSector;
    u32 sectorsPerCluster;
    u32 reservedSectors;
    u32 fatCount;
    u32 sectorsPerFat;
    u32 rootEntries;
    u32 hiddenSectors;    // the whole 32-bit field
    u32 firstFatSector;   // F: the low 16 bits of the hidden sectors + reserved sectors
    u32 rootDirSector;    // R: F + FAT count x sectors per FAT
    u32 rootDirSectors;   // root entries x 32 bytes in sectors, rounded up
    u32 firstDataSector;  // D: R + root directory sectors, the sector of cluster 2
};

// Derives the geometry from a boot sector of BOOT_SECTOR_SIZE bytes. Nothing is
// refused here: with fewer than 32 bytes per sector the root directory has 0
// sectors rather than a division by zero; each user checks the fields it relies on.
VolumeGeometry DeriveGeometry(const u8* bootSector);
