// One FAT16 volume reached through two sector callbacks: mounting, the mapping of
// clusters to sectors, cluster input and output, chains and the free-cluster
// allocator. The engine keeps FAT copy 1 and the root directory in memory, prints
// nothing and returns 0/-1 or a count.
#pragma once

#include "base/types.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"

struct FatVolume;

// Moves count sectors from sector first of the callback's medium; bufferBytes is
// the size of buffer. Returns 0 on success, -1 on failure.
using SectorCallback = int (*)(FatVolume* volume, u32 first, u32 count, void* buffer,
                               u32 bufferBytes);

// Sector numbers are counted from the start of the medium (sector 0 holds the
// partition table). The user zero-fills the record, sets pOwner and the two
// callbacks, mounts it and releases it with ReleaseVolume on every path.
struct FatVolume {
    u16 wFirstFatSector;
    u16 wRootDirSector;
    u16 wFirstDataSector;
    u16 wSectorsPerFat;
    u16 wBytesPerSector;
    u16 wRootDirSectors;
    u16 wRootEntries;
    u16 wSectorsPerCluster;
    u16 wHeaderSectors;  // sectors of an image file before the medium's sector 0
    u16 wClusterCount;   // exclusive bound of the clusters the allocator hands out
    u16 wDirEntriesPerCluster;
    u16 wNextFreeCluster;
    u32 dwBytesPerCluster;
    u32 dwPartitionSectors;
    // The boot sector's hidden-sector count as the medium holds it; the geometry
    // counts the partition's start where the two differ (see MountVolume).
    u32 dwBootHiddenSectors;
    u8* pFat;      // FAT copy 1: wSectorsPerFat x wBytesPerSector bytes of u16 entries
    u8* pRootDir;  // wRootDirSectors x wBytesPerSector bytes of 32-byte entries
    void* pOwner;
    SectorCallback pfnReadSectors;
    SectorCallback pfnWriteSectors;
};

// ---- FAT entries ----------------------------------------------------------

// Entries the in-memory FAT holds: wSectorsPerFat x wBytesPerSector / 2, 0 without pFat.
u32 FatEntryCount(const FatVolume* volume);
// Entry index of pFat; -1 (value untouched) when index is not below FatEntryCount.
int GetFatEntry(const FatVolume* volume, u32 index, u16* value);
int SetFatEntry(FatVolume* volume, u32 index, u16 value);
// True for a cluster number that names data: 2 or more and below FatEntryCount.
bool IsDataCluster(const FatVolume* volume, u32 cluster);

inline constexpr u32 MOUNT_SECTOR_BYTES = 512;  // size of each MountVolume buffer

// ---- Operations -------------------------------------------------------------

// Data clusters of a FAT volume, as FAT itself decides its type: 4085 to 65524 make
// a FAT16 volume, fewer a FAT12 one, more a FAT32 one.
inline constexpr u32 FAT16_MIN_DATA_CLUSTERS = 4085;
inline constexpr u32 FAT16_MAX_DATA_CLUSTERS = 65524;

// Why MountVolume refused a volume; the caller reports it.
enum class MountFailure {
    None,
    ReadFailed,           // sector 0, the boot sector, the FAT or the root could not be read
    NoPartition,          // partition entry 1 is empty: no table, or the volume lies elsewhere
    ChsStartBeyond,       // partition entry 1's CHS start-sector byte is above 0x3F
    SectorSize,           // bytes per sector below 32 or not a power of two
    NoClusterSize,        // 0 sectors per cluster
    Fat32,                // a FAT32 parameter block, or more than FAT16_MAX_DATA_CLUSTERS
    Fat12,                // fewer than FAT16_MIN_DATA_CLUSTERS data clusters
    NoReservedSectors,    // the FAT would lie on the boot sector
    NoFat,                // 0 FATs or 0 sectors per FAT
    FatTooLarge,          // a FAT larger than 65536 entries need
    NoRootDirectory,      // 0 root entries
    HiddenSectorsDiffer,  // the hidden-sector count is not the partition's start, and no table
    ClusterTooLarge,      // more directory entries in a cluster than 16 bits count
    BeyondSector65535,    // the FAT, root directory or data area lies beyond sector 65535
    BeyondPartition,      // the data area begins beyond the end of the partition
    NoMemory,             // the FAT or the root directory could not be allocated
};

// Data clusters the boot sector's fields give (BOOT_SECTOR_SIZE bytes): the volume's
// sectors (the 16-bit count, or the 32-bit one when it is 0) less the reserved
// sectors, the FATs (the 16-bit size, or the 32-bit one when it is 0) and the root
// directory, in clusters; 0 when the sizes leave no data area or the sector size or
// cluster size is 0.
u32 DataClusterCount(const u8* bootSector);

// Reads sector 0 into sector0 and partition 1's boot sector into bootSector (both
// MOUNT_SECTOR_BYTES), derives the geometry and reads FAT copy 1 and the root
// directory. Returns 0, or -1 for a failed read or allocation and for a volume the
// engine cannot handle safely: an empty partition entry 1 or one whose CHS
// start-sector byte is above 0x3F; bytes per sector below 32 or not a power of two;
// 0 sectors per cluster; a FAT12 or FAT32 volume (by its cluster count, or a FAT32
// parameter block); 0 reserved sectors, 0 FATs, 0 sectors per FAT, 0 root entries
// or a FAT larger than 65536 entries need; a hidden-sector count that differs from
// the partition's start where sector 0 holds no partition table (no signature, or
// entry 1 naming sector 0); a FAT, root directory or data area beyond sector 65535 or
// beyond the end of the partition. Nothing but sectors 0 and the boot sector is read
// from a refused volume. Where a partition table places the volume and the hidden
// sectors differ from its start, bootSector receives the partition's start in their
// field and dwBootHiddenSectors keeps the medium's count. pFat and pRootDir may be set after a
// failure; call ReleaseVolume in any case. With failure given, it receives why the mount failed
// (MountFailure::None after a mount).
int MountVolume(FatVolume* volume, u8* sector0, u8* bootSector);
int MountVolume(FatVolume* volume, u8* sector0, u8* bootSector, MountFailure* failure);
// Frees pFat and pRootDir and clears them; a second call does nothing.
void ReleaseVolume(FatVolume* volume);

// First sector of a cluster, in 32-bit arithmetic; 0 and 1 map below the data area.
u32 ClusterToSector(const FatVolume* volume, u16 cluster);
// Moves one whole cluster of sectors; the byte count given to the callback is the
// smaller of dwBytesPerCluster and bufferBytes. -1 when the callback fails or the
// cluster is not a data cluster (IsDataCluster).
int ReadCluster(FatVolume* volume, u16 cluster, void* buffer, u32 bufferBytes);
int WriteCluster(FatVolume* volume, u16 cluster, void* buffer, u32 bufferBytes);

// Reads up to mostClusters clusters along the chain from *cluster into buffer
// (mostClusters x dwBytesPerCluster bytes) and leaves in *cluster the next cluster
// to read or an end mark, so a long chain is read by further calls. Returns the
// clusters read (0 for an end mark), or -1 when a read fails or the chain names a
// cluster that is not a data cluster; *cluster then names that cluster. A chain
// followed over several calls can loop: check it first with CountClusterChain.
int ReadClusterChain(FatVolume* volume, void* buffer, u16* cluster, int mostClusters);
// Clusters of the chain from firstCluster up to its end mark (0 when firstCluster is
// an end mark); -1 when the chain leaves the data clusters or is longer than the FAT
// has entries, which only a loop can make it.
int CountClusterChain(const FatVolume* volume, u16 firstCluster);

// Next-fit allocation below wClusterCount (and below FatEntryCount), from
// wNextFreeCluster with one wrap to cluster 2. Links previousCluster (0 = none) to
// the new cluster, marks the new one FAT_END and returns it; 0 when none is free or
// previousCluster has no FAT entry. Changes the in-memory FAT only.
u16 AllocCluster(FatVolume* volume, u16 previousCluster);

// Sector callbacks of a device volume: pOwner is a DiskDevice.
int ReadSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes);
int WriteSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes);
