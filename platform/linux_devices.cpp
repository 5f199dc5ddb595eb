// Block devices DSK1: to DSK9: and their stores on the Linux host.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/host_disks.h"
#include "platform/linux_platform.h"
#include "base/text_format.h"

namespace {

constexpr u32 ERROR_FILE_NOT_FOUND = 2;
constexpr u32 ERROR_ACCESS_DENIED = 5;
constexpr u32 ERROR_INVALID_HANDLE = 6;
constexpr u32 ERROR_SECTOR_NOT_FOUND = 27;
constexpr u32 ERROR_INVALID_PARAMETER = 87;
constexpr u32 ERROR_NOT_SUPPORTED = 50;
// Consecutive writes are gathered into runs of this size.
constexpr size_t PENDING_BYTES = 1 << 20;

// "DSKn:" with n from 1 to 255; 0 when the name is not of that form.
int DeviceNumberOfName(const wchar_t* name) {
    if (name == nullptr || wcsncmp(name, L"DSK", 3) != 0)
        return 0;
    int n = 0;
    const wchar_t* p = name + 3;
    if (*p < L'0' || *p > L'9')
        return 0;
    while (*p >= L'0' && *p <= L'9') {
        n = n * 10 + (*p - L'0');
        // Checked at each digit, so a long run of digits cannot overflow n. Zero doubles as the
        // failure answer, so "DSK0:" is refused too.
        if (n > 255)
            return 0;
        ++p;
    }
    // "DSK12" without its colon and "DSK1:x" are refused; "DSK07:" is read as 7.
    if (p[0] != L':' || p[1] != 0)
        return 0;
    return n;
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped. The end of
// the file comes back as 0 without an errno, so EIO is set for the callers, who report errno.
bool FullRead(int fd, u8* buffer, u64 length, u64 offset) {
    while (length > 0) {
        ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        buffer += n;
        length -= static_cast<u64>(n);
        offset += static_cast<u64>(n);
    }
    return true;
}

// Goes on after a short write as FullRead does after a short read. On false, some of the bytes may
// already be in the file.
bool FullWrite(int fd, const u8* buffer, u64 length, u64 offset) {
    while (length > 0) {
        ssize_t n = pwrite(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        buffer += n;
        length -= static_cast<u64>(n);
        offset += static_cast<u64>(n);
    }
    return true;
}

}  // namespace

Handle LinuxPlatform::OpenDevice(const wchar_t* name) {
    int n = DeviceNumberOfName(name);
    DiskConfig config;
    if (n == 0 || !ReadDiskConfig(n, &config)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE;
    }
    if (config.isBlockDevice && IsSystemDisk(config.path) && !SystemDiskAllowed()) {
        DebugWrite(FormatText(L"DSK%d: %hs holds the host's root file system; refused "
                              L"(set VODRA_ALLOW_SYSTEM_DISK=1 to allow)\n",
                              n, config.path.c_str())
                       .c_str());
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE;
    }
    int fd = open(config.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(static_cast<u32>(errno));
        return INVALID_HANDLE;
    }
    auto device = std::make_unique<Device>();
    // Taken here and kept until RefreshHostMounts; while it is set, reads work and writes are
    // refused.
    device->mountedByHost = config.isBlockDevice && HostHasMounts(config.path);
    device->number = n;
    device->fd = fd;
    device->config = config;
    if (!MeasureDisk(fd, &device->config, &device->totalSectors)) {
        // errno is read before close, which may change it.
        SetLastError(static_cast<u32>(errno));
        close(fd);
        return INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Devices and stores draw handles from the same count, so one number never stands for both.
    Handle h = nextHandle_++;
    devices_[h] = std::move(device);
    return h;
}

// The handle is gone whatever the result. The device is moved out of the table under the lock, so
// that the slow writing and syncing can run without holding it.
bool LinuxPlatform::CloseDevice(Handle handle) {
    std::unique_ptr<Device> device;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = devices_.find(handle);
        if (it == devices_.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        device = std::move(it->second);
        devices_.erase(it);
    }
    bool ok = FlushPending(device.get());
    if (device->written && fsync(device->fd) != 0) {
        SetLastError(static_cast<u32>(errno));
        ok = false;
    }
    if (close(device->fd) != 0 && ok) {
        SetLastError(static_cast<u32>(errno));
        ok = false;
    }
    return ok;
}

bool LinuxPlatform::DeviceIoControl(Handle handle, u32 code, void* in, u32 inSize, void* out,
                                    u32 outSize) {
    // lock_ guards the table, not the device: the pointer is used after the lock is released, so a
    // handle must not be closed, or used by a second thread, while a request on it runs.
    Device* device = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = devices_.find(handle);
        if (it != devices_.end())
            device = it->second.get();
    }
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (code == IOCTL_DISK_GETINFO) {
        DiskInfo* info = nullptr;
        if (out != nullptr && outSize >= DISK_INFO_SIZE) {
            info = static_cast<DiskInfo*>(out);
        } else if (in != nullptr && inSize >= DISK_INFO_SIZE) {
            info = static_cast<DiskInfo*>(in);
        }
        if (info == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        u64 total = device->totalSectors;
        // The field holds 32 bits, so a larger disk is reported at the limit: 5,000,000,000
        // sectors show as 4,294,967,295. The range check on reads and writes uses the full count.
        info->dwTotalSectors = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(total);
        info->dwBytesPerSector = device->config.bytesPerSector;
        info->dwCylinders = 0;
        info->dwHeads = device->config.heads;
        info->dwSectors = device->config.sectorsPerTrack;
        info->dwFlags = 0;
        return true;
    }
    if (code == IOCTL_DISK_FLUSH_CACHE) {
        if (!FlushPending(device))
            return false;
        if (device->written && fsync(device->fd) != 0) {
            SetLastError(static_cast<u32>(errno));
            return false;
        }
        return true;
    }
    if (code != IOCTL_DISK_READ && code != IOCTL_DISK_WRITE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    if (in == nullptr || inSize < sizeof(SgRequest)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto* request = static_cast<SgRequest*>(in);
    u64 bps = device->config.bytesPerSector;
    // Worked out in 64 bits: 8,388,608 sectors of 512 bytes are 4 GiB, which would wrap to 0 in
    // 32.
    u64 bytes = static_cast<u64>(request->dwNumSectors) * bps;
    if (request->dwNumBuffers != 1 || request->buffers[0].pBuffer == nullptr ||
        request->buffers[0].dwLength < bytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A disk never grows: nothing reaches past its last sector.
    if (static_cast<u64>(request->dwStartSector) + request->dwNumSectors > device->totalSectors) {
        // On a disk of 1000 sectors, 10 from sector 990 pass and 11 do not. The sum is made in 64
        // bits, so a start near the 32-bit limit cannot wrap round to a low sector.
        SetLastError(ERROR_SECTOR_NOT_FOUND);
        return false;
    }
    u64 offset = static_cast<u64>(request->dwStartSector) * bps;
    if (code == IOCTL_DISK_READ) {
        // A read sees every sector written before it.
        if (!FlushPending(device))
            return false;
        if (!FullRead(device->fd, request->buffers[0].pBuffer, bytes, offset)) {
            SetLastError(static_cast<u32>(errno));
            return false;
        }
        return true;
    }
    if (device->mountedByHost) {
        DebugWrite(FormatText(L"DSK%d: %hs is still mounted by the host; write refused\n",
                              device->number, device->config.path.c_str())
                       .c_str());
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Set before the attempt, since a failed write may still have changed the disk. It stays set,
    // so later flushes and the close sync again.
    device->written = true;
    const u8* data = request->buffers[0].pBuffer;
    // A write joins the run only where the run ends: with 4096 bytes gathered from offset 0, one
    // at 4096 joins, while one at 8192 has the run written out first.
    if (device->pendingLength > 0 && offset != device->pendingStart + device->pendingLength &&
        !FlushPending(device)) {
        return false;
    }
    if (device->pendingLength == 0 && bytes >= PENDING_BYTES) {
        if (!FullWrite(device->fd, data, bytes, offset)) {
            SetLastError(static_cast<u32>(errno));
            return false;
        }
        return true;
    }
    if (device->pendingLength == 0)
        device->pendingStart = offset;
    device->pending.resize(PENDING_BYTES);
    // Success from here on can mean gathered, not yet written; an error may then show at a later
    // request or at the close. With 1,044,480 bytes gathered, 8192 more are split: 4096 fill the
    // buffer, which is written, and 4096 begin the next run.
    u64 done = 0;
    while (done < bytes) {
        size_t n =
            static_cast<size_t>(std::min<u64>(PENDING_BYTES - device->pendingLength, bytes - done));
        memcpy(device->pending.data() + device->pendingLength, data + done, n);
        device->pendingLength += n;
        done += n;
        if (device->pendingLength == PENDING_BYTES) {
            // Taken before FlushPending sets pendingLength to 0, or the next run would begin at
            // the old run's start.
            u64 next = device->pendingStart + device->pendingLength;
            if (!FlushPending(device))
                return false;
            device->pendingStart = next;
        }
    }
    return true;
}

// The run is dropped even when the write fails, so the failure is reported once and those bytes
// are not tried again.
bool LinuxPlatform::FlushPending(Device* device) {
    if (device->pendingLength == 0)
        return true;
    bool ok =
        FullWrite(device->fd, device->pending.data(), device->pendingLength, device->pendingStart);
    device->pendingLength = 0;
    if (!ok)
        SetLastError(static_cast<u32>(errno));
    return ok;
}

// Takes lock_ itself, so callers must have let go of it: one thread cannot lock a std::mutex
// twice. It goes through the whole table because several handles may be open on the same disk.
void LinuxPlatform::RefreshHostMounts(int number) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [handle, device] : devices_) {
        if (device->number == number) {
            device->mountedByHost =
                device->config.isBlockDevice && HostHasMounts(device->config.path);
        }
    }
}

// A store handle carries the disk's number but no descriptor; the disk itself is not opened here.
Handle LinuxPlatform::OpenStore(const wchar_t* name) {
    int n = DeviceNumberOfName(name);
    DiskConfig config;
    if (n == 0 || !ReadDiskConfig(n, &config)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE;
    }
    auto store = std::make_unique<Store>();
    store->number = n;
    std::lock_guard<std::mutex> guard(lock_);
    Handle h = nextHandle_++;
    stores_[h] = std::move(store);
    return h;
}

bool LinuxPlatform::DismountStore(Handle handle) {
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = stores_.find(handle);
        if (it == stores_.end() || it->second->kind != Store::StoreHandle) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        n = it->second->number;
    }
    // Runs without the lock, which RefreshHostMounts needs next. The mount state is read again
    // even when the dismount fails, and open devices take writes once no mount is found.
    bool ok = DismountDisk(n);
    RefreshHostMounts(n);
    return ok;
}

// A disk shows a single partition, named Part00. The caller sets cbSize beforehand and gives the
// search handle back through FindClosePartition.
Handle LinuxPlatform::FindFirstPartition(Handle handle, PartitionInfo* info) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = stores_.find(handle);
    if (it == stores_.end() || it->second->kind != Store::StoreHandle || info == nullptr ||
        info->cbSize != PARTITION_INFO_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE;
    }
    wcscpy(info->szPartitionName, L"Part00");
    auto search = std::make_unique<Store>();
    // The kind keeps handles apart: OpenPartition and DismountStore refuse a search handle.
    search->kind = Store::SearchHandle;
    search->number = it->second->number;
    Handle h = nextHandle_++;
    stores_[h] = std::move(search);
    return h;
}

Handle LinuxPlatform::OpenPartition(Handle handle, const wchar_t* name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = stores_.find(handle);
    if (it == stores_.end() || it->second->kind != Store::StoreHandle || name == nullptr ||
        wcscmp(name, L"Part00") != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE;
    }
    auto partition = std::make_unique<Store>();
    partition->kind = Store::PartitionHandle;
    partition->number = it->second->number;
    Handle h = nextHandle_++;
    stores_[h] = std::move(partition);
    return h;
}

bool LinuxPlatform::MountPartition(Handle handle) {
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = stores_.find(handle);
        if (it == stores_.end() || it->second->kind != Store::PartitionHandle) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        n = it->second->number;
    }
    // What was written is on the disk before the host reads it again.
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [handle, device] : devices_) {
            if (device->number == n) {
                FlushPending(device.get());
                if (device->written)
                    fsync(device->fd);
            }
        }
    }
    // The lock is released by now because RefreshHostMounts takes it. If a block device then has
    // mounts, the handles open on it refuse writes.
    bool ok = MountDisk(n);
    RefreshHostMounts(n);
    return ok;
}

void LinuxPlatform::FindClosePartition(Handle search) {
    CloseHandle(search);
}

// Erases from the store table alone; devices go through CloseDevice, which has gathered data to
// write out. An unknown handle does nothing.
void LinuxPlatform::CloseHandle(Handle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    stores_.erase(handle);
}
