/*
 * Builds disk image files in memory from a tree of named nodes. A recursive walk reserves a run of
 * consecutive clusters for each folder and non-empty file and turns folders into directory bytes.
 * BuildKrvImage runs this walk first, because the cluster count it yields sets the image's length,
 * then writes the areas into one zero-filled buffer. Entry offsets depend on the layout, so the
 * walk notes positions inside directories and a later pass turns them into file offsets.
 */
#include "support/krv_builder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "base/byte_order.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "format/mbr.h"
#include "resources/resources.h"

namespace {

// The source volume every fixture pretends to come from: the MBR template's
// partition, 125,024 sectors from sector 32.
constexpr u32 SOURCE_PARTITION_SECTORS = 125024;
// Years since 1980 start at bit 9, the month at bit 5, the day at bit 0: 0x5000 + 0x20 + 1 =
// 0x5021. Fixed stamps keep repeated builds identical.
constexpr u16 FIXTURE_DATE = (40 << 9) | (1 << 5) | 1;  // 2020-01-01
constexpr u16 FIXTURE_TIME = (12 << 11);                // 12:00:00

// The partition table of the MBR template, for a build without the resource.
void LocalMbrTemplate(u8* mbr) {
    static const u8 kEntry1[16] = {0x80, 0x01, 0x01, 0x00, 0x0E, 0x03, 0xE0, 0xD0,
                                   0x20, 0x00, 0x00, 0x00, 0x60, 0xE8, 0x01, 0x00};
    memcpy(mbr + MBR_PART1_BOOT_FLAG, kEntry1, sizeof kEntry1);
    mbr[BS_SIGNATURE] = 0x55;
    mbr[BS_SIGNATURE + 1] = 0xAA;
}

// Fills 11 bytes, eight of base and three of extension, in upper case and space-padded, with no
// dot or terminator. The split is at the first dot, and longer parts are cut.
void ShortName(const std::string& name, u8* out) {
    memset(out, ' ', 11);
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = static_cast<u8>(toupper(base[i]));
    for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = static_cast<u8>(toupper(ext[i]));
}

// Rotates the sum right by one bit before adding each byte, modulo 256: a sum of 1 followed by 'A'
// gives 0x80 + 0x41 = 0xC1.
u8 ShortNameChecksum(const u8* name) {
    u8 sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

using Entry = std::vector<u8>;

Entry ShortEntry(const u8* name, u8 attr, u16 cluster, u32 size) {
    Entry e(DIR_ENTRY_SIZE, 0);
    memcpy(e.data(), name, 11);
    e[DIR_ATTR] = attr;
    StoreLe16(e.data() + 14, FIXTURE_TIME);
    StoreLe16(e.data() + 16, FIXTURE_DATE);
    StoreLe16(e.data() + 18, FIXTURE_DATE);
    StoreLe16(e.data() + 22, FIXTURE_TIME);
    StoreLe16(e.data() + 24, FIXTURE_DATE);
    StoreLe16(e.data() + DIR_FIRST_CLUSTER, cluster);
    StoreLe32(e.data() + DIR_FILE_SIZE, size);
    return e;
}

// The size and stamps stay 0. The cluster of ".." is 0 when the parent is the root.
Entry DotEntry(bool dotDot, u16 cluster) {
    Entry e(DIR_ENTRY_SIZE, 0);
    memset(e.data(), ' ', 11);
    e[0] = DIR_MARK_DOT;
    if (dotDot)
        e[1] = DIR_MARK_DOT;
    e[DIR_ATTR] = ATTR_DIRECTORY;
    StoreLe16(e.data() + DIR_FIRST_CLUSTER, cluster);
    return e;
}

// The long-name entries of a name, in directory order (the last part first).
std::vector<Entry> LongNameEntries(const std::string& longName, const u8* shortName) {
    std::vector<u16> chars(longName.begin(), longName.end());
    size_t count = (chars.size() + LFN_CHARS - 1) / LFN_CHARS;
    // A 20-character name takes two entries of 13 units: the terminator is unit 20 and 0xFFFF
    // fills 21 to 25. A 13-character name fills one entry, and the loop below does not reach its
    // terminator.
    chars.push_back(0);
    while (chars.size() < count * LFN_CHARS) chars.push_back(0xFFFF);
    // Byte offsets of the units; the gaps at 11 to 13 and 26 to 27 belong to the attribute, type,
    // checksum and cluster fields.
    static const int kSlots[LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    u8 sum = ShortNameChecksum(shortName);
    std::vector<Entry> entries;
    for (size_t k = count; k >= 1; --k) {
        Entry e(DIR_ENTRY_SIZE, 0);
        e[0] = static_cast<u8>(k | (k == count ? LFN_FIRST_STORED : 0));
        e[DIR_ATTR] = ATTR_LONG_NAME;
        e[13] = sum;
        for (u32 i = 0; i < LFN_CHARS; ++i) {
            StoreLe16(e.data() + kSlots[i], chars[(k - 1) * LFN_CHARS + i]);
        }
        entries.push_back(e);
    }
    return entries;
}

// Has to match what Directory appends for the node: a subdirectory's run is reserved from these
// counts, and one too low would let Store write past the run. A 20-character long name gives 1 + 2
// = 3.
size_t EntryCount(const KrvNode& node) {
    size_t n = 1;
    if (!node.longName.empty())
        n += (node.longName.size() + LFN_CHARS - 1) / LFN_CHARS;
    return n;
}

// Holds what the walk produces while sector positions are still unknown.
struct Builder {
    const KrvImageOptions& options;
    u32 clusterBytes;
    std::vector<std::vector<u8>> clusters;  // image cluster c at index c - 2
    std::map<std::string, KrvEntryInfo> entries;
    // Offsets of entries inside directory bytes, fixed up to file offsets at the end.
    struct Pending {
        std::string path;
        u16 dirCluster;  // 0: the root
        size_t offset;   // inside the directory's bytes
    };
    std::vector<Pending> pending;

    // Appends zeroed clusters, so a run is consecutive and the tail behind its data reads as 0.
    // With three clusters taken, the next run starts at 5.
    u16 Allocate(u32 count) {
        u16 first = static_cast<u16>(clusters.size() + 2);
        for (u32 i = 0; i < count; ++i) clusters.emplace_back(clusterBytes, 0);
        return first;
    }

    void Store(u16 first, const std::vector<u8>& bytes) {
        for (size_t at = 0; at < bytes.size(); at += clusterBytes) {
            size_t n = std::min<size_t>(clusterBytes, bytes.size() - at);
            memcpy(clusters[first - 2 + at / clusterBytes].data(), bytes.data() + at, n);
        }
    }

    // Lays out the contents of one directory whose own run starts at self (0: the
    // root) and returns its entry bytes.
    std::vector<u8> Directory(const KrvNode& dir, const std::string& path, u16 self, u16 parent) {
        std::vector<u8> bytes;
        auto append = [&bytes](const Entry& e) { bytes.insert(bytes.end(), e.begin(), e.end()); };
        if (self != 0) {
            append(DotEntry(false, self));
            append(DotEntry(true, parent));
        }
        for (const KrvNode& child : dir.children) {
            u8 name[11];
            ShortName(child.name, name);
            // The path keeps the node's own spelling, not the upper-case entry name. It is the key
            // of entries, and the FAT is chained from that map, so siblings need distinct names.
            std::string childPath = path + "\\" + child.name;
            if (!child.longName.empty()) {
                for (const Entry& e : LongNameEntries(child.longName, name)) append(e);
            }
            // An empty file keeps cluster 0, and the FAT pass skips it.
            u16 first = 0;
            u32 size = 0;
            std::vector<u8> childBytes;
            if (child.isDirectory) {
                size_t count = 2;
                for (const KrvNode& grandChild : child.children) count += EntryCount(grandChild);
                size = static_cast<u32>(count * DIR_ENTRY_SIZE);
                // Reserved before the recursion, because the folder's "." and its subfolders' ".."
                // need this number; the contents get higher clusters.
                first = Allocate(std::max<u32>(1, (size + clusterBytes - 1) / clusterBytes));
                childBytes = Directory(child, childPath, first, self);
                Store(first, childBytes);
            } else if (!child.data.empty()) {
                size = static_cast<u32>(child.data.size());
                first = Allocate((size + clusterBytes - 1) / clusterBytes);
                Store(first, child.data);
            }
            // Taken after the long-name entries, so the position is that of the short entry. The 0
            // stored as offset below is filled in from pending once the layout is known.
            pending.push_back({childPath, self, bytes.size()});
            entries[childPath] = {0, first, size, child.isDirectory};
            append(ShortEntry(name, child.isDirectory ? ATTR_DIRECTORY : 0x20, first,
                              child.isDirectory ? size : static_cast<u32>(child.data.size())));
        }
        return bytes;
    }
};

}  // namespace

KrvNode KrvFile(const std::string& name, std::vector<u8> data, const std::string& longName) {
    KrvNode node;
    node.name = name;
    node.longName = longName;
    node.data = std::move(data);
    return node;
}

KrvNode KrvFolder(const std::string& name, std::vector<KrvNode> children,
                  const std::string& longName) {
    KrvNode node;
    node.name = name;
    node.longName = longName;
    node.isDirectory = true;
    node.children = std::move(children);
    return node;
}

// A linear congruential generator on wrapping 32-bit arithmetic. Bits 16 to 23 are used because
// the lowest bits of such a generator repeat in short cycles. Seed 0 starts x at 1 and gives 198
// first.
std::vector<u8> PatternBytes(size_t size, u32 seed) {
    std::vector<u8> bytes(size);
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<u8>(x >> 16);
    }
    return bytes;
}

// Counts from the MBR as sector 0; a header pushes everything back by one sector. With 512-byte
// sectors, sector 32 is at 33 * 512 = 16896 behind a header and at 16384 without one.
size_t KrvImage::SectorOffset(u32 imageSector) const {
    return static_cast<size_t>(headerSectors + imageSector) * KRV_SECTOR_SIZE;
}
size_t KrvImage::BootSectorOffset() const {
    return SectorOffset(bootSector);
}
size_t KrvImage::FatOffset(u32 copy) const {
    return SectorOffset(firstFatSector + copy * sectorsPerFat);
}
size_t KrvImage::ClusterOffset(u32 cluster) const {
    return SectorOffset(firstDataSector + (cluster - 2) * sectorsPerCluster);
}
const KrvEntryInfo& KrvImage::Entry(const std::string& path) const {
    return entries.at(path);
}

void KrvImage::Reseal() {
    // Without a header these bytes are the MBR and must not be touched.
    if (headerSectors == 0)
        return;
    // The old checksum must not count. If the other bytes add up to 0x34, 0xCC is stored and the
    // sum wraps to 0.
    bytes[IH_CHECKSUM] = 0;
    u8 sum = 0;
    for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sum = static_cast<u8>(sum + bytes[i]);
    bytes[IH_CHECKSUM] = static_cast<u8>(-sum);
}

bool KrvImage::WriteTo(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A tree that does not fit returns before any bytes are laid out, with ok still false.
KrvImage BuildKrvImage(const KrvNode& root, const KrvImageOptions& options) {
    KrvImage image;
    const u32 spc = options.sectorsPerCluster;
    Builder builder{options, spc * KRV_SECTOR_SIZE, {}, {}, {}};
    std::vector<u8> rootBytes = builder.Directory(root, "", 0, 0);
    if (rootBytes.size() > static_cast<size_t>(options.rootEntries) * DIR_ENTRY_SIZE)
        return image;

    // The FAT covers the source volume, not just the clusters in use: with 4 sectors a cluster,
    // 125024 / 4 = 31256 clusters and 2 reserved entries need 62516 bytes, so 123 sectors.
    u32 sourceClusters = SOURCE_PARTITION_SECTORS / spc;
    u32 spf = ((sourceClusters + 2) * 2 + KRV_SECTOR_SIZE - 1) / KRV_SECTOR_SIZE;
    u32 usedClusters = static_cast<u32>(builder.clusters.size());
    if (usedClusters + 2 > spf * (KRV_SECTOR_SIZE / 2))
        return image;

    image.headerSectors = options.withHeader ? 1 : 0;
    image.sectorsPerCluster = spc;
    image.sectorsPerFat = spf;
    // With the default options the boot sector is 32, the FATs start at 33, the root directory at
    // 33 + 2 * 123 = 279 and the data at 279 + 32 = 311.
    image.bootSector = options.partitionStart;
    image.firstFatSector = image.bootSector + options.reservedSectors;
    image.rootDirSector = image.firstFatSector + options.numFats * spf;
    u32 rootSectors =
        (options.rootEntries * DIR_ENTRY_SIZE + KRV_SECTOR_SIZE - 1) / KRV_SECTOR_SIZE;
    image.firstDataSector = image.rootDirSector + rootSectors;
    image.clustersUsed = usedClusters;

    u32 imageSectors = image.firstDataSector + usedClusters * spc;
    image.bytes.assign(image.SectorOffset(imageSectors), 0);
    u8* file = image.bytes.data();

    // Image sector 0: the MBR template.
    u8* mbr = file + image.SectorOffset(KRV_MBR_SECTOR);
    u32 templateSize = 0;
    const u8* templateBytes = LoadBinaryResource(IDR_MBR_TEMPLATE, &templateSize);
    if (templateBytes != nullptr && templateSize == KRV_SECTOR_SIZE) {
        memcpy(mbr, templateBytes, KRV_SECTOR_SIZE);
    } else {
        LocalMbrTemplate(mbr);
    }
    // The template's partition starts at KRV_BOOT_SECTOR; any other start is written here so that
    // the MBR agrees with the hidden sectors field below.
    if (image.bootSector != KRV_BOOT_SECTOR)
        StoreLe32(mbr + 0x1C6, image.bootSector);

    // The source volume's boot sector, at image sector 32 unless asked otherwise.
    u8* boot = file + image.BootSectorOffset();
    static const u8 kJump[3] = {0xEB, 0x3C, 0x90};
    memcpy(boot, kJump, 3);
    memcpy(boot + 3, "MSWIN4.1", 8);
    StoreLe16(boot + BPB_BYTES_PER_SECTOR, static_cast<u16>(KRV_SECTOR_SIZE));
    boot[BPB_SECTORS_PER_CLUSTER] = static_cast<u8>(spc);
    StoreLe16(boot + BPB_RESERVED_SECTORS, options.reservedSectors);
    boot[BPB_FAT_COUNT] = options.numFats;
    StoreLe16(boot + BPB_ROOT_ENTRIES, options.rootEntries);
    boot[BPB_MEDIA] = 0xF8;
    StoreLe16(boot + BPB_SECTORS_PER_FAT, static_cast<u16>(spf));
    StoreLe16(boot + BPB_SECTORS_PER_TRACK, 32);
    StoreLe16(boot + BPB_HEADS, 4);
    StoreLe32(boot + BPB_HIDDEN_SECTORS, image.bootSector);
    StoreLe32(boot + BPB_TOTAL_SECTORS_32, SOURCE_PARTITION_SECTORS);
    boot[0x24] = 0x80;  // drive number
    boot[0x26] = 0x29;  // extended boot signature
    StoreLe32(boot + BS_VOLUME_ID, 0x1234ABCD);
    memcpy(boot + 0x2B, "NO NAME    ", 11);
    memcpy(boot + 0x36, "FAT16   ", 8);
    boot[BS_SIGNATURE] = 0x55;
    boot[BS_SIGNATURE + 1] = 0xAA;

    // Every FAT copy: entries 0 and 1, and one consecutive run per file or folder.
    std::vector<u8> fat(spf * KRV_SECTOR_SIZE, 0);
    StoreLe16(fat.data(), KRV_FAT_ENTRY0);
    StoreLe16(fat.data() + 2, KRV_FAT_ENTRY1);
    for (const auto& [path, info] : builder.entries) {
        if (info.firstCluster == 0)
            continue;
        // Has to round as Directory did when it reserved the run. For 3000 bytes at cluster 6 with
        // 2048-byte clusters, entry 6 holds 7 and entry 7 holds FAT_END.
        u32 run = std::max<u32>(1, (info.size + builder.clusterBytes - 1) / builder.clusterBytes);
        for (u32 i = 0; i < run; ++i) {
            u32 c = info.firstCluster + i;
            StoreLe16(fat.data() + 2 * c, static_cast<u16>(i + 1 == run ? FAT_END : c + 1));
        }
    }
    for (u32 k = 0; k < options.numFats; ++k) {
        memcpy(file + image.FatOffset(k), fat.data(), fat.size());
    }

    memcpy(file + image.SectorOffset(image.rootDirSector), rootBytes.data(), rootBytes.size());
    for (u32 c = 0; c < usedClusters; ++c) {
        memcpy(file + image.ClusterOffset(c + 2), builder.clusters[c].data(), builder.clusterBytes);
    }

    for (const auto& p : builder.pending) {
        // A run lies consecutively in the file, so the offset holds past the first cluster too.
        // With default options, X.TXT of SmallKrvTree is 64 bytes into cluster 4, which is sector
        // 319: 320 * 512 + 64 = 163904.
        size_t base = p.dirCluster == 0 ? image.SectorOffset(image.rootDirSector)
                                        : image.ClusterOffset(p.dirCluster);
        builder.entries[p.path].offset = base + p.offset;
    }
    image.entries = builder.entries;

    if (options.withHeader) {
        u8* h = file;
        StoreLe16(h + IH_HEADER_SIZE, static_cast<u16>(IMAGE_HEADER_SIZE));
        memcpy(h + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH);
        StoreLe16(h + IH_SECTOR_SIZE, static_cast<u16>(KRV_SECTOR_SIZE));
        StoreLe16(h + IH_SECTORS_PER_TRACK, 32);
        StoreLe16(h + IH_HEADS, 4);
        StoreLe32(h + IH_CYLINDERS, 976);
        StoreLe32(h + IH_SECTOR_COUNT,
                  static_cast<u32>((image.bytes.size() - IMAGE_HEADER_SIZE) / KRV_SECTOR_SIZE));
        h[IH_CONSTANT_A] = 2;
        h[IH_CONSTANT_B] = 4;
        memcpy(h + IH_TARGET_BIOS, options.targetBIOS.data(),
               std::min<size_t>(options.targetBIOS.size(), TARGET_BIOS_SIZE));
        h[IH_IMAGE_KIND] = options.imageKind;
        // Last, because the checksum covers the fields set above.
        image.Reseal();
    }
    image.ok = true;
    return image;
}

// With 2048-byte clusters, ONE.BIN gets cluster 2, DIR 3, SUB 4, X.TXT 5 and TWO.BIN 6 and 7.
KrvNode SmallKrvTree() {
    KrvNode root;
    root.isDirectory = true;
    root.children = {
        KrvFile("ONE.BIN", PatternBytes(100, 1)),
        KrvFolder("DIR", {KrvFolder("SUB", {KrvFile("X.TXT", PatternBytes(50, 2))})}),
        KrvFile("TWO.BIN", PatternBytes(3000, 3)),
    };
    return root;
}
