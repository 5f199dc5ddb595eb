// FAT16 flash disks as files, made and read back by peer tools: sfdisk and mkfs.fat
// lay a disk out, mcopy fills it from a folder of the host; mcopy, mdir and fsck.fat
// read it back. FatDiskReader, written for the tests alone, reads a volume on a disk
// file or in memory and names where it keeps a directory entry, a FAT entry or a
// file's bytes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
std::string MakeFatDisk(const std::string& disk, const FatDiskShape& shape,
                        const std::string& tree);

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
//
// FatDiskReader reads a FAT16 volume on its own, without the product's FAT engine, so
// that it checks what the product wrote: the boot sector's fields, where the areas
// lie, FAT entries and chains, directories with their long names, files' bytes. The
// disk may be a file (sparse or not) or bytes in memory, partitioned or a bare
// volume. A damaged volume is read as far as it can be: a chain ends at a cluster
// outside the volume or one met before, a directory at its first end entry or where
// the disk ends.

// At most bytes of the disk from offset on; fewer where the disk ends.
using DiskBytes = std::function<std::vector<u8>(u64 offset, size_t bytes)>;
// The bytes of a disk file, opened afresh for each read.
DiskBytes BytesOfFile(const std::string& path);
// The bytes of a disk held in memory: kept by pointer, so that changes made to
// them later are read.
DiskBytes BytesOfMemory(const std::vector<u8>* disk);

// Partition 1's start sector, the u32 at 0x1C6 of sector 0, and its length (0x1CA).
u32 PartitionStart(const DiskBytes& disk);
u32 PartitionLength(const DiskBytes& disk);
u32 PartitionStart(const std::string& disk);
u32 PartitionLength(const std::string& disk);

// The fields of a boot sector that place a volume's areas, as stored.
// totalSectors is the 16-bit count, or the 32-bit one where that is 0.
struct BootFields {
    u32 bytesPerSector = 0, sectorsPerCluster = 0, reservedSectors = 0, fatCount = 0;
    u32 rootEntries = 0, totalSectors = 0, sectorsPerFat = 0, hiddenSectors = 0;
};
// The fields of a boot sector of at least 512 bytes; all 0 for fewer.
BootFields ParseBootFields(const std::vector<u8>& sector);

// Where a volume's areas lie, in bytes of the disk.
// Data clusters are numbered from 2; FAT copy 1 starts at fatOffset, and the other
// copies, the root and the data follow it.
struct FatAreas {
    u32 bytesPerSector = 0, sectorsPerCluster = 0, fatCount = 0, sectorsPerFat = 0;
    u32 rootEntries = 0, clusters = 0;
    u64 fatOffset = 0;

    u32 ClusterBytes() const { return sectorsPerCluster * bytesPerSector; }
    u64 FatOffset(u32 copy) const;
    u64 RootOffset() const;
    u64 DataOffset() const;  // of cluster 2
};

// One live directory entry.
struct FatEntry {
    std::string name;       // the long name (UTF-8) where there is one, else "NAME.EXT"
    std::string shortName;  // the 8.3 name as stored, "NAME.EXT"
    u8 attr = 0;
    u16 firstCluster = 0;
    u32 size = 0;
    u64 offset = 0;                // the short entry's byte offset in the disk
    std::vector<u64> longOffsets;  // the offsets of its long-name entries
    bool IsDir() const { return (attr & 0x10) != 0; }
};

// Which name of an entry a path gives.
enum class FatNames { Long, Short };

class FatDiskReader {
  public:
    // The volume whose boot sector is at bootOffset of the disk; its areas follow
    // the boot sector.
    FatDiskReader(DiskBytes disk, u64 bootOffset);
    // The volume whose boot sector starts sector startSector of the disk file.
    FatDiskReader(const std::string& disk, u32 startSector);
    // The volume whose areas lie as given, whatever its boot sector says.
    FatDiskReader(DiskBytes disk, const FatAreas& areas);
    // The volume of a medium that starts at mediumOffset of the disk, whose boot
    // sector is at bootOffset and whose areas lie where its hidden-sector count (the
    // low 16 bits) and reserved sectors put them from the medium's start: a KRV
    // image's body, which keeps its source's positions.
    static FatDiskReader OfMedium(DiskBytes disk, u64 mediumOffset, u64 bootOffset);

    // False when the boot sector does not describe a FAT volume.
    bool Valid() const { return valid_; }
    const BootFields& Boot() const { return boot_; }
    const FatAreas& Areas() const { return areas_; }

    // Live entries (no ".", "..", deleted entries or volume label) of the root
    // directory (cluster 0) or of the directory starting at firstCluster.
    std::vector<FatEntry> List(u16 firstCluster) const;
    // The first entry at a path such as "A/B/c.txt" from the root, names compared
    // as given.
    std::optional<FatEntry> Find(const std::string& path, FatNames names = FatNames::Long) const;
    // Every live entry below the root with its path ("A/B/c.txt"), in the order the
    // directories hold them, each folder listed after its entry; no directory
    // cluster is read twice, so a folder inside itself is listed once.
    std::vector<std::pair<std::string, FatEntry>> Tree(FatNames names = FatNames::Long) const;
    // The clusters of the chain from first, as FAT copy 1 links them.
    std::vector<u16> Chain(u16 first) const;
    // Byte offsets in the disk: of every 32-byte slot of a directory (the root's,
    // or each cluster's of the chain), of a cluster, of a FAT entry.
    std::vector<u64> DirectorySlots(u16 firstCluster) const;
    u64 ClusterOffset(u16 cluster) const;
    u64 FatEntryOffset(u32 copy, u16 cluster) const;
    u32 FatCount() const { return areas_.fatCount; }
    // Entries one FAT copy holds, and one of them (0 where the disk ends).
    u32 FatEntries() const { return areas_.sectorsPerFat * areas_.bytesPerSector / 2; }
    u16 FatValue(u32 copy, u16 cluster) const;
    // One FAT copy's bytes.
    std::vector<u8> Fat(u32 copy) const;
    // A file's bytes along its chain, cut to its size.
    std::vector<u8> FileBytes(const FatEntry& entry) const;
    std::vector<u8> Read(u64 offset, size_t bytes) const;

  private:
    FatDiskReader() = default;
    void Place(u64 fatOffset);
    std::vector<FatEntry> ParseSlots(const std::vector<u64>& slots) const;
    void AddTree(u16 dir, const std::string& prefix, FatNames names, std::set<u16>* seen,
                 std::vector<std::pair<std::string, FatEntry>>* out) const;
    DiskBytes disk_;
    bool valid_ = false;
    BootFields boot_;
    FatAreas areas_;
};

// A disk or image held in memory and a volume on it, read and changed in place: the
// reader's places as pointers into disk.
struct MemoryVolume {
    std::vector<u8> disk;
    FatAreas areas;
    bool valid = true;  // the areas make a volume

    bool Valid() const { return valid; }

    FatDiskReader Reader() const { return FatDiskReader(BytesOfMemory(&disk), areas); }
    u8* RootSlot(int slot) { return disk.data() + RootSlotOffset(slot); }
    const u8* RootSlot(int slot) const { return disk.data() + RootSlotOffset(slot); }
    u8* Cluster(u16 cluster) { return disk.data() + ClusterOffset(cluster); }
    const u8* Cluster(u16 cluster) const { return disk.data() + ClusterOffset(cluster); }
    // Slot of the directory cluster.
    u8* Slot(u16 cluster, int slot) { return Cluster(cluster) + 32u * slot; }
    const u8* Slot(u16 cluster, int slot) const { return Cluster(cluster) + 32u * slot; }
    u64 RootSlotOffset(int slot) const { return areas.RootOffset() + 32u * slot; }
    u64 ClusterOffset(u16 cluster) const { return Reader().ClusterOffset(cluster); }
    u32 ClusterBytes() const { return areas.ClusterBytes(); }
    // Entry index of FAT copy 1, or of the copy given (from 0).
    u16 Fat(u16 index) const { return Fat(0, index); }
    u16 Fat(u32 copy, u16 index) const { return Reader().FatValue(copy, index); }
    u32 FatEntries() const { return Reader().FatEntries(); }
    // Sets a FAT entry in every FAT copy, so that the copies stay equal.
    void SetFat(u16 index, u16 value);
    std::vector<u16> Chain(u16 first) const { return Reader().Chain(first); }
    // The short entry at a path of 8.3 names below the root, "B/D/E.BIN" or
    // "DOCUME~1/DEFAUL~1"; nullptr when there is none.
    u8* Find(const std::string& path);
    // The root slot of an entry returned by Find, or -1 when it lies in a folder.
    int RootSlotOf(const u8* entry) const;
    // Marks the entry deleted and frees its chain, as a file system would.
    void Delete(u8* entry);
};

// The volume of a medium in memory as FatDiskReader::OfMedium reads it.
MemoryVolume MediumVolume(std::vector<u8> disk, u64 mediumOffset, u64 bootOffset);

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
