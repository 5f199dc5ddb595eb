#include "support/fat_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/byte_order.h"
#include "support/krv_builder.h"

namespace {

// Offsets of the records the reader looks at.
constexpr u32 kMbrP1Start = 0x1C6;
constexpr u32 kMbrP1Length = 0x1CA;
constexpr u32 kBpbBytesPerSector = 0x0B;
constexpr u32 kBpbSectorsPerCluster = 0x0D;
constexpr u32 kBpbReserved = 0x0E;
constexpr u32 kBpbFatCount = 0x10;
constexpr u32 kBpbRootEntries = 0x11;
constexpr u32 kBpbTotal16 = 0x13;
constexpr u32 kBpbSectorsPerFat = 0x16;
constexpr u32 kBpbHidden = 0x1C;
constexpr u32 kBpbTotal32 = 0x20;
constexpr u32 kEntryBytes = 32;
constexpr u32 kEntryAttr = 11;
constexpr u32 kEntryCase = 12;
constexpr u32 kEntryCluster = 26;
constexpr u32 kEntrySize = 28;
// This value contains the volume bit 0x08, so code must test for a long-name entry before it tests
// for a label.
constexpr u8 kAttrLongName = 0x0F;
constexpr u8 kAttrVolume = 0x08;
constexpr u8 kAttrVolumeDir = 0x28;
constexpr u8 kDeleted = 0xE5;
constexpr u8 kDot = 0x2E;

// Returns fewer bytes than asked when the file ends early, and none when it cannot be opened.
// Callers compare the size to notice it.
std::vector<u8> ReadAt(const std::string& path, u64 offset, size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<u8> out(bytes, 0);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    out.resize(in ? bytes : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return out;
}

std::string Failure(const std::string& step, const ProcessResult& r) {
    return step + " failed (" + std::to_string(r.exitCode) + "): " + r.out + r.err;
}

// Handles values up to 0xFFFF, in one to three bytes. U+00FC takes the middle case: 0xC0 | 3 and
// 0x80 | 0x3C give C3 BC.
void AppendUtf8(std::string* out, u32 c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string ShortName(const u8* e) {
    auto part = [&](int from, int length, bool lower) {
        std::string s;
        for (int i = from; i < from + length; ++i) {
            // A first byte of 0x05 stands for a real 0xE5, which on disk would mark the entry as
            // deleted.
            char c = static_cast<char>(i == 0 && e[0] == 0x05 ? kDeleted : e[i]);
            s.push_back(lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        // With nothing but spaces the search gives npos, and npos + 1 is 0, so the whole part is
        // erased. An empty extension then leaves out the dot.
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    // The case bits that Windows NT and mtools set for an all-lower-case 8.3 name.
    std::string base = part(0, 8, (e[kEntryCase] & 0x08) != 0);
    std::string ext = part(8, 3, (e[kEntryCase] & 0x10) != 0);
    return ext.empty() ? base : base + "." + ext;
}

// The 8.3 name as the entry stores it, "NAME.EXT", without the case bits.
std::string StoredShortName(const u8* e) {
    std::string base(reinterpret_cast<const char*>(e), 8);
    std::string ext(reinterpret_cast<const char*>(e) + 8, 3);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

// The characters of a run of long-name entries, pieces ordered by sequence number.
std::string LongName(const std::vector<std::vector<u8>>& pieces) {
    std::vector<std::pair<int, const std::vector<u8>*>> ordered;
    // The low five bits are the piece number; the mask drops the flag on the piece stored first.
    // Entries lie on disk from last piece to first, so sorting restores reading order.
    for (const auto& p : pieces) ordered.push_back({p[0] & 0x1F, &p});
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    static const int kChars[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::string name;
    for (const auto& [seq, p] : ordered) {
        for (int at : kChars) {
            const u16 c = LoadLe16(p->data() + at);
            // A zero ends the text and 0xFFFF is padding after it. A name that fills its last
            // piece has neither, and the loop simply runs out.
            if (c == 0 || c == 0xFFFF)
                return name;
            AppendUtf8(&name, c);
        }
    }
    return name;
}

// Copies bytes of the file from from offset on into the new file to, reading only
// the ranges that hold data: holes stay holes and cost no reading, so that a volume
// of gigabytes that is mostly free space is copied in moments. "" or what failed.
std::string CopyDataRanges(const std::string& from, u64 offset, u64 bytes, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return "cannot open " + from + ": " + strerror(errno);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return "cannot create " + to + ": " + strerror(errno);
    }
    std::string failed;
    std::vector<u8> buffer(1 << 20);
    const u64 end = offset + bytes;
    u64 at = offset;
    while (at < end && failed.empty()) {
        off_t data = lseek(in, static_cast<off_t>(at), SEEK_DATA);
        // ENXIO means that no data follows. Any other error falls through, and the rest of the
        // range is then read as if it were data.
        if (data < 0 && errno == ENXIO)
            break;  // nothing but holes from here on
        // A file system that cannot tell holes gets everything read.
        off_t hole = data < 0 ? static_cast<off_t>(end) : lseek(in, data, SEEK_HOLE);
        if (data < 0)
            data = static_cast<off_t>(at);
        if (hole < 0)
            hole = static_cast<off_t>(end);
        const u64 stop = std::min<u64>(static_cast<u64>(hole), end);
        for (u64 p = static_cast<u64>(data); p < stop && failed.empty();) {
            const size_t n = static_cast<size_t>(std::min<u64>(buffer.size(), stop - p));
            // A short read or write counts as failure too. Target positions are relative to the
            // volume: with offset 32256, data at 40960 goes to 8704.
            if (pread(in, buffer.data(), n, static_cast<off_t>(p)) != static_cast<ssize_t>(n) ||
                pwrite(out, buffer.data(), n, static_cast<off_t>(p - offset)) !=
                    static_cast<ssize_t>(n)) {
                failed = "copying " + from + " failed: " + strerror(errno);
            }
            p += n;
        }
        // Continues at the end of this data range; at + 1 guarantees progress, so the loop cannot
        // stay on one position.
        at = std::max<u64>(stop, at + 1);
    }
    // Writing reaches only as far as the last data range. Setting the length adds the trailing
    // hole, so that the copy has the volume's full size.
    if (failed.empty() && ftruncate(out, static_cast<off_t>(bytes)) != 0)
        failed = "cannot size " + to + ": " + strerror(errno);
    close(in);
    // Closing can report a delayed write error, so its result counts, unless an earlier failure is
    // already noted.
    if (close(out) != 0 && failed.empty())
        failed = "cannot write " + to + ": " + strerror(errno);
    return failed;
}

}  // namespace

// Returns the first tool in the list that is not found, or an empty string when they are all
// there.
std::string MissingFatTool() {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mdir", "fsck.fat", "diff"}) {
        if (!HaveTool(tool))
            return tool;
    }
    return "";
}

std::string MakePartitionedDisk(const std::string& disk, const FatDiskShape& shape) {
    { std::ofstream create(disk, std::ios::binary | std::ios::trunc); }
    std::error_code ec;
    // Growing the empty file sets its length without writing data, so where the file system
    // supports holes even a large disk takes little space.
    std::filesystem::resize_file(disk, static_cast<u64>(shape.mib) << 20, ec);
    if (ec)
        return "cannot size " + disk + ": " + ec.message();
    ProcessOptions table;
    // No size is given, so sfdisk extends the partition to the end of the disk. Type e is FAT16
    // with LBA addressing.
    table.input = "start=" + std::to_string(shape.startSector) + ", type=e, bootable\n";
    ProcessResult r = RunProcess({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", disk}, table);
    return r.exitCode == 0 ? "" : Failure("sfdisk", r);
}

std::string MakeFatDisk(const std::string& disk, const FatDiskShape& shape,
                        const std::string& tree) {
    std::string failed = MakePartitionedDisk(disk, shape);
    if (!failed.empty())
        return failed;
    const u64 sectors = static_cast<u64>(shape.mib) * 2048;
    const std::string start = std::to_string(shape.startSector);
    const u64 kib = (sectors - shape.startSector) / 2;
    ProcessResult r = RunProcess({"mkfs.fat", "-F", "16", "-s",
                                  std::to_string(shape.sectorsPerCluster), "--offset=" + start,
                                  "-h", start, "-n", "VODRATEST", disk, std::to_string(kib)});
    if (r.exitCode != 0)
        return Failure("mkfs.fat", r);
    std::vector<std::string> copy = {"mcopy", "-s", "-i", MtoolsImage(disk, shape.startSector)};
    std::vector<std::string> top;
    for (const auto& item : std::filesystem::directory_iterator(tree))
        top.push_back(item.path().string());
    std::sort(top.begin(), top.end());
    copy.insert(copy.end(), top.begin(), top.end());
    copy.push_back("::/");
    r = RunProcess(copy, MtoolsOptions());
    return r.exitCode == 0 ? "" : Failure("mcopy", r);
}

u32 PartitionStart(const DiskBytes& disk) {
    std::vector<u8> mbr = disk(0, kDiskSectorBytes);
    return mbr.size() == kDiskSectorBytes ? LoadLe32(&mbr[kMbrP1Start]) : 0;
}

u32 PartitionLength(const DiskBytes& disk) {
    std::vector<u8> mbr = disk(0, kDiskSectorBytes);
    return mbr.size() == kDiskSectorBytes ? LoadLe32(&mbr[kMbrP1Length]) : 0;
}

u32 PartitionStart(const std::string& disk) {
    return PartitionStart(BytesOfFile(disk));
}

u32 PartitionLength(const std::string& disk) {
    return PartitionLength(BytesOfFile(disk));
}

ProcessOptions MtoolsOptions() {
    ProcessOptions options;
    // Makes mtools skip its plausibility checks of the boot sector, which may otherwise refuse an
    // image over its geometry.
    options.env["MTOOLS_SKIP_CHECK"] = "1";
    // Long names with characters beyond ASCII go through the locale's character set.
    options.env["LC_ALL"] = "C.UTF-8";
    return options;
}

// mtools takes a byte offset after "@@": start sector 63 gives "@@32256". The product is made in
// 64 bits because a start beyond 4 GiB would overflow 32.
std::string MtoolsImage(const std::string& disk, u32 startSector) {
    return disk + "@@" + std::to_string(static_cast<u64>(startSector) * kDiskSectorBytes);
}

// Creates out first, as mcopy needs an existing target folder for several items. -n lets it
// overwrite files without asking, and the pattern "::*" is matched by mtools against the volume's
// root.
std::string ExtractTree(const std::string& disk, u32 startSector, const std::string& out) {
    std::filesystem::create_directories(out);
    ProcessResult r =
        RunProcess({"mcopy", "-s", "-n", "-i", MtoolsImage(disk, startSector), "::*", out + "/"},
                   MtoolsOptions());
    return r.exitCode == 0 ? "" : Failure("mcopy", r);
}

ProcessResult ListTree(const std::string& disk, u32 startSector) {
    return RunProcess({"mdir", "-/", "-b", "-i", MtoolsImage(disk, startSector), "::/"},
                      MtoolsOptions());
}

ProcessResult CheckVolume(const std::string& disk, u32 startSector, const std::string& scratch) {
    const u64 offset = static_cast<u64>(startSector) * kDiskSectorBytes;
    std::vector<u8> boot = ReadAt(disk, offset, kDiskSectorBytes);
    ProcessResult failed;
    if (boot.size() != kDiskSectorBytes) {
        failed.err = "no boot sector at sector " + std::to_string(startSector);
        return failed;
    }
    const u64 bytes = static_cast<u64>(ParseBootFields(boot).totalSectors) * kDiskSectorBytes;
    const std::string copied = CopyDataRanges(disk, offset, bytes, scratch);
    if (!copied.empty()) {
        failed.err = copied;
        return failed;
    }
    std::error_code ec;
    ProcessResult check = RunProcess({"fsck.fat", "-n", scratch});
    std::filesystem::remove(scratch, ec);
    return check;
}

// Each name in leaveOut is a pattern that diff matches against base names at any depth. diff exits
// with 0 for equal trees, 1 for differences and 2 for trouble.
ProcessResult DiffTrees(const std::string& a, const std::string& b,
                        const std::vector<std::string>& leaveOut) {
    std::vector<std::string> args = {"diff", "-r"};
    for (const std::string& name : leaveOut) {
        args.push_back("-x");
        args.push_back(name);
    }
    args.push_back(a);
    args.push_back(b);
    return RunProcess(args);
}

void WriteHostFile(const std::string& path, const std::vector<u8>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteBytes(path, bytes);
}

std::vector<u8> TextBytes(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

// Writes a host tree whose names, depths and sizes touch the edge cases of FAT directories: long
// and non-ASCII names, empty files and folders, nested folders and a directory without a free
// slot. Contents are patterns from fixed sizes and seeds, so the same shape gives the same tree.
void MakeFlashTree(const std::string& root, const FlashTreeShape& shape) {
    const std::string r = root + "/";
    WriteHostFile(r + "IMAGE.INI", TextBytes(shape.imageIni));
    WriteHostFile(r + "A long file name for the root directory of the terminal.txt",
                  PatternBytes(5000, 1));
    WriteHostFile(r + "Grüße aus Köln.txt", PatternBytes(77, 2));
    // The comma, brackets, plus, semicolon and equals sign are allowed in long names but not in
    // short ones.
    WriteHostFile(r + "notes, part [1] + more; final=yes.txt", PatternBytes(1234, 3));
    std::string longest;
    while (longest.size() < 196) longest += "a very long name ";
    // With ".dat" the name has 200 characters, which takes 16 long-name entries of 13.
    longest.resize(196);
    WriteHostFile(r + longest + ".dat", PatternBytes(3000, 4));

    const std::string deep =
        "Level One Folder/Level Two Folder/Level Three Folder/Level Four Folder/Level Five Folder/";
    WriteHostFile(r + deep + "deep file.bin", PatternBytes(9000, 5));
    WriteHostFile(r + "Level One Folder/Level Two Folder/beside.txt", PatternBytes(10, 6));
    WriteHostFile(r + "Level One Folder/ONE.TXT", PatternBytes(600, 7));
    std::filesystem::create_directories(r + deep + "Empty at the bottom");

    // "." and ".." and the files fill the directory's two clusters to the last slot.
    const u32 slots = 2 * shape.sectorsPerCluster * kDiskSectorBytes / kEntryBytes;
    // Each name is plain upper-case 8.3 and needs one slot. With 4 sectors per cluster there are
    // 128 slots, so F000.TXT to F125.TXT fill what the two dot entries leave.
    for (u32 i = 0; i + 2 < slots; ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%03u.TXT", i);
        // Every fourth file is empty; the others have 1 to 700 bytes, for example 186 for i = 5.
        WriteHostFile(r + "FULL/" + name,
                      PatternBytes(i % 4 == 0 ? 0 : 1 + (i * 37) % 700, 10 + i));
    }
    WriteHostFile(r + "EMPTY.TXT", {});
    std::filesystem::create_directories(r + "Empty Folder");

    u32 left = shape.bulkBytes;
    for (u32 part = 1; left > 0; ++part) {
        // Splits the bulk into files of at most 4 MiB: 10 MiB gives parts of 4, 4 and 2. With
        // bulkBytes 0 no part is written.
        const u32 size = std::min<u32>(left, 4u << 20);
        WriteHostFile(
            r + "Program Files/Thin Client/Remote Desktop part " + std::to_string(part) + ".bin",
            PatternBytes(size, 100 + part));
        left -= size;
    }

    const std::string profile = r + kProfileFolder + "/";
    WriteHostFile(profile + "Default User/NTUSER.DAT", PatternBytes(20000, 200));
    WriteHostFile(profile + "Default User/Application Data/Microsoft/settings.ini",
                  PatternBytes(300, 201));
    WriteHostFile(profile + "All Users/Desktop/readme.txt", PatternBytes(700, 202));
    WriteHostFile(profile + "All Users/EMPTY.TXT", {});
}

DiskBytes BytesOfFile(const std::string& path) {
    return [path](u64 offset, size_t bytes) { return ReadAt(path, offset, bytes); };
}

DiskBytes BytesOfMemory(const std::vector<u8>* disk) {
    return [disk](u64 offset, size_t bytes) {
        if (offset >= disk->size())
            return std::vector<u8>();
        const size_t n = static_cast<size_t>(std::min<u64>(bytes, disk->size() - offset));
        const auto from = disk->begin() + static_cast<std::ptrdiff_t>(offset);
        return std::vector<u8>(from, from + static_cast<std::ptrdiff_t>(n));
    };
}

BootFields ParseBootFields(const std::vector<u8>& sector) {
    BootFields f;
    if (sector.size() < kDiskSectorBytes)
        return f;
    f.bytesPerSector = LoadLe16(&sector[kBpbBytesPerSector]);
    f.sectorsPerCluster = sector[kBpbSectorsPerCluster];
    f.reservedSectors = LoadLe16(&sector[kBpbReserved]);
    f.fatCount = sector[kBpbFatCount];
    f.rootEntries = LoadLe16(&sector[kBpbRootEntries]);
    f.totalSectors = LoadLe16(&sector[kBpbTotal16]);
    if (f.totalSectors == 0)
        f.totalSectors = LoadLe32(&sector[kBpbTotal32]);
    f.sectorsPerFat = LoadLe16(&sector[kBpbSectorsPerFat]);
    f.hiddenSectors = LoadLe32(&sector[kBpbHidden]);
    return f;
}

u64 FatAreas::FatOffset(u32 copy) const {
    return fatOffset + static_cast<u64>(copy) * sectorsPerFat * bytesPerSector;
}

u64 FatAreas::RootOffset() const {
    return FatOffset(fatCount);  // the root directory follows the last FAT copy
}

u64 FatAreas::DataOffset() const {
    const u32 rootSectors =
        bytesPerSector == 0 ? 0 : (rootEntries * kEntryBytes + bytesPerSector - 1) / bytesPerSector;
    return RootOffset() + static_cast<u64>(rootSectors) * bytesPerSector;
}

FatDiskReader::FatDiskReader(DiskBytes disk, u64 bootOffset) : disk_(std::move(disk)) {
    boot_ = ParseBootFields(disk_(bootOffset, kDiskSectorBytes));
    Place(bootOffset + static_cast<u64>(boot_.reservedSectors) * boot_.bytesPerSector);
}

FatDiskReader::FatDiskReader(const std::string& disk, u32 startSector)
    : FatDiskReader(BytesOfFile(disk), static_cast<u64>(startSector) * kDiskSectorBytes) {}

FatDiskReader::FatDiskReader(DiskBytes disk, const FatAreas& areas)
    : disk_(std::move(disk)), valid_(true), areas_(areas) {}

FatDiskReader FatDiskReader::OfMedium(DiskBytes disk, u64 mediumOffset, u64 bootOffset) {
    FatDiskReader reader;
    reader.disk_ = std::move(disk);
    reader.boot_ = ParseBootFields(reader.disk_(bootOffset, kDiskSectorBytes));
    const BootFields& b = reader.boot_;
    reader.Place(mediumOffset + static_cast<u64>((b.hiddenSectors & 0xFFFF) + b.reservedSectors) *
                                    b.bytesPerSector);
    return reader;
}

// Places the areas from the boot sector's fields, FAT copy 1 at fatOffset, and
// tells whether they make a volume.
void FatDiskReader::Place(u64 fatOffset) {
    const BootFields& b = boot_;
    areas_ = FatAreas{b.bytesPerSector, b.sectorsPerCluster, b.fatCount,
                      b.sectorsPerFat,  b.rootEntries,       0,
                      fatOffset};
    if (b.bytesPerSector < kEntryBytes || b.sectorsPerCluster == 0 || b.fatCount == 0 ||
        b.sectorsPerFat == 0) {
        return;
    }
    const u32 rootSectors = (b.rootEntries * kEntryBytes + b.bytesPerSector - 1) / b.bytesPerSector;
    const u32 system = b.reservedSectors + b.fatCount * b.sectorsPerFat + rootSectors;
    if (b.totalSectors <= system)
        return;
    areas_.clusters = std::min((b.totalSectors - system) / b.sectorsPerCluster,
                               b.sectorsPerFat * b.bytesPerSector / 2 - 2);
    valid_ = true;
}

u64 FatDiskReader::FatEntryOffset(u32 copy, u16 cluster) const {
    return areas_.FatOffset(copy) + 2u * cluster;
}

u64 FatDiskReader::ClusterOffset(u16 cluster) const {
    return areas_.DataOffset() + static_cast<u64>(cluster - 2) * areas_.ClusterBytes();
}

u16 FatDiskReader::FatValue(u32 copy, u16 cluster) const {
    const std::vector<u8> entry = Read(FatEntryOffset(copy, cluster), 2);
    return entry.size() == 2 ? LoadLe16(entry.data()) : 0;
}

std::vector<u8> FatDiskReader::Fat(u32 copy) const {
    return Read(areas_.FatOffset(copy),
                static_cast<size_t>(areas_.sectorsPerFat) * areas_.bytesPerSector);
}

std::vector<u8> FatDiskReader::Read(u64 offset, size_t bytes) const {
    return disk_(offset, bytes);
}

std::vector<u16> FatDiskReader::Chain(u16 first) const {
    std::vector<u16> chain;
    if (!valid_)
        return chain;
    const std::vector<u8> fat = Fat(0);
    std::set<u16> seen;
    u16 c = first;
    while (c >= 2 && c < areas_.clusters + 2 && 2u * c + 2 <= fat.size() && seen.insert(c).second) {
        chain.push_back(c);
        c = LoadLe16(&fat[2u * c]);
    }
    return chain;
}

std::vector<u64> FatDiskReader::DirectorySlots(u16 firstCluster) const {
    std::vector<u64> slots;
    if (!valid_)
        return slots;
    if (firstCluster == 0) {
        for (u32 i = 0; i < areas_.rootEntries; ++i)
            slots.push_back(areas_.RootOffset() + i * kEntryBytes);
        return slots;
    }
    const u32 perCluster = areas_.ClusterBytes() / kEntryBytes;
    for (u16 c : Chain(firstCluster)) {
        for (u32 i = 0; i < perCluster; ++i) slots.push_back(ClusterOffset(c) + i * kEntryBytes);
    }
    return slots;
}

std::vector<FatEntry> FatDiskReader::ParseSlots(const std::vector<u64>& slots) const {
    std::vector<FatEntry> entries;
    std::vector<std::vector<u8>> pieces;
    std::vector<u64> pieceOffsets;
    for (u64 slot : slots) {
        const std::vector<u8> e = Read(slot, kEntryBytes);
        if (e.size() != kEntryBytes || e[0] == 0)
            break;
        if (e[0] == kDeleted) {
            pieces.clear();
            pieceOffsets.clear();
            continue;
        }
        if (e[kEntryAttr] == kAttrLongName) {
            pieces.push_back(e);
            pieceOffsets.push_back(slot);
            continue;
        }
        const bool label = (e[kEntryAttr] & kAttrVolume) != 0;
        if (!label && e[0] != kDot) {
            FatEntry entry;
            entry.name = pieces.empty() ? ShortName(e.data()) : LongName(pieces);
            entry.shortName = StoredShortName(e.data());
            entry.attr = e[kEntryAttr];
            entry.firstCluster = LoadLe16(&e[kEntryCluster]);
            entry.size = LoadLe32(&e[kEntrySize]);
            entry.offset = slot;
            entry.longOffsets = pieceOffsets;
            entries.push_back(entry);
        }
        pieces.clear();
        pieceOffsets.clear();
    }
    return entries;
}

std::vector<FatEntry> FatDiskReader::List(u16 firstCluster) const {
    return ParseSlots(DirectorySlots(firstCluster));
}

std::optional<FatEntry> FatDiskReader::Find(const std::string& path, FatNames names) const {
    u16 dir = 0;
    std::optional<FatEntry> found;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, slash - at);
        if (found && !found->IsDir())
            return std::nullopt;
        found.reset();
        for (const FatEntry& e : List(dir)) {
            if ((names == FatNames::Long ? e.name : e.shortName) == name) {
                found = e;
                break;
            }
        }
        if (!found)
            return std::nullopt;
        dir = found->firstCluster;
        at = slash + 1;
    }
    return found;
}

void FatDiskReader::AddTree(u16 dir, const std::string& prefix, FatNames names, std::set<u16>* seen,
                            std::vector<std::pair<std::string, FatEntry>>* out) const {
    std::vector<u64> slots;
    if (dir == 0) {
        slots = DirectorySlots(0);
    } else {
        const u32 perCluster = areas_.ClusterBytes() / kEntryBytes;
        for (u16 c : Chain(dir)) {
            if (!seen->insert(c).second)
                break;
            for (u32 i = 0; i < perCluster; ++i)
                slots.push_back(ClusterOffset(c) + i * kEntryBytes);
        }
    }
    for (const FatEntry& e : ParseSlots(slots)) {
        const std::string path = prefix + (names == FatNames::Long ? e.name : e.shortName);
        out->push_back({path, e});
        if (e.IsDir() && e.firstCluster >= 2)
            AddTree(e.firstCluster, path + "/", names, seen, out);
    }
}

std::vector<std::pair<std::string, FatEntry>> FatDiskReader::Tree(FatNames names) const {
    std::vector<std::pair<std::string, FatEntry>> out;
    std::set<u16> seen;
    if (valid_)
        AddTree(0, "", names, &seen, &out);
    return out;
}

std::vector<u8> FatDiskReader::FileBytes(const FatEntry& entry) const {
    std::vector<u8> bytes;
    const size_t clusterBytes = areas_.ClusterBytes();
    for (u16 c : Chain(entry.firstCluster)) {
        if (bytes.size() >= entry.size)
            break;
        std::vector<u8> part = Read(ClusterOffset(c), clusterBytes);
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    bytes.resize(std::min<size_t>(bytes.size(), entry.size));
    return bytes;
}

MemoryVolume MediumVolume(std::vector<u8> disk, u64 mediumOffset, u64 bootOffset) {
    MemoryVolume volume;
    volume.disk = std::move(disk);
    const FatDiskReader reader =
        FatDiskReader::OfMedium(BytesOfMemory(&volume.disk), mediumOffset, bootOffset);
    volume.areas = reader.Areas();
    volume.valid = reader.Valid();
    return volume;
}

void MemoryVolume::SetFat(u16 index, u16 value) {
    const FatDiskReader reader = Reader();
    for (u32 k = 0; k < areas.fatCount; ++k)
        StoreLe16(disk.data() + reader.FatEntryOffset(k, index), value);
}

u8* MemoryVolume::Find(const std::string& path) {
    const std::optional<FatEntry> found = Reader().Find(path, FatNames::Short);
    return found ? disk.data() + found->offset : nullptr;
}

int MemoryVolume::RootSlotOf(const u8* entry) const {
    const std::ptrdiff_t offset =
        entry - disk.data() - static_cast<std::ptrdiff_t>(areas.RootOffset());
    if (offset < 0 || offset >= static_cast<std::ptrdiff_t>(areas.rootEntries) * kEntryBytes)
        return -1;
    return static_cast<int>(offset / kEntryBytes);
}

void MemoryVolume::Delete(u8* entry) {
    entry[0] = kDeleted;
    for (u16 c : Chain(LoadLe16(entry + kEntryCluster))) SetFat(c, 0);
}

namespace {

// Records in changes, by byte offset, what deleting a chain does to the disk; nothing is written,
// so the chains stay readable during the recursion. A directory's used slots get the deleted mark,
// its children's chains follow, and the chain's own FAT entries become 0. File contents are left
// as they are.
void DeleteChain(const FatDiskReader& reader, u16 first, bool isDir, std::map<u64, u8>* changes) {
    for (u16 c : reader.Chain(first)) {
        if (isDir) {
            const u64 cluster = reader.ClusterOffset(c);
            const u64 next = reader.ClusterOffset(static_cast<u16>(c + 1));
            for (u64 slot = cluster; slot < next; slot += kEntryBytes) {
                const std::vector<u8> e = reader.Read(slot, kEntryBytes);
                // Slots after the end mark were never used and stay unchanged. This leaves only
                // the current cluster; the outer loop goes on with the chain.
                if (e.size() != kEntryBytes || e[0] == 0)
                    break;
                (*changes)[slot] = kDeleted;
                const u8 attr = e[kEntryAttr];
                // The dot entries point to the folder itself and to its parent, so following them
                // would free clusters outside the tree or recurse without end. Long-name entries
                // have no chain of their own, and the chain of an already deleted entry may now
                // belong to another file.
                if (e[0] != kDot && e[0] != kDeleted && attr != kAttrLongName &&
                    attr != kAttrVolumeDir) {
                    DeleteChain(reader, LoadLe16(&e[kEntryCluster]), (attr & 0x10) != 0, changes);
                }
            }
        }
        // A FAT16 entry is two bytes, and each FAT copy has to show the cluster as free.
        for (u32 copy = 0; copy < reader.FatCount(); ++copy) {
            (*changes)[reader.FatEntryOffset(copy, c)] = 0;
            (*changes)[reader.FatEntryOffset(copy, c) + 1] = 0;
        }
    }
}

}  // namespace

// The entry must come from the same reader, because its offsets are positions in that disk image.
// Its own slots are marked here, since DeleteChain handles just what lies below it.
std::map<u64, u8> TreeDeletion(const FatDiskReader& reader, const FatEntry& entry) {
    std::map<u64, u8> changes;
    changes[entry.offset] = kDeleted;
    for (u64 offset : entry.longOffsets) changes[offset] = kDeleted;
    DeleteChain(reader, entry.firstCluster, entry.IsDir(), &changes);
    return changes;
}

std::vector<std::string> FileDifferences(const std::string& a, const std::string& b,
                                         const std::map<u64, u8>& changes, size_t limit) {
    std::vector<std::string> found;
    std::error_code ec;
    const u64 sizeA = std::filesystem::file_size(a, ec);
    const u64 sizeB = std::filesystem::file_size(b, ec);
    // The second call resets ec when it succeeds. A failure of the first is still caught, because
    // its size is then the largest 64-bit value and differs from the other.
    if (ec || sizeA != sizeB) {
        found.push_back("lengths differ: " + std::to_string(sizeA) + " and " +
                        std::to_string(sizeB));
        return found;
    }
    std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
    constexpr size_t kBlock = 1 << 20;
    std::vector<u8> blockA(kBlock), blockB(kBlock);
    for (u64 at = 0; at < sizeA && found.size() < limit; at += kBlock) {
        const size_t n = static_cast<size_t>(std::min<u64>(kBlock, sizeA - at));
        inA.read(reinterpret_cast<char*>(blockA.data()), static_cast<std::streamsize>(n));
        inB.read(reinterpret_cast<char*>(blockB.data()), static_cast<std::streamsize>(n));
        // The map is sorted by offset, so lower_bound finds the first change in this block and the
        // loop stops at its end. The changes go into the copy of a, making it the expected
        // content.
        for (auto it = changes.lower_bound(at); it != changes.end() && it->first < at + n; ++it)
            blockA[it->first - at] = it->second;
        if (std::memcmp(blockA.data(), blockB.data(), n) == 0)
            continue;
        // Reached only for blocks that differ, so large equal images cost one memcmp per block.
        // limit also ends the outer loop, which keeps the report short when much is different.
        for (size_t i = 0; i < n && found.size() < limit; ++i) {
            if (blockA[i] != blockB[i]) {
                char line[96];
                snprintf(line, sizeof line, "offset 0x%llx: expected 0x%02x, found 0x%02x",
                         static_cast<unsigned long long>(at + i), blockA[i], blockB[i]);
                found.push_back(line);
            }
        }
    }
    return found;
}
