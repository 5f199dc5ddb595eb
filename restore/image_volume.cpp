#include "restore/image_volume.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "fat/dir_walk.h"
#include "format/boot_sector.h"
#include "format/dir_entry.h"
#include "format/krv_layout.h"
#include "format/oem_code_page.h"

namespace {

// No tree that a walk's paths can hold is deeper: two characters a level.
constexpr size_t MOST_FOLDER_DEPTH = 128;
// Clusters read at a time from a flat image's chain.
constexpr int CHAIN_BATCH = 16;

std::wstring EntryName(const u8* entries, u32 index, const char16_t* codePage) {
    std::wstring name = LongNameBefore(entries, index);
    if (!name.empty())
        return name;
    const u8* e = EntryAt(entries, static_cast<int>(index));
    // A first byte of 0x05 stands for 0xE5, which would mark the entry deleted.
    u8 base[DIR_EXT - DIR_NAME];
    std::memcpy(base, e + DIR_NAME, sizeof base);
    if (base[0] == DIR_MARK_E5_STORED)
        base[0] = DIR_MARK_DELETED;
    char shortName[SHORT_NAME_BYTES] = {};
    FormatShortName(shortName, base, e + DIR_EXT);
    // A name all in lower case is kept as an 8.3 name with these flags, as Windows
    // NT and mtools write it.
    return DecodeOemText(shortName, codePage, (e[DIR_CASE] & CASE_LOWER_BASE) != 0,
                         (e[DIR_CASE] & CASE_LOWER_EXT) != 0);
}

// The walk of a flat image's volume: the list, the folders being walked (to refuse
// a folder that leads back into one of them), and whether the walk stayed whole.
struct FlatWalk {
    std::vector<InspectedEntry>* entries;
    const char16_t* codePage;
    std::vector<int> folders;
    std::vector<u16> clusters;
    WalkFailure failure = WalkFailure::None;
    // Entries visited of each folder being walked (the root first): "." and ".." are
    // a folder's own only as its first two.
    std::vector<u32> visited = {0};
};

// Lists an entry of a "." or ".." name that is no folder's own (in the root, or
// behind a folder's first two entries) under that name, so that it is seen, and
// refused where a name must be written.
void ListStrayDotEntry(FlatWalk& walk, const u8* entries, u32 at, int parent) {
    const u8* e = EntryAt(entries, static_cast<int>(at));
    const u32 slot = walk.visited.back()++;
    if (ClassifyDirEntry(e) != DirEntryKind::Dot || HasLongNameAttr(e))
        return;
    if (!walk.folders.empty() && slot < 2)
        return;
    InspectedEntry item;
    item.name = e[DIR_NAME + 1] == DIR_MARK_DOT ? L".." : L".";
    item.parent = parent;
    item.path = (parent < 0 ? std::wstring() : (*walk.entries)[parent].path) + L"\\" + item.name;
    item.attributes = e[DIR_ATTR];
    item.size = EntryFileSize(e);
    item.firstCluster = EntryFirstCluster(e);
    walk.entries->push_back(std::move(item));
}

int VisitFlatEntry(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                   int runLength) {
    FlatWalk& walk = *static_cast<FlatWalk*>(context);
    const u32 at = static_cast<u32>(index + runLength);
    const int parent = walk.folders.empty() ? -1 : walk.folders.back();
    ListStrayDotEntry(walk, entries, at, parent);
    const int added = ListEntry(entries, at, parent, walk.codePage, walk.entries);
    if (added == BLANK_NAME)
        return -1;
    if (added < 0 || !(*walk.entries)[added].IsFolder())
        return 0;
    const u16 first = (*walk.entries)[added].firstCluster;
    if (first < 2)
        return 0;  // cluster 0 names the root: a damaged entry, not descended into
    for (u16 open : walk.clusters) {
        if (open == first) {
            NoteWalkFailure(&walk.failure, WalkFailure::EntersWalkedDir);
            return -1;
        }
    }
    if (walk.folders.size() >= MOST_FOLDER_DEPTH) {
        NoteWalkFailure(&walk.failure, WalkFailure::PathTooLong);
        return -1;
    }
    walk.folders.push_back(added);
    walk.clusters.push_back(first);
    walk.visited.push_back(0);
    int result = WalkDirectory(volume, path, first, context, VisitFlatEntry, &walk.failure);
    walk.folders.pop_back();
    walk.clusters.pop_back();
    walk.visited.pop_back();
    return result < 0 ? -1 : 0;
}

}  // namespace

int ListEntry(const u8* entries, u32 index, int parent, const char16_t* codePage,
              std::vector<InspectedEntry>* list) {
    const u8* e = EntryAt(entries, static_cast<int>(index));
    if (!IsLiveEntry(ClassifyDirEntry(e)))
        return -1;
    DirEntry entry;
    ParseDirEntry(e, &entry);
    const bool folder = (entry.bAttr & ATTR_DIRECTORY) != 0;
    if ((entry.bAttr & ATTR_VOLUME_LABEL) != 0 && !folder)
        return -1;
    InspectedEntry item;
    item.name = EntryName(entries, index, codePage);
    if (item.name.empty())
        return BLANK_NAME;
    item.parent = parent;
    item.path = (parent < 0 ? std::wstring() : (*list)[parent].path) + L"\\" + item.name;
    item.attributes = entry.bAttr;
    item.size = entry.dwFileSize;
    item.firstCluster = entry.wFirstCluster;
    item.writeTime = LoadLe16(e + DIR_WRITE_TIME);
    item.writeDate = LoadLe16(e + DIR_WRITE_DATE);
    list->push_back(std::move(item));
    return static_cast<int>(list->size() - 1);
}

void TreeLister::Entry(const u8* entries, u32 index) {
    // The list stops at the first blank name: what follows would be listed under
    // the wrong folder, and the image is refused.
    last_ = -1;
    if (metBlankName_)
        return;
    const int parent = folders_.empty() ? -1 : folders_.back();
    const int added = ListEntry(entries, index, parent, codePage_, entries_);
    if (added == BLANK_NAME) {
        metBlankName_ = true;
        blankNameFolder_ = parent < 0 ? L"\\" : (*entries_)[parent].path;
    }
    last_ = added < 0 ? -1 : added;
}

// Must directly follow the Entry call for the folder being entered, because last_ holds its list
// index. Were last_ -1, the contents would be listed under the root.
void TreeLister::Enter() {
    folders_.push_back(last_);
}

// Pairs with one Enter; popping an empty vector is undefined.
void TreeLister::Leave() {
    folders_.pop_back();
}

FlatImageVolume::~FlatImageVolume() {
    ReleaseVolume(&volume_);
}

// The engine counts sectors from the volume's start, the file from its header: with one header
// sector, sector 10 is read at (1 + 10) * 512 = 5632. A request larger than the buffer fails
// before anything is read.
int FlatImageVolume::ReadSectors(FatVolume* volume, u32 first, u32 count, void* buffer, u32 bytes) {
    FlatImageVolume& self = *static_cast<FlatImageVolume*>(volume->pOwner);
    const u64 want = static_cast<u64>(count) * KRV_SECTOR_SIZE;
    const u64 offset = (static_cast<u64>(self.headerSectors_) + first) * KRV_SECTOR_SIZE;
    if (want > bytes || !self.image_.Seek(static_cast<i64>(offset), SEEK_SET))
        return -1;
    return self.image_.Read(buffer, 1, want) == want ? 0 : -1;
}

// Makes any write the engine attempts fail, so the image stays unchanged.
int FlatImageVolume::NoWrites(FatVolume*, u32, u32, void*, u32) {
    return -1;
}

// The owner and callbacks are set first because mounting already reads through them. Another
// sector size is refused, since ReadSectors counts in units of KRV_SECTOR_SIZE.
bool FlatImageVolume::Mount() {
    volume_.pOwner = this;
    volume_.pfnReadSectors = ReadSectors;
    volume_.pfnWriteSectors = NoWrites;
    mounted_ =
        MountVolume(&volume_, sector0_, boot_) == 0 && volume_.wBytesPerSector == KRV_SECTOR_SIZE;
    return mounted_;
}

bool FlatImageVolume::ListTree(std::vector<InspectedEntry>* entries) {
    if (!mounted_)
        return false;
    FlatWalk walk{entries, codePage_, {}, {}, WalkFailure::None};
    wchar_t path[PATH_CHARS] = {};
    return WalkDirectory(&volume_, path, 0, &walk, VisitFlatEntry, &walk.failure) >= 0;
}

void FlatImageVolume::Describe(InspectedVolume* volume) const {
    const VolumeGeometry geometry = DeriveGeometry(boot_);
    volume->present = mounted_;
    volume->TakeGeometry(geometry);
    volume->firstDataSector = volume_.wFirstDataSector;
    volume->volumeClusters = DataClusterCount(boot_);
    u32 inUse = 0;
    // One past the last cluster, as numbering starts at 2: 1000 clusters are 2 to 1001. Every
    // nonzero FAT entry counts as in use, marks for bad clusters included.
    const u32 last = volume->volumeClusters + 2;
    for (u32 c = 2; c < last; ++c) {
        u16 value = 0;
        if (GetFatEntry(&volume_, c, &value) == 0 && value != 0)
            ++inUse;
    }
    volume->clustersInUse = inUse;
}

bool FlatImageVolume::ReadFile(const InspectedEntry& entry,
                               const std::function<bool(const u8*, u32)>& sink) {
    if (entry.size == 0)
        return true;
    const u32 clusterBytes = volume_.dwBytesPerCluster;
    // Rounded up: 5000 bytes in 2048-byte clusters need 3. A shorter chain is refused before the
    // sink gets a byte; a longer one is accepted.
    const u64 needed = (static_cast<u64>(entry.size) + clusterBytes - 1) / clusterBytes;
    const int chain = CountClusterChain(&volume_, entry.firstCluster);
    if (entry.firstCluster < 2 || chain < 0 || static_cast<u64>(chain) < needed)
        return false;
    std::unique_ptr<u8[]> buffer(new (std::nothrow)
                                     u8[static_cast<size_t>(clusterBytes) * CHAIN_BATCH]);
    if (!buffer)
        return false;
    u16 cluster = entry.firstCluster;
    u32 left = entry.size;
    while (left > 0) {
        // Moves cluster along the chain for the next round and returns how many clusters it read,
        // which may be fewer than asked for.
        const int read = ReadClusterChain(&volume_, buffer.get(), &cluster, CHAIN_BATCH);
        if (read <= 0)
            return false;
        const u64 got = static_cast<u64>(read) * clusterBytes;
        // The last piece is cut to the file's size: 3 clusters of 2048 bytes hold 6144, of which a
        // 5000-byte file passes on 5000.
        const u32 piece = got < left ? static_cast<u32>(got) : left;
        if (!sink(buffer.get(), piece))
            return false;
        left -= piece;
    }
    return true;
}
