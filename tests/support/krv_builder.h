// Test fixtures: KRV image files built from a described tree, laid out as the KRV
// capture writes them (header of kind 3, MBR template, boot sector at image sector 32,
// FAT copies, root directory, a data area of consecutive runs from cluster 2, "."
// and ".." in every subdirectory, subdirectory lengths in their size fields).
// The bytes are open to the test, so a damaged variant is one field away.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/types.h"

struct KrvNode {
    std::string name;      // short name as "NAME.EXT"
    std::string longName;  // not empty: long-name entries go in front of the short entry
    bool isDirectory = false;
    std::vector<u8> data;  // a file's contents
    std::vector<KrvNode> children;
};

KrvNode KrvFile(const std::string& name, std::vector<u8> data, const std::string& longName = "");
KrvNode KrvFolder(const std::string& name, std::vector<KrvNode> children,
                  const std::string& longName = "");
// size bytes of a pattern that differs with seed and with the position.
std::vector<u8> PatternBytes(size_t size, u32 seed);

struct KrvImageOptions {
    u8 sectorsPerCluster = 4;
    u8 numFats = 2;
    u16 rootEntries = 512;
    u16 reservedSectors = 1;
    std::string targetBIOS = "B52N7,B52H6,B52H5";
    bool withHeader = true;  // false: a bare image whose first sector is the MBR
    // Image sector of the boot sector: partition 1's start in the MBR and the boot
    // sector's hidden sectors. The capture's layout puts it at 32; a bare disk image
    // may have it anywhere.
    u32 partitionStart = 32;
    u8 imageKind = 3;
};

// Where the builder put one entry of the tree.
struct KrvEntryInfo {
    size_t offset;  // file offset of its short entry
    u16 firstCluster;
    u32 size;  // its size field: file length, or the subdirectory's entry bytes
    bool isDirectory;
};

struct KrvImage {
    bool ok = false;  // false when the tree does not fit the options
    std::vector<u8> bytes;
    u32 headerSectors = 0;
    u32 sectorsPerCluster = 0;
    u32 sectorsPerFat = 0;
    // Image sectors, as the MBR and the boot sector give them.
    u32 bootSector = 0;
    u32 firstFatSector = 0;
    u32 rootDirSector = 0;
    u32 firstDataSector = 0;
    u32 clustersUsed = 0;
    // Entries by path of short names from the root: "\DIR\FILE.TXT".
    std::map<std::string, KrvEntryInfo> entries;

    size_t SectorOffset(u32 imageSector) const;
    size_t BootSectorOffset() const;
    size_t FatOffset(u32 copy) const;
    size_t ClusterOffset(u32 cluster) const;
    const KrvEntryInfo& Entry(const std::string& path) const;
    // Makes the header sum to 0 again after a test changed a byte of it.
    void Reseal();
    bool WriteTo(const std::string& path) const;
};

KrvImage BuildKrvImage(const KrvNode& root, const KrvImageOptions& options);

// A small tree: ONE.BIN (100 bytes), DIR, DIR\SUB, DIR\SUB\X.TXT (50 bytes) and
// TWO.BIN (3000 bytes), in this order.
KrvNode SmallKrvTree();
