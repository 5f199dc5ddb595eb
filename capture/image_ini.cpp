#include "capture/image_ini.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <new>

#include "disk/disk_device.h"
#include "fat/dir_walk.h"
#include "format/dir_entry.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/host.h"

namespace {

constexpr char MOD_DATE_PATTERN[] = "\nModDate=";
constexpr size_t MOD_DATE_PATTERN_LENGTH = sizeof MOD_DATE_PATTERN - 1;
constexpr size_t INI_LINE_BYTES = 512;
// Characters of a key or a value; the buffers hold one more for the terminator.
constexpr size_t INI_TOKEN_CHARS = 64;
constexpr char KRVBIOS_KEY[] = "KRVBIOS";
constexpr wchar_t IMAGE_INI_ROOT_PATH[] = L"\\IMAGE.INI";
constexpr char DEFAULT_SEPARATORS[] = " \r\n";

bool IsIniSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsLineBreak(char c) {
    return c == '\r' || c == '\n';
}

bool SameTextNoCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

bool SamePathNoCase(const wchar_t* a, const wchar_t* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (std::towupper(static_cast<wint_t>(*a)) != std::towupper(static_cast<wint_t>(*b)))
            return false;
    }
    return *a == *b;
}

// Offset of the stamp's value in the head, or -1. Characters of the value beyond
// the bytes read are not part of the head: a value that ends it is cut short there.
long StampOffset(const char* text, u32 length) {
    const char* found = FindNoCase(text, length, MOD_DATE_PATTERN);
    if (found == nullptr)
        return -1;
    return static_cast<long>(static_cast<size_t>(found - text) + MOD_DATE_PATTERN_LENGTH);
}

bool IsImageIniEntry(const wchar_t* path, const u8* entry) {
    // A file's entry, or a 0x28 entry behind a long name that reads IMAGE.INI: the
    // walk hands that one over under the long name, and it is read like a file.
    const DirEntryKind kind = ClassifyDirEntry(entry);
    return (kind == DirEntryKind::File || kind == DirEntryKind::PassedOver) &&
           SamePathNoCase(path, IMAGE_INI_ROOT_PATH);
}

// Where IMAGE.INI's first bytes are, as FindImageIni finds them.
struct IniHeadPlace {
    u16 firstCluster;
    u32 fileSize;
    bool found;
};

int FindImageIniVisitor(FatVolume*, wchar_t* path, void* context, u8* entries, int index,
                        int runLength) {
    const u8* entry = EntryAt(entries, index + runLength);
    if (!IsImageIniEntry(path, entry))
        return 0;
    IniHeadPlace* place = static_cast<IniHeadPlace*>(context);
    place->firstCluster = EntryFirstCluster(entry);
    place->fileSize = EntryFileSize(entry);
    place->found = true;
    return WALK_STOP;
}

// The first sector of IMAGE.INI in the root of volume, and the head of the file in
// it: *length bytes, the file's first MOD_DATE_BYTES at most, with a terminator
// behind them in text. *length is 0 when the file is absent or empty. False when the
// sector could not be read or held.
bool ReadIniHead(FatVolume* volume, std::unique_ptr<u8[]>* sectorBytes, u32* sector, char* text,
                 u32* length) {
    *sector = 0;
    *length = 0;
    std::memset(text, 0, MOD_DATE_BYTES + 1);
    if (volume->pRootDir == nullptr || volume->wBytesPerSector < MOD_DATE_BYTES)
        return false;
    IniHeadPlace place{};
    wchar_t path[PATH_CHARS] = {};
    WalkEntries(volume, path, volume->pRootDir, volume->wRootEntries, &place, nullptr,
                FindImageIniVisitor);
    if (!place.found || place.fileSize == 0 || !IsDataCluster(volume, place.firstCluster))
        return true;
    const u32 first = ClusterToSector(volume, place.firstCluster);
    sectorBytes->reset(new (std::nothrow) u8[volume->wBytesPerSector]);
    if (*sectorBytes == nullptr || volume->pfnReadSectors(volume, first, 1, sectorBytes->get(),
                                                          volume->wBytesPerSector) != 0) {
        return false;
    }
    *sector = first;
    *length = place.fileSize < MOD_DATE_BYTES ? place.fileSize : MOD_DATE_BYTES;
    std::memcpy(text, sectorBytes->get(), *length);
    return true;
}

bool ParseModDate(const char* text, u32 length, SystemTime* time) {
    const char* found = FindNoCase(text, length, MOD_DATE_PATTERN);
    if (found == nullptr)
        return false;
    unsigned short month = 0, day = 0, year = 0, hour = 0, minute = 0;
    if (std::sscanf(found + MOD_DATE_PATTERN_LENGTH, "%02hu/%02hu/%04hu %02hu:%02hu", &month, &day,
                    &year, &hour, &minute) != 5) {
        return false;
    }
    time->wMonth = month;
    time->wDay = day;
    time->wYear = year;
    time->wHour = hour;
    time->wMinute = minute;
    time->wSecond = 0;
    return true;
}

}  // namespace

const char* FindNoCase(const char* text, size_t length, const char* pattern) {
    if (text == nullptr || pattern == nullptr)
        return nullptr;
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        size_t k = 0;
        while (pattern[k] != 0 && i + k < length && text[i + k] != 0 &&
               std::tolower(static_cast<unsigned char>(text[i + k])) ==
                   std::tolower(static_cast<unsigned char>(pattern[k]))) {
            ++k;
        }
        if (pattern[k] == 0)
            return text + i;
    }
    return nullptr;
}

const char* GetIniLine(char* destination, size_t size, const char* text) {
    if (destination == nullptr || size == 0 || text == nullptr)
        return nullptr;
    std::memset(destination, 0, size);
    const char* p = text;
    while (*p != 0 && IsIniSpace(*p)) ++p;
    if (*p == 0)
        return nullptr;
    size_t kept = 0;
    // The whole line is passed over even when only its first size - 1 characters fit.
    for (; *p != 0 && !IsLineBreak(*p); ++p) {
        if (!IsIniSpace(*p) && kept < size - 1)
            destination[kept++] = *p;
    }
    return kept == 0 ? nullptr : p;
}

const char* GetIniToken(char* destination, size_t size, const char* separators, const char* text) {
    if (destination == nullptr || size == 0 || text == nullptr)
        return nullptr;
    if (separators == nullptr)
        separators = DEFAULT_SEPARATORS;
    std::memset(destination, 0, size);
    const char* p = text;
    while (*p != 0 && IsIniSpace(*p)) ++p;
    if (*p == 0)
        return nullptr;
    size_t copied = 0;
    while (*p != 0) {
        if (IsIniSpace(*p)) {
            ++p;
            continue;
        }
        if (std::strchr(separators, *p) != nullptr || copied == size - 1)
            break;
        destination[copied++] = *p++;
    }
    if (copied == 0 || *p == 0)
        return nullptr;
    return p + 1;
}

bool ReadModDate(FatVolume* volume, SystemTime* time) {
    std::unique_ptr<u8[]> sectorBytes;
    char text[MOD_DATE_BYTES + 1];
    u32 sector = 0, length = 0;
    return ReadIniHead(volume, &sectorBytes, &sector, text, &length) && length > 0 &&
           ParseModDate(text, length, time);
}

bool WriteModDate(FatVolume* volume, SystemTime time) {
    std::unique_ptr<u8[]> sectorBytes;
    char text[MOD_DATE_BYTES + 1];
    u32 sector = 0, length = 0;
    if (!ReadIniHead(volume, &sectorBytes, &sector, text, &length))
        return false;
    const long value = length > 0 ? StampOffset(text, length) : -1;
    if (value < 0 || static_cast<u32>(value) >= length)
        return true;
    // Large enough for any u16 values; a year of five digits still gives 16
    // characters of its start.
    char formatted[64] = {};
    std::snprintf(formatted, sizeof formatted, "%02d/%02d/%04d %02d:%02d", time.wMonth, time.wDay,
                  time.wYear, time.wHour, time.wMinute);
    const u32 room = length - static_cast<u32>(value);
    std::memcpy(sectorBytes.get() + value, formatted,
                room < MOD_DATE_CHARS ? room : MOD_DATE_CHARS);
    return volume->pfnWriteSectors != nullptr &&
           volume->pfnWriteSectors(volume, sector, 1, sectorBytes.get(), volume->wBytesPerSector) ==
               0;
}

int ImageIniVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                    int runLength) {
    const u8* entry = EntryAt(entries, index + runLength);
    if (!IsImageIniEntry(path, entry))
        return 0;

    const u32 size = EntryFileSize(entry);
    const u32 bytesPerCluster = volume->dwBytesPerCluster;
    if (bytesPerCluster == 0)
        return -1;
    // Only what the chain holds is read: a chain shorter than the size gives a
    // shorter text, and a chain that loops or leaves the FAT is a damaged file.
    u64 clusters = (static_cast<u64>(size) + bytesPerCluster - 1) / bytesPerCluster;
    if (clusters > 0) {
        const int chain = CountClusterChain(volume, EntryFirstCluster(entry));
        if (chain < 0)
            return -1;
        if (static_cast<u64>(chain) < clusters)
            clusters = static_cast<u64>(chain);
    }
    const u64 bufferBytes = clusters * bytesPerCluster + 1;
    if (bufferBytes > SIZE_MAX)
        return 0;
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(bufferBytes)]);
    if (text == nullptr)
        return 0;
    u64 read = 0;
    if (clusters > 0) {
        u16 cluster = EntryFirstCluster(entry);
        const int got = ReadClusterChain(volume, text.get(), &cluster, static_cast<int>(clusters));
        if (got < 0)
            return -1;
        read = static_cast<u64>(got) * bytesPerCluster;
    }
    text[read < size ? read : size] = 0;

    char line[INI_LINE_BYTES];
    char key[INI_TOKEN_CHARS + 1];
    char value[INI_TOKEN_CHARS + 1];
    const char* position = text.get();
    while ((position = GetIniLine(line, sizeof line, position)) != nullptr) {
        const char* rest = GetIniToken(key, sizeof key, "=", line);
        if (rest == nullptr || !SameTextNoCase(key, KRVBIOS_KEY))
            continue;
        // The line holds no line break, so the value always runs to its end and
        // the token's position is of no use here.
        GetIniToken(value, sizeof value, "\r\n", rest);
        char* list = static_cast<char*>(context);
        std::memset(list, 0, INI_TOKEN_CHARS + 1);
        std::memcpy(list, value, std::strlen(value) + 1);
        return WALK_STOP;
    }
    return 0;
}

TargetBiosList TargetBIOSListOf(FatVolume* volume) {
    if (volume->pRootDir == nullptr)
        return nullptr;
    TargetBiosList list(new (std::nothrow) char[TARGET_BIOS_LIST_SIZE]());
    if (!list)
        return nullptr;
    wchar_t path[PATH_CHARS] = {};
    if (WalkEntries(volume, path, volume->pRootDir, volume->wRootEntries, list.get(), nullptr,
                    ImageIniVisitor) != WALK_STOP) {
        return nullptr;
    }
    return list;
}

TargetBiosList GetTargetBIOSList(Reporter& reporter, i32 deviceNumber) {
    DiskDevice device(reporter);
    if (!device.Open(deviceNumber, DiskAccess::ReadOnly))
        return nullptr;
    FatVolume volume{};
    volume.pOwner = &device;
    volume.pfnReadSectors = ReadSectorsCallback;
    u8 sector0[MOUNT_SECTOR_BYTES] = {};
    u8 bootSector[MOUNT_SECTOR_BYTES] = {};
    TargetBiosList list;
    if (MountVolume(&volume, sector0, bootSector) == 0)
        list = TargetBIOSListOf(&volume);
    ReleaseVolume(&volume);
    device.Close();
    return list;
}

SystemTime CaptureStampTime() {
    return Host().clock.Now();
}
