// Builds whole FAT16 disks in memory for tests: a partition table with entry 1, the
// boot sector, the FAT copies, the root directory and the data area of a tree of
// files and folders, laid out as an ordinary FAT16 volume (long names with their
// checksums, "." and ".." in every folder, each file on consecutive clusters in
// depth-first order). Also an in-memory disk behind a FatVolume's sector callbacks.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "fat/fat_volume.h"

// A file (isDir false, contents in data) or a folder (children). name is UTF-8; a
// name that is not a plain upper-case 8.3 name gets a long name and a generated
// short name (NAME~1.EXT). The root's name is not used.
struct FsNode {
    std::string name;
    bool isDir = false;
    std::vector<u8> data;
    std::vector<FsNode> children;
};

FsNode FileNode(const std::string& name, std::vector<u8> data);
// A file of size bytes, each byte a pattern of its offset and seed.
FsNode FileNode(const std::string& name, u32 size, u8 seed);
FsNode DirNode(const std::string& name, std::vector<FsNode> children);

inline constexpr u32 HIDDEN_AS_START = 0xFFFFFFFF;

// The disk and the volume's parameters. The partition runs from dwPartitionStart
// to the end of the disk; sectors per FAT follow from the cluster count.
struct VolumeShape {
    u32 dwDiskSectors = 8192;
    u32 dwPartitionStart = 63;
    u32 dwHiddenSectors = HIDDEN_AS_START;  // boot sector's hidden-sector count
    u16 wBytesPerSector = 512;
    u8 bySectorsPerCluster = 1;
    u8 byFatCount = 2;
    u16 wRootEntries = 512;
    u16 wReservedSectors = 1;
};

// Where the areas of a built volume lie, in sectors of the disk.
struct FatLayout {
    u32 dwPartitionSectors;
    u32 dwFirstFatSector;
    u32 dwSectorsPerFat;
    u32 dwRootDirSector;
    u32 dwRootDirSectors;
    u32 dwFirstDataSector;
    u32 dwClusters;  // data clusters, numbered from 2
};

FatLayout LayoutOf(const VolumeShape& shape);
// Byte offset of a cluster in the disk.
u64 ClusterOffset(const VolumeShape& shape, u16 cluster);

// The whole disk, or an empty vector when the tree does not fit (root directory
// full, too many clusters) or the parameters cannot make a volume.
std::vector<u8> BuildFatDisk(const VolumeShape& shape, const FsNode& root);

// Partition entry 1 (active, type 0x0E, CHS of a 16-head, 63-sector geometry) and
// the 0xAA55 signature in a 512-byte sector 0.
void WritePartitionEntry(u8* sector0, u32 start, u32 length);
// The 11 bytes of a short name as the checksum of a long-name run covers them.
u8 ShortNameChecksum(const u8* name11);
// The 32-byte long-name entry of sequence byte seq with 13 characters of text.
void FormatLongNameEntry(u8* entry, u8 seq, const u16* chars13, u8 checksum);

// ---- An in-memory disk behind a FatVolume -----------------------------------

inline constexpr u32 NO_FAIL_SECTOR = 0xFFFFFFFF;

struct DiskTransfer {
    bool bWrite;
    u32 dwFirst;
    u32 dwCount;
    u32 dwBytes;
};

// Transfers refuse, like a DiskDevice, a buffer smaller than the sectors asked for
// and a range past the end of the disk; one touching dwFailSector fails. Every
// call is recorded.
struct MemoryDisk {
    std::vector<u8> bytes;
    u32 dwSectorBytes = 512;
    u32 dwFailSector = NO_FAIL_SECTOR;
    std::vector<DiskTransfer> transfers;
};

int MemoryReadSectors(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes);
int MemoryWriteSectors(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes);
// Zero-fills volume and binds it to disk.
void BindMemoryDisk(FatVolume* volume, MemoryDisk* disk);
