#include "support/fuzz_targets.h"

#include <malloc.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/reporters.h"
#include "base/byte_order.h"
#include "base/text_format.h"
#include "capture/captures.h"
#include "capture/exclusion.h"
#include "capture/image_ini.h"
#include "compress/zstd_writer.h"
#include "digest/sha256_file.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "format/mbr.h"
#include "restore/image_probe.h"
#include "restore/restore.h"
#include "restore/target_layout.h"
#include "support/fat_builder.h"
#include "support/fuzz_checker.h"
#include "support/jobs.h"
#include "support/zstd_bytes.h"

namespace {

constexpr u32 SECTOR_BYTES = 512;
constexpr u32 TEST_HEADS = 16;
constexpr u32 TEST_SECTORS_PER_TRACK = 63;
// Bytes of file data one input may read along chains; a chain of zeros over the
// whole disk would otherwise cost more than the input is worth.
constexpr u64 READ_BUDGET = 16u << 20;
// Clusters a chain read moves at a time, in sectors, as the capture batches them.
constexpr u32 BATCH_SECTORS = 64;
constexpr u32 ALLOC_ROUNDS = 64;
// The longest IMAGE.INI text the readers are given.
constexpr size_t INI_TEXT_LIMIT = 16384;
constexpr char MOD_DATE_PATTERN[] = "\nModDate=";
constexpr wchar_t PROFILE_PATH[] = L"\\Documents and Settings";
// The image file of the captures and restores, held in the fuzz platform's memory.
constexpr wchar_t IMAGE_NAME[] = L"image.krv";
// What the captures' image store holds: an image that needs more meets a full
// medium. Images of the seeds are well below it; a damaged volume can claim one of
// hundreds of megabytes, which would cost more than the input is worth.
constexpr u64 IMAGE_STORE_BYTES = 2u << 20;

// ---- Sparse disk callbacks for a FatVolume -----------------------------------

int SparseVolumeRead(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes) {
    return SparseRead(*static_cast<SparseDisk*>(volume->pOwner), first, count, buffer, bufferBytes)
               ? 0
               : -1;
}

int SparseVolumeWrite(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bufferBytes) {
    return SparseWrite(*static_cast<SparseDisk*>(volume->pOwner), first, count, buffer, bufferBytes)
               ? 0
               : -1;
}

// A walk that must not write: every write is refused and counted.
int RefusedVolumeWrite(FatVolume* volume, u32, u32, void*, u32) {
    ++static_cast<SparseDisk*>(volume->pOwner)->writes;
    return -1;
}

void BindSparseDisk(FatVolume* volume, SparseDisk* disk, bool writable) {
    *volume = FatVolume{};
    volume->pOwner = disk;
    volume->pfnReadSectors = SparseVolumeRead;
    volume->pfnWriteSectors = writable ? SparseVolumeWrite : RefusedVolumeWrite;
}

// ---- Reported findings ---------------------------------------------------------

// A boot sector that claims 32768-byte sectors and 60000 sectors per FAT once made
// MountVolume allocate 2 GB (fuzz/crashes/mount_walk/oom-mount-fat-2gb); the engine now
// refuses a FAT larger than 16-bit cluster numbers need. Inputs that ask for a FAT
// buffer above this bound are still not mounted here, as a memory bound for fuzzing.
constexpr u64 FAT_BUFFER_LIMIT = 64u << 20;

bool AsksForHugeFat(SparseDisk& disk) {
    const DiskBytes bytesOf = BytesOfSparseDisk(&disk);
    const FatDiskReader reader(bytesOf, static_cast<u64>(PartitionStart(bytesOf)) * SECTOR_BYTES);
    const u64 bytes = static_cast<u64>(reader.Boot().bytesPerSector) * reader.Boot().sectorsPerFat;
    if (bytes > FAT_BUFFER_LIMIT && Verbose())
        std::fprintf(stderr, "not mounted: a FAT buffer of %llu bytes\n",
                     static_cast<unsigned long long>(bytes));
    return bytes > FAT_BUFFER_LIMIT;
}

// ---- Walking a mounted volume -------------------------------------------------

bool IsPassedOverEntry(const u8* e) {
    return e[DIR_NAME] == DIR_MARK_END || e[DIR_NAME] == DIR_MARK_DOT ||
           e[DIR_NAME] == DIR_MARK_DELETED || e[DIR_ATTR] == ATTR_PASSED_OVER;
}

size_t PathLength(const wchar_t* path) {
    size_t n = 0;
    while (n < static_cast<size_t>(PATH_CHARS) && path[n] != 0) ++n;
    return n;
}

// One visited entry of a tree listing.
struct ListedEntry {
    std::wstring path;
    u8 entry[DIR_ENTRY_SIZE];  // the short entry as stored
    std::vector<u8> contents;  // a file's first dwFileSize bytes along its chain
    bool contentsComplete;     // the chain could be read as far as the size
};

struct WalkState {
    Checker* checker;
    std::vector<u8> walked;  // one bit per cluster: directory chains entered
    std::vector<u8> buffer;  // one batch of clusters
    u64 bytesRead = 0;
    bool readFailed = false;  // a chain or directory could not be followed
    bool skipProfile = false;
    std::vector<ListedEntry>* listing = nullptr;
};

// Marks the chain of a directory entered; false when it is damaged or was entered
// already (a folder inside itself, or two entries for one folder).
bool EnterChain(WalkState* st, const FatVolume* volume, u16 first) {
    const int count = CountClusterChain(volume, first);
    if (count < 0)
        return false;
    if (st->walked.size() * 8 < FatEntryCount(volume))
        st->walked.resize((FatEntryCount(volume) + 7) / 8, 0);
    u16 cluster = first;
    for (int i = 0; i < count; ++i) {
        const u8 bit = static_cast<u8>(1u << (cluster % 8));
        if ((st->walked[cluster / 8] & bit) != 0)
            return false;
        st->walked[cluster / 8] |= bit;
        GetFatEntry(volume, cluster, &cluster);
    }
    return true;
}

// Reads the chain of a file entry as the capture does: counted first, then read in
// batches. Keeps the first size bytes when asked to.
void ReadFileChain(WalkState* st, FatVolume* volume, const u8* e, ListedEntry* listed) {
    Checker& ck = *st->checker;
    const u16 first = EntryFirstCluster(e);
    const u32 size = EntryFileSize(e);
    const u32 bpc = volume->dwBytesPerCluster;
    // Contents are kept for files of a size that can be compared at all.
    if (listed != nullptr && size > READ_BUDGET)
        listed = nullptr;
    bool complete = true;
    if (first >= FIRST_DATA_CLUSTER) {
        const int count = CountClusterChain(volume, first);
        if (count < 0) {
            st->readFailed = true;
            complete = false;
        }
        const u32 batch = volume->wSectorsPerCluster <= BATCH_SECTORS
                              ? BATCH_SECTORS / volume->wSectorsPerCluster
                              : 1;
        st->buffer.resize(static_cast<size_t>(batch) * bpc);
        u16 cluster = first;
        int total = 0;
        bool stopped = false;
        while (count > 0 && total < count) {
            if (st->bytesRead >= READ_BUDGET) {
                stopped = true;
                break;
            }
            const int most = std::min(static_cast<int>(batch), count - total);
            const int got = ReadClusterChain(volume, st->buffer.data(), &cluster, most);
            FUZZ_EXPECT(ck, got <= most);
            if (got <= 0) {
                FUZZ_EXPECT(ck, got < 0);  // the chain was counted: no early end mark
                stopped = true;
                st->readFailed = true;
                break;
            }
            if (listed != nullptr) {
                const u64 have = listed->contents.size();
                const u64 want =
                    std::min<u64>(size - std::min<u64>(size, have), static_cast<u64>(got) * bpc);
                listed->contents.insert(listed->contents.end(), st->buffer.begin(),
                                        st->buffer.begin() + static_cast<std::ptrdiff_t>(want));
            }
            total += got;
            st->bytesRead += static_cast<u64>(got) * bpc;
        }
        if (count >= 0 && !stopped) {
            FUZZ_EXPECT(ck, total == count);
            FUZZ_EXPECT(ck, cluster >= FAT_END_MIN);
        }
        complete = complete && !stopped;
    }
    if (listed != nullptr) {
        // Past the end of its chain a file reads as zeros.
        if (listed->contents.size() < size && complete)
            listed->contents.resize(size, 0);
        listed->contentsComplete = complete;
    }
}

int TreeVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                int runLength) {
    WalkState* st = static_cast<WalkState*>(context);
    Checker& ck = *st->checker;
    FUZZ_EXPECT(ck, index >= 0 && runLength >= 0 && runLength <= 15);
    const size_t length = PathLength(path);
    FUZZ_EXPECT(ck, length < static_cast<size_t>(PATH_CHARS));
    // A marker is visited alone; a long-name run may end in one (an end entry, say).
    if (IsPassedOverEntry(EntryAt(entries, index)))
        FUZZ_EXPECT(ck, runLength == 0);
    const u8* e = EntryAt(entries, index + runLength);
    if (IsPassedOverEntry(e))
        return 0;
    if (e[DIR_ATTR] == ATTR_LONG_NAME)
        return 0;

    char shortName[SHORT_NAME_BYTES] = {};
    FormatShortName(shortName, e + DIR_NAME, e + DIR_EXT);
    FUZZ_EXPECT(ck, std::strlen(shortName) <= 12);
    const int compared = ComparePaths(PROFILE_PATH, path);
    FUZZ_EXPECT(ck, compared >= -1 && compared <= 2);
    if (st->skipProfile && compared == 0 && length > 0 && std::wcschr(path + 1, L'\\') == nullptr)
        return 0;

    ListedEntry* listed = nullptr;
    if (st->listing != nullptr) {
        st->listing->push_back(ListedEntry{});
        listed = &st->listing->back();
        listed->path.assign(path, length);
        std::memcpy(listed->entry, e, DIR_ENTRY_SIZE);
    }

    const u16 first = EntryFirstCluster(e);
    if ((e[DIR_ATTR] & ATTR_DIRECTORY) != 0) {
        if (first < FIRST_DATA_CLUSTER)
            return 0;
        if (!EnterChain(st, volume, first)) {
            st->readFailed = true;
            return 0;
        }
        std::vector<wchar_t> saved(path, path + PATH_CHARS);
        const int result = WalkDirectory(volume, path, first, context, TreeVisitor);
        FUZZ_EXPECT(ck, result == 0 || result == -1);
        FUZZ_EXPECT(ck, std::equal(saved.begin(), saved.begin() + length + 1, path));
        if (result < 0)
            st->readFailed = true;
        return 0;
    }
    ReadFileChain(st, volume, e, listed);
    return 0;
}

// Walks the whole tree from the root; the root walk's result.
int WalkTree(Checker& ck, FatVolume* volume, WalkState* st) {
    st->checker = &ck;
    wchar_t path[PATH_CHARS] = {};
    const int result = WalkDirectory(volume, path, 0, st, TreeVisitor);
    FUZZ_EXPECT(ck, result >= -1 && result <= 1);
    FUZZ_EXPECT(ck, path[0] == 0);
    if (result < 0)
        st->readFailed = true;
    return result;
}

void CheckMountedGeometry(Checker& ck, const FatVolume& v) {
    FUZZ_EXPECT(ck, v.pFat != nullptr && v.pRootDir != nullptr);
    FUZZ_EXPECT(ck, v.wBytesPerSector >= DIR_ENTRY_SIZE);
    FUZZ_EXPECT(ck, v.wSectorsPerCluster > 0);
    FUZZ_EXPECT(ck,
                v.dwBytesPerCluster == static_cast<u32>(v.wSectorsPerCluster) * v.wBytesPerSector);
    FUZZ_EXPECT(ck, v.wDirEntriesPerCluster == v.dwBytesPerCluster / DIR_ENTRY_SIZE);
    FUZZ_EXPECT(ck, v.wFirstDataSector == static_cast<u32>(v.wRootDirSector) + v.wRootDirSectors);
    FUZZ_EXPECT(ck, static_cast<u32>(v.wRootDirSectors) * v.wBytesPerSector >=
                        static_cast<u32>(v.wRootEntries) * DIR_ENTRY_SIZE);
}

// Hands out clusters and checks each: a free one below the bound, linked behind the
// one before and marked as the end.
void CheckAllocator(Checker& ck, FatVolume* volume) {
    // Cluster numbers are 16 bits wide: no allocation reaches past entry 0xFFFF.
    const size_t entries = std::min<size_t>(FatEntryCount(volume), 0x10000);
    const std::vector<u8> before(volume->pFat, volume->pFat + entries * 2);
    std::set<u16> given;
    u16 previous = 0;
    for (u32 i = 0; i < ALLOC_ROUNDS; ++i) {
        const u16 cluster = AllocCluster(volume, previous);
        if (cluster == 0)
            break;
        FUZZ_EXPECT(ck, cluster >= FIRST_DATA_CLUSTER);
        FUZZ_EXPECT(ck, cluster < volume->wClusterCount && cluster < entries);
        if (cluster >= entries)
            break;
        FUZZ_EXPECT(ck, LoadLe16(before.data() + 2 * cluster) == FAT_FREE);
        FUZZ_EXPECT(ck, given.insert(cluster).second);
        u16 value = 0;
        FUZZ_EXPECT(ck, GetFatEntry(volume, cluster, &value) == 0 && value == FAT_END);
        if (previous != 0)
            FUZZ_EXPECT(ck, GetFatEntry(volume, previous, &value) == 0 && value == cluster);
        FUZZ_EXPECT(ck, volume->wNextFreeCluster == cluster);
        previous = cluster;
    }
}

// ---- The profile folder -------------------------------------------------------

int ProfileVisitor(FatVolume*, wchar_t* path, void* context, u8* entries, int index,
                   int runLength) {
    const u8* e = EntryAt(entries, index + runLength);
    if (!IsPassedOverEntry(e) && e[DIR_ATTR] != ATTR_LONG_NAME &&
        ComparePaths(PROFILE_PATH, path) == 0) {
        if (Verbose())
            std::fprintf(stderr, "profile folder visible at entry %d (+%d): %s\n", index, runLength,
                         ToUtf8(path).c_str());
        *static_cast<bool*>(context) = true;
    }
    return 0;
}

// Hides the profile folder on a copy of the disk and checks that the root walk no
// longer meets it.
void CheckExclusion(Checker& ck, const SparseDisk& original) {
    SparseDisk disk = original;
    disk.writes = 0;
    FatVolume volume;
    BindSparseDisk(&volume, &disk, true);
    u8 sector0[MOUNT_SECTOR_BYTES];
    u8 boot[MOUNT_SECTOR_BYTES];
    if (MountVolume(&volume, sector0, boot) != 0) {
        ReleaseVolume(&volume);
        return;
    }
    const int excluded = ExcludeProfileFolder(&volume);
    FUZZ_EXPECT(ck, excluded == -1 || excluded == 0);
    if (excluded == 0) {
        bool seen = false;
        wchar_t path[PATH_CHARS] = {};
        WalkEntries(&volume, path, volume.pRootDir, volume.wRootEntries, &seen, nullptr,
                    ProfileVisitor);
        // The capture's copy walk names entries as this walk does: the folder it
        // would copy must be hidden.
        FUZZ_EXPECT(ck, !seen);
    }
    ReleaseVolume(&volume);
}

// ---- IMAGE.INI reference readings --------------------------------------------

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The KRVBIOS value as IMAGE.INI defines it: the first line whose key, with all
// white space removed and letter case ignored, is KRVBIOS; the value is the rest of
// the line after the first "=", at most 64 characters. Lines keep at most 511
// characters and keys of 64 characters or more never match.
std::optional<std::string> ReferenceKrvBios(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        std::string line;
        for (size_t i = at; i < end; ++i) {
            if (!IsSpace(text[i]))
                line += text[i];
        }
        at = end + 1;
        line = line.substr(0, 511);
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals >= 64)
            continue;
        std::string key = line.substr(0, equals);
        for (char& c : key) c = Lower(c);
        if (key != "krvbios")
            continue;
        return line.substr(equals + 1, 64);
    }
    return std::nullopt;
}

// Where FindNoCase must find pattern in the first length bytes of text (or up to its
// NUL): the first position at which the whole pattern lies inside and matches.
const char* ReferenceFind(const char* text, size_t length, const std::string& pattern) {
    const size_t end = strnlen(text, length);
    for (size_t i = 0; i < end; ++i) {
        if (pattern.size() > end - i)
            return nullptr;
        bool same = true;
        for (size_t k = 0; k < pattern.size() && same; ++k)
            same = Lower(text[i + k]) == Lower(pattern[k]);
        if (same)
            return text + i;
    }
    return nullptr;
}

// The stamp the fixed clock of FuzzPlatform gives, in IMAGE.INI's form.
constexpr char FIXED_STAMP[] = "12/31/2031 23:59";

// Puts the stamp into a file's bytes as a capture writes it: behind the first
// "\nModDate=" (letter case ignored) of its first 256 bytes, the 16 characters of
// stamp or as many of them as lie within those bytes. Where they begin, or -1 when
// the file has no stamp there.
long PutStamp(std::vector<u8>& file, const char* stamp) {
    std::vector<char> text(file.begin(),
                           file.begin() + std::min<size_t>(file.size(), MOD_DATE_BYTES));
    const size_t length = text.size();
    text.push_back(0);
    const char* found = ReferenceFind(text.data(), length, MOD_DATE_PATTERN);
    if (found == nullptr)
        return -1;
    const size_t value = static_cast<size_t>(found - text.data()) + std::strlen(MOD_DATE_PATTERN);
    if (value >= length)
        return -1;
    std::memcpy(file.data() + value, stamp, std::min<size_t>(MOD_DATE_CHARS, length - value));
    return static_cast<long>(value);
}

bool HasSpace(const char* text) {
    for (; *text != 0; ++text) {
        if (IsSpace(*text))
            return true;
    }
    return false;
}

void CheckFindNoCase(Checker& ck, const std::vector<char>& text, size_t size) {
    const std::string first(text.data(), strnlen(text.data(), std::min<size_t>(size, 8)));
    const std::string patterns[] = {MOD_DATE_PATTERN,  "KRVBIOS", "=", "", first,
                                    first.substr(0, 1)};
    const size_t lengths[] = {size, size / 2, MOD_DATE_BYTES, 0};
    for (const std::string& pattern : patterns) {
        for (size_t length : lengths) {
            const char* found = FindNoCase(text.data(), length, pattern.c_str());
            FUZZ_EXPECT(ck, found == ReferenceFind(text.data(), length, pattern));
        }
    }
    FUZZ_EXPECT(ck, FindNoCase(nullptr, size, "x") == nullptr);
}

void CheckIniLines(Checker& ck, const std::vector<char>& text) {
    const char* end = text.data() + std::strlen(text.data());
    for (size_t size : {size_t{512}, size_t{1}, size_t{2}, size_t{9}}) {
        std::vector<char> line(size + 1, 'x');
        const char* position = text.data();
        int lines = 0;
        while (position != nullptr) {
            const char* next = GetIniLine(line.data(), size, position);
            FUZZ_EXPECT(ck, line[size] == 'x');    // nothing written past size
            FUZZ_EXPECT(ck, line[size - 1] == 0);  // always terminated
            FUZZ_EXPECT(ck, !HasSpace(line.data()));
            if (next == nullptr)
                break;
            FUZZ_EXPECT(ck, next > position && next <= end);
            FUZZ_EXPECT(ck, *next == 0 || *next == '\r' || *next == '\n');
            if (next <= position || next > end)
                break;
            position = next;
            ++lines;
        }
        FUZZ_EXPECT(ck, lines <= static_cast<int>(text.size()));
    }
}

void CheckIniTokens(Checker& ck, const std::vector<char>& text) {
    const char* end = text.data() + std::strlen(text.data());
    const char* separatorSets[] = {nullptr, "=", "\r\n", ","};
    for (const char* separators : separatorSets) {
        for (size_t size : {size_t{65}, size_t{1}, size_t{2}}) {
            std::vector<char> token(size + 1, 'x');
            const char* position = text.data();
            while (position != nullptr) {
                const char* next = GetIniToken(token.data(), size, separators, position);
                FUZZ_EXPECT(ck, token[size] == 'x');
                FUZZ_EXPECT(ck, token[size - 1] == 0);
                FUZZ_EXPECT(ck, !HasSpace(token.data()));
                if (next == nullptr)
                    break;
                FUZZ_EXPECT(ck, next > position && next <= end);
                if (next <= position || next > end)
                    break;
                position = next;
            }
        }
    }
}

// ---- Restore checks ----------------------------------------------------------

struct TargetShape {
    u32 cylinders;
    const char* name;
};

// Row 1 (2 sectors per cluster), row 2 (4) and row 4 (16) of the cluster-size table,
// each near the smallest disk of its row, so that their FATs stay small.
constexpr TargetShape RESTORE_TARGETS[] = {
    {10, "10x16x63"},
    {100, "100x16x63"},
    {521, "521x16x63"},
};

// The row of RESTORE_TARGETS an input is restored onto: its bytes pick it, so that
// one mutation anywhere in an image can move it to another row, while every restore
// costs one target instead of three.
size_t RestoreRowOf(const u8* data, size_t size) {
    return XorOfBytes(data, size) % std::size(RESTORE_TARGETS);
}

SparseDisk MakeTarget(u32 cylinders) {
    return MakeSparseDisk(nullptr, 0, cylinders * TEST_HEADS * TEST_SECTORS_PER_TRACK, TEST_HEADS,
                          TEST_SECTORS_PER_TRACK);
}

bool LastStoreEventIsMount(const FakePlatform& host) {
    for (auto it = host.events.rbegin(); it != host.events.rend(); ++it) {
        if (it->rfind("mount", 0) == 0)
            return true;
        if (it->rfind("dismount", 0) == 0)
            return false;
    }
    return true;  // never dismounted
}

// What a restored disk must hold: partition 1 behind the first track, a boot sector
// of 512-byte sectors, every FAT copy the same and starting with the two reserved
// entries, and a volume the engine mounts when its areas fit the 16-bit fields.
// Returns the mounted volume's tree walked into listing when asked.
void CheckRestoredDisk(Checker& ck, SparseDisk& disk, std::vector<ListedEntry>* listing,
                       bool* mounted) {
    *mounted = false;
    constexpr u64 BOOT_AT = static_cast<u64>(TEST_SECTORS_PER_TRACK) * SECTOR_BYTES;
    const DiskBytes bytes = BytesOfSparseDisk(&disk);
    const FatDiskReader reader(bytes, BOOT_AT);
    FUZZ_EXPECT(ck, bytes(0, SECTOR_BYTES).size() == SECTOR_BYTES);
    FUZZ_EXPECT(ck, PartitionStart(bytes) == TEST_SECTORS_PER_TRACK);
    FUZZ_EXPECT(ck, bytes(BOOT_AT, SECTOR_BYTES).size() == SECTOR_BYTES);
    const BootFields& boot = reader.Boot();
    FUZZ_EXPECT(ck, boot.bytesPerSector == SECTOR_BYTES);
    FUZZ_EXPECT(ck, boot.hiddenSectors == TEST_SECTORS_PER_TRACK);
    FUZZ_EXPECT(ck, boot.reservedSectors >= 1 && boot.reservedSectors <= 8);
    FUZZ_EXPECT(ck, boot.fatCount >= 1 && boot.sectorsPerFat >= 1);
    const u64 dataSector = reader.Areas().DataOffset() / SECTOR_BYTES;
    FUZZ_EXPECT(ck, (dataSector - TEST_SECTORS_PER_TRACK) % 8 == 0 || boot.fatCount != 2);

    const std::vector<u8> fat = reader.Fat(0);
    FUZZ_EXPECT(ck, fat.size() == static_cast<size_t>(boot.sectorsPerFat) * SECTOR_BYTES);
    FUZZ_EXPECT(ck, fat.size() >= 4 && LoadLe16(fat.data()) == KRV_FAT_ENTRY0 &&
                        LoadLe16(fat.data() + 2) == KRV_FAT_ENTRY1);
    for (u32 k = 1; k < boot.fatCount && k < 4; ++k) FUZZ_EXPECT(ck, reader.Fat(k) == fat);
    if (dataSector > 0xFFFF)
        return;

    FatVolume volume;
    BindSparseDisk(&volume, &disk, false);
    u8 sector0[MOUNT_SECTOR_BYTES];
    u8 bootSector[MOUNT_SECTOR_BYTES];
    const int mount = MountVolume(&volume, sector0, bootSector);
    FUZZ_EXPECT(ck, mount == 0);
    if (mount == 0) {
        *mounted = true;
        CheckMountedGeometry(ck, volume);
        WalkState st;
        st.listing = listing;
        WalkTree(ck, &volume, &st);
    }
    ReleaseVolume(&volume);
    FUZZ_EXPECT(ck, disk.writes == 0);
}

// The FAT of a restored disk is made of consecutive runs, each ended by 0xFFFF and
// none reaching past the partition's last cluster; every live entry of the root
// with a first cluster begins a run, and no folder keeps a size.
void CheckRestoredFat(Checker& ck, SparseDisk& disk) {
    constexpr u64 BOOT_AT = static_cast<u64>(TEST_SECTORS_PER_TRACK) * SECTOR_BYTES;
    const DiskBytes bytes = BytesOfSparseDisk(&disk);
    if (bytes(0, SECTOR_BYTES).size() != SECTOR_BYTES ||
        bytes(BOOT_AT, SECTOR_BYTES).size() != SECTOR_BYTES) {
        return;
    }
    const FatDiskReader reader(bytes, BOOT_AT);
    const FatAreas& areas = reader.Areas();
    const u32 spc = areas.sectorsPerCluster;
    const u32 rootEntries = areas.rootEntries;
    const u64 used = static_cast<u64>(TEST_SECTORS_PER_TRACK) + PartitionLength(bytes);
    const u64 dataSector = areas.DataOffset() / SECTOR_BYTES;
    if (spc == 0 || dataSector >= used)
        return;
    const u64 lastCluster = (used - dataSector) / spc + 1;

    const std::vector<u8> fat = reader.Fat(0);
    if (fat.size() != static_cast<size_t>(areas.sectorsPerFat) * SECTOR_BYTES)
        return;
    const u32 entries = static_cast<u32>(fat.size() / 2);
    bool runsHold = true;
    for (u32 c = FIRST_DATA_CLUSTER; c < entries && runsHold; ++c) {
        const u16 value = LoadLe16(fat.data() + 2 * c);
        if (value == FAT_FREE)
            continue;
        runsHold = c <= lastCluster &&
                   (value == FAT_END || (value == c + 1 && c + 1 < entries &&
                                         LoadLe16(fat.data() + 2 * (c + 1)) != FAT_FREE));
    }
    FUZZ_EXPECT(ck, runsHold);

    const u64 rootBytes = areas.DataOffset() - areas.RootOffset();
    const std::vector<u8> root = reader.Read(areas.RootOffset(), static_cast<size_t>(rootBytes));
    if (root.size() != rootBytes ||
        root.size() < static_cast<size_t>(rootEntries) * DIR_ENTRY_SIZE) {
        return;
    }
    for (u32 i = 0; i < rootEntries; ++i) {
        const u8* e = EntryAt(root.data(), static_cast<int>(i));
        if (e[DIR_NAME] == DIR_MARK_END)
            break;
        if (e[DIR_NAME] == DIR_MARK_DELETED || e[DIR_ATTR] == ATTR_LONG_NAME)
            continue;
        if ((e[DIR_ATTR] & ATTR_DIRECTORY) != 0)
            FUZZ_EXPECT(ck, EntryFileSize(e) == 0);
        const u16 first = EntryFirstCluster(e);
        if (first == 0 || e[DIR_NAME] == DIR_MARK_DOT)
            continue;
        FUZZ_EXPECT(ck, first >= FIRST_DATA_CLUSTER && first <= lastCluster && first < entries);
        if (first < entries)
            FUZZ_EXPECT(ck, LoadLe16(fat.data() + 2 * first) != FAT_FREE);
    }
}

// The restore copies the image from its root directory to the end of the file onto
// the target's root directory sector for sector; afterwards the fix-up changes only
// the first-cluster and size fields of directory entries (bytes 26 to 31 of each).
void CheckCopiedArea(Checker& ck, SparseDisk& disk, const std::vector<u8>& image,
                     u32 headerSectors) {
    const size_t mbrAt = static_cast<size_t>(headerSectors) * SECTOR_BYTES;
    if (image.size() < mbrAt + SECTOR_BYTES)
        return;
    const u64 bootAt =
        (static_cast<u64>(headerSectors) + LoadLe32(image.data() + mbrAt + MBR_PART1_LBA)) *
        SECTOR_BYTES;
    if (bootAt + SECTOR_BYTES > image.size())
        return;
    const VolumeGeometry source = DeriveGeometry(image.data() + bootAt);
    const u64 imageRoot = static_cast<u64>(headerSectors) + source.rootDirSector;
    const u64 imageSectors = image.size() / SECTOR_BYTES;
    const DiskBytes bytes = BytesOfSparseDisk(&disk);
    constexpr u64 BOOT_AT = static_cast<u64>(TEST_SECTORS_PER_TRACK) * SECTOR_BYTES;
    if (imageRoot > imageSectors || bytes(BOOT_AT, SECTOR_BYTES).size() != SECTOR_BYTES)
        return;
    // The target's root directory in its own sectors of 512 bytes.
    const BootFields boot = FatDiskReader(bytes, BOOT_AT).Boot();
    const u64 rootSector = TEST_SECTORS_PER_TRACK + boot.reservedSectors +
                           static_cast<u64>(boot.fatCount) * boot.sectorsPerFat;
    // Read a batch at a time; a sector that differs is compared again without the
    // fields the fix-up renumbers.
    constexpr u64 BATCH = 64;
    std::vector<u8> batch(BATCH * SECTOR_BYTES);
    bool same = true;
    const u64 count = imageSectors - imageRoot;
    for (u64 first = 0; first < count && same; first += BATCH) {
        const u64 n = std::min(BATCH, count - first);
        if (!SparseRead(disk, rootSector + first, n, batch.data(), batch.size())) {
            same = false;
            break;
        }
        for (u64 s = 0; s < n && same; ++s) {
            const u8* got = batch.data() + s * SECTOR_BYTES;
            const u8* want = image.data() + (imageRoot + first + s) * SECTOR_BYTES;
            if (std::equal(got, got + SECTOR_BYTES, want))
                continue;
            for (u32 i = 0; i < SECTOR_BYTES && same; ++i)
                same = got[i] == want[i] || i % DIR_ENTRY_SIZE >= DIR_FIRST_CLUSTER;
        }
    }
    FUZZ_EXPECT(ck, same);
}

// ---- Capture checks ------------------------------------------------------------

// Two disks' first bytes, the shorter one read as zeros behind its end.
bool SameDiskBytes(std::vector<u8> a, std::vector<u8> b) {
    const size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    return a == b;
}

bool SameNoCase(const std::wstring& a, const wchar_t* b) {
    if (a.size() != std::wcslen(b))
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

// A tree whose every long-name run is whole: a first entry with bit 0x40 and count
// n, n - 1 more long-name entries, then a short entry, all in one directory buffer
// that the walk sees at once. Only such a tree gives the same names however its
// directories are packed; the capture repacks them.
bool WellFormedDirectory(const u8* entries, u32 count, bool isRoot, u32 entriesPerCluster) {
    u32 i = 0;
    while (i < count) {
        const u8* e = EntryAt(entries, static_cast<int>(i));
        if (e[DIR_NAME] == DIR_MARK_END)
            return true;
        if (e[DIR_ATTR] != ATTR_LONG_NAME) {
            ++i;
            continue;
        }
        if (e[DIR_NAME] == DIR_MARK_DELETED) {
            ++i;
            continue;
        }
        const u32 n = e[DIR_NAME] & LFN_COUNT_MASK;
        if ((e[DIR_NAME] & LFN_FIRST_STORED) == 0 || n == 0 || (e[DIR_NAME] & 0xB0) != 0)
            return false;
        if (i + n >= count)
            return false;
        // Directory runs that cross a cluster boundary are carried by the walk, but
        // repacking moves the boundaries: keep the check simple and refuse them.
        if (!isRoot && (i / entriesPerCluster) != ((i + n) / entriesPerCluster))
            return false;
        for (u32 k = 1; k < n; ++k) {
            const u8* piece = EntryAt(entries, static_cast<int>(i + k));
            if (piece[DIR_ATTR] != ATTR_LONG_NAME || piece[DIR_NAME] != n - k)
                return false;
        }
        const u8* shortEntry = EntryAt(entries, static_cast<int>(i + n));
        if (shortEntry[DIR_ATTR] == ATTR_LONG_NAME || IsPassedOverEntry(shortEntry))
            return false;
        i += n + 1;
    }
    return true;
}

// The long-name runs of every directory the listing walk entered are whole.
bool WellFormedTree(FatVolume* volume, const std::vector<ListedEntry>& listing) {
    if (!WellFormedDirectory(volume->pRootDir, volume->wRootEntries, true, 1))
        return false;
    std::vector<u8> buffer;
    for (const ListedEntry& item : listing) {
        if ((item.entry[DIR_ATTR] & ATTR_DIRECTORY) == 0)
            continue;
        const u16 first = EntryFirstCluster(item.entry);
        const int count = CountClusterChain(volume, first);
        if (count <= 0)
            continue;
        buffer.assign(static_cast<size_t>(count) * volume->dwBytesPerCluster, 0);
        u16 cluster = first;
        if (ReadClusterChain(volume, buffer.data(), &cluster, count) != count)
            return false;
        if (!WellFormedDirectory(buffer.data(),
                                 static_cast<u32>(count) * volume->wDirEntriesPerCluster, false,
                                 volume->wDirEntriesPerCluster)) {
            return false;
        }
    }
    return true;
}

// Lists the tree of a captured source disk as the image must reproduce it: without
// the profile folder. Empty optional when the tree cannot be compared.
std::optional<std::vector<ListedEntry>> SourceListing(Checker& ck, SparseDisk& source,
                                                      u8* sectorsPerCluster) {
    // The walk refuses every write (and counts it on the disk): the source is only
    // read, so no copy of it is needed.
    FatVolume volume;
    BindSparseDisk(&volume, &source, false);
    u8 sector0[MOUNT_SECTOR_BYTES];
    u8 boot[MOUNT_SECTOR_BYTES];
    std::optional<std::vector<ListedEntry>> result;
    if (MountVolume(&volume, sector0, boot) == 0) {
        *sectorsPerCluster = boot[BPB_SECTORS_PER_CLUSTER];
        std::vector<ListedEntry> listing;
        WalkState st;
        st.listing = &listing;
        st.skipProfile = true;
        WalkTree(ck, &volume, &st);
        if (!st.readFailed && WellFormedTree(&volume, listing))
            result = std::move(listing);
    }
    ReleaseVolume(&volume);
    return result;
}

// The stamp goes into the root entry that "\\Hard Disk\\IMAGE.INI" names, by its long
// or its short name.
bool IsImageIni(const ListedEntry& item) {
    if (item.path.empty() || item.path.find(L'\\', 1) != std::wstring::npos)
        return false;
    char shortName[SHORT_NAME_BYTES] = {};
    FormatShortName(shortName, item.entry + DIR_NAME, item.entry + DIR_EXT);
    return SameNoCase(item.path, L"\\IMAGE.INI") ||
           SameNoCase(L"\\" + NarrowToWide(shortName), L"\\IMAGE.INI");
}

void CompareListings(Checker& ck, const std::vector<ListedEntry>& source,
                     const std::vector<ListedEntry>& restored) {
    FUZZ_EXPECT(ck, source.size() == restored.size());
    // The stamp goes into IMAGE.INI's first cluster on the captured volume: a file of a
    // cross-linked volume that begins at the same cluster carries it in the image too.
    const ListedEntry* ini = nullptr;
    for (const ListedEntry& s : source) {
        if (IsImageIni(s) && s.contentsComplete && (s.entry[DIR_ATTR] & ATTR_DIRECTORY) == 0) {
            ini = &s;
            break;
        }
    }
    std::vector<u8> iniStamped;
    long iniValue = -1;
    if (ini != nullptr) {
        iniStamped = ini->contents;
        iniValue = PutStamp(iniStamped, FIXED_STAMP);
    }
    auto sharesIniCluster = [&](const ListedEntry& s) {
        return ini != nullptr && &s != ini && iniValue >= 0 &&
               EntryFirstCluster(s.entry) >= FIRST_DATA_CLUSTER &&
               EntryFirstCluster(s.entry) == EntryFirstCluster(ini->entry);
    };
    const size_t n = std::min(source.size(), restored.size());
    for (size_t i = 0; i < n; ++i) {
        const ListedEntry& s = source[i];
        const ListedEntry& r = restored[i];
        FUZZ_EXPECT(ck, s.path == r.path);
        // Names, attributes and times come over; first cluster and, for a folder,
        // the size field are the restored volume's own.
        FUZZ_EXPECT(ck, std::memcmp(s.entry, r.entry, DIR_FIRST_CLUSTER) == 0);
        if ((s.entry[DIR_ATTR] & ATTR_DIRECTORY) != 0)
            continue;
        FUZZ_EXPECT(ck, EntryFileSize(s.entry) == EntryFileSize(r.entry));
        if (!s.contentsComplete || !r.contentsComplete)
            continue;
        if (IsImageIni(s) && s.contents != r.contents) {
            // IMAGE.INI carries the capture's stamp in the image.
            std::vector<u8> stamped = s.contents;
            const long value = PutStamp(stamped, FIXED_STAMP);
            FUZZ_EXPECT(ck, stamped == r.contents);
            if (Verbose())
                std::fprintf(stderr, "IMAGE.INI stamped at %ld\n", value);
            continue;
        }
        if (sharesIniCluster(s) && s.contents != r.contents) {
            std::vector<u8> stamped = s.contents;
            const size_t head = std::min<size_t>(ini->contents.size(), MOD_DATE_BYTES);
            for (size_t k = static_cast<size_t>(iniValue);
                 k < head && k < static_cast<size_t>(iniValue) + MOD_DATE_CHARS &&
                 k < stamped.size();
                 ++k) {
                stamped[k] = iniStamped[k];
            }
            FUZZ_EXPECT(ck, stamped == r.contents);
            continue;
        }
        FUZZ_EXPECT(ck, s.contents == r.contents);
    }
    if (ck.Failures() > 0 && !source.empty()) {
        for (size_t i = 0; i < std::max(source.size(), restored.size()); ++i) {
            std::fprintf(stderr, "  %-40s %s\n",
                         i < source.size() ? ToUtf8(source[i].path).c_str() : "-",
                         i < restored.size() ? ToUtf8(restored[i].path).c_str() : "-");
        }
    }
}

// Restores a captured image and compares the restored tree with the source's, when
// the image's geometry is one the restore takes: clusters of 2 to 64 sectors, a
// power of two, and a target the layout fits.
void CheckRoundTrip(Checker& ck, const std::vector<u8>& image, const std::string& checksumLine,
                    SparseDisk& sourceDisk) {
    FUZZ_EXPECT(ck, image.size() >= IMAGE_HEADER_SIZE + 2 * SECTOR_BYTES);
    FUZZ_EXPECT(ck, image.size() % SECTOR_BYTES == 0);
    if (image.size() < IMAGE_HEADER_SIZE + (KRV_BOOT_SECTOR + 1) * SECTOR_BYTES)
        return;
    u8 sum = 0;
    for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sum = static_cast<u8>(sum + image[i]);
    FUZZ_EXPECT(ck, sum == 0);
    FUZZ_EXPECT(
        ck, std::memcmp(image.data() + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH) == 0);
    FUZZ_EXPECT(ck, image[IH_IMAGE_KIND] == IMAGE_KRV);
    FUZZ_EXPECT(ck, LoadLe32(image.data() + IH_SECTOR_COUNT) ==
                        (image.size() - IMAGE_HEADER_SIZE) / SECTOR_BYTES);

    const u8* boot = image.data() + IMAGE_HEADER_SIZE + KRV_BOOT_SECTOR * SECTOR_BYTES;
    // The image's root directory, walked as the capture walked the source, holds no
    // profile folder.
    const VolumeGeometry imageLayout = DeriveGeometry(boot);
    const u64 rootAt =
        IMAGE_HEADER_SIZE + static_cast<u64>(imageLayout.rootDirSector) * SECTOR_BYTES;
    if (rootAt + static_cast<u64>(imageLayout.rootDirSectors) * SECTOR_BYTES <= image.size()) {
        std::vector<u8> root(
            image.begin() + static_cast<std::ptrdiff_t>(rootAt),
            image.begin() +
                static_cast<std::ptrdiff_t>(rootAt + static_cast<u64>(imageLayout.rootDirSectors) *
                                                         SECTOR_BYTES));
        FatVolume none{};
        bool seen = false;
        wchar_t path[PATH_CHARS] = {};
        const u32 entries =
            std::min<u32>(imageLayout.rootEntries, static_cast<u32>(root.size() / DIR_ENTRY_SIZE));
        WalkEntries(&none, path, root.data(), static_cast<int>(entries), &seen, nullptr,
                    ProfileVisitor);
        FUZZ_EXPECT(ck, !seen);
    }
    const u8 spc = boot[BPB_SECTORS_PER_CLUSTER];
    if (spc < 2 || (spc & (spc - 1)) != 0)
        return;
    // A table row of 2, or of 4 sectors per cluster, large enough for every image the
    // store holds.
    const u32 cylinders = spc == 2 ? 32 : 100;
    const TargetGeometry geometry{cylinders, TEST_HEADS, TEST_SECTORS_PER_TRACK};
    TargetLayout layout;
    if (ComputeTargetLayout(geometry, boot, KRV_HEADER_SECTORS,
                            static_cast<u32>(image.size() / SECTOR_BYTES),
                            &layout) != LayoutResult::Ok) {
        return;
    }

    FuzzPlatform host;
    SparseDisk& target = host.AddDisk(1, MakeTarget(cylinders));
    host.files.Put(IMAGE_NAME, image);
    // With its checksum file beside it (the capture's, found to be sha256sum's line
    // for the image), which the restore checks first.
    host.files.Put(ChecksumFileName(IMAGE_NAME),
                   std::vector<u8>(checksumLine.begin(), checksumLine.end()));
    const int result = RestoreKrvImage(*MakeReporter(0), JobOn(IMAGE_NAME));
    FUZZ_EXPECT(ck, result == 0);
    FUZZ_EXPECT(ck, host.openDevices == 0);
    if (result != 0) {
        std::fprintf(stderr, "restore of the captured image: %s\n", ToUtf8(host.console).c_str());
        return;
    }

    u8 sourceSpc = 0;
    const int sourceWrites = sourceDisk.writes;
    std::optional<std::vector<ListedEntry>> source = SourceListing(ck, sourceDisk, &sourceSpc);
    FUZZ_EXPECT(ck, sourceDisk.writes == sourceWrites);
    std::vector<ListedEntry> restored;
    bool mounted = false;
    // The checks read the target through a mount that must not write: its own count
    // of writes starts at zero.
    target.writes = 0;
    CheckRestoredDisk(ck, target, &restored, &mounted);
    CheckRestoredFat(ck, target);
    CheckCopiedArea(ck, target, image, KRV_HEADER_SECTORS);
    if (Verbose()) {
        std::fprintf(stderr, "round trip: %zu source entries, %zu restored entries%s\n",
                     source.has_value() ? source->size() : 0, restored.size(),
                     source.has_value() && mounted ? "" : " (not compared)");
    }
    if (source.has_value() && mounted)
        CompareListings(ck, *source, restored);
}

// ---- Probe checks --------------------------------------------------------------

void CheckProbe(Checker& ck, const u8* data, size_t size) {
    FuzzPlatform host;
    host.files.Put(IMAGE_NAME, std::vector<u8>(data, data + size));
    std::unique_ptr<File> file = Host().files.OpenFile(IMAGE_NAME, FileMode::Read);
    FUZZ_EXPECT(ck, file != nullptr);
    if (file == nullptr)
        return;
    u8 bytes[IMAGE_HEADER_SIZE] = {};
    const ProbeResult probe = ProbeImageHeader(*file, *MakeReporter(0), bytes);
    if (size < IMAGE_HEADER_SIZE) {
        FUZZ_EXPECT(ck, probe == ProbeResult::ReadFailed);
        return;
    }
    FUZZ_EXPECT(ck, std::memcmp(bytes, data, IMAGE_HEADER_SIZE) == 0);
    const bool signature =
        std::memcmp(data + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH) == 0;
    u8 sum = 0;
    for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sum = static_cast<u8>(sum + data[i]);
    if (!signature) {
        FUZZ_EXPECT(ck, probe == ProbeResult::NoHeader);
    } else if (LoadLe16(data) == IMAGE_HEADER_SIZE && sum == 0) {
        FUZZ_EXPECT(ck, probe == ProbeResult::Valid);
        FUZZ_EXPECT(ck, file->Tell() == static_cast<i64>(IMAGE_HEADER_SIZE));
        ImageHeader header;
        ParseImageHeader(bytes, &header);
        FUZZ_EXPECT(ck, std::strlen(header.targetBIOS) <= TARGET_BIOS_SIZE);
        u8 again[IMAGE_HEADER_SIZE];
        FormatImageHeader(header, again);
        SealImageHeader(again);
        u8 sealed = 0;
        for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sealed = static_cast<u8>(sealed + again[i]);
        FUZZ_EXPECT(ck, sealed == 0);
    } else {
        FUZZ_EXPECT(ck, probe == ProbeResult::Invalid);
    }
    file->Close();
}

bool IsFlatImage(const u8* data, size_t size) {
    if (size < IMAGE_HEADER_SIZE ||
        std::memcmp(data + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH) != 0) {
        return false;
    }
    u8 sum = 0;
    for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sum = static_cast<u8>(sum + data[i]);
    return LoadLe16(data) == IMAGE_HEADER_SIZE && sum == 0 && data[IH_IMAGE_KIND] == IMAGE_FLAT;
}

// ---- IMAGE.INI on a volume --------------------------------------------------------

// A small volume with IMAGE.INI in the root holding text, an IMAGE.INI in a folder
// that the lookup must not find, and a folder named like the file in another case.
std::vector<u8> IniVolume(const u8* text, size_t size, VolumeShape* params) {
    params->dwDiskSectors = 4300 + static_cast<u32>(INI_TEXT_LIMIT / SECTOR_BYTES);
    params->dwPartitionStart = 1;
    params->bySectorsPerCluster = 1;
    params->wRootEntries = 32;
    FsNode root = DirNode(
        "", {
                FileNode("README.TXT", 40, 3),
                DirNode("SUB", {FileNode("IMAGE.INI", std::vector<u8>({'K', 'R', 'V', 'B', 'I', 'O',
                                                                       'S', '=', 'N', 'O'}))}),
                FileNode("IMAGE.INI", std::vector<u8>(text, text + size)),
            });
    return BuildFatDisk(*params, root);
}

// Offset in the disk of the root's IMAGE.INI entry, which the builder lays on
// consecutive clusters; 0 when not found.
u64 ImageIniEntryOffset(const std::vector<u8>& disk, const VolumeShape& params) {
    const FatLayout layout = LayoutOf(params);
    const u64 rootOffset = static_cast<u64>(layout.dwRootDirSector) * SECTOR_BYTES;
    for (u32 i = 0; i < params.wRootEntries; ++i) {
        const u8* e = EntryAt(disk.data() + rootOffset, static_cast<int>(i));
        if (std::memcmp(e, "IMAGE   INI", 11) == 0 && (e[DIR_ATTR] & ATTR_DIRECTORY) == 0)
            return rootOffset + static_cast<u64>(i) * DIR_ENTRY_SIZE;
    }
    return 0;
}

// Offset in the disk of the data of the root's IMAGE.INI; 0 when not found.
u64 ImageIniOffset(const std::vector<u8>& disk, const VolumeShape& params) {
    const u64 entry = ImageIniEntryOffset(disk, params);
    return entry == 0 ? 0 : ClusterOffset(params, EntryFirstCluster(disk.data() + entry));
}

// The IniVolume of a text of a given number of sectors, up to the end of its
// IMAGE.INI, with zeros for the text.
struct IniTemplate {
    std::vector<u8> prefix;
    VolumeShape params;
    u64 entryOffset = 0;
    u64 iniOffset = 0;
};

// The volume IniVolume builds for a text of size bytes, cut behind IMAGE.INI: the
// layout depends only on the sectors the text takes, so each count of them is built
// once and then given the text and its size.
std::vector<u8> CachedIniVolume(const u8* text, size_t size, VolumeShape* params, u64* iniOffset) {
    static std::vector<std::optional<IniTemplate>> cache(INI_TEXT_LIMIT / SECTOR_BYTES + 1);
    const size_t sectors = (size + SECTOR_BYTES - 1) / SECTOR_BYTES;
    std::optional<IniTemplate>& slot = cache[sectors];
    if (!slot.has_value()) {
        IniTemplate t;
        const std::vector<u8> zeros(sectors * SECTOR_BYTES, 0);
        const std::vector<u8> disk = IniVolume(zeros.data(), zeros.size(), &t.params);
        t.entryOffset = disk.empty() ? 0 : ImageIniEntryOffset(disk, t.params);
        t.iniOffset = t.entryOffset == 0 ? 0 : ImageIniOffset(disk, t.params);
        // An empty IMAGE.INI has no cluster: the volume is kept whole.
        const u64 end =
            t.iniOffset == 0 || sectors == 0 ? disk.size() : t.iniOffset + sectors * SECTOR_BYTES;
        t.prefix.assign(disk.begin(), disk.begin() + static_cast<std::ptrdiff_t>(end));
        slot = std::move(t);
    }
    *params = slot->params;
    *iniOffset = slot->iniOffset;
    std::vector<u8> disk = slot->prefix;
    if (slot->entryOffset != 0) {
        if (size > 0)
            std::memcpy(disk.data() + slot->iniOffset, text, size);
        StoreLe32(disk.data() + slot->entryOffset + DIR_FILE_SIZE, static_cast<u32>(size));
    }
    return disk;
}

void CheckStamp(Checker& ck, FuzzPlatform& host, const std::vector<u8>& text, u64 iniOffset) {
    SparseDisk& disk = host.sparse[1];
    const std::vector<u8> before = SparseBytes(disk, SparseExtent(disk));
    const size_t head = std::min<size_t>(text.size(), MOD_DATE_BYTES);
    const std::vector<char> headText(text.begin(),
                                     text.begin() + static_cast<std::ptrdiff_t>(head));
    std::vector<char> terminated(headText);
    terminated.push_back(0);
    const char* found = ReferenceFind(terminated.data(), head, MOD_DATE_PATTERN);
    const long value = found != nullptr ? static_cast<long>(found - terminated.data()) + 9 : -1;

    FatVolume volume;
    BindSparseDisk(&volume, &disk, true);
    u8 sector0[MOUNT_SECTOR_BYTES];
    u8 boot[MOUNT_SECTOR_BYTES];
    FUZZ_EXPECT(ck, MountVolume(&volume, sector0, boot) == 0);
    SystemTime read{};
    read.wDayOfWeek = 7;
    read.wMilliseconds = 999;
    const bool haveStamp = ReadModDate(&volume, &read);
    FUZZ_EXPECT(ck, !haveStamp || found != nullptr);
    FUZZ_EXPECT(ck, read.wDayOfWeek == 7 && read.wMilliseconds == 999);
    if (haveStamp)
        FUZZ_EXPECT(ck, read.wSecond == 0);

    SystemTime now{};
    now.wYear = 2031;
    now.wMonth = 12;
    now.wDay = 31;
    now.wHour = 23;
    now.wMinute = 59;
    FUZZ_EXPECT(ck, WriteModDate(&volume, now));
    std::vector<u8> after = SparseBytes(disk, SparseExtent(disk));
    std::vector<u8> expected = before;
    // The characters of the stamp that lie within the head, and nothing else.
    if (value >= 0 && static_cast<size_t>(value) < head) {
        const char* formatted = "12/31/2031 23:59";
        const size_t fit = std::min<size_t>(MOD_DATE_CHARS, head - static_cast<size_t>(value));
        std::memcpy(expected.data() + iniOffset + static_cast<u64>(value), formatted, fit);
    }
    FUZZ_EXPECT(ck, SameDiskBytes(expected, after));
    if (value >= 0 && static_cast<size_t>(value) + MOD_DATE_CHARS <= head) {
        SystemTime again{};
        FUZZ_EXPECT(ck, ReadModDate(&volume, &again));
        FUZZ_EXPECT(ck, again.wYear == 2031 && again.wMonth == 12 && again.wDay == 31 &&
                            again.wHour == 23 && again.wMinute == 59);
    }
    ReleaseVolume(&volume);
}

}  // namespace

std::string Sha256SumLine(const std::vector<u8>& bytes, const char* name) {
    u8 digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string line;
    char hex[3];
    for (u8 b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        line += hex;
    }
    return line + "  " + name + "\n";
}

u8 XorOfBytes(const u8* data, size_t size) {
    // Eight bytes at a time: the inputs run to 128 KB and this is done per input.
    u64 folded = 0;
    size_t i = 0;
    for (; i + sizeof folded <= size; i += sizeof folded) {
        u64 word;
        std::memcpy(&word, data + i, sizeof word);
        folded ^= word;
    }
    for (; i < size; ++i) folded ^= static_cast<u64>(data[i]) << (8 * (i % sizeof folded));
    folded ^= folded >> 32;
    folded ^= folded >> 16;
    folded ^= folded >> 8;
    return static_cast<u8>(folded);
}

bool g_fuzzPassOverReported = false;

void FuzzSetUpHarness() {
    g_fuzzPassOverReported = std::getenv("VODRA_FUZZ_ALL_FINDINGS") == nullptr;
    // Served from the heap up to 32 MiB (glibc's most), and the heap's top never
    // given back.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, -1);
}

// ---- Sparse disks ----------------------------------------------------------------

SparseDisk MakeSparseDisk(const u8* prefix, size_t size, u32 totalSectors, u32 heads,
                          u32 sectorsPerTrack) {
    SparseDisk disk;
    disk.info.totalSectors = totalSectors;
    disk.info.bytesPerSector = SECTOR_BYTES;
    disk.info.heads = heads;
    disk.info.sectorsPerTrack = sectorsPerTrack;
    const size_t keep = std::min<size_t>(size, static_cast<size_t>(totalSectors) * SECTOR_BYTES);
    if (prefix != nullptr)
        disk.base.assign(prefix, prefix + keep);
    return disk;
}

namespace {

// The given bytes of sectors [first, first + count), zeros past them, without what
// was written since.
void ReadBase(const SparseDisk& disk, u64 first, u64 count, u8* out) {
    const u64 bps = disk.info.bytesPerSector;
    const u64 start = first * bps;
    const u64 bytes = count * bps;
    const u64 given = start < disk.base.size() ? std::min<u64>(bytes, disk.base.size() - start) : 0;
    if (given > 0)
        std::memcpy(out, disk.base.data() + start, given);
    if (bytes > given)
        std::memset(out + given, 0, bytes - given);
}

// Puts count sectors from in on the disk without counting a write. The range lies
// inside the disk.
void LaySectors(SparseDisk& disk, u64 first, u64 count, const u8* in) {
    const u64 bps = disk.info.bytesPerSector;
    for (u64 sector = first; sector < first + count;) {
        const u64 chunkFirst = sector - sector % SPARSE_CHUNK_SECTORS;
        auto it = disk.chunks.find(chunkFirst);
        if (it == disk.chunks.end()) {
            const u64 sectors =
                std::min<u64>(SPARSE_CHUNK_SECTORS, disk.info.totalSectors - chunkFirst);
            // The given bytes it covers, then zeros, each byte set once.
            const u64 start = chunkFirst * bps;
            const size_t size = static_cast<size_t>(sectors * bps);
            std::vector<u8> bytes;
            bytes.reserve(size);
            if (start < disk.base.size()) {
                const size_t given = std::min<size_t>(size, disk.base.size() - start);
                bytes.assign(disk.base.begin() + static_cast<std::ptrdiff_t>(start),
                             disk.base.begin() + static_cast<std::ptrdiff_t>(start + given));
            }
            bytes.resize(size, 0);
            it = disk.chunks.emplace(chunkFirst, std::move(bytes)).first;
        }
        const u64 chunkEnd = chunkFirst + it->second.size() / bps;
        const u64 n = std::min(first + count, chunkEnd) - sector;
        std::memcpy(it->second.data() + (sector - chunkFirst) * bps, in + (sector - first) * bps,
                    n * bps);
        sector += n;
    }
    disk.writtenEnd = std::max(disk.writtenEnd, first + count);
}

// Copies the chunks that overlap sectors [first, first + count) over out.
void ReadChunks(const SparseDisk& disk, u64 first, u64 count, u8* out) {
    const u64 bps = disk.info.bytesPerSector;
    const u64 end = first + count;
    auto it = disk.chunks.upper_bound(first);
    if (it != disk.chunks.begin())
        --it;
    for (; it != disk.chunks.end() && it->first < end; ++it) {
        const u64 chunkFirst = it->first;
        const u64 chunkEnd = chunkFirst + it->second.size() / bps;
        const u64 from = std::max(first, chunkFirst);
        const u64 to = std::min(end, chunkEnd);
        if (from < to) {
            std::memcpy(out + (from - first) * bps, it->second.data() + (from - chunkFirst) * bps,
                        (to - from) * bps);
        }
    }
}

}  // namespace

DiskBytes BytesOfSparseDisk(const SparseDisk* disk) {
    return [disk](u64 offset, size_t bytes) {
        const u64 bps = disk->info.bytesPerSector;
        const u64 end = std::min<u64>(offset + bytes, disk->info.totalSectors * bps);
        if (offset >= end)
            return std::vector<u8>();
        const u64 first = offset / bps;
        const u64 count = (end + bps - 1) / bps - first;
        std::vector<u8> sectors(static_cast<size_t>(count * bps));
        ReadBase(*disk, first, count, sectors.data());
        ReadChunks(*disk, first, count, sectors.data());
        return std::vector<u8>(sectors.begin() + static_cast<std::ptrdiff_t>(offset - first * bps),
                               sectors.begin() + static_cast<std::ptrdiff_t>(end - first * bps));
    };
}

bool SparseRead(SparseDisk& disk, u64 first, u64 count, void* buffer, u64 bufferBytes) {
    const u64 bps = disk.info.bytesPerSector;
    if (count * bps > bufferBytes || first + count > disk.info.totalSectors)
        return false;
    u8* out = static_cast<u8*>(buffer);
    ReadBase(disk, first, count, out);
    ReadChunks(disk, first, count, out);
    return true;
}

bool SparseWrite(SparseDisk& disk, u64 first, u64 count, const void* buffer, u64 bufferBytes) {
    const u64 bps = disk.info.bytesPerSector;
    if (count * bps > bufferBytes || first + count > disk.info.totalSectors)
        return false;
    LaySectors(disk, first, count, static_cast<const u8*>(buffer));
    ++disk.writes;
    return true;
}

std::vector<u8> SparseBytes(const SparseDisk& disk, u64 sectors) {
    const u64 bps = disk.info.bytesPerSector;
    sectors = std::min<u64>(sectors, disk.info.totalSectors);
    std::vector<u8> bytes(static_cast<size_t>(sectors * bps));
    ReadBase(disk, 0, sectors, bytes.data());
    ReadChunks(disk, 0, sectors, bytes.data());
    return bytes;
}

u64 SparseExtent(const SparseDisk& disk) {
    const u64 bps = disk.info.bytesPerSector;
    return std::max<u64>((disk.base.size() + bps - 1) / bps, disk.writtenEnd);
}

SparseDisk DiskFromInput(const u8* data, size_t size, u32 totalSectors) {
    const u32 start = size > SECTOR_BYTES ? LoadLe32(data + MBR_PART1_LBA) : 0;
    if (start <= 1 || start >= totalSectors)
        return MakeSparseDisk(data, size, totalSectors, TEST_HEADS, TEST_SECTORS_PER_TRACK);
    SparseDisk disk =
        MakeSparseDisk(data, SECTOR_BYTES, totalSectors, TEST_HEADS, TEST_SECTORS_PER_TRACK);
    // The partition's sectors are laid in as though written, without counting writes.
    const u64 whole = (size - SECTOR_BYTES) / SECTOR_BYTES;
    const u64 fit = std::min<u64>(whole, totalSectors - start);
    if (fit > 0)
        LaySectors(disk, start, fit, data + SECTOR_BYTES);
    const size_t rest = size - SECTOR_BYTES - static_cast<size_t>(whole) * SECTOR_BYTES;
    if (rest > 0 && start + whole < totalSectors) {
        u8 last[SECTOR_BYTES] = {};
        std::memcpy(last, data + SECTOR_BYTES + whole * SECTOR_BYTES, rest);
        LaySectors(disk, start + whole, 1, last);
    }
    return disk;
}

std::vector<u8> InputFromDisk(const std::vector<u8>& disk) {
    std::vector<u8> input(disk.begin(), disk.begin() + std::min<size_t>(disk.size(), SECTOR_BYTES));
    const u32 start = disk.size() > SECTOR_BYTES ? LoadLe32(disk.data() + MBR_PART1_LBA) : 0;
    const size_t from = start <= 1 ? SECTOR_BYTES : static_cast<size_t>(start) * SECTOR_BYTES;
    if (from < disk.size())
        input.insert(input.end(), disk.begin() + static_cast<std::ptrdiff_t>(from), disk.end());
    size_t end = input.size();
    while (end > SECTOR_BYTES &&
           std::all_of(input.begin() + static_cast<std::ptrdiff_t>(end - SECTOR_BYTES),
                       input.begin() + static_cast<std::ptrdiff_t>(end),
                       [](u8 b) { return b == 0; })) {
        end -= SECTOR_BYTES;
    }
    input.resize(end);
    return input;
}

bool FuzzInputMounts(const u8* data, size_t size, u32 totalSectors) {
    SparseDisk disk = DiskFromInput(data, size, totalSectors);
    if (AsksForHugeFat(disk))
        return false;
    FatVolume volume;
    BindSparseDisk(&volume, &disk, false);
    u8 sector0[MOUNT_SECTOR_BYTES];
    u8 boot[MOUNT_SECTOR_BYTES];
    const bool mounted = MountVolume(&volume, sector0, boot) == 0;
    ReleaseVolume(&volume);
    return mounted;
}

SparseDisk& FuzzPlatform::AddDisk(int number, SparseDisk disk) {
    FakeDisk store;
    store.info = disk.info;
    disks[number] = std::move(store);
    sparse[number] = std::move(disk);
    return sparse[number];
}

namespace {

// A sparse disk's sectors behind the fake's device, which answers everything but the
// transfers: geometry, flushes, closes, failures.
class SparseDevice : public BlockDevice {
  public:
    SparseDevice(std::unique_ptr<BlockDevice> fake, SparseDisk* disk)
        : fake_(std::move(fake)), disk_(disk) {}
    u32 Geometry(BlockGeometry* geometry) override { return fake_->Geometry(geometry); }
    u32 Read(u64 first, u32 count, void* buffer) override {
        const u64 bytes = static_cast<u64>(count) * disk_->info.bytesPerSector;
        return SparseRead(*disk_, first, count, buffer, bytes) ? 0 : ERROR_SECTOR_NOT_FOUND;
    }
    u32 Write(u64 first, u32 count, const void* buffer) override {
        const u64 bytes = static_cast<u64>(count) * disk_->info.bytesPerSector;
        return SparseWrite(*disk_, first, count, buffer, bytes) ? 0 : ERROR_SECTOR_NOT_FOUND;
    }
    u32 Flush() override { return fake_->Flush(); }
    u32 DropCache() override { return 0; }  // the sparse bytes are the medium
    u32 Close() override { return fake_->Close(); }

  private:
    std::unique_ptr<BlockDevice> fake_;
    SparseDisk* disk_;
};

}  // namespace

std::unique_ptr<BlockDevice> FuzzPlatform::OpenDisk(int number, u32* error) {
    std::unique_ptr<BlockDevice> device = FakePlatform::OpenDisk(number, error);
    auto it = sparse.find(number);
    if (device == nullptr || it == sparse.end())
        return device;
    return std::make_unique<SparseDevice>(std::move(device), &it->second);
}

bool FuzzPlatform::ReadBiosArea(u8* view, u32 size, u32* error) {
    if (biosArea.size() != size) {
        *error = ENOENT;
        return false;
    }
    std::memcpy(view, biosArea.data(), size);
    return true;
}

// ---- Harness bodies ----------------------------------------------------------------

int FuzzMountWalk(const u8* data, size_t size) {
    Checker ck("mount_walk");
    SparseDisk disk = DiskFromInput(data, size, MOUNT_DISK_SECTORS);
    if (AsksForHugeFat(disk))
        return 0;

    FatVolume volume;
    BindSparseDisk(&volume, &disk, false);
    u8 sector0[MOUNT_SECTOR_BYTES];
    u8 boot[MOUNT_SECTOR_BYTES];
    const int mounted = MountVolume(&volume, sector0, boot);
    FUZZ_EXPECT(ck, mounted == 0 || mounted == -1);
    if (mounted == 0) {
        CheckMountedGeometry(ck, volume);
        WalkState st;
        WalkTree(ck, &volume, &st);

        // The target-BIOS lookup's walk: the root directory only.
        char list[TARGET_BIOS_LIST_SIZE] = {};
        wchar_t path[PATH_CHARS] = {};
        const int found = WalkEntries(&volume, path, volume.pRootDir, volume.wRootEntries, list,
                                      nullptr, ImageIniVisitor);
        FUZZ_EXPECT(ck, found >= -1 && found <= 2);
        FUZZ_EXPECT(ck, path[0] == 0);
        FUZZ_EXPECT(ck, strnlen(list, sizeof list) <= 64);

        CheckAllocator(ck, &volume);
        CheckExclusion(ck, disk);
    }
    ReleaseVolume(&volume);
    ReleaseVolume(&volume);
    FUZZ_EXPECT(ck, volume.pFat == nullptr && volume.pRootDir == nullptr);
    FUZZ_EXPECT(ck, disk.writes == 0);

    // The same lookup through a device, as the capture's caller makes it.
    {
        FuzzPlatform host;
        host.AddDisk(1, std::move(disk));
        const TargetBiosList list = GetTargetBIOSList(*MakeReporter(0), 1);
        if (list)
            FUZZ_EXPECT(ck, strnlen(list.get(), TARGET_BIOS_LIST_SIZE) <= 64);
        FUZZ_EXPECT(ck, host.openDevices == 0);
        FUZZ_EXPECT(ck, host.sparse[1].writes == 0);
    }
    return ck.Failures();
}

int FuzzKrvCapture(const u8* data, size_t size) {
    Checker ck("krv_capture");
    SparseDisk source = DiskFromInput(data, size, CAPTURE_DISK_SECTORS);
    if (AsksForHugeFat(source))
        return 0;
    int result = -1;
    std::vector<u8> image;
    std::string checksumLine;
    {
        FuzzPlatform host;
        host.files.LimitBytes(IMAGE_STORE_BYTES);
        SparseDisk& disk = host.AddDisk(1, std::move(source));
        result = CaptureKrvImage(*MakeReporter(0), JobOn(IMAGE_NAME), nullptr);
        FUZZ_EXPECT(ck, result == 0 || result == -1);
        FUZZ_EXPECT(ck, host.openDevices == 0);
        FUZZ_EXPECT(ck, LastStoreEventIsMount(host));
        if (Verbose())
            std::fprintf(stderr, "capture: %d\n%s\n", result, ToUtf8(host.console).c_str());
        // The capture's stamp and exclusion stay in memory: the source is only read.
        FUZZ_EXPECT(ck, disk.writes == 0);
        // Whatever ended the capture (a full store too), no partial image is left, and
        // an image only when it succeeded.
        FUZZ_EXPECT(ck, host.files.Find(PartialImageName(IMAGE_NAME)) == nullptr);
        FUZZ_EXPECT(ck, host.files.Find(PartialChecksumName(IMAGE_NAME)) == nullptr);
        const std::vector<u8>* written = host.files.Find(IMAGE_NAME);
        const std::vector<u8>* checksum = host.files.Find(ChecksumFileName(IMAGE_NAME));
        FUZZ_EXPECT(ck, (written != nullptr) == (result == 0));
        FUZZ_EXPECT(ck, (checksum != nullptr) == (result == 0));
        FUZZ_EXPECT(ck, host.files.Count() == (result == 0 ? 2u : 0u));
        if (written != nullptr && checksum != nullptr) {
            // The checksum file is sha256sum's line for the image, by libcrypto's digest.
            checksumLine.assign(checksum->begin(), checksum->end());
            FUZZ_EXPECT(ck, checksumLine == Sha256SumLine(*written, "image.krv"));
            image = host.files.Take(IMAGE_NAME);
        }
        source = std::move(disk);
    }
    if (result == 0)
        CheckRoundTrip(ck, image, checksumLine, source);
    return ck.Failures();
}

int FuzzProbeRestore(const u8* data, size_t size) {
    Checker ck("probe_restore");
    CheckProbe(ck, data, size);

    // The input as it stands goes onto the target its bytes pick. Most mutations
    // break the header's sum or the length, so the input is also restored there
    // with its length padded to whole sectors and, when it has a header, the header
    // sealed again.
    const std::vector<u8> raw(data, data + size);
    std::vector<u8> normal = raw;
    normal.resize((size + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES, 0);
    if (normal.size() >= IMAGE_HEADER_SIZE &&
        std::memcmp(normal.data() + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH) == 0 &&
        LoadLe16(normal.data()) == IMAGE_HEADER_SIZE) {
        SealImageHeader(normal.data());
    }
    const TargetShape& shape = RESTORE_TARGETS[RestoreRowOf(data, size)];

    const std::vector<u8>* const images[] = {&raw, &normal};
    for (const std::vector<u8>* given : images) {
        if (given == &normal && normal == raw)
            break;
        const std::vector<u8>& image = *given;
        FuzzPlatform host;
        SparseDisk& target = host.AddDisk(1, MakeTarget(shape.cylinders));
        host.files.Put(IMAGE_NAME, image);
        const int result = RestoreKrvImage(*MakeReporter(0), JobOn(IMAGE_NAME));
        FUZZ_EXPECT(ck, host.openDevices == 0);
        // A restore only reads its image.
        const std::vector<u8>* after = host.files.Find(IMAGE_NAME);
        FUZZ_EXPECT(ck, host.files.Count() == 1 && after != nullptr && *after == image);
        if (Verbose())
            std::fprintf(stderr, "restore onto %s (%s): %d\n", shape.name,
                         given == &raw ? "raw" : "sealed", result);
        if (IsFlatImage(image.data(), image.size())) {
            // The restore's own length test comes first; then the flat write decides.
            if (image.size() % SECTOR_BYTES != 0) {
                FUZZ_EXPECT(ck, result == -1);
            } else {
                FUZZ_EXPECT(ck, result == 0 || result == 3 || result == 4);
            }
            // A flat image is its disk from sector 0, behind the header.
            if (result == 0) {
                const std::vector<u8> body(image.begin() + IMAGE_HEADER_SIZE, image.end());
                FUZZ_EXPECT(ck, SparseBytes(target, body.size() / SECTOR_BYTES) == body);
            }
            continue;
        }
        FUZZ_EXPECT(ck, result == 0 || result == -1);
        FUZZ_EXPECT(ck, LastStoreEventIsMount(host));
        if (result != 0) {
            // Every test that can refuse an image runs before the first write.
            FUZZ_EXPECT(ck, target.writes == 0);
            continue;
        }
        FUZZ_EXPECT(ck, host.console.find(L"Completed successfully!") != std::wstring::npos);
        // The checks read the target through a mount that must not write: its own
        // count of writes starts at zero.
        target.writes = 0;
        bool mounted = false;
        CheckRestoredDisk(ck, target, nullptr, &mounted);
        CheckRestoredFat(ck, target);
        const bool header =
            image.size() >= IMAGE_HEADER_SIZE &&
            std::memcmp(image.data() + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH) == 0;
        CheckCopiedArea(ck, target, image, header ? KRV_HEADER_SECTORS : 0);
    }
    return ck.Failures();
}

namespace {

// A target of the shape whose sector 0 carries a boot signature and a marker, as a
// disk restored before: a failure must take the signature off or leave it as it was.
SparseDisk SignedTarget(u32 cylinders) {
    std::vector<u8> sector0(SECTOR_BYTES, 0);
    std::memcpy(sector0.data() + 16, "old disk", 8);
    StoreLe16(sector0.data() + MBR_SIGNATURE, MBR_SIGNATURE_VALUE);
    return MakeSparseDisk(sector0.data(), sector0.size(),
                          cylinders * TEST_HEADS * TEST_SECTORS_PER_TRACK, TEST_HEADS,
                          TEST_SECTORS_PER_TRACK);
}

bool HasSignature(const SparseDisk& disk) {
    const std::vector<u8> sector0 = SparseBytes(disk, 1);
    return LoadLe16(sector0.data() + MBR_SIGNATURE) == MBR_SIGNATURE_VALUE;
}

bool HasImageSignature(const std::vector<u8>& image) {
    return image.size() >= IMAGE_HEADER_SIZE && LoadLe16(image.data()) == IMAGE_HEADER_SIZE &&
           std::memcmp(image.data() + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH) == 0;
}

enum class StreamDigest { None, Right, Wrong };

// The input made into the image a stream gives: whole sectors, and with a header its
// sector count (unless the input's bytes leave it) made to fit and its sum sealed.
std::vector<u8> StreamImage(const u8* data, size_t size, u8 pick) {
    std::vector<u8> image(data, data + size / SECTOR_BYTES * SECTOR_BYTES);
    if (!HasImageSignature(image))
        return image;
    if ((pick & 0x18) != 0)
        StoreLe32(image.data() + IH_SECTOR_COUNT,
                  static_cast<u32>((image.size() - IMAGE_HEADER_SIZE) / SECTOR_BYTES));
    SealImageHeader(image.data());
    return image;
}

// The bytes of the image a restore from a stream copies: as many as its header
// declares (all of them without one).
std::vector<u8> DeclaredImage(const std::vector<u8>& image) {
    if (!HasImageSignature(image) || LoadLe16(image.data() + IH_SECTOR_SIZE) != SECTOR_BYTES)
        return image;
    const u64 declared = IMAGE_HEADER_SIZE +
                         static_cast<u64>(LoadLe32(image.data() + IH_SECTOR_COUNT)) * SECTOR_BYTES;
    return declared < image.size() ? std::vector<u8>(image.begin(), image.begin() + declared)
                                   : image;
}

enum class StoredHarm { None, Cut, Flip, Window };

// A frame that asks for a window of 2^windowLog bytes, holding one raw block of "x".
std::vector<u8> WindowFrame(int windowLog) {
    return {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<u8>((windowLog - 10) << 3),
            0x09, 0x00, 0x00, 'x'};
}

// The image a stream restore took, stored as a zstd stream (one to three frames, as the
// input's bytes pick), cut short, changed in one bit, or behind a frame that asks for
// more window than the reader keeps, and restored from standard input or a file: a
// refusal before the first write leaves the disk as it was, one after it leaves no
// boot signature; a wrong digest or a window refused never restores; a sound stream
// restores what the raw stream restored (the same kept start), and a harmed one
// restores nothing else.
void CheckCompressedRestore(Checker& ck, const std::vector<u8>& image, const TargetShape& shape,
                            StreamDigest mode, bool keptWhole, int rawResult,
                            const SparseDisk& rawTarget) {
    u32 sum = 0;
    for (u8 b : image) sum = sum * 31 + b;
    const std::vector<u8> sound =
        ZstdFramesOf(image, 1 + sum % 3, 1 + static_cast<int>(sum >> 2) % 3);
    FUZZ_EXPECT(ck, !sound.empty());
    if (sound.empty())
        return;
    std::vector<u8> stored = sound;
    const auto harm = static_cast<StoredHarm>((sum >> 4) % 4);
    const size_t at = (sum >> 6) % stored.size();
    switch (harm) {
        case StoredHarm::None:
            break;
        case StoredHarm::Cut:
            stored.resize(at);
            break;
        case StoredHarm::Flip:
            stored[at] ^= static_cast<u8>(1u << ((sum >> 1) & 7));
            break;
        case StoredHarm::Window: {
            const std::vector<u8> bomb = WindowFrame(24 + static_cast<int>(sum >> 9) % 8);
            stored.insert(stored.begin(), bomb.begin(), bomb.end());
            break;
        }
    }
    std::wstring digest;
    if (mode != StreamDigest::None) {
        std::string line = Sha256SumLine(stored, "-");
        if (mode == StreamDigest::Wrong)
            line[7] = line[7] == '0' ? '1' : '0';
        digest = FromUtf8(line.substr(0, 64));
    }
    const bool fromStream = ((sum >> 12) & 1) != 0;
    FuzzPlatform host;
    SparseDisk& target = host.AddDisk(1, SignedTarget(shape.cylinders));
    if (fromStream)
        host.files.PutStandardInput(stored);
    else
        host.files.Put(IMAGE_NAME, stored);
    JobOptions options = JobOn(fromStream ? L"-" : IMAGE_NAME);
    if (!digest.empty())
        options.sha256 = digest.c_str();
    const int result = RestoreKrvImage(*MakeReporter(0), options);
    if (Verbose())
        std::fprintf(stderr, "compressed restore (harm %d, %zu stored bytes): %d, %d writes\n",
                     static_cast<int>(harm), stored.size(), result, target.writes);
    FUZZ_EXPECT(ck, host.openDevices == 0);
    if (result != 0) {
        if (target.writes == 0)
            FUZZ_EXPECT(ck, SparseBytes(target, 1) == SparseBytes(SignedTarget(1), 1));
        else if (!IsFlatImage(image.data(), image.size()))
            FUZZ_EXPECT(ck, !HasSignature(target));
    }
    if (harm == StoredHarm::Window) {
        FUZZ_EXPECT(ck, result != 0 && target.writes == 0);
        FUZZ_EXPECT(ck, host.console.find(L"needs more memory") != std::wstring::npos);
    }
    FUZZ_EXPECT(ck, result != 0 || mode != StreamDigest::Wrong);
    if (!keptWhole)
        return;
    if (harm == StoredHarm::None)
        FUZZ_EXPECT(ck, (result == 0) == (rawResult == 0));
    if (result == 0) {
        FUZZ_EXPECT(ck, rawResult == 0);
        const u64 extent = std::max(SparseExtent(target), SparseExtent(rawTarget));
        FUZZ_EXPECT(ck, SparseBytes(target, extent) == SparseBytes(rawTarget, extent));
    }
}

}  // namespace

int FuzzKrvStreamRestore(const u8* data, size_t size) {
    Checker ck("krv_stream_restore");
    const u8 pick = XorOfBytes(data, size);
    const std::vector<u8> image = StreamImage(data, size, pick);
    const StreamDigest mode = static_cast<StreamDigest>(pick % 3);
    std::wstring digest;
    if (mode != StreamDigest::None) {
        std::string line = Sha256SumLine(image, "-");
        if (mode == StreamDigest::Wrong)
            line[7] = line[7] == '0' ? '1' : '0';
        digest = FromUtf8(line.substr(0, 64));
    }
    const TargetShape& shape = RESTORE_TARGETS[RestoreRowOf(data, size)];
    // The host's stream keeps 64 KiB; a shorter kept start puts more of these small
    // images behind it.
    const u64 kept = (pick & 4) != 0 ? MemoryFiles::STANDARD_INPUT_KEPT_BYTES : 20u << 10;

    FuzzPlatform host;
    SparseDisk& target = host.AddDisk(1, SignedTarget(shape.cylinders));
    host.files.PutStandardInput(image, -1, kept);
    JobOptions options = JobOn(L"-");
    if (!digest.empty())
        options.sha256 = digest.c_str();
    const int result = RestoreKrvImage(*MakeReporter(0), options);
    FUZZ_EXPECT(ck, host.openDevices == 0);
    if (Verbose())
        std::fprintf(stderr, "stream restore onto %s: %d, %d writes\n", shape.name, result,
                     target.writes);
    CheckCompressedRestore(ck, image, shape, mode, kept == MemoryFiles::STANDARD_INPUT_KEPT_BYTES,
                           result, target);
    if (IsFlatImage(image.data(), image.size())) {
        FUZZ_EXPECT(ck, result == 0 || result == 3 || result == 4);
        FUZZ_EXPECT(ck, result != 0 || mode != StreamDigest::Wrong);
        FUZZ_EXPECT(ck, result == 0 || (target.writes == 0 ? HasSignature(target) : true));
        return ck.Failures();
    }
    FUZZ_EXPECT(ck, result == 0 || result == -1);
    FUZZ_EXPECT(ck, LastStoreEventIsMount(host));
    const int writes = target.writes;
    if (result != 0) {
        // Refused before the first write, the disk is as it was; after it, it has no
        // boot signature.
        FUZZ_EXPECT(ck, HasSignature(target) == (writes == 0));
        if (writes == 0)
            FUZZ_EXPECT(ck, SparseBytes(target, 1) == SparseBytes(SignedTarget(1), 1));
    } else {
        FUZZ_EXPECT(ck, mode != StreamDigest::Wrong);
        FUZZ_EXPECT(ck, host.console.find(L"Completed successfully!") != std::wstring::npos);
        target.writes = 0;
        bool mounted = false;
        CheckRestoredDisk(ck, target, nullptr, &mounted);
        CheckRestoredFat(ck, target);
        CheckCopiedArea(ck, target, DeclaredImage(image), HasImageSignature(image) ? 1 : 0);
    }

    // The same image from a file, when the stream holds what its header declares: the
    // same disk, or a refusal before the first write; the stream may fail only where
    // it cannot read back (a head past its kept start, a folder behind the pass).
    if (!HasImageSignature(image) || DeclaredImage(image).size() != image.size() ||
        image.size() == IMAGE_HEADER_SIZE)
        return ck.Failures();
    FuzzPlatform fileHost;
    SparseDisk& fileTarget = fileHost.AddDisk(1, SignedTarget(shape.cylinders));
    fileHost.files.Put(IMAGE_NAME, image);
    JobOptions fileOptions = JobOn(IMAGE_NAME);
    fileOptions.sha256 = options.sha256;
    const int fileResult = RestoreKrvImage(*MakeReporter(0), fileOptions);
    if (Verbose())
        std::fprintf(stderr, "file restore: %d\n", fileResult);
    if (result == 0) {
        FUZZ_EXPECT(ck, fileResult == 0);
        const u64 extent = std::max(SparseExtent(target), SparseExtent(fileTarget));
        FUZZ_EXPECT(ck, SparseBytes(target, extent) == SparseBytes(fileTarget, extent));
    } else if (fileResult == 0) {
        FUZZ_EXPECT(ck, writes == 0 || host.debug.find(L"lies behind the sectors already read") !=
                                           std::wstring::npos);
    }
    return ck.Failures();
}

int FuzzIniReaders(const u8* data, size_t size) {
    Checker ck("ini_readers");
    if (size > INI_TEXT_LIMIT)
        size = INI_TEXT_LIMIT;
    std::vector<char> text(data, data + size);
    text.push_back(0);

    CheckFindNoCase(ck, text, size);
    CheckIniLines(ck, text);
    CheckIniTokens(ck, text);

    // The KRVBIOS lookup over a volume whose root IMAGE.INI holds the text. The zero
    // sectors behind it are left to the sparse disks, which read them as zeros
    // without holding them.
    VolumeShape params;
    u64 iniOffset = 0;
    std::vector<u8> disk = CachedIniVolume(data, size, &params, &iniOffset);
    FUZZ_EXPECT(ck, !disk.empty());
    if (disk.empty())
        return ck.Failures();
    const std::optional<std::string> expected = ReferenceKrvBios(std::string(text.data()));
    const size_t used = disk.size();

    SparseDisk memory =
        MakeSparseDisk(disk.data(), used, params.dwDiskSectors, TEST_HEADS, TEST_SECTORS_PER_TRACK);
    FatVolume volume;
    BindSparseDisk(&volume, &memory, false);
    u8 sector0[MOUNT_SECTOR_BYTES];
    u8 boot[MOUNT_SECTOR_BYTES];
    FUZZ_EXPECT(ck, MountVolume(&volume, sector0, boot) == 0);
    char list[TARGET_BIOS_LIST_SIZE];
    std::memset(list, 'x', sizeof list);
    wchar_t path[PATH_CHARS] = {};
    const int walked = WalkEntries(&volume, path, volume.pRootDir, volume.wRootEntries, list,
                                   nullptr, ImageIniVisitor);
    FUZZ_EXPECT(ck, walked == (expected.has_value() ? WALK_STOP : WALK_END));
    if (expected.has_value() && walked == WALK_STOP)
        FUZZ_EXPECT(ck, std::string(list) == *expected);
    ReleaseVolume(&volume);

    FuzzPlatform host;
    host.AddDisk(1, MakeSparseDisk(disk.data(), used, params.dwDiskSectors, TEST_HEADS,
                                   TEST_SECTORS_PER_TRACK));
    const TargetBiosList found = GetTargetBIOSList(*MakeReporter(0), 1);
    FUZZ_EXPECT(ck, (found != nullptr) == expected.has_value());
    if (found != nullptr && expected.has_value())
        FUZZ_EXPECT(ck, std::string(found.get()) == *expected);
    FUZZ_EXPECT(ck, host.openDevices == 0);

    FUZZ_EXPECT(ck, iniOffset != 0);
    if (iniOffset != 0)
        CheckStamp(ck, host, std::vector<u8>(data, data + size), iniOffset);
    return ck.Failures();
}
