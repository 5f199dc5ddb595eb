#include "fat/fat_volume.h"

#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "disk/disk_device.h"
#include "format/boot_sector.h"
#include "format/mbr.h"

namespace {

// Bytes of a FAT that holds an entry for every 16-bit cluster number.
constexpr u64 MAX_FAT_BYTES = u64{65536} * 2;

constexpr u32 LAST_16BIT_SECTOR = 0xFFFF;

bool IsPowerOfTwo(u32 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The FAT32 parameter block's 32-bit FAT size; its 16-bit one is then 0.
constexpr u32 BPB_SECTORS_PER_FAT_32 = 0x24;

// Why the engine cannot work on the geometry without reading or later writing back
// a FAT or root directory somewhere else than where they are; None when it can.
MountFailure CheckGeometry(const PartitionEntry& partition, const u8* bootSector,
                           const VolumeGeometry& g) {
    if (g.bytesPerSector < DIR_ENTRY_SIZE || !IsPowerOfTwo(g.bytesPerSector))
        return MountFailure::SectorSize;
    if (g.sectorsPerCluster == 0)
        return MountFailure::NoClusterSize;
    // A FAT32 volume keeps its FAT size in the 32-bit field alone.
    if (g.sectorsPerFat == 0 && LoadLe32(bootSector + BPB_SECTORS_PER_FAT_32) != 0)
        return MountFailure::Fat32;
    // Without reserved sectors the FAT would lie on the boot sector.
    if (g.reservedSectors == 0)
        return MountFailure::NoReservedSectors;
    if (g.fatCount == 0 || g.sectorsPerFat == 0)
        return MountFailure::NoFat;
    // FAT's own rule: the cluster count alone makes a volume FAT12, FAT16 or FAT32,
    // and a FAT of 12-bit entries read as 16-bit ones would be written back damaged.
    const u32 clusters = DataClusterCount(bootSector);
    if (clusters < FAT16_MIN_DATA_CLUSTERS)
        return MountFailure::Fat12;
    if (clusters > FAT16_MAX_DATA_CLUSTERS)
        return MountFailure::Fat32;
    // 16-bit cluster numbers reach 65536 entries of 2 bytes; a FAT much larger than
    // that is damage, and keeping it in memory could cost gigabytes.
    if (static_cast<u64>(g.sectorsPerFat) * g.bytesPerSector > MAX_FAT_BYTES + g.bytesPerSector)
        return MountFailure::FatTooLarge;
    // A FAT16 volume keeps its root directory in a fixed area; without one it is not FAT16.
    if (g.rootEntries == 0)
        return MountFailure::NoRootDirectory;
    // The FAT's place comes from the hidden-sector count while the boot sector was
    // found through the partition table; when they disagree one of them is wrong.
    if (g.hiddenSectors != partition.lba)
        return MountFailure::HiddenSectorsDiffer;
    // wDirEntriesPerCluster is 16 bits wide.
    if (g.bytesPerSector * g.sectorsPerCluster / DIR_ENTRY_SIZE > 0xFFFF)
        return MountFailure::ClusterTooLarge;
    // The geometry counts the hidden sectors in 16 bits; a count beyond them puts
    // the FAT past sector 65535 as surely as a data area beyond it does.
    if (g.hiddenSectors > LAST_16BIT_SECTOR || g.firstDataSector > LAST_16BIT_SECTOR)
        return MountFailure::BeyondSector65535;
    if (g.firstDataSector > static_cast<u64>(partition.lba) + partition.length)
        return MountFailure::BeyondPartition;
    return MountFailure::None;
}

// A sector 0 with the table's signature whose entry 1 names a sector behind it; a
// volume that begins at sector 0 has no table of its own.
bool HoldsPartitionTable(const u8* sector0, const PartitionEntry& partition) {
    return MbrSignature(sector0) == MBR_SIGNATURE_VALUE && partition.lba != 0;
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

u32 FatEntryCount(const FatVolume* volume) {
    if (volume->pFat == nullptr)
        return 0;
    return static_cast<u32>(volume->wSectorsPerFat) * volume->wBytesPerSector / 2;
}

int GetFatEntry(const FatVolume* volume, u32 index, u16* value) {
    if (index >= FatEntryCount(volume))
        return -1;
    *value = LoadLe16(volume->pFat + 2 * size_t{index});
    return 0;
}

int SetFatEntry(FatVolume* volume, u32 index, u16 value) {
    if (index >= FatEntryCount(volume))
        return -1;
    StoreLe16(volume->pFat + 2 * size_t{index}, value);
    return 0;
}

bool IsDataCluster(const FatVolume* volume, u32 cluster) {
    return cluster >= FIRST_DATA_CLUSTER && cluster < FatEntryCount(volume);
}

u32 DataClusterCount(const u8* bootSector) {
    BootSector boot;
    ParseBootSector(bootSector, &boot);
    const u32 entriesPerSector = boot.bytesPerSector / DIR_ENTRY_SIZE;
    if (entriesPerSector == 0 || boot.sectorsPerCluster == 0)
        return 0;
    const u64 volumeSectors = boot.totalSectors16 != 0 ? boot.totalSectors16 : boot.totalSectors32;
    const u64 fatSectors = boot.sectorsPerFat != 0 ? boot.sectorsPerFat
                                                   : LoadLe32(bootSector + BPB_SECTORS_PER_FAT_32);
    const u64 rootSectors = (boot.rootEntries + entriesPerSector - 1) / entriesPerSector;
    const u64 overhead = boot.reservedSectors + boot.fatCount * fatSectors + rootSectors;
    if (volumeSectors <= overhead)
        return 0;
    return static_cast<u32>((volumeSectors - overhead) / boot.sectorsPerCluster);
}

int MountVolume(FatVolume* volume, u8* sector0, u8* bootSector) {
    return MountVolume(volume, sector0, bootSector, nullptr);
}

int MountVolume(FatVolume* volume, u8* sector0, u8* bootSector, MountFailure* failure) {
    MountFailure unused = MountFailure::None;
    MountFailure& why = failure != nullptr ? *failure : unused;
    why = MountFailure::ReadFailed;
    if (volume->pfnReadSectors(volume, 0, 1, sector0, MOUNT_SECTOR_BYTES) != 0)
        return -1;
    PartitionEntry partition;
    ParsePartitionEntry(sector0, 0, &partition);
    // An empty entry 1 would name sector 0 itself as the boot sector.
    if (partition.length == 0) {
        why = MountFailure::NoPartition;
        return -1;
    }
    if (partition.startSector > MBR_CHS_SECTOR_MAX) {
        why = MountFailure::ChsStartBeyond;
        return -1;
    }
    if (volume->pfnReadSectors(volume, partition.lba, 1, bootSector, MOUNT_SECTOR_BYTES) != 0) {
        return -1;
    }

    // The partition table says where the volume lies. A boot sector that counts other
    // hidden sectors (a formatter given an offset but no hidden-sector count writes 0)
    // is read as if it counted the partition's start, where a table holds the entry;
    // without one the two places disagree and the volume is refused.
    volume->dwBootHiddenSectors = LoadLe32(bootSector + BPB_HIDDEN_SECTORS);
    if (volume->dwBootHiddenSectors != partition.lba && HoldsPartitionTable(sector0, partition))
        StoreLe32(bootSector + BPB_HIDDEN_SECTORS, partition.lba);
    const VolumeGeometry g = DeriveGeometry(bootSector);
    why = CheckGeometry(partition, bootSector, g);
    if (why != MountFailure::None)
        return -1;

    volume->wBytesPerSector = static_cast<u16>(g.bytesPerSector);
    volume->dwPartitionSectors = partition.length;
    volume->wFirstFatSector = static_cast<u16>(g.firstFatSector);
    volume->wRootDirSector = static_cast<u16>(g.rootDirSector);
    volume->wRootEntries = static_cast<u16>(g.rootEntries);
    volume->wSectorsPerCluster = static_cast<u16>(g.sectorsPerCluster);
    volume->wRootDirSectors = static_cast<u16>(g.rootDirSectors);
    volume->wSectorsPerFat = static_cast<u16>(g.sectorsPerFat);
    volume->wFirstDataSector = static_cast<u16>(g.firstDataSector);
    volume->dwBytesPerCluster = g.sectorsPerCluster * g.bytesPerSector;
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

    const u32 fatBytes = g.sectorsPerFat * g.bytesPerSector;
    volume->pFat = AllocZeroed(fatBytes);
    if (volume->pFat == nullptr) {
        why = MountFailure::NoMemory;
        return -1;
    }
    if (volume->pfnReadSectors(volume, volume->wFirstFatSector, volume->wSectorsPerFat,
                               volume->pFat, fatBytes) != 0) {
        why = MountFailure::ReadFailed;
        return -1;
    }

    const u32 rootBytes = g.rootDirSectors * g.bytesPerSector;
    volume->pRootDir = AllocZeroed(rootBytes);
    if (volume->pRootDir == nullptr) {
        why = MountFailure::NoMemory;
        return -1;
    }
    if (volume->pfnReadSectors(volume, volume->wRootDirSector, volume->wRootDirSectors,
                               volume->pRootDir, rootBytes) != 0) {
        why = MountFailure::ReadFailed;
        return -1;
    }
    why = MountFailure::None;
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

namespace {

// Clusters 0 and 1 would map onto the root directory and the FAT: only data
// clusters move.
int TransferCluster(FatVolume* volume, SectorCallback transfer, u16 cluster, void* buffer,
                    u32 bufferBytes) {
    if (!IsDataCluster(volume, cluster))
        return -1;
    const u32 bytes =
        bufferBytes < volume->dwBytesPerCluster ? bufferBytes : volume->dwBytesPerCluster;
    return transfer(volume, ClusterToSector(volume, cluster), volume->wSectorsPerCluster, buffer,
                    bytes) < 0
               ? -1
               : 0;
}

}  // namespace

int ReadCluster(FatVolume* volume, u16 cluster, void* buffer, u32 bufferBytes) {
    return TransferCluster(volume, volume->pfnReadSectors, cluster, buffer, bufferBytes);
}

int WriteCluster(FatVolume* volume, u16 cluster, void* buffer, u32 bufferBytes) {
    return TransferCluster(volume, volume->pfnWriteSectors, cluster, buffer, bufferBytes);
}

int ReadClusterChain(FatVolume* volume, void* buffer, u16* cluster, int mostClusters) {
    if (*cluster >= FAT_END_MIN)
        return 0;
    const u32 clusterBytes = volume->dwBytesPerCluster;
    u8* out = static_cast<u8*>(buffer);
    int count = 0;
    while (count < mostClusters) {
        // The clusters of the chain that follow each other on the disk go in one read.
        const u16 first = *cluster;
        if (!IsDataCluster(volume, first))
            return -1;
        int run = 0;
        u16 at = first;
        u16 next = 0;
        for (;;) {
            GetFatEntry(volume, at, &next);
            ++run;
            if (count + run >= mostClusters || next != at + 1 || !IsDataCluster(volume, next))
                break;
            at = next;
        }
        const u32 bytes = static_cast<u32>(run) * clusterBytes;
        if (volume->pfnReadSectors(volume, ClusterToSector(volume, first),
                                   static_cast<u32>(run) * volume->wSectorsPerCluster, out,
                                   bytes) < 0) {
            // Read again a cluster at a time to name the one that fails; the read
            // has failed whatever they give.
            for (int i = 0; i < run; ++i) {
                *cluster = static_cast<u16>(first + i);
                if (ReadCluster(volume, *cluster, out + static_cast<size_t>(i) * clusterBytes,
                                clusterBytes) != 0) {
                    return -1;
                }
            }
            *cluster = first;
            return -1;
        }
        *cluster = next;
        out += bytes;
        count += run;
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
