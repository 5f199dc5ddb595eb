/*
 * Builds a partitioned FAT16 disk in memory from a tree of nodes, and serves such disks to a
 * FatVolume through its read and write callbacks. BuildFatDisk derives the layout from the shape,
 * writes the partition entry and boot sector, then lets Builder place the tree. Builder walks
 * depth first, gives each file and folder one consecutive run of clusters, and writes the FAT
 * copies last, once all runs are known. LayoutOf is the common source of positions, so the boot
 * sector, the builder and ClusterOffset agree on where each area lies.
 */
#include "support/fat_builder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/mbr.h"

namespace {

// FAT packs a date as years since 1980 from bit 9, the month from bit 5 and the day in the low
// bits, here 0x5821. A fixed date and time keep built disks identical from run to run.
constexpr u16 ENTRY_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1;  // 1 January 2024
constexpr u16 ENTRY_TIME = (12 << 11);                           // 12:00:00
// One geometry serves both the partition entry's CHS fields and the boot sector, so the two agree.
constexpr u32 CHS_HEADS = 16;
constexpr u32 CHS_SECTORS = 63;
// A volume with more clusters than this is no longer FAT16; BuildFatDisk refuses it.
constexpr u32 FAT16_MAX_CLUSTERS = 65524;

using ShortName = std::array<u8, 11>;

std::vector<u16> Utf16Of(const std::string& text) {
    std::vector<u16> units;
    for (wchar_t c : FromUtf8(text)) units.push_back(static_cast<u16>(c));
    return units;
}

// Lower-case letters are not accepted, so callers pass each character through Upper first.
bool IsShortNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The name as 8.3 bytes when it is one (in any letter case).
bool PlainShortName(const std::string& name, ShortName* out) {
    // Splits at the first dot, so a second dot ends up in the extension and is refused there:
    // "A.B.C" is no 8.3 name.
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3)
        return false;
    // A trailing dot cannot be stored in 8.3 bytes, which hold no dot at all.
    if (dot != std::string::npos && ext.empty())
        return false;
    // Short parts stay padded with spaces. When a later character is refused, *out is left partly
    // filled, so it counts only after true.
    out->fill(' ');
    for (size_t i = 0; i < base.size(); ++i) {
        if (!IsShortNameChar(Upper(base[i])))
            return false;
        (*out)[i] = static_cast<u8>(Upper(base[i]));
    }
    for (size_t i = 0; i < ext.size(); ++i) {
        if (!IsShortNameChar(Upper(ext[i])))
            return false;
        (*out)[8 + i] = static_cast<u8>(Upper(ext[i]));
    }
    return true;
}

bool NeedsLongName(const std::string& name) {
    ShortName plain;
    if (!PlainShortName(name, &plain))
        return true;
    // The 8.3 bytes hold upper case only, so "readme.txt" needs a long name to keep its case
    // although README.TXT fits.
    for (char c : name) {
        if (c >= 'a' && c <= 'z')
            return true;
    }
    return false;
}

// BASIS~N.EXT from a long name, unique among used.
ShortName GeneratedShortName(const std::string& name, const std::vector<ShortName>& used) {
    // Unlike PlainShortName this splits at the last dot, and a leading dot starts no extension:
    // ".profile" becomes PROFIL~1, while "a b.c+d.text" becomes ABC_D~1.TEX.
    const size_t dot = name.rfind('.');
    const bool hasExt = dot != std::string::npos && dot != 0;
    std::string base;
    std::string ext;
    for (size_t i = 0; i < (hasExt ? dot : name.size()); ++i) {
        const char c = Upper(name[i]);
        if (c == ' ' || c == '.')
            continue;
        // Works on UTF-8 bytes, so a letter of two bytes outside ASCII turns into two underscores.
        base += IsShortNameChar(c) ? c : '_';
    }
    for (size_t i = hasExt ? dot + 1 : name.size(); i < name.size() && ext.size() < 3; ++i) {
        const char c = Upper(name[i]);
        if (c != ' ')
            ext += IsShortNameChar(c) ? c : '_';
    }
    // A name made up only of dots and spaces would otherwise leave nothing before the tilde.
    if (base.empty())
        base.push_back('_');
    // The basis is cut to leave room for "~N" and the tail is written in place, not
    // concatenated as strings, which GCC 12 at -O3 misreads as overlapping (-Wrestrict).
    for (int n = 1;; ++n) {
        const std::string digits = std::to_string(n);
        // The base and tail share 8 bytes: "~1" leaves room for six characters of the base, "~10"
        // for five.
        const size_t kept = std::min(base.size(), 8 - 1 - digits.size());
        ShortName candidate;
        candidate.fill(' ');
        std::copy_n(base.begin(), kept, candidate.begin());
        candidate[kept] = '~';
        std::copy(digits.begin(), digits.end(), candidate.begin() + kept + 1);
        std::copy(ext.begin(), ext.end(), candidate.begin() + 8);
        bool taken = false;
        for (const ShortName& u : used) taken = taken || u == candidate;
        if (!taken)
            return candidate;
    }
}

int LongNameEntries(const std::string& name) {
    if (!NeedsLongName(name))
        return 0;
    // Rounds up, as each entry holds 13 units: 13 need one entry, 14 need two.
    return static_cast<int>((Utf16Of(name).size() + LFN_CHARS - 1) / LFN_CHARS);
}

class Builder {
  public:
    // The shape and the disk are held by reference and must outlive the builder. The disk must
    // already have its full size, since the builder writes into it and never grows it.
    Builder(const VolumeShape& shape, std::vector<u8>* disk)
        : shape_(shape), layout_(LayoutOf(shape)), disk_(*disk) {
        // Sized in 16-bit entries to fill the FAT sectors exactly, so WriteFats covers the whole
        // area and not just the clusters in use.
        fat_.assign(layout_.dwSectorsPerFat * shape.wBytesPerSector / 2, 0);
        // Entries 0 and 1 belong to no cluster. The low byte of entry 0 repeats the media byte
        // 0xF8 of the boot sector.
        fat_[0] = 0xFFF8;
        fat_[1] = FAT_END;
    }

    bool Build(const FsNode& root) {
        std::vector<u8> entries;
        // The root gets cluster 0 for itself and its parent, and no dot entries. Its area has a
        // fixed size and cannot grow like a folder's run, hence the check that follows.
        if (!FillDirectory(root, 0, 0, false, &entries))
            return false;
        if (entries.size() > static_cast<size_t>(shape_.wRootEntries) * DIR_ENTRY_SIZE)
            return false;
        if (!entries.empty()) {
            std::memcpy(Sector(layout_.dwRootDirSector), entries.data(), entries.size());
        }
        // Must come after the whole tree is placed, as the chains exist only in fat_ until then.
        WriteFats();
        return true;
    }

  private:
    u8* Sector(u32 sector) {
        return disk_.data() + static_cast<size_t>(sector) * shape_.wBytesPerSector;
    }
    u32 ClusterBytes() const {
        return static_cast<u32>(shape_.bySectorsPerCluster) * shape_.wBytesPerSector;
    }

    // A run of n consecutive clusters; 0 when the data area is full.
    u16 AllocRun(u32 n) {
        if (n == 0)
            return 0;
        // next_ - 2 is the number of clusters already given out. With 100 clusters and none used,
        // a run of 100 fits and one of 101 does not.
        if (next_ - 2 + n > layout_.dwClusters)
            return 0;
        const u16 first = static_cast<u16>(next_);
        // Each entry names the next cluster and the last one ends the chain: a run of 3 from
        // cluster 5 stores 6, 7 and FAT_END.
        for (u32 i = 0; i < n; ++i)
            fat_[first + i] = static_cast<u16>(i + 1 < n ? first + i + 1 : FAT_END);
        next_ += n;
        return first;
    }

    static void AppendShortEntry(std::vector<u8>* entries, const ShortName& name, u8 attr,
                                 u16 cluster, u32 size) {
        u8 e[DIR_ENTRY_SIZE] = {};
        std::memcpy(e, name.data(), name.size());
        e[DIR_ATTR] = attr;
        // The fixed time and date fill the creation fields at 14 and 16, the last access date at
        // 18 and the last write fields at 22 and 24.
        StoreLe16(e + 14, ENTRY_TIME);
        StoreLe16(e + 16, ENTRY_DATE);
        StoreLe16(e + 18, ENTRY_DATE);
        StoreLe16(e + 22, ENTRY_TIME);
        StoreLe16(e + 24, ENTRY_DATE);
        SetEntryFirstCluster(e, cluster);
        SetEntryFileSize(e, size);
        entries->insert(entries->end(), e, e + DIR_ENTRY_SIZE);
    }

    static void AppendLongEntries(std::vector<u8>* entries, const std::string& name, u8 checksum) {
        std::vector<u16> units = Utf16Of(name);
        const size_t n = (units.size() + LFN_CHARS - 1) / LFN_CHARS;
        // A name that does not fill its last entry gets one zero and then 0xFFFF padding; one that
        // fills it exactly gets neither.
        if (units.size() % LFN_CHARS != 0)
            units.push_back(0);
        units.resize(n * LFN_CHARS, 0xFFFF);
        // The last part of the name is stored first, marked with LFN_FIRST_STORED. A name of 20
        // units gives entry 2 with units 13 to 19 and the padding, then entry 1 with units 0 to
        // 12.
        for (size_t k = n; k >= 1; --k) {
            u8 e[DIR_ENTRY_SIZE];
            const u8 seq = static_cast<u8>(k | (k == n ? LFN_FIRST_STORED : 0));
            FormatLongNameEntry(e, seq, &units[(k - 1) * LFN_CHARS], checksum);
            entries->insert(entries->end(), e, e + DIR_ENTRY_SIZE);
        }
    }

    // Must match what FillDirectory appends for a folder, because the run is sized from this
    // before its contents exist, and the copy into it has no check of its own. The initial 2
    // stands for the dot entries.
    static u32 EntryCount(const FsNode& dir) {
        u32 count = 2;
        for (const FsNode& child : dir.children) count += 1 + LongNameEntries(child.name);
        return count;
    }

    // The entries of dir (with "." and ".." unless it is the root), after placing the
    // runs of its files and folders.
    bool FillDirectory(const FsNode& dir, u16 self, u16 parent, bool withDots,
                       std::vector<u8>* entries) {
        if (withDots) {
            ShortName dot;
            dot.fill(' ');
            dot[0] = DIR_MARK_DOT;
            AppendShortEntry(entries, dot, ATTR_DIRECTORY, self, 0);
            // Turns "." into ".." in place. For a folder directly under the root the parent is 0,
            // which is how FAT refers to the root there.
            dot[1] = DIR_MARK_DOT;
            AppendShortEntry(entries, dot, ATTR_DIRECTORY, parent, 0);
        }
        std::vector<ShortName> used;
        for (const FsNode& child : dir.children) {
            ShortName shortName;
            const bool longName = NeedsLongName(child.name);
            // A name with a long form gives way to a generated ~N name when its plain form is
            // taken, as for "Readme.txt" after "README.TXT". A name already in upper-case 8.3 form
            // goes in unchanged.
            if (!PlainShortName(child.name, &shortName) || (longName && !IsFree(shortName, used))) {
                shortName = GeneratedShortName(child.name, used);
            }
            used.push_back(shortName);
            // Long entries must stand directly before their short entry, and the checksum ties
            // them to it.
            if (longName)
                AppendLongEntries(entries, child.name, ShortNameChecksum(shortName.data()));

            if (child.isDir) {
                const u32 bytes = EntryCount(child) * DIR_ENTRY_SIZE;
                // The run is taken before the folder is filled, since its own dot entry and the
                // \"..\" of its subfolders need its first cluster. A folder has at least two
                // entries, so 0 can only mean that the disk is full.
                const u16 first = AllocRun((bytes + ClusterBytes() - 1) / ClusterBytes());
                if (first == 0)
                    return false;
                AppendShortEntry(entries, shortName, ATTR_DIRECTORY, first, 0);
                std::vector<u8> inner;
                if (!FillDirectory(child, first, self, true, &inner))
                    return false;
                std::memcpy(disk_.data() + ClusterOffset(shape_, first), inner.data(),
                            inner.size());
            } else {
                const u32 size = static_cast<u32>(child.data.size());
                const u16 first = AllocRun((size + ClusterBytes() - 1) / ClusterBytes());
                // An empty file also gets 0 from AllocRun, which is correct for it: it owns no
                // cluster and its entry stores 0. Only a file with data treats 0 as a full disk.
                if (size != 0 && first == 0)
                    return false;
                AppendShortEntry(entries, shortName, ATTR_ARCHIVE, first, size);
                if (size != 0)
                    std::memcpy(disk_.data() + ClusterOffset(shape_, first), child.data.data(),
                                size);
            }
        }
        return true;
    }

    static bool IsFree(const ShortName& name, const std::vector<ShortName>& used) {
        for (const ShortName& u : used) {
            if (u == name)
                return false;
        }
        return true;
    }

    void WriteFats() {
        // Every copy gets the same contents, one directly after the other.
        for (u32 k = 0; k < shape_.byFatCount; ++k) {
            u8* p = Sector(layout_.dwFirstFatSector + k * layout_.dwSectorsPerFat);
            for (size_t i = 0; i < fat_.size(); ++i) StoreLe16(p + 2 * i, fat_[i]);
        }
    }

    // References the caller's shape, while layout_ is a copy worked out once.
    const VolumeShape& shape_;
    FatLayout layout_;
    std::vector<u8>& disk_;
    std::vector<u16> fat_;
    // The next free cluster. It only moves forward, so runs never overlap and follow the order of
    // the walk.
    u32 next_ = FIRST_DATA_CLUSTER;
};

// Sector 2048 becomes cylinder 2, head 0, sector 33, as a cylinder has 1008 sectors and sectors
// count from 1. Beyond cylinder 1023 the fields saturate at 1023, 15 and 63.
void WriteChs(u8* p, u32 lba) {
    u32 c = lba / (CHS_HEADS * CHS_SECTORS);
    u32 h = (lba / CHS_SECTORS) % CHS_HEADS;
    u32 s = lba % CHS_SECTORS + 1;
    if (c > 1023) {
        c = 1023;
        h = CHS_HEADS - 1;
        s = CHS_SECTORS;
    }
    p[0] = static_cast<u8>(h);
    // The cylinder has ten bits: its top two share this byte with the sector, and the low eight go
    // in the next.
    p[1] = static_cast<u8>(s | ((c >> 2) & 0xC0));
    p[2] = static_cast<u8>(c);
}

// Expects zeroed bytes, since fields not set here are left as they are.
void WriteBootSector(u8* boot, const VolumeShape& shape, const FatLayout& layout) {
    static const u8 jump[3] = {0xEB, 0x3C, 0x90};
    std::memcpy(boot, jump, 3);
    std::memcpy(boot + 3, "VODRATST", 8);
    StoreLe16(boot + BPB_BYTES_PER_SECTOR, shape.wBytesPerSector);
    boot[BPB_SECTORS_PER_CLUSTER] = shape.bySectorsPerCluster;
    StoreLe16(boot + BPB_RESERVED_SECTORS, shape.wReservedSectors);
    boot[BPB_FAT_COUNT] = shape.byFatCount;
    StoreLe16(boot + BPB_ROOT_ENTRIES, shape.wRootEntries);
    // The sector count goes in the 16-bit field if it fits, otherwise in the 32-bit one; the field
    // not used stays zero.
    if (layout.dwPartitionSectors < 0x10000) {
        StoreLe16(boot + 0x13, static_cast<u16>(layout.dwPartitionSectors));
    } else {
        StoreLe32(boot + 0x20, layout.dwPartitionSectors);
    }
    boot[0x15] = 0xF8;
    StoreLe16(boot + BPB_SECTORS_PER_FAT, static_cast<u16>(layout.dwSectorsPerFat));
    StoreLe16(boot + 0x18, CHS_SECTORS);
    StoreLe16(boot + 0x1A, CHS_HEADS);
    // HIDDEN_AS_START writes the partition's true start, and any other value goes in as given, so
    // a test can make the two disagree.
    StoreLe32(boot + BPB_HIDDEN_SECTORS, shape.dwHiddenSectors == HIDDEN_AS_START
                                             ? shape.dwPartitionStart
                                             : shape.dwHiddenSectors);
    boot[0x24] = 0x80;
    boot[0x26] = 0x29;
    StoreLe32(boot + 0x27, 0x1234ABCD);
    std::memcpy(boot + 0x2B, "NO NAME    ", 11);
    std::memcpy(boot + 0x36, "FAT16   ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;
}

}  // namespace

FsNode FileNode(const std::string& name, std::vector<u8> data) {
    FsNode node;
    node.name = name;
    node.data = std::move(data);
    return node;
}

FsNode FileNode(const std::string& name, u32 size, u8 seed) {
    std::vector<u8> data(size);
    // i * 7 alone repeats every 256 bytes, which would make all sectors alike. Adding i >> 9
    // shifts each 512-byte sector by one from the sector before, so misplaced sectors show.
    for (u32 i = 0; i < size; ++i) data[i] = static_cast<u8>(seed + i * 7 + (i >> 9));
    return FileNode(name, std::move(data));
}

FsNode DirNode(const std::string& name, std::vector<FsNode> children) {
    FsNode node;
    node.name = name;
    node.isDir = true;
    node.children = std::move(children);
    return node;
}

// An impossible shape gives an all-zero layout. When no FAT size fits, dwSectorsPerFat stays 0,
// and callers must check that before using the positions.
FatLayout LayoutOf(const VolumeShape& shape) {
    FatLayout layout = {};
    if (shape.dwDiskSectors <= shape.dwPartitionStart || shape.wBytesPerSector < DIR_ENTRY_SIZE ||
        shape.bySectorsPerCluster == 0) {
        return layout;
    }
    layout.dwPartitionSectors = shape.dwDiskSectors - shape.dwPartitionStart;
    const u32 entriesPerSector = shape.wBytesPerSector / DIR_ENTRY_SIZE;
    layout.dwRootDirSectors = (shape.wRootEntries + entriesPerSector - 1) / entriesPerSector;
    // Tries sizes upwards, so the smallest FAT that covers its clusters wins. With 20000 sectors
    // of 512 bytes, 1 reserved, 2 FATs, 512 root entries and 4 sectors per cluster, 19 sectors
    // hold 4864 entries for 4982 clusters, too few; 20 hold 5120 for 4981.
    for (u32 spf = 1; spf <= 0xFFFF; ++spf) {
        const u32 meta = shape.wReservedSectors + shape.byFatCount * spf + layout.dwRootDirSectors;
        if (meta >= layout.dwPartitionSectors)
            break;
        const u32 clusters = (layout.dwPartitionSectors - meta) / shape.bySectorsPerCluster;
        // The 2 allows for the reserved entries 0 and 1.
        if (spf * shape.wBytesPerSector / 2 >= clusters + 2) {
            layout.dwSectorsPerFat = spf;
            layout.dwClusters = clusters;
            break;
        }
    }
    layout.dwFirstFatSector = shape.dwPartitionStart + shape.wReservedSectors;
    layout.dwRootDirSector = layout.dwFirstFatSector + shape.byFatCount * layout.dwSectorsPerFat;
    layout.dwFirstDataSector = layout.dwRootDirSector + layout.dwRootDirSectors;
    return layout;
}

u64 ClusterOffset(const VolumeShape& shape, u16 cluster) {
    const FatLayout layout = LayoutOf(shape);
    // Cluster 2 is the first in the data area, so cluster must be at least 2. The result is a byte
    // offset from the start of the disk, not of the partition.
    return (static_cast<u64>(layout.dwFirstDataSector) +
            static_cast<u64>(shape.bySectorsPerCluster) * (cluster - 2u)) *
           shape.wBytesPerSector;
}

std::vector<u8> BuildFatDisk(const VolumeShape& shape, const FsNode& root) {
    const FatLayout layout = LayoutOf(shape);
    // An empty vector is the one sign of failure, here for a shape without a FAT16 layout and
    // below for a tree that does not fit.
    if (layout.dwSectorsPerFat == 0 || layout.dwClusters > FAT16_MAX_CLUSTERS)
        return {};
    // The zero fill matters: a zero first byte ends a directory, and zero FAT entries mark free
    // clusters.
    std::vector<u8> disk(static_cast<size_t>(shape.dwDiskSectors) * shape.wBytesPerSector, 0);
    WritePartitionEntry(disk.data(), shape.dwPartitionStart, layout.dwPartitionSectors);
    WriteBootSector(
        disk.data() + static_cast<size_t>(shape.dwPartitionStart) * shape.wBytesPerSector, shape,
        layout);
    Builder builder(shape, &disk);
    if (!builder.Build(root))
        return {};
    return disk;
}

void WritePartitionEntry(u8* sector0, u32 start, u32 length) {
    u8* entry = sector0 + MBR_PART1;
    entry[0] = 0x80;
    WriteChs(entry + 1, start);
    entry[4] = 0x0E;
    // The end field names the last sector itself, so length must be at least 1. The LBA fields
    // below stay exact where CHS saturates.
    WriteChs(entry + 5, start + length - 1);
    StoreLe32(sector0 + MBR_PART1_LBA, start);
    StoreLe32(sector0 + MBR_PART1_LENGTH, length);
    sector0[510] = 0x55;
    sector0[511] = 0xAA;
}

u8 ShortNameChecksum(const u8* name11) {
    u8 sum = 0;
    // Rotates the sum right by one bit within 8 bits and adds the next byte, dropping the carry: a
    // sum of 0x01 becomes 0x80 before the addition.
    for (int i = 0; i < 11; ++i) sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

void FormatLongNameEntry(u8* entry, u8 seq, const u16* chars13, u8 checksum) {
    // The characters lie in three groups of 5, 6 and 2, around the attribute, checksum and
    // first-cluster fields; the last of these stays zero.
    static const u32 offsets[LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::memset(entry, 0, DIR_ENTRY_SIZE);
    entry[0] = seq;
    entry[DIR_ATTR] = ATTR_LONG_NAME;
    entry[13] = checksum;
    for (u32 i = 0; i < LFN_CHARS; ++i) StoreLe16(entry + offsets[i], chars13[i]);
}

namespace {

int MemoryTransfer(FatVolume* volume, bool write, u32 first, u32 count, void* buffer,
                   u32 bufferBytes) {
    MemoryDisk* disk = static_cast<MemoryDisk*>(volume->pOwner);
    // Logged before any check, so refused transfers appear in the record too. All checks come
    // before the copy, so a failed transfer moves no bytes.
    disk->transfers.push_back({write, first, count, bufferBytes});
    const u64 bytes = static_cast<u64>(count) * disk->dwSectorBytes;
    if (bufferBytes < bytes)
        return -1;
    // Added in 64 bits, so a first sector near the 32-bit limit cannot wrap round and pass.
    if (static_cast<u64>(first) + count > disk->bytes.size() / disk->dwSectorBytes)
        return -1;
    // Fails any transfer that covers the sector: with first 10 and count 4, that is sectors 10 to
    // 13. Subtracting after the first comparison avoids overflow.
    if (disk->dwFailSector != NO_FAIL_SECTOR && disk->dwFailSector >= first &&
        disk->dwFailSector - first < count) {
        return -1;
    }
    u8* place = disk->bytes.data() + static_cast<size_t>(first) * disk->dwSectorBytes;
    if (write) {
        std::memcpy(place, buffer, bytes);
    } else {
        std::memcpy(buffer, place, bytes);
    }
    return 0;
}

}  // namespace

int MemoryReadSectors(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes) {
    return MemoryTransfer(volume, false, first, count, buffer, bufferBytes);
}

int MemoryWriteSectors(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes) {
    return MemoryTransfer(volume, true, first, count, buffer, bufferBytes);
}

// Resets the whole volume, so bind before setting or mounting anything on it. The disk is not
// copied and must outlive the volume's use.
void BindMemoryDisk(FatVolume* volume, MemoryDisk* disk) {
    *volume = FatVolume{};
    // MemoryTransfer casts this back to a MemoryDisk, so pOwner must hold nothing else while these
    // callbacks are set.
    volume->pOwner = disk;
    volume->pfnReadSectors = MemoryReadSectors;
    volume->pfnWriteSectors = MemoryWriteSectors;
}
