// Block devices DSK1: to DSK9: and their stores on the Linux host.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/error_codes.h"
#include "base/text_format.h"
#include "host/linux_platform.h"
#include "platform/descriptors.h"
#include "platform/fd_io.h"
#include "platform/host_disks.h"

namespace {

// Changes whenever a store goes off line or comes back, so that an open device knows
// when to look at the host's mounts again.
std::atomic<unsigned> g_storeGeneration{0};

// A block device or disk image file, moved with pread and pwrite.
class LinuxBlockDevice : public BlockDevice {
  public:
    LinuxBlockDevice(int fd, const DiskConfig& config, u64 totalSectors)
        : fd_(fd), config_(config), totalSectors_(totalSectors) {}
    ~LinuxBlockDevice() override {
        writeback_.Stop();
        if (fd_ >= 0)
            close(fd_);
    }

    u32 Geometry(BlockGeometry* geometry) override {
        geometry->totalSectors = totalSectors_;
        geometry->bytesPerSector = config_.bytesPerSector;
        geometry->heads = config_.heads;
        geometry->sectorsPerTrack = config_.sectorsPerTrack;
        return 0;
    }

    u32 Read(u64 first, u32 count, void* buffer) override {
        if (first + count > totalSectors_)
            return ERROR_SECTOR_NOT_FOUND;
        const u64 bps = config_.bytesPerSector;
        return ReadFullyAt(fd_, static_cast<u8*>(buffer), count * bps, first * bps)
                   ? 0
                   : static_cast<u32>(errno);
    }

    u32 Write(u64 first, u32 count, const void* buffer) override {
        // A disk never grows: nothing reaches past its last sector.
        if (first + count > totalSectors_)
            return ERROR_SECTOR_NOT_FOUND;
        written_ = true;
        const u64 bps = config_.bytesPerSector;
        if (!WriteFullyAt(fd_, static_cast<const u8*>(buffer), count * bps, first * bps))
            return static_cast<u32>(errno);
        writeback_.Wrote(fd_, first * bps, count * bps);
        return 0;
    }

    // A failed fsync may have dropped the pages it could not write, so a later one
    // proves nothing: the failure stays, the write-back's own too.
    u32 Flush() override {
        if (flushError_ != 0 || !written_)
            return flushError_;
        if (const int error = writeback_.Settle(); error != 0) {
            flushError_ = static_cast<u32>(error);
            return flushError_;
        }
        if (fsync(fd_) != 0) {
            flushError_ = static_cast<u32>(errno);
            return flushError_;
        }
        written_ = false;
        return 0;
    }

    // A block device's buffers go with BLKFLSBUF, which needs CAP_SYS_ADMIN; without
    // it, and for a file, the kernel is told that the cached pages are not needed.
    // Both drop only clean pages, so the flush comes first.
    u32 DropCache() override {
        if (u32 error = Flush(); error != 0)
            return error;
        if (config_.isBlockDevice && ioctl(fd_, BLKFLSBUF, 0) == 0)
            return 0;
        const int error = posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
        return error == 0 ? 0 : static_cast<u32>(error);
    }

    u32 Close() override {
        if (fd_ < 0)
            return 0;
        if (u32 error = Flush(); error != 0)
            return error;
        writeback_.Stop();
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0 ? 0 : static_cast<u32>(errno);
    }

  private:
    int fd_;
    DiskConfig config_;
    u64 totalSectors_;
    bool written_ = false;  // since the last flush
    u32 flushError_ = 0;
    WritebackAhead writeback_;
};

// Refuses every write while the host has a partition of the block device mounted,
// so that nothing is written under a mounted file system; reads stay allowed.
class HostMountGuard : public BlockDevice {
  public:
    HostMountGuard(std::unique_ptr<BlockDevice> inner, int number, const DiskConfig& config,
                   Console& console)
        : inner_(std::move(inner)), number_(number), config_(config), console_(console) {}

    u32 Geometry(BlockGeometry* geometry) override { return inner_->Geometry(geometry); }
    u32 Read(u64 first, u32 count, void* buffer) override {
        return inner_->Read(first, count, buffer);
    }
    u32 Write(u64 first, u32 count, const void* buffer) override {
        if (MountedByHost()) {
            console_.Debug(FormatText(L"DSK%d: %hs is still mounted by the host; write refused\n",
                                      number_, config_.path.c_str())
                               .c_str());
            return ERROR_ACCESS_DENIED;
        }
        return inner_->Write(first, count, buffer);
    }
    u32 Flush() override { return inner_->Flush(); }
    u32 DropCache() override { return inner_->DropCache(); }
    u32 Close() override { return inner_->Close(); }

  private:
    bool MountedByHost() {
        const unsigned generation = g_storeGeneration.load();
        if (!known_ || generation != generation_) {
            mounted_ = config_.isBlockDevice && HostHasMounts(config_.path);
            generation_ = generation;
            known_ = true;
        }
        return mounted_;
    }

    std::unique_ptr<BlockDevice> inner_;
    int number_;
    DiskConfig config_;
    Console& console_;
    bool known_ = false;
    bool mounted_ = false;
    unsigned generation_ = 0;
};

}  // namespace

std::unique_ptr<BlockDevice> LinuxDisks::OpenDisk(int number, u32* error) {
    return OpenDiskWith(number, O_RDWR, error);
}

std::unique_ptr<BlockDevice> LinuxDisks::OpenDiskForReading(int number, u32* error) {
    return OpenDiskWith(number, O_RDONLY, error);
}

std::unique_ptr<BlockDevice> LinuxDisks::OpenDiskWith(int number, int access, u32* error) {
    DiskConfig config;
    if (number < 1 || number > 255 || !ReadDiskConfig(number, &config)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (config.isBlockDevice && IsSystemDisk(config.path) && !SystemDiskAllowed()) {
        console_.Debug(FormatText(L"DSK%d: %hs holds the host's root file system; refused "
                                  L"(set VODRA_ALLOW_SYSTEM_DISK=1 to allow)\n",
                                  number, config.path.c_str())
                           .c_str());
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    int fd = OpenDescriptor(config.path.c_str(), access);
    if (fd < 0) {
        *error = static_cast<u32>(errno);
        return nullptr;
    }
    u64 totalSectors = 0;
    if (!MeasureDisk(fd, &config, &totalSectors)) {
        *error = static_cast<u32>(errno);
        close(fd);
        return nullptr;
    }
    // Consecutive writes travel in long runs; the guard sits above them so that a
    // refused write fails at once.
    auto device = std::make_unique<LinuxBlockDevice>(fd, config, totalSectors);
    return std::make_unique<HostMountGuard>(std::make_unique<WriteRunsDevice>(std::move(device)),
                                            number, config, console_);
}

ClaimResult LinuxDisks::ClaimDisk(int number, DiskClaim claim) {
    switch (HoldDisk(number, claim == DiskClaim::Exclusive)) {
        case DiskHold::Held:
            return ClaimResult::Done;
        case DiskHold::InUse:
            return ClaimResult::InUse;
        case DiskHold::Unavailable:
            break;
    }
    return ClaimResult::Unavailable;
}

void LinuxDisks::ReleaseDisk(int number) {
    DropDiskHold(number);
}

std::wstring LinuxDisks::DiskPath(int number) {
    DiskConfig config;
    return ReadDiskConfig(number, &config) ? FromUtf8(config.path) : std::wstring();
}

StoreResult LinuxDisks::DismountStore(int number) {
    DiskConfig config;
    if (number < 1 || number > 255 || !ReadDiskConfig(number, &config))
        return StoreResult::NoStore;
    const bool ok = DismountDisk(number);
    ++g_storeGeneration;
    return ok ? StoreResult::Done : StoreResult::Failed;
}

StoreResult LinuxDisks::MountStore(int number) {
    DiskConfig config;
    if (number < 1 || number > 255 || !ReadDiskConfig(number, &config))
        return StoreResult::NoStore;
    const bool ok = MountDisk(number);
    ++g_storeGeneration;
    return ok ? StoreResult::Done : StoreResult::Failed;
}

bool LinuxDisks::StoreOnline(int number) {
    return OwnMountOnline(number);
}

void LinuxDisks::FlushRegistry(int number) {
    std::string mountPoint = HostMountPoint(number);
    if (mountPoint.empty())
        return;
    int fd = OpenDescriptor(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}
