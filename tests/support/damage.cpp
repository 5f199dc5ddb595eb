/*
 * Builds a FAT16 disk in memory and hands out raw pointers into its bytes, so a test can break a
 * field and then list what is still reachable. The fixture finds entries through root slots and
 * cluster chains, while LiveShortPaths walks a byte vector with its own bounds checks and one set
 * of visited clusters. File faults come from wrapping files as the platform opens them. The
 * watchdog runs a test body on a second thread and ends the process when time runs out.
 */
#include "support/damage.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/byte_order.h"
#include "fat/dir_walk.h"
#include "format/dir_entry.h"
#include "format/fat_entry.h"

// ---- FatFixture -----------------------------------------------------------------

namespace {

// Pads or cuts a name to the 8 + 3 bytes of a directory entry: "E.BIN" gives "E", seven spaces and
// "BIN". Without a dot the extension is three spaces. Case is kept, so a path must be spelled as
// the entry stores it.
std::string ShortName11(const std::string& name) {
    const size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    base.resize(8, ' ');
    ext.resize(3, ' ');
    return base + ext;
}

}  // namespace

u8* FatFixture::Sector(u32 sector) {
    return disk.data() + static_cast<size_t>(sector) * shape.wBytesPerSector;
}

u8* FatFixture::RootSlot(int slot) {
    return Sector(layout.dwRootDirSector) + static_cast<size_t>(slot) * DIR_ENTRY_SIZE;
}

u8* FatFixture::Cluster(u16 cluster) {
    return disk.data() + ClusterOffset(shape, cluster);
}

u32 FatFixture::ClusterBytes() const {
    return static_cast<u32>(shape.bySectorsPerCluster) * shape.wBytesPerSector;
}

u16 FatFixture::Fat(u16 index) const {
    const size_t at = static_cast<size_t>(layout.dwFirstFatSector) * shape.wBytesPerSector;
    return LoadLe16(disk.data() + at + 2u * index);
}

void FatFixture::SetFat(u16 index, u16 value) {
    for (u32 k = 0; k < shape.byFatCount; ++k) {
        const size_t at =
            static_cast<size_t>(layout.dwFirstFatSector + k * layout.dwSectorsPerFat) *
            shape.wBytesPerSector;
        StoreLe16(disk.data() + at + 2u * index, value);
    }
}

std::vector<u16> FatFixture::Chain(u16 first) const {
    std::vector<u16> clusters;
    // The size test ends a chain that loops back on itself, after 65,536 clusters. A link below
    // FIRST_DATA_CLUSTER, such as a free entry, ends the walk just like an end mark.
    for (u16 c = first; c >= FIRST_DATA_CLUSTER && c < FAT_END_MIN && clusters.size() <= 0xFFFF;
         c = Fat(c)) {
        clusters.push_back(c);
    }
    return clusters;
}

u8* FatFixture::Find(const std::string& path) {
    u8* entries = RootSlot(0);
    size_t count = shape.wRootEntries;
    size_t from = 0;
    for (;;) {
        const size_t slash = path.find('/', from);
        const std::string name = ShortName11(path.substr(from, slash - from));
        u8* found = nullptr;
        // Slots behind an end entry are compared too, so an entry can still be found after a test
        // has put an end mark in front of it.
        for (size_t i = 0; i < count && found == nullptr; ++i) {
            u8* e = entries + i * DIR_ENTRY_SIZE;
            if (e[DIR_ATTR] != ATTR_LONG_NAME && std::memcmp(e, name.data(), 11) == 0)
                found = e;
        }
        if (found == nullptr || slash == std::string::npos)
            return found;
        // The builder puts every folder on consecutive clusters.
        const std::vector<u16> chain = Chain(EntryFirstCluster(found));
        if (chain.empty())
            return nullptr;
        entries = Cluster(chain.front());
        // With four 512-byte sectors per cluster and a chain of two clusters this is 2 * 2048 / 32
        // = 128 slots, read on from the first cluster.
        count = chain.size() * ClusterBytes() / DIR_ENTRY_SIZE;
        from = slash + 1;
    }
}

int FatFixture::RootSlotOf(const u8* entry) const {
    const u8* root =
        disk.data() + static_cast<size_t>(layout.dwRootDirSector) * shape.wBytesPerSector;
    // entry must point into this fixture's disk, since the two pointers are subtracted. An offset
    // of 96 bytes gives slot 3.
    const std::ptrdiff_t offset = entry - root;
    if (offset < 0 || offset >= static_cast<std::ptrdiff_t>(shape.wRootEntries) * DIR_ENTRY_SIZE)
        return -1;
    return static_cast<int>(offset / DIR_ENTRY_SIZE);
}

FatFixture BuildFatFixture(const FsNode& root, const VolumeShape& shape) {
    FatFixture fixture;
    fixture.shape = shape;
    fixture.layout = LayoutOf(shape);
    fixture.disk = BuildFatDisk(shape, root);
    return fixture;
}

FakeDisk FakeDiskOf(const std::vector<u8>& bytes, u32 heads, u32 sectorsPerTrack) {
    // Sectors count as 512 bytes, rounded down: 1300 bytes report 2 sectors, although data still
    // holds all 1300.
    FakeDisk disk = MakeFakeDisk(static_cast<u32>(bytes.size() / 512));
    disk.data = bytes;
    disk.info.heads = heads;
    disk.info.sectorsPerTrack = sectorsPerTrack;
    return disk;
}

namespace {

// A view of the volume for one listing, with sectors fixed at 512 bytes. It refers to the caller's
// bytes and layout, so it must not outlive them.
struct VolumeBytes {
    const std::vector<u8>& bytes;
    const FatLayout& layout;
    u32 sectorsPerCluster;
    std::set<u16> seen;

    const u8* At(u64 offset, u64 length) const {
        return offset + length <= bytes.size() ? bytes.data() + offset : nullptr;
    }
    u16 Fat(u16 cluster) const {
        const u8* p = At(static_cast<u64>(layout.dwFirstFatSector) * 512 + 2u * cluster, 2);
        // An entry outside the bytes counts as an end mark, so a chain leading out of a truncated
        // image just stops.
        return p != nullptr ? LoadLe16(p) : FAT_END;
    }
    const u8* Cluster(u16 cluster) const {
        // Data clusters are numbered from 2: with 4 sectors per cluster, cluster 5 starts (5 - 2)
        // * 4 = 12 sectors behind the first data sector.
        const u64 sector =
            layout.dwFirstDataSector + static_cast<u64>(cluster - 2) * sectorsPerCluster;
        return At(sector * 512, static_cast<u64>(sectorsPerCluster) * 512);
    }
};

std::string NameOf(const u8* e) {
    char out[SHORT_NAME_BYTES] = {};
    FormatShortName(out, e + DIR_NAME, e + DIR_EXT);
    return out;
}

// Lists count entries; false when an end entry ended the folder.
bool ListEntries(VolumeBytes& v, const u8* entries, u32 count, const std::string& prefix,
                 std::set<std::string>* out);

void ListFolder(VolumeBytes& v, u16 first, const std::string& prefix, std::set<std::string>* out) {
    for (u16 c = first; c >= FIRST_DATA_CLUSTER && c < FAT_END_MIN; c = v.Fat(c)) {
        const u8* cluster = v.Cluster(c);
        // A cluster enters seen before its entries are listed, so a looping chain or a folder that
        // contains itself ends here instead of recursing forever. A cluster shared by two folders
        // is listed under the one reached first.
        if (cluster == nullptr || !v.seen.insert(c).second)
            return;
        if (!ListEntries(v, cluster, v.sectorsPerCluster * 512 / DIR_ENTRY_SIZE, prefix, out))
            return;
    }
}

bool ListEntries(VolumeBytes& v, const u8* entries, u32 count, const std::string& prefix,
                 std::set<std::string>* out) {
    for (u32 i = 0; i < count; ++i) {
        const u8* e = entries + static_cast<size_t>(i) * DIR_ENTRY_SIZE;
        if (e[DIR_NAME] == DIR_MARK_END)
            return false;
        if (e[DIR_NAME] == DIR_MARK_DELETED || e[DIR_NAME] == DIR_MARK_DOT ||
            e[DIR_ATTR] == ATTR_LONG_NAME || e[DIR_ATTR] == ATTR_PASSED_OVER) {
            continue;
        }
        const std::string path = prefix + NameOf(e);
        // The path goes in before the folder is opened, so a folder whose clusters cannot be read
        // still appears by name.
        out->insert(path);
        if ((e[DIR_ATTR] & ATTR_DIRECTORY) != 0)
            ListFolder(v, EntryFirstCluster(e), path + "/", out);
    }
    return true;
}

}  // namespace

std::set<std::string> LiveShortPaths(const std::vector<u8>& bytes, const FatLayout& layout,
                                     u32 rootEntries, u32 sectorsPerCluster) {
    std::set<std::string> paths;
    VolumeBytes v{bytes, layout, sectorsPerCluster, {}};
    // The root area is fetched in one piece: if its end lies past the bytes, the result is an
    // empty set, not a partial listing.
    const u8* root = v.At(static_cast<u64>(layout.dwRootDirSector) * 512,
                          static_cast<u64>(rootEntries) * DIR_ENTRY_SIZE);
    if (root != nullptr)
        ListEntries(v, root, rootEntries, "", &paths);
    return paths;
}

// ---- Faulty files ---------------------------------------------------------------

namespace {

// Passes calls to the inner file but cuts transfers at a limit; a negative limit switches that
// side off. failures is borrowed from the platform, which must outlive the file.
class FaultyFile : public File {
  public:
    FaultyFile(std::unique_ptr<File> inner, i64 capacity, bool shortTransfer, i64 readLimit,
               int* failures)
        : inner_(std::move(inner)),
          capacity_(capacity),
          shortTransfer_(shortTransfer),
          readLimit_(readLimit),
          failures_(failures) {}

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (readLimit_ < 0 || size == 0)
            return inner_->Read(buffer, size, count);
        // The limit is a file position, so room is measured from where the file stands now. With
        // readLimit_ 1000, position 900 and records of 30 bytes, 3 records fit; a request for 5
        // asks the inner file for 3 and counts as one failure.
        const i64 at = inner_->Tell();
        const i64 room = at < readLimit_ ? readLimit_ - at : 0;
        const size_t records = static_cast<size_t>(room) / size;
        if (records >= count)
            return inner_->Read(buffer, size, count);
        ++*failures_;
        return records == 0 ? 0 : inner_->Read(buffer, size, records);
    }

    size_t Write(const void* buffer, size_t size, size_t count) override {
        if (capacity_ < 0 || size == 0)
            return inner_->Write(buffer, size, count);
        const i64 at = inner_->Tell();
        const i64 room = at < capacity_ ? capacity_ - at : 0;
        const size_t records = static_cast<size_t>(room) / size;
        if (records >= count)
            return inner_->Write(buffer, size, count);
        ++*failures_;
        // Only whole records go out: 10 bytes of room take 2 records of 4 bytes, and the last 2
        // bytes stay unused.
        if (!shortTransfer_ || records == 0)
            return 0;
        return inner_->Write(buffer, size, records);
    }

    bool Seek(i64 offset, int whence) override { return inner_->Seek(offset, whence); }
    i64 Tell() override { return inner_->Tell(); }
    bool Flush() override { return inner_->Flush(); }
    bool Close() override { return inner_->Close(); }

  private:
    std::unique_ptr<File> inner_;
    i64 capacity_;
    bool shortTransfer_;
    i64 readLimit_;
    int* failures_;
};

}  // namespace

std::unique_ptr<File> FaultyFilePlatform::OpenFile(const wchar_t* path, FileMode mode) {
    std::unique_ptr<File> file = FakePlatform::OpenFile(path, mode);
    // Files of the flash volume ("\Hard Disk\...") are the disk's business, not the
    // host file system's.
    if (file == nullptr || path[0] == L'\\')
        return file;
    // The limits are copied at opening, so a test must set plan before that. Modes other than
    // Create and Read get the plain file.
    if (mode == FileMode::Create)
        return std::make_unique<FaultyFile>(std::move(file), plan.capacity, plan.shortTransfer, -1,
                                            &failedTransfers);
    if (mode == FileMode::Read)
        return std::make_unique<FaultyFile>(std::move(file), -1, true, plan.readLimit,
                                            &failedTransfers);
    return file;
}

// ---- Watchdog -----------------------------------------------------------------

void RunWithWatchdog(const std::string& what, int seconds, const std::function<void()>& body) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    // body is captured by reference, which holds because this function either joins the worker
    // before returning or ends the process.
    std::thread worker([state, &body] {
        body();
        // finished changes under the mutex, so the waiting thread cannot miss it between testing
        // the flag and going to sleep. An exception leaving body would terminate the program
        // instead.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->done.wait_for(lock, std::chrono::seconds(seconds),
                              [&state] { return state->finished; })) {
        std::fprintf(stderr, "FAILED: %s did not finish within %d seconds (a hang)\n", what.c_str(),
                     seconds);
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, which could touch objects the stuck body
        // still uses. It need not flush streams either, hence the fflush before it.
        std::_Exit(1);
    }
    lock.unlock();
    worker.join();
}
