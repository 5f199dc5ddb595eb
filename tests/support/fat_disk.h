// FAT16 flash disks as files, made and read back by peer tools: sfdisk and mkfs.fat
// lay a disk out, mcopy fills it from a folder of the host; mcopy, mdir and fsck.fat
// read it back. FatDiskReader, written for the tests alone, names where a volume
// keeps a directory entry, a FAT entry or a file's bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"
#include "support/process.h"

inline constexpr u32 kDiskSectorBytes = 512;

// The first tool that the helpers below run and PATH lacks; "" when all are there.
std::string MissingFatTool();

// A disk of mib MiB whose partition 1 (active, type 0x0E) runs from startSector to
// the end and holds a FAT16 volume of sectorsPerCluster sectors per cluster, its
// hidden-sector count the partition's start.
struct FatDiskShape {
    u32 mib = 32;
    u32 sectorsPerCluster = 4;
    u32 startSector = 32;
};

// Makes the disk file with partition 1 in its MBR and nothing else on it: a flash
// disk of the same model, before anything was written there. "" or what failed.
std::string MakePartitionedDisk(const std::string& disk, const FatDiskShape& shape);
// Makes the disk file with its volume and copies every file and folder under tree into the volume's
// root. "" on success, else the step that failed with its output.
std::string MakeFatDisk(const std::string& disk, const FatDiskShape& shape, const std::string& tree);

// Partition 1's start sector, the u32 at 0x1C6 of sector 0, and its length (0x1CA).
u32 PartitionStart(const std::string& disk);
u32 PartitionLength(const std::string& disk);

// mtools on a disk file: its environment and the "file@@offset" naming a volume.
ProcessOptions MtoolsOptions();
std::string MtoolsImage(const std::string& disk, u32 startSector);

// Copies the volume's whole tree into the folder out. "" on success, else the error.
std::string ExtractTree(const std::string& disk, u32 startSector, const std::string& out);
// Every path of the volume as mdir -/ -b lists it, one per line ("::/A/B").
ProcessResult ListTree(const std::string& disk, u32 startSector);
// fsck.fat -n on a copy of the volume (as many sectors as its boot sector counts),
// made in the file scratch.
ProcessResult CheckVolume(const std::string& disk, u32 startSector, const std::string& scratch);
// diff -r of two folders, leaving out the names given.
ProcessResult DiffTrees(const std::string& a, const std::string& b,
                        const std::vector<std::string>& leaveOut);

// ---- Host trees ---------------------------------------------------------------

// Writes a file, making its folders first.
void WriteHostFile(const std::string& path, const std::vector<u8>& bytes);
std::vector<u8> TextBytes(const std::string& text);

// What a terminal's flash volume holds: IMAGE.INI with the given text, long names
// (blanks, punctuation, umlauts, one of 200 characters), a tree five levels deep, the
// folder FULL whose directory fills exactly two clusters of sectorsPerCluster
// sectors with short-named small files, empty files and folders, bulkBytes of data
// in files of at most 4 MiB under "Program Files", and a "Documents and Settings"
// folder with folders and files in it.
struct FlashTreeShape {
    std::string imageIni;
    u32 sectorsPerCluster = 4;
    u32 bulkBytes = 300000;
};
void MakeFlashTree(const std::string& root, const FlashTreeShape& shape);

inline constexpr char kProfileFolder[] = "Documents and Settings";

// ---- Reading a volume -----------------------------------------------------------

// One live directory entry.
struct FatEntry {
    std::string name;  // the long name (UTF-8) where there is one, else "NAME.EXT"
    u8 attr = 0;
    u16 firstCluster = 0;
    u32 size = 0;
    u64 offset = 0;                // the short entry's byte offset in the disk file
    std::vector<u64> longOffsets;  // the offsets of its long-name entries
    bool IsDir() const { return (attr & 0x10) != 0; }
};

class FatDiskReader {
  public:
    FatDiskReader(const std::string& disk, u32 startSector);
    // False when the boot sector does not describe a FAT volume.
    bool Valid() const { return valid_; }

    // Live entries (no ".", "..", deleted entries or volume label) of the root
    // directory (cluster 0) or of the directory starting at firstCluster.
    std::vector<FatEntry> List(u16 firstCluster) const;
    // The entry at a path such as "A/B/c.txt" from the root, names compared as given.
    std::optional<FatEntry> Find(const std::string& path) const;
    // The clusters of the chain from first, as FAT copy 1 links them.
    std::vector<u16> Chain(u16 first) const;
    // Byte offsets in the disk file: of every 32-byte slot of a directory (the
    // root's, or each cluster's of the chain), of a cluster, of a FAT entry.
    std::vector<u64> DirectorySlots(u16 firstCluster) const;
    u64 ClusterOffset(u16 cluster) const;
    u64 FatEntryOffset(u32 copy, u16 cluster) const;
    u32 FatCount() const { return fatCount_; }
    // One FAT copy's bytes.
    std::vector<u8> Fat(u32 copy) const;
    // A file's bytes along its chain, cut to its size.
    std::vector<u8> FileBytes(const FatEntry& entry) const;
    std::vector<u8> Read(u64 offset, size_t bytes) const;

  private:
    u64 RootOffset() const;
    std::vector<FatEntry> ParseSlots(const std::vector<u64>& slots) const;
    std::string disk_;
    bool valid_ = false;
    u64 volume_ = 0;  // byte offset of the boot sector
    u32 bytesPerSector_ = 0, sectorsPerCluster_ = 0, reserved_ = 0, fatCount_ = 0;
    u32 rootEntries_ = 0, sectorsPerFat_ = 0, clusters_ = 0;
};

// The bytes that deleting entry and everything under it changes, as a FAT file
// system deletes: the first byte of the entry and of its long-name entries becomes
// 0xE5, in each cluster of a folder (and of the folders below it) every slot before
// the first end slot gets 0xE5, and every cluster of the tree is freed in each FAT
// copy. Offset in the disk file -> the byte it then holds.
std::map<u64, u8> TreeDeletion(const FatDiskReader& reader, const FatEntry& entry);

// Where the file b differs from the file a with the changes applied, as readable
// lines (at most limit of them); also a difference of length. Empty when equal.
std::vector<std::string> FileDifferences(const std::string& a, const std::string& b,
                                         const std::map<u64, u8>& changes, size_t limit = 8);
