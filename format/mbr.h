// The master boot record: boot code, four partition entries of 16 bytes from
// MBR_PARTITION_TABLE, and the signature word. Records only: no I/O.
#pragma once

#include "base/types.h"

inline constexpr u32 MBR_SIZE = 512;
inline constexpr u32 MBR_PARTITION_TABLE = 0x1BE;  // boot code lies before it
inline constexpr u32 MBR_PARTITION_ENTRY_SIZE = 16;
inline constexpr u32 MBR_PARTITION_COUNT = 4;
inline constexpr u32 MBR_SIGNATURE = 0x1FE;  // u16
inline constexpr u16 MBR_SIGNATURE_VALUE = 0xAA55;

// Fields of a partition entry (byte offsets in the entry).
inline constexpr u32 PTE_BOOT_FLAG = 0;
inline constexpr u32 PTE_START_HEAD = 1;
inline constexpr u32 PTE_START_SECTOR = 2;  // CHS sector bits 0-5, cylinder bits 8-9 in 6-7
inline constexpr u32 PTE_START_CYLINDER = 3;
inline constexpr u32 PTE_TYPE = 4;
inline constexpr u32 PTE_END_HEAD = 5;
inline constexpr u32 PTE_END_SECTOR = 6;  // as PTE_START_SECTOR
inline constexpr u32 PTE_END_CYLINDER = 7;
inline constexpr u32 PTE_LBA = 8;      // u32 first sector
inline constexpr u32 PTE_LENGTH = 12;  // u32 sectors

// Partition entry 1, the only one this system reads or writes (byte offsets in the MBR).
inline constexpr u32 MBR_PART1 = MBR_PARTITION_TABLE;
inline constexpr u32 MBR_PART1_BOOT_FLAG = MBR_PART1 + PTE_BOOT_FLAG;
inline constexpr u32 MBR_PART1_START_SECTOR = MBR_PART1 + PTE_START_SECTOR;
inline constexpr u32 MBR_PART1_TYPE = MBR_PART1 + PTE_TYPE;
inline constexpr u32 MBR_PART1_LBA = MBR_PART1 + PTE_LBA;
inline constexpr u32 MBR_PART1_LENGTH = MBR_PART1 + PTE_LENGTH;

inline constexpr u8 MBR_BOOT_ACTIVE = 0x80;
inline constexpr u8 MBR_TYPE_FAT16_LBA = 0x0E;
// Highest CHS sector byte whose cylinder bits are clear.
inline constexpr u8 MBR_CHS_SECTOR_MAX = 0x3F;

struct PartitionEntry {
    u8 bootFlag;
    u8 startHead;
    u8 startSector;
    u8 startCylinder;
    u8 type;
    u8 endHead;
    u8 endSector;
    u8 endCylinder;
    u32 lba;
    u32 length;
};

// Entry index (0 to 3) of the partition table in mbr. Format writes the entry's 16
// bytes and nothing else.
void ParsePartitionEntry(const u8* mbr, u32 index, PartitionEntry* entry);
void FormatPartitionEntry(const PartitionEntry& entry, u32 index, u8* mbr);

// The signature word at MBR_SIGNATURE.
u16 MbrSignature(const u8* mbr);
