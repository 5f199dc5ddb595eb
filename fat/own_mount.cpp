#include "fat/own_mount.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/error_codes.h"
#include "base/text_format.h"
#include "disk/disk_device.h"
#include "fat/dir_walk.h"
#include "fat/fat_volume.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"
#include "format/mbr.h"
#include "format/oem_code_page.h"
#include "platform/disks.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

// Read-only, hidden, system and archive: what a caller may change.
constexpr u8 ATTR_SETTABLE = 0x27;

// DSKn: for sector transfers. A DiskDevice cannot be moved, so it is held by pointer.
struct OwnDisk {
    std::unique_ptr<DiskDevice> device;
    // Set by OpenDisk and kept when the device is closed or moved out; the sector buffers are
    // sized from it.
    u32 bytesPerSector = 0;
};

// A disk that is closed or was moved away counts as a failed transfer. bytes is the size of
// buffer, not a position or a sector count.
bool TransferSectors(OwnDisk* disk, bool write, u32 first, u32 count, void* buffer, u32 bytes) {
    if (disk->device == nullptr)
        return false;
    return write ? disk->device->WriteSectors(first, count, buffer, bytes)
                 : disk->device->ReadSectors(first, count, buffer, bytes);
}

// The device is dropped even when its Close fails, so the failure is reported once and a second
// call returns true.
bool CloseDisk(OwnDisk* disk) {
    if (disk->device == nullptr)
        return true;
    const bool ok = disk->device->Close();
    disk->device.reset();
    return ok;
}

bool OpenDisk(Reporter& reporter, int number, OwnDisk* disk, u32* error) {
    disk->device = std::make_unique<DiskDevice>(reporter);
    // A device that did not open is dropped at once: a non-null device means an open one
    // everywhere else here.
    if (!disk->device->Open(number)) {
        disk->device.reset();
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    disk->bytesPerSector = disk->device->dwBytesPerSector;
    return true;
}

// The volume as it is on the disk now. The record must stay where it is while
// mounted: the volume's owner points at its disk.
struct OwnVolume {
    OwnDisk disk;
    // Zero-filled because ReleaseVolume deletes pFat and pRootDir even when the mount stopped
    // before setting them.
    FatVolume volume{};
    u64 partitionEnd = 0;  // first sector after partition 1

    OwnVolume() = default;
    OwnVolume(const OwnVolume&) = delete;
    OwnVolume& operator=(const OwnVolume&) = delete;
    // Runs after a failed mount as well. Once OwnMountOpenFile has moved the disk into a file,
    // CloseDisk finds no device here and the file's device stays open.
    ~OwnVolume() {
        ReleaseVolume(&volume);
        CloseDisk(&disk);
    }
};

// On failure own may hold an open disk and half-read tables; its destructor clears up both.
bool MountOwnVolume(Reporter& reporter, int number, OwnVolume* own, u32* error) {
    if (!Host().disks.StoreOnline(number)) {
        *error = ERROR_NOT_READY;
        return false;
    }
    if (!OpenDisk(reporter, number, &own->disk, error))
        return false;
    own->volume.pOwner = own->disk.device.get();
    // Only the read callback is set, so WriteCluster must not be called on this volume; writes go
    // through TransferSectors.
    own->volume.pfnReadSectors = ReadSectorsCallback;
    u8 sector0[MOUNT_SECTOR_BYTES] = {};
    u8 bootSector[MOUNT_SECTOR_BYTES] = {};
    // The engine counts sectors of the volume; they must be the device's sectors.
    if (MountVolume(&own->volume, sector0, bootSector) != 0 ||
        own->volume.wBytesPerSector != own->disk.bytesPerSector) {
        *error = ERROR_NOT_READY;
        return false;
    }
    // Counted from the medium's start, as ClusterToSector counts: a partition at sector 63 with
    // 1000 sectors ends at 1063. The sum is made in 64 bits because two 32-bit values can exceed
    // 32 bits.
    own->partitionEnd =
        static_cast<u64>(LoadLe32(sector0 + MBR_PART1_LBA)) + own->volume.dwPartitionSectors;
    return true;
}

// The clusters of the chain from first, each checked to lie inside the partition;
// false when the chain loops, leaves the FAT or leaves the partition. A first
// cluster of 0 or an end mark is an empty chain.
bool CollectChain(const OwnVolume& own, u16 first, std::vector<u16>* clusters) {
    clusters->clear();
    if (first == 0 || first >= FAT_END_MIN)
        return true;
    // Counting first proves that the chain ends and stays in the FAT, so the loop below can follow
    // it without checking each entry again.
    const int count = CountClusterChain(&own.volume, first);
    if (count < 0)
        return false;
    u16 cluster = first;
    for (int i = 0; i < count; ++i) {
        // With the data area at sector 200 and 4 sectors per cluster, cluster 5 takes sectors 212
        // to 215 and end is 216; a partitionEnd of 216 accepts it, 215 refuses it.
        const u64 end =
            static_cast<u64>(ClusterToSector(&own.volume, cluster)) + own.volume.wSectorsPerCluster;
        if (end > own.partitionEnd)
            return false;
        clusters->push_back(cluster);
        // After the last cluster this stores the end mark, which is not used because count ends
        // the loop.
        GetFatEntry(&own.volume, cluster, &cluster);
    }
    return true;
}

// b points into the path and is not terminated after the component, hence its length. Comparing
// lengths first keeps "AB" from matching the start of "ABC".
bool SameName(const wchar_t* a, const wchar_t* b, size_t bLength) {
    if (std::wcslen(a) != bLength)
        return false;
    for (size_t i = 0; i < bLength; ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

// The volume-label bit is also set in long-name entries, so this test rules out both kinds.
bool IsLiveShortEntry(const u8* entry) {
    return IsLiveEntry(ClassifyDirEntry(entry)) && (entry[DIR_ATTR] & ATTR_VOLUME_LABEL) == 0;
}

// Index of the short entry named name (long or short name), or -1.
int FindEntry(FatVolume* volume, const u8* entries, int count, const wchar_t* name,
              size_t nameLength) {
    wchar_t longName[PATH_CHARS];
    for (int i = 0; i < count;) {
        const u8* entry = EntryAt(entries, i);
        if (ClassifyDirEntry(entry) == DirEntryKind::End)
            return -1;
        int run = 0;
        // A deleted long-name entry still carries bit 0x40 in its 0xE5; it begins no run.
        const wchar_t* found = entry[DIR_NAME] == DIR_MARK_DELETED
                                   ? nullptr
                                   : GetEntryName(volume, entries, count, i, longName, &run);
        const int shortIndex = i + run;
        if (found == nullptr || !IsLiveShortEntry(EntryAt(entries, shortIndex))) {
            ++i;
            continue;
        }
        const u8* shortEntry = EntryAt(entries, shortIndex);
        char shortName[SHORT_NAME_BYTES] = {};
        FormatShortName(shortName, shortEntry + DIR_NAME, shortEntry + DIR_EXT);
        if (SameName(found, name, nameLength) ||
            SameName(DecodeOemText(shortName, nullptr).c_str(), name, nameLength)) {
            return shortIndex;
        }
        i = shortIndex + 1;
    }
    return -1;
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Where a lookup ended: the short entry and the directory sector that holds it.
struct FoundEntry {
    // When true, the other fields mean nothing: the root directory has no entry of its own.
    bool isRoot = false;
    u8 bytes[DIR_ENTRY_SIZE] = {};
    u32 sector = 0;
    u32 offset = 0;  // of the entry within its sector
};

// The entries of the folder that found names, read from its chain into dirBytes; false,
// with *error set, when found is no folder or its chain cannot be read.
bool LoadFolder(OwnVolume* own, const FoundEntry& found, std::vector<u16>* dirClusters,
                std::vector<u8>* dirBytes, u32* error) {
    FatVolume* volume = &own->volume;
    // Only a folder has components below it; its first cluster names its chain, and a
    // first cluster below 2 would name the root again.
    const u16 first = EntryFirstCluster(found.bytes);
    if ((found.bytes[DIR_ATTR] & ATTR_DIRECTORY) == 0 || first < FIRST_DATA_CLUSTER) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (!CollectChain(*own, first, dirClusters) || dirClusters->empty()) {
        *error = ERROR_FILE_CORRUPT;
        return false;
    }
    const size_t clusterBytes = volume->dwBytesPerCluster;
    dirBytes->assign(dirClusters->size() * clusterBytes, 0);
    for (size_t k = 0; k < dirClusters->size(); ++k) {
        if (ReadCluster(volume, (*dirClusters)[k], dirBytes->data() + k * clusterBytes,
                        volume->dwBytesPerCluster) != 0) {
            *error = ERROR_READ_FAULT;
            return false;
        }
    }
    return true;
}

// Keeps entry index of the folder just searched (the root when dirClusters is empty) as
// what the lookup found, with the sector and offset it stands at.
void NoteFound(const FatVolume* volume, const u8* entries, const std::vector<u16>& dirClusters,
               int index, FoundEntry* found) {
    found->isRoot = false;
    std::memcpy(found->bytes, EntryAt(entries, index), DIR_ENTRY_SIZE);
    u32 byteInArea = 0;
    u32 areaSector = 0;
    if (dirClusters.empty()) {
        byteInArea = static_cast<u32>(index) * DIR_ENTRY_SIZE;
        areaSector = volume->wRootDirSector;
    } else {
        const int perCluster = volume->wDirEntriesPerCluster;
        byteInArea = static_cast<u32>(index % perCluster) * DIR_ENTRY_SIZE;
        areaSector = ClusterToSector(volume, dirClusters[static_cast<size_t>(index / perCluster)]);
    }
    found->sector = areaSector + byteInArea / volume->wBytesPerSector;
    found->offset = byteInArea % volume->wBytesPerSector;
}

bool LookUp(OwnVolume* own, const wchar_t* path, FoundEntry* found, u32* error) {
    FatVolume* volume = &own->volume;
    const u8* entries = volume->pRootDir;
    int count = volume->wRootEntries;
    std::vector<u16> dirClusters;
    std::vector<u8> dirBytes;

    found->isRoot = true;
    const wchar_t* p = path != nullptr ? path : L"";
    while (true) {
        while (IsSeparator(*p)) ++p;
        if (*p == 0)
            return true;
        const wchar_t* end = p;
        while (*end != 0 && !IsSeparator(*end)) ++end;
        const wchar_t* next = end;
        while (IsSeparator(*next)) ++next;

        if (!found->isRoot) {
            if (!LoadFolder(own, *found, &dirClusters, &dirBytes, error))
                return false;
            entries = dirBytes.data();
            count = static_cast<int>(dirClusters.size()) * volume->wDirEntriesPerCluster;
        }
        const int index = FindEntry(volume, entries, count, p, static_cast<size_t>(end - p));
        if (index < 0) {
            *error = *next == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            return false;
        }
        NoteFound(volume, entries, dirClusters, index, found);
        p = next;
    }
}

FileAttributes ReportedAttributes(u8 attr) {
    return FileAttributes{(attr & ATTR_DIRECTORY) != 0 ? FileKind::Folder : FileKind::File,
                          static_cast<u8>(attr & ATTR_SETTABLE)};
}

// An open file of the own mount: its clusters' first sectors, its size and the
// position; every transfer goes to the disk at once.
class OwnMountFile : public File {
  public:
    OwnMountFile(OwnDisk&& disk, int number, std::vector<u32> clusterSectors, u32 bytesPerCluster,
                 u32 size, bool writable)
        : disk_(std::move(disk)),
          number_(number),
          clusterSectors_(std::move(clusterSectors)),
          bytesPerCluster_(bytesPerCluster),
          size_(size),
          writable_(writable),
          sector_(disk_.bytesPerSector) {}
    // Not through the virtual Close: a destructor reaches only its own class's.
    ~OwnMountFile() override { CloseDisk(&disk_); }

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (!Usable() || size == 0 || count == 0)
            return 0;
        // A product too large for size_t is held at the maximum instead of wrapping to a small
        // count; the bytes left in the file then limit it.
        u64 wanted = count > SIZE_MAX / size ? SIZE_MAX : static_cast<u64>(size) * count;
        const u64 left = position_ < static_cast<i64>(size_) ? size_ - position_ : 0;
        if (wanted > left)
            wanted = left;
        const size_t moved = Transfer(static_cast<u8*>(buffer), static_cast<size_t>(wanted), false);
        position_ += static_cast<i64>(moved);
        // Only whole items are counted, but the position moves by bytes: with 10 bytes left, 3
        // items of 4 return 2 and the position advances by 10.
        return moved / size;
    }

    size_t Write(const void* buffer, size_t size, size_t count) override {
        if (!writable_ || !Usable() || size == 0 || count == 0 || count > SIZE_MAX / size)
            return 0;
        const u64 bytes = static_cast<u64>(size) * count;
        // The own mount never allocates: a write that would grow the file writes nothing.
        if (position_ < 0 || static_cast<u64>(position_) + bytes > size_)
            return 0;
        // The cast is sound because Transfer only reads from buffer when writing. Sectors written
        // before a failure stay written, and the position moves past them.
        const size_t moved =
            Transfer(static_cast<u8*>(const_cast<void*>(buffer)), static_cast<size_t>(bytes), true);
        position_ += static_cast<i64>(moved);
        return moved / size;
    }

    bool Seek(i64 offset, int whence) override {
        if (disk_.device == nullptr)
            return false;
        i64 base = 0;
        if (whence == SEEK_CUR) {
            base = position_;
        } else if (whence == SEEK_END) {
            base = size_;
        } else if (whence != SEEK_SET) {
            return false;
        }
        // base is never negative, so only a positive offset can overflow, and that is tested
        // before the sum is formed. A position beyond the end is allowed; Read and Write then move
        // nothing.
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
            return false;
        position_ = base + offset;
        return true;
    }

    i64 Tell() override { return disk_.device != nullptr ? position_ : -1; }

    bool Flush() override { return disk_.device != nullptr && disk_.device->Flush(); }

    bool Close() override { return CloseDisk(&disk_); }

  private:
    // Asked on every read and write, so a store that goes offline while the file is open yields 0
    // items.
    bool Usable() const { return disk_.device != nullptr && Host().disks.StoreOnline(number_); }

    // Moves bytes between buffer and the file from the position, one sector at a
    // time; returns the bytes moved before the first failed transfer.
    size_t Transfer(u8* buffer, size_t bytes, bool write) {
        const u32 bytesPerSector = disk_.bytesPerSector;
        size_t done = 0;
        while (done < bytes) {
            const u64 at = static_cast<u64>(position_) + done;
            const u64 cluster = at / bytesPerCluster_;
            const u32 inCluster = static_cast<u32>(at % bytesPerCluster_);
            const u32 sector =
                clusterSectors_[static_cast<size_t>(cluster)] + inCluster / bytesPerSector;
            const u32 inSector = inCluster % bytesPerSector;
            size_t chunk = bytesPerSector - inSector;
            if (chunk > bytes - done)
                chunk = bytes - done;
            const bool whole = inSector == 0 && chunk == bytesPerSector;
            if (!(write && whole) &&
                !TransferSectors(&disk_, false, sector, 1, sector_.data(), bytesPerSector)) {
                break;
            }
            if (write) {
                std::memcpy(sector_.data() + inSector, buffer + done, chunk);
                if (!TransferSectors(&disk_, true, sector, 1, sector_.data(), bytesPerSector)) {
                    break;
                }
            } else {
                std::memcpy(buffer + done, sector_.data() + inSector, chunk);
            }
            done += chunk;
        }
        return done;
    }

    // Must stay declared before sector_, whose size the constructor takes from this member.
    OwnDisk disk_;
    int number_;
    // First sector of each cluster in file order. Together they cover at least size_ bytes, which
    // OwnMountOpenFile checks before it builds the file.
    std::vector<u32> clusterSectors_;
    u32 bytesPerCluster_;
    u32 size_;
    bool writable_;
    // In bytes; never negative, but possibly beyond size_ after a Seek.
    i64 position_ = 0;
    std::vector<u8> sector_;
};

}  // namespace

std::unique_ptr<File> OwnMountOpenFile(Reporter& reporter, int number, const wchar_t* path,
                                       FileMode mode, u32* error) {
    // Refused before the disk is touched, since a new file would need a directory entry and
    // clusters.
    if (mode == FileMode::Create) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    OwnVolume own;
    FoundEntry found;
    if (!MountOwnVolume(reporter, number, &own, error) || !LookUp(&own, path, &found, error))
        return nullptr;
    const u8 attr = found.bytes[DIR_ATTR];
    // The read-only bit bars updating only; such a file still opens for reading.
    if (found.isRoot || (attr & ATTR_DIRECTORY) != 0 ||
        (mode == FileMode::Update && (attr & ATTR_READ_ONLY) != 0)) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    const u32 size = EntryFileSize(found.bytes);
    std::vector<u16> clusters;
    // A chain may be longer than the size needs but not shorter: 5000 bytes in 2048-byte clusters
    // take 3, and 2 are refused. An empty file without clusters passes.
    if (!CollectChain(own, EntryFirstCluster(found.bytes), &clusters) ||
        static_cast<u64>(clusters.size()) * own.volume.dwBytesPerCluster < size) {
        *error = ERROR_FILE_CORRUPT;
        return nullptr;
    }
    std::vector<u32> clusterSectors;
    clusterSectors.reserve(clusters.size());
    // Worked out now because the file outlives the mounted volume that the mapping needs.
    for (u16 cluster : clusters) clusterSectors.push_back(ClusterToSector(&own.volume, cluster));
    // The file keeps the device; the mounted volume's tables go with own.
    return std::make_unique<OwnMountFile>(std::move(own.disk), number, std::move(clusterSectors),
                                          own.volume.dwBytesPerCluster, size,
                                          mode == FileMode::Update);
}

FileAttributes OwnMountGetAttributes(Reporter& reporter, int number, const wchar_t* path,
                                     u32* error) {
    OwnVolume own;
    FoundEntry found;
    if (!MountOwnVolume(reporter, number, &own, error) || !LookUp(&own, path, &found, error))
        return {};
    return found.isRoot ? FileAttributes{FileKind::Folder, 0}
                        : ReportedAttributes(found.bytes[DIR_ATTR]);
}

bool OwnMountSetAttributes(Reporter& reporter, int number, const wchar_t* path, u8 bits,
                           u32* error) {
    OwnVolume own;
    FoundEntry found;
    if (!MountOwnVolume(reporter, number, &own, error) || !LookUp(&own, path, &found, error))
        return false;
    if (found.isRoot) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    const u8 old = found.bytes[DIR_ATTR];
    const u8 wanted = static_cast<u8>((old & ~ATTR_SETTABLE) | (bits & ATTR_SETTABLE));
    if (wanted == old)
        return true;
    std::vector<u8> sector(own.disk.bytesPerSector);
    if (!TransferSectors(&own.disk, false, found.sector, 1, sector.data(),
                         own.disk.bytesPerSector)) {
        *error = ERROR_READ_FAULT;
        return false;
    }
    sector[found.offset + DIR_ATTR] = wanted;
    if (!TransferSectors(&own.disk, true, found.sector, 1, sector.data(),
                         own.disk.bytesPerSector)) {
        *error = ERROR_WRITE_FAULT;
        return false;
    }
    if (!CloseDisk(&own.disk)) {
        *error = ERROR_WRITE_FAULT;
        return false;
    }
    return true;
}

std::unique_ptr<File> FlashDiskOwnMount::OpenFile(const wchar_t* path, FileMode mode) {
    // The error code ends here: callers of these three methods learn of a failure only from null,
    // INVALID_FILE_ATTRIBUTES or false.
    u32 error = 0;
    return OwnMountOpenFile(reporter_, FLASH_DISK, path, mode, &error);
}

FileAttributes FlashDiskOwnMount::Attributes(const wchar_t* path) {
    u32 error = 0;
    return OwnMountGetAttributes(reporter_, FLASH_DISK, path, &error);
}

bool FlashDiskOwnMount::SetAttributes(const wchar_t* path, u8 bits) {
    u32 error = 0;
    return OwnMountSetAttributes(reporter_, FLASH_DISK, path, bits, &error);
}
