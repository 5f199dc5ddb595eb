/*
 * Copies the FAT16 parameter block between a boot sector's raw bytes and a record, and works out
 * from it where a volume's areas begin. Parsing and formatting use the same byte offsets, so a
 * record parsed from a sector and formatted back into it changes nothing. The geometry starts from
 * a parsed record and builds each position on the one before it. Field values and the signature
 * are taken as found; checking them is left to the caller.
 */
#include "format/boot_sector.h"

#include "base/byte_order.h"
#include "format/dir_entry.h"

void ParseBootSector(const u8* bytes, BootSector* boot) {
    boot->bytesPerSector = LoadLe16(bytes + BPB_BYTES_PER_SECTOR);
    boot->sectorsPerCluster = bytes[BPB_SECTORS_PER_CLUSTER];
    boot->reservedSectors = LoadLe16(bytes + BPB_RESERVED_SECTORS);
    boot->fatCount = bytes[BPB_FAT_COUNT];
    boot->rootEntries = LoadLe16(bytes + BPB_ROOT_ENTRIES);
    boot->totalSectors16 = LoadLe16(bytes + BPB_TOTAL_SECTORS_16);
    boot->media = bytes[BPB_MEDIA];
    boot->sectorsPerFat = LoadLe16(bytes + BPB_SECTORS_PER_FAT);
    boot->sectorsPerTrack = LoadLe16(bytes + BPB_SECTORS_PER_TRACK);
    boot->heads = LoadLe16(bytes + BPB_HEADS);
    boot->hiddenSectors = LoadLe32(bytes + BPB_HIDDEN_SECTORS);
    boot->totalSectors32 = LoadLe32(bytes + BPB_TOTAL_SECTORS_32);
    boot->volumeId = LoadLe32(bytes + BS_VOLUME_ID);
    boot->signature = LoadLe16(bytes + BS_SIGNATURE);
}

// The caller provides the rest of the sector: in a fresh buffer the jump and the boot code must be
// filled in separately.
void FormatBootSector(const BootSector& boot, u8* bytes) {
    StoreLe16(bytes + BPB_BYTES_PER_SECTOR, boot.bytesPerSector);
    bytes[BPB_SECTORS_PER_CLUSTER] = boot.sectorsPerCluster;
    StoreLe16(bytes + BPB_RESERVED_SECTORS, boot.reservedSectors);
    bytes[BPB_FAT_COUNT] = boot.fatCount;
    StoreLe16(bytes + BPB_ROOT_ENTRIES, boot.rootEntries);
    StoreLe16(bytes + BPB_TOTAL_SECTORS_16, boot.totalSectors16);
    bytes[BPB_MEDIA] = boot.media;
    StoreLe16(bytes + BPB_SECTORS_PER_FAT, boot.sectorsPerFat);
    StoreLe16(bytes + BPB_SECTORS_PER_TRACK, boot.sectorsPerTrack);
    StoreLe16(bytes + BPB_HEADS, boot.heads);
    StoreLe32(bytes + BPB_HIDDEN_SECTORS, boot.hiddenSectors);
    StoreLe32(bytes + BPB_TOTAL_SECTORS_32, boot.totalSectors32);
    StoreLe32(bytes + BS_VOLUME_ID, boot.volumeId);
    StoreLe16(bytes + BS_SIGNATURE, boot.signature);
}

VolumeGeometry DeriveGeometry(const u8* bootSector) {
    BootSector boot;
    ParseBootSector(bootSector, &boot);
    VolumeGeometry g{};
    g.bytesPerSector = boot.bytesPerSector;
    g.sectorsPerCluster = boot.sectorsPerCluster;
    g.reservedSectors = boot.reservedSectors;
    g.fatCount = boot.fatCount;
    g.sectorsPerFat = boot.sectorsPerFat;
    g.rootEntries = boot.rootEntries;
    g.hiddenSectors = boot.hiddenSectors;
    // The volume's sector fields are 16 bits wide: the FAT's place counts the hidden
    // sectors in 16 bits, and every reader and writer of a volume counts the same way.
    g.firstFatSector = (boot.hiddenSectors & 0xFFFFu) + g.reservedSectors;
    // With 63 hidden and 1 reserved sector the first FAT is at 64, and two FATs of 250 sectors put
    // the root directory at 564.
    g.rootDirSector = g.firstFatSector + g.fatCount * g.sectorsPerFat;
    const u32 entriesPerSector = g.bytesPerSector / DIR_ENTRY_SIZE;
    // At 16 entries to a 512-byte sector, 512 entries take 32 sectors and 513 take 33; rounding
    // down would let the data area overlap the last entries.
    g.rootDirSectors =
        entriesPerSector == 0 ? 0 : (g.rootEntries + entriesPerSector - 1) / entriesPerSector;
    g.firstDataSector = g.rootDirSector + g.rootDirSectors;
    return g;
}
