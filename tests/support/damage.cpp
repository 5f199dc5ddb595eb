/*
 * Builds FAT disk images for tests together with the areas worked out from their shape, makes file
 * transfers fail at a chosen position, and ends a test run that hangs. A fixture's layout and
 * areas both come from the same VolumeShape as its disk, so a test can find a structure in the raw
 * bytes or reread a changed copy with the same areas. The file faults come from a wrapper that the
 * platform's OpenFile puts around host files; it counts each cut transfer in the platform's own
 * counter.
 */
#include "support/damage.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// ---- FatFixture -----------------------------------------------------------------

u8* FatFixture::Sector(u32 sector) {
    // The sector must lie inside disk, as nothing checks it here; the pointer holds until disk is
    // resized or replaced.
    return disk.data() + static_cast<size_t>(sector) * shape.wBytesPerSector;
}

FatAreas AreasOf(const VolumeShape& shape) {
    const FatLayout layout = LayoutOf(shape);
    // The last value is a byte offset, not a sector: a first FAT sector of 8 with 512-byte sectors
    // gives 4096.
    return FatAreas{shape.wBytesPerSector,
                    shape.bySectorsPerCluster,
                    shape.byFatCount,
                    layout.dwSectorsPerFat,
                    shape.wRootEntries,
                    layout.dwClusters,
                    static_cast<u64>(layout.dwFirstFatSector) * shape.wBytesPerSector};
}

FatFixture FatFixtureOf(const VolumeShape& shape, std::vector<u8> disk) {
    FatFixture fixture;
    fixture.shape = shape;
    fixture.layout = LayoutOf(shape);
    fixture.disk = std::move(disk);
    fixture.areas = AreasOf(shape);
    return fixture;
}

FatFixture BuildFatFixture(const FsNode& root, const VolumeShape& shape) {
    return FatFixtureOf(shape, BuildFatDisk(shape, root));
}

FakeDisk FakeDiskOf(const std::vector<u8>& bytes, u32 heads, u32 sectorsPerTrack) {
    // Sectors are counted as 512 bytes, and a partial one at the end is not counted.
    FakeDisk disk = MakeFakeDisk(static_cast<u32>(bytes.size() / 512));
    disk.data = bytes;
    disk.info.heads = heads;
    disk.info.sectorsPerTrack = sectorsPerTrack;
    return disk;
}

// Only the areas of areasOf are used, not its disk, so bytes may be a later state of the same
// volume.
std::set<std::string> LiveShortPaths(const std::vector<u8>& bytes, const FatFixture& areasOf) {
    std::set<std::string> paths;
    const FatDiskReader reader(BytesOfMemory(&bytes), areasOf.areas);
    for (const auto& [path, entry] : reader.Tree(FatNames::Short)) paths.insert(path);
    return paths;
}

// ---- Faulty files ---------------------------------------------------------------

namespace {

// A negative capacity or read limit switches that check off. failures is not owned and must
// outlive the file.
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
        const i64 at = inner_->Tell();
        const i64 room = at < readLimit_ ? readLimit_ - at : 0;
        // Only whole records pass: with a limit of 1000, position 512 and 100-byte records, room
        // is 488 and 4 records are read.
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
        // Without shortTransfer_ the whole request is refused and nothing reaches the inner file;
        // with it, the records that fit are written.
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
    // body can be captured by reference because this function either joins the worker or ends the
    // process.
    std::thread worker([state, &body] {
        body();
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
        // Returning would destroy a joinable thread, which calls std::terminate; _Exit ends the
        // process with the worker still running.
        std::_Exit(1);
    }
    lock.unlock();
    worker.join();
}
