#include "fat/fat_volume.h"

#include <cstring>
#include <new>

#include "disk/disk_device.h"
#include "base/byte_order.h"

namespace {

// Bytes of a FAT that holds an entry for every 16-bit cluster number.
constexpr u64 MAX_FAT_BYTES = 65536u * 2u;

constexpr u32 LAST_16BIT_SECTOR = 0xFFFF;

// The geometry a boot sector and partition entry describe, in 32 bits, before it is
// known to fit the volume's 16-bit fields.
struct Geometry {
    u32 dwBytesPerSector;
    u32 dwSectorsPerCluster;
    u32 dwFirstFatSector;
    u32 dwRootDirSector;
    u32 dwRootDirSectors;
    u32 dwFirstDataSector;
    u32 dwRootEntries;
    u32 dwSectorsPerFat;
};

bool IsPowerOfTwo(u32 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Derives the layout and tells whether the engine can work on it without reading or
// later writing back a FAT or root directory somewhere else than where they are.
bool CheckGeometry(const u8* sector0, const u8* boot, Geometry* g) {
    const u32 partitionStart = LoadLe32(sector0 + MBR_PART1_LBA);
    const u32 partitionSectors = LoadLe32(sector0 + MBR_PART1_LENGTH);
    const u32 hiddenSectors = LoadLe32(boot + BPB_HIDDEN_SECTORS);
    const u32 reservedSectors = LoadLe16(boot + BPB_RESERVED_SECTORS);
    const u32 fatCount = boot[BPB_FAT_COUNT];

    g->dwBytesPerSector = LoadLe16(boot + BPB_BYTES_PER_SECTOR);
    g->dwSectorsPerCluster = boot[BPB_SECTORS_PER_CLUSTER];
    g->dwRootEntries = LoadLe16(boot + BPB_ROOT_ENTRIES);
    g->dwSectorsPerFat = LoadLe16(boot + BPB_SECTORS_PER_FAT);

    if (g->dwBytesPerSector < DIR_ENTRY_SIZE || !IsPowerOfTwo(g->dwBytesPerSector))
        return false;
    // Without reserved sectors the FAT would lie on the boot sector.
    if (g->dwSectorsPerCluster == 0 || reservedSectors == 0)
        return false;
    if (fatCount == 0 || g->dwSectorsPerFat == 0)
        return false;
    // 16-bit cluster numbers reach 65536 entries of 2 bytes; a FAT much larger than
    // that is damage, and keeping it in memory could cost gigabytes.
    if (static_cast<u64>(g->dwSectorsPerFat) * g->dwBytesPerSector >
        MAX_FAT_BYTES + g->dwBytesPerSector)
        return false;
    // A FAT16 volume keeps its root directory in a fixed area; without one it is not FAT16.
    if (g->dwRootEntries == 0)
        return false;
    // The FAT's place comes from the hidden-sector count while the boot sector was
    // found through the partition table; when they disagree one of them is wrong.
    if (hiddenSectors != partitionStart)
        return false;
    // wDirEntriesPerCluster is 16 bits wide.
    if (g->dwBytesPerSector * g->dwSectorsPerCluster / DIR_ENTRY_SIZE > 0xFFFF)
        return false;

    const u32 entriesPerSector = g->dwBytesPerSector / DIR_ENTRY_SIZE;
    // In 64 bits no sum wraps before it is compared with the 16-bit fields.
    const u64 firstFat = static_cast<u64>(hiddenSectors) + reservedSectors;
    const u64 rootDir = firstFat + static_cast<u64>(fatCount) * g->dwSectorsPerFat;
    const u64 rootDirSectors = (g->dwRootEntries + entriesPerSector - 1) / entriesPerSector;
    const u64 firstData = rootDir + rootDirSectors;
    if (firstData > LAST_16BIT_SECTOR)
        return false;
    if (firstData > static_cast<u64>(partitionStart) + partitionSectors)
        return false;

    g->dwFirstFatSector = static_cast<u32>(firstFat);
    g->dwRootDirSector = static_cast<u32>(rootDir);
    g->dwRootDirSectors = static_cast<u32>(rootDirSectors);
    g->dwFirstDataSector = static_cast<u32>(firstData);
    return true;
}

u8* AllocZeroed(u32 bytes) {
    u8* p = new (std::nothrow) u8[bytes == 0 ? 1 : bytes];
    if (p != nullptr)
        std::memset(p, 0, bytes == 0 ? 1 : bytes);
    return p;
}

// The first cluster from start below bound whose FAT entry is free; 0 when none is.
u16 FindFreeCluster(const FatVolume* volume, u32 start, u32 bound) {
    for (u32 c = start; c < bound; ++c) {
        u16 value = 0;
        if (GetFatEntry(volume, c, &value) == 0 && value == FAT_FREE)
            return static_cast<u16>(c);
    }
    return 0;
}

}  // namespace

void ParseDirEntry(const u8* bytes, DirEntry* entry) {
    std::memcpy(entry->name, bytes + DIR_NAME, sizeof entry->name);
    std::memcpy(entry->ext, bytes + DIR_EXT, sizeof entry->ext);
    entry->bAttr = bytes[DIR_ATTR];
    entry->wFirstCluster = LoadLe16(bytes + DIR_FIRST_CLUSTER);
    entry->dwFileSize = LoadLe32(bytes + DIR_FILE_SIZE);
}

void FormatDirEntry(const DirEntry& entry, u8* bytes) {
    std::memcpy(bytes + DIR_NAME, entry.name, sizeof entry.name);
    std::memcpy(bytes + DIR_EXT, entry.ext, sizeof entry.ext);
    bytes[DIR_ATTR] = entry.bAttr;
    StoreLe16(bytes + DIR_FIRST_CLUSTER, entry.wFirstCluster);
    StoreLe32(bytes + DIR_FILE_SIZE, entry.dwFileSize);
}

u16 EntryFirstCluster(const u8* entry) {
    return LoadLe16(entry + DIR_FIRST_CLUSTER);
}
void SetEntryFirstCluster(u8* entry, u16 cluster) {
    StoreLe16(entry + DIR_FIRST_CLUSTER, cluster);
}
u32 EntryFileSize(const u8* entry) {
    return LoadLe32(entry + DIR_FILE_SIZE);
}
void SetEntryFileSize(u8* entry, u32 size) {
    StoreLe32(entry + DIR_FILE_SIZE, size);
}

u32 FatEntryCount(const FatVolume* volume) {
    if (volume->pFat == nullptr)
        return 0;
    return static_cast<u32>(volume->wSectorsPerFat) * volume->wBytesPerSector / 2;
}

int GetFatEntry(const FatVolume* volume, u32 index, u16* value) {
    if (index >= FatEntryCount(volume))
        return -1;
    *value = LoadLe16(volume->pFat + 2 * index);
    return 0;
}

int SetFatEntry(FatVolume* volume, u32 index, u16 value) {
    if (index >= FatEntryCount(volume))
        return -1;
    StoreLe16(volume->pFat + 2 * index, value);
    return 0;
}

bool IsDataCluster(const FatVolume* volume, u32 cluster) {
    return cluster >= FIRST_DATA_CLUSTER && cluster < FatEntryCount(volume);
}

int MountVolume(FatVolume* volume, u8* sector0, u8* bootSector) {
    if (volume->pfnReadSectors(volume, 0, 1, sector0, MOUNT_SECTOR_BYTES) != 0)
        return -1;
    if (sector0[MBR_PART1_START_SECTOR] > 0x3F)
        return -1;
    const u32 partitionStart = LoadLe32(sector0 + MBR_PART1_LBA);
    if (volume->pfnReadSectors(volume, partitionStart, 1, bootSector, MOUNT_SECTOR_BYTES) != 0) {
        return -1;
    }

    Geometry g;
    if (!CheckGeometry(sector0, bootSector, &g))
        return -1;

    volume->wBytesPerSector = static_cast<u16>(g.dwBytesPerSector);
    volume->dwPartitionSectors = LoadLe32(sector0 + MBR_PART1_LENGTH);
    volume->wFirstFatSector = static_cast<u16>(g.dwFirstFatSector);
    volume->wRootDirSector = static_cast<u16>(g.dwRootDirSector);
    volume->wRootEntries = static_cast<u16>(g.dwRootEntries);
    volume->wSectorsPerCluster = static_cast<u16>(g.dwSectorsPerCluster);
    volume->wRootDirSectors = static_cast<u16>(g.dwRootDirSectors);
    volume->wSectorsPerFat = static_cast<u16>(g.dwSectorsPerFat);
    volume->wFirstDataSector = static_cast<u16>(g.dwFirstDataSector);
    volume->dwBytesPerCluster = g.dwSectorsPerCluster * g.dwBytesPerSector;
    volume->wDirEntriesPerCluster = static_cast<u16>(volume->dwBytesPerCluster / DIR_ENTRY_SIZE);
    // The partition length is counted from the partition's start and the first data
    // sector from the medium's, so the bound falls short by the hidden sectors'
    // worth of clusters. A partition shorter than that offset leaves no cluster to
    // hand out rather than a wrapped bound; a bound past 16 bits is held at the top.
    u32 clusters = 0;
    if (volume->dwPartitionSectors > volume->wFirstDataSector) {
        clusters =
            (volume->dwPartitionSectors - volume->wFirstDataSector) / volume->wSectorsPerCluster;
    }
    volume->wClusterCount = static_cast<u16>(clusters > 0xFFFF ? 0xFFFF : clusters);

    const u32 fatBytes = g.dwSectorsPerFat * g.dwBytesPerSector;
    volume->pFat = AllocZeroed(fatBytes);
    if (volume->pFat == nullptr)
        return -1;
    if (volume->pfnReadSectors(volume, volume->wFirstFatSector, volume->wSectorsPerFat,
                               volume->pFat, fatBytes) != 0) {
        return -1;
    }

    const u32 rootBytes = g.dwRootDirSectors * g.dwBytesPerSector;
    volume->pRootDir = AllocZeroed(rootBytes);
    if (volume->pRootDir == nullptr)
        return -1;
    if (volume->pfnReadSectors(volume, volume->wRootDirSector, volume->wRootDirSectors,
                               volume->pRootDir, rootBytes) != 0) {
        return -1;
    }
    return 0;
}

void ReleaseVolume(FatVolume* volume) {
    delete[] volume->pFat;
    volume->pFat = nullptr;
    delete[] volume->pRootDir;
    volume->pRootDir = nullptr;
}

u32 ClusterToSector(const FatVolume* volume, u16 cluster) {
    return volume->wFirstDataSector +
           static_cast<u32>(volume->wSectorsPerCluster) * (static_cast<u32>(cluster) - 2u);
}

int ReadCluster(FatVolume* volume, u16 cluster, void* buffer, u32 bufferBytes) {
    if (!IsDataCluster(volume, cluster))
        return -1;
    const u32 bytes =
        bufferBytes < volume->dwBytesPerCluster ? bufferBytes : volume->dwBytesPerCluster;
    return volume->pfnReadSectors(volume, ClusterToSector(volume, cluster),
                                  volume->wSectorsPerCluster, buffer, bytes) < 0
               ? -1
               : 0;
}

int WriteCluster(FatVolume* volume, u16 cluster, void* buffer, u32 bufferBytes) {
    // Clusters 0 and 1 map onto the root directory and the FAT.
    if (!IsDataCluster(volume, cluster))
        return -1;
    const u32 bytes =
        bufferBytes < volume->dwBytesPerCluster ? bufferBytes : volume->dwBytesPerCluster;
    return volume->pfnWriteSectors(volume, ClusterToSector(volume, cluster),
                                   volume->wSectorsPerCluster, buffer, bytes) < 0
               ? -1
               : 0;
}

int ReadClusterChain(FatVolume* volume, void* buffer, u16* cluster, int mostClusters) {
    if (*cluster >= FAT_END_MIN)
        return 0;
    u8* out = static_cast<u8*>(buffer);
    int count = 0;
    while (count < mostClusters) {
        if (ReadCluster(volume, *cluster, out, volume->dwBytesPerCluster) != 0)
            return -1;
        u16 next = 0;
        GetFatEntry(volume, *cluster, &next);  // in range: ReadCluster checked the cluster
        *cluster = next;
        out += volume->dwBytesPerCluster;
        ++count;
        if (next >= FAT_END_MIN)
            break;
    }
    return count;
}

int CountClusterChain(const FatVolume* volume, u16 firstCluster) {
    const u32 limit = FatEntryCount(volume);
    u32 count = 0;
    u16 cluster = firstCluster;
    while (cluster < FAT_END_MIN) {
        // A chain without a loop visits each entry at most once.
        if (!IsDataCluster(volume, cluster) || count >= limit)
            return -1;
        GetFatEntry(volume, cluster, &cluster);
        ++count;
    }
    return static_cast<int>(count);
}

u16 AllocCluster(FatVolume* volume, u16 previousCluster) {
    if (previousCluster != 0 && previousCluster >= FatEntryCount(volume))
        return 0;
    u32 bound = volume->wClusterCount;
    if (bound > FatEntryCount(volume))
        bound = FatEntryCount(volume);
    // Entries 0 and 1 hold the media byte and flags; handing out 0 would read as
    // "none free", and cluster 1 maps onto the root directory.
    const u32 start = volume->wNextFreeCluster < FIRST_DATA_CLUSTER ? FIRST_DATA_CLUSTER
                                                                    : volume->wNextFreeCluster;
    u16 cluster = FindFreeCluster(volume, start, bound);
    if (cluster == 0) {
        volume->wNextFreeCluster = 0;
        if (start == FIRST_DATA_CLUSTER)
            return 0;
        cluster = FindFreeCluster(volume, FIRST_DATA_CLUSTER, bound);
        if (cluster == 0)
            return 0;
    }
    if (previousCluster != 0)
        SetFatEntry(volume, previousCluster, cluster);
    volume->wNextFreeCluster = cluster;
    SetFatEntry(volume, cluster, FAT_END);
    return cluster;
}

int ReadSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes) {
    DiskDevice* device = static_cast<DiskDevice*>(volume->pOwner);
    return device->ReadSectors(first, count, buffer, bufferBytes) ? 0 : -1;
}

int WriteSectorsCallback(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes) {
    DiskDevice* device = static_cast<DiskDevice*>(volume->pOwner);
    return device->WriteSectors(first, count, buffer, bufferBytes) ? 0 : -1;
}
