/*
 * Moves single 16-byte partition entries between a master boot record's bytes and PartitionEntry,
 * and reads the record's signature word. Parsing and formatting use the same offsets, so an entry
 * read and written back unchanged leaves the sector as it was. No function here checks the
 * signature or the index.
 */
#include "format/mbr.h"

#include "base/byte_order.h"

void ParsePartitionEntry(const u8* mbr, u32 index, PartitionEntry* entry) {
    const u8* p = mbr + MBR_PARTITION_TABLE + static_cast<size_t>(index) * MBR_PARTITION_ENTRY_SIZE;
    entry->bootFlag = p[PTE_BOOT_FLAG];
    entry->startHead = p[PTE_START_HEAD];
    entry->startSector = p[PTE_START_SECTOR];
    entry->startCylinder = p[PTE_START_CYLINDER];
    entry->type = p[PTE_TYPE];
    entry->endHead = p[PTE_END_HEAD];
    entry->endSector = p[PTE_END_SECTOR];
    entry->endCylinder = p[PTE_END_CYLINDER];
    entry->lba = LoadLe32(p + PTE_LBA);
    entry->length = LoadLe32(p + PTE_LENGTH);
}

void FormatPartitionEntry(const PartitionEntry& entry, u32 index, u8* mbr) {
    // Entry 3 ends at 0x1BE + 4 x 16 = 0x1FE, so an index of 4 would overwrite the signature.
    u8* p = mbr + MBR_PARTITION_TABLE + static_cast<size_t>(index) * MBR_PARTITION_ENTRY_SIZE;
    p[PTE_BOOT_FLAG] = entry.bootFlag;
    p[PTE_START_HEAD] = entry.startHead;
    p[PTE_START_SECTOR] = entry.startSector;
    p[PTE_START_CYLINDER] = entry.startCylinder;
    p[PTE_TYPE] = entry.type;
    p[PTE_END_HEAD] = entry.endHead;
    p[PTE_END_SECTOR] = entry.endSector;
    p[PTE_END_CYLINDER] = entry.endCylinder;
    StoreLe32(p + PTE_LBA, entry.lba);
    StoreLe32(p + PTE_LENGTH, entry.length);
}

u16 MbrSignature(const u8* mbr) {
    return LoadLe16(mbr + MBR_SIGNATURE);
}
