/*
 * Backs the test platform with in-memory disks, scripted console input and a folder tree that can
 * refuse a file. Opening a disk puts a fault wrapper around that disk's bytes, and the disk's
 * fault settings are copied into the wrapper at each device call, so a test can change them
 * midway. Dismounting and mounting share one table of offline stores, which the online query
 * reads. Constructing a platform makes it the host and destroying it clears the host, so it must
 * live as long as code that uses the host services.
 */
#include "support/fake_platform.h"

#include <cstdio>
#include <cstdlib>

#include "fat/own_mount.h"

namespace {

// The test program serves "\Hard Disk\" as the program does: through the own mount.
FlashDiskOwnMount g_ownMount;
// The comma expression runs SetHardDiskVolume for its effect while this file's globals are set up.
// g_ownMount is declared above it and so is already constructed when its address is passed.
const bool g_ownMountInstalled = (SetHardDiskVolume(&g_ownMount), true);

// One open device of a FakeDisk: the fault wrapper, set from the disk's fields at
// every call (tests change them while a device is open), around the disk's bytes.
class FakeDiskDevice : public BlockDevice {
  public:
    // The device points into the FakeDisk, so the disk must outlive it. The geometry is passed as
    // a copy made here: later changes to disk->info reach only devices opened afterwards, unlike
    // the fault settings.
    FakeDiskDevice(FakeDisk* disk, int* openDevices)
        : disk_(disk),
          openDevices_(openDevices),
          faulty_(std::make_unique<MemoryBlockDevice>(&disk->data, GeometryOf(*disk)), &faults_,
                  &disk->log) {
        ++*openDevices_;
    }
    // A device dropped without a successful Close is taken off the count here; closed_ keeps it
    // from being counted down twice.
    ~FakeDiskDevice() override {
        if (!closed_)
            --*openDevices_;
    }

    u32 Geometry(BlockGeometry* geometry) override {
        Sync();
        return faulty_.Geometry(geometry);
    }
    u32 Read(u64 first, u32 count, void* buffer) override {
        Sync();
        return faulty_.Read(first, count, buffer);
    }
    u32 Write(u64 first, u32 count, const void* buffer) override {
        Sync();
        const u32 error = faulty_.Write(first, count, buffer);
        // Counts successful calls, not sectors: one write of eight sectors adds 1, and a failed
        // one adds nothing.
        if (error == 0)
            ++disk_->writes;
        return error;
    }
    u32 Flush() override {
        Sync();
        return faulty_.Flush();
    }
    u32 DropCache() override {
        Sync();
        return faulty_.DropCache();
    }
    u32 Close() override {
        Sync();
        // A failed close leaves closed_ false, so the device still counts as open until a later
        // Close succeeds or it is destroyed.
        if (u32 error = faulty_.Close(); error != 0)
            return error;
        if (!closed_)
            --*openDevices_;
        closed_ = true;
        return 0;
    }

  private:
    static BlockGeometry GeometryOf(const FakeDisk& disk) {
        BlockGeometry g;
        g.totalSectors = disk.info.totalSectors;
        g.bytesPerSector = disk.info.bytesPerSector;
        g.heads = disk.info.heads;
        g.sectorsPerTrack = disk.info.sectorsPerTrack;
        return g;
    }
    // Each device call starts here; a fault field added to FakeDisk has no effect until it is
    // copied in this list too.
    void Sync() {
        faults_.failReadAt = disk_->failReadAt;
        faults_.failWriteAt = disk_->failWriteAt;
        faults_.failWriteOccurrence = disk_->failWriteOccurrence;
        faults_.failGeometry = disk_->failGeometry;
        faults_.failFirstGeometry = disk_->answerSecondFormOnly;
        faults_.failFlush = disk_->failFlush;
        faults_.crashAfterWrites = disk_->crashAfterWrites;
        faults_.changeSector = disk_->changeSector;
        faults_.changeOccurrence = disk_->changeOccurrence;
        faults_.cacheHidesChange = disk_->cacheHidesChange;
        faults_.failClose = disk_->failClose;
    }

    FakeDisk* disk_;
    // Points to the platform's openDevices counter, so the platform must outlive the device.
    int* openDevices_;
    bool closed_ = false;
    // Declared before faulty_, which receives its address during construction.
    BlockFaults faults_;
    FaultBlockDevice faulty_;
};

}  // namespace

FakeDisk MakeFakeDisk(u32 count, u32 bytesPerSector) {
    FakeDisk disk;
    // The count is widened before multiplying, so that where size_t has 64 bits a large disk's
    // size does not wrap at 32.
    disk.data.assign(static_cast<size_t>(count) * bytesPerSector, 0);
    disk.info.totalSectors = count;
    disk.info.bytesPerSector = bytesPerSector;
    return disk;
}

FakeDisk MakeFakeDisk(u32 cylinders, u32 heads, u32 sectorsPerTrack) {
    // Resolves to the two-parameter overload with its default of 512 bytes. The product is
    // computed in 32 bits and must fit: 2 x 16 x 63 gives 2016 sectors.
    FakeDisk disk = MakeFakeDisk(cylinders * heads * sectorsPerTrack);
    disk.info.heads = heads;
    disk.info.sectorsPerTrack = sectorsPerTrack;
    return disk;
}

FakePlatform::FakePlatform() : linux_(std::make_unique<LinuxPlatform>()) {
    (void)g_ownMountInstalled;
    // services_ is a member, so it is already built when the constructor's body hands out its
    // address.
    SetHost(&Services());
}

// linux_ stays null here, which is what makes Linux() stop the process.
FakePlatform::FakePlatform(WithoutHost) {
    SetHost(&Services());
}

LinuxPlatform& FakePlatform::Linux() {
    if (linux_ == nullptr) {
        std::fprintf(stderr, "a platform without the host reached a service of the host\n");
        std::abort();
    }
    return *linux_;
}
FakePlatform::~FakePlatform() {
    // The host pointer refers to services_ inside this object and must not outlast it.
    SetHost(nullptr);
}

std::unique_ptr<BlockDevice> FakePlatform::OpenDisk(int number, u32* error) {
    // An unknown number sets *error and returns null; on success *error is left as it was. The
    // device keeps the address of the map's element, which stays put when other disks are added
    // but not when this one is erased.
    auto it = disks.find(number);
    if (it == disks.end()) {
        *error = 2;
        return nullptr;
    }
    return std::make_unique<FakeDiskDevice>(&it->second, &openDevices);
}

// Every store starts on line, as on the terminal.
StoreResult FakePlatform::DismountStore(int number) {
    auto it = disks.find(number);
    if (it == disks.end() || !it->second.storeKnown)
        return StoreResult::NoStore;
    // Recorded before the failure check, so a refused dismount shows in events too, while an
    // unknown store leaves no trace. Only a successful one changes offline_.
    events.push_back("dismount DSK" + std::to_string(number) + ":");
    if (it->second.failDismount)
        return StoreResult::Failed;
    offline_[number] = true;
    return StoreResult::Done;
}

StoreResult FakePlatform::MountStore(int number) {
    auto it = disks.find(number);
    if (it == disks.end() || !it->second.storeKnown)
        return StoreResult::NoStore;
    // The same order as in DismountStore: a failed mount is recorded but leaves the store offline
    // if it was.
    events.push_back("mount DSK" + std::to_string(number) + ":");
    if (it->second.failMount)
        return StoreResult::Failed;
    offline_[number] = false;
    return StoreResult::Done;
}

bool FakePlatform::StoreOnline(int number) {
    auto it = offline_.find(number);
    // A number never dismounted has no element and counts as online, even when no such disk
    // exists.
    return it == offline_.end() || !it->second;
}

bool FakePlatform::ReadLine(wchar_t* buffer, int count) {
    if (input.empty()) {
        buffer[0] = 0;
        return false;
    }
    // At most count - 1 characters are taken, the newline included, and the rest waits for the
    // next call: with count 4, "abcd\n" is read as "abc" and then "d\n". count must be at least 1,
    // for the terminator.
    int n = 0;
    while (n < count - 1 && !input.empty()) {
        wchar_t c = input.front();
        input.erase(0, 1);
        buffer[n++] = c;
        if (c == L'\n')
            break;
    }
    buffer[n] = 0;
    return true;
}

// Takes from the same input as ReadLine, so mixed calls continue where the other stopped; -1 means
// the input is used up.
int FakePlatform::ReadChar() {
    if (input.empty())
        return -1;
    wchar_t c = input.front();
    input.erase(0, 1);
    return static_cast<int>(c);
}

namespace {

// A host tree whose file number failAt cannot be made.
class FailingFolderTree : public FolderTree {
  public:
    FailingFolderTree(std::unique_ptr<FolderTree> tree, int failAt)
        : tree_(std::move(tree)), failAt_(failAt) {}
    int MakeFolder(int parent, const wchar_t* name) override {
        return tree_->MakeFolder(parent, name);
    }
    std::unique_ptr<File> MakeFile(int parent, const wchar_t* name) override {
        // The count runs over the whole tree, whichever folder a file goes to, and folders do not
        // add to it. It moves on even when the file is refused, so only that one file fails and
        // later ones are made normally.
        if (files_++ == failAt_)
            return nullptr;
        return tree_->MakeFile(parent, name);
    }
    bool SetFileTime(int parent, const wchar_t* name, const SystemTime& time) override {
        return tree_->SetFileTime(parent, name, time);
    }
    bool FinishFolder(int folder, const SystemTime& time) override {
        return tree_->FinishFolder(folder, time);
    }
    bool Commit() override { return tree_->Commit(); }

  private:
    std::unique_ptr<FolderTree> tree_;
    int failAt_;
    int files_ = 0;
};

}  // namespace

std::unique_ptr<FolderTree> FakePlatform::NewFolderTree(const wchar_t* path,
                                                        FolderRefusal* refusal) {
    std::unique_ptr<FolderTree> tree = Linux().files.NewFolderTree(path, refusal);
    // A refused tree comes back null, with the reason left to the host's call. failTreeFileAt is
    // read only now, so changing it later does not affect a tree already handed out.
    if (!tree || failTreeFileAt < 0)
        return tree;
    return std::make_unique<FailingFolderTree>(std::move(tree), failTreeFileAt);
}
