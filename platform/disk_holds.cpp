// The holds a job keeps on its disks, so that two jobs never work on one disk at once.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/descriptors.h"
#include "platform/host_disks.h"

namespace {

constexpr int LAST_DISK = 9;

std::mutex g_holdLock;
std::map<int, int> g_holds;  // DSKn: -> descriptor with the flock

// Opens the disk for a hold. An exclusive hold on a block device asks the kernel
// for the device alone as well; a device that is busy only because the host has it
// mounted is opened without that, since the job takes the host's mounts off line
// itself and no write reaches it while they stay.
int OpenForHold(const DiskConfig& config, bool exclusive, bool* inUse) {
    *inUse = false;
    if (exclusive && config.isBlockDevice) {
        const int fd = OpenDescriptor(config.path.c_str(), O_RDONLY | O_EXCL);
        if (fd >= 0 || errno != EBUSY)
            return fd;
        if (!HostHasMounts(config.path)) {
            *inUse = true;
            return -1;
        }
    }
    return OpenDescriptor(config.path.c_str(), O_RDONLY);
}

}  // namespace

int DiskOfFile(const struct stat& st) {
    for (int number = 1; number <= LAST_DISK; ++number) {
        DiskConfig config;
        struct stat disk;
        if (!ReadDiskConfig(number, &config) || stat(config.path.c_str(), &disk) != 0)
            continue;
        if (S_ISBLK(disk.st_mode) ? S_ISBLK(st.st_mode) && st.st_rdev == disk.st_rdev
                                  : st.st_dev == disk.st_dev && st.st_ino == disk.st_ino) {
            return number;
        }
    }
    return 0;
}

DiskHold HoldDisk(int number, bool exclusive) {
    DiskConfig config;
    if (number < 1 || number > 255 || !ReadDiskConfig(number, &config))
        return DiskHold::Unavailable;
    std::lock_guard<std::mutex> guard(g_holdLock);
    if (g_holds.count(number) != 0)
        return DiskHold::Held;
    bool inUse = false;
    const int fd = OpenForHold(config, exclusive, &inUse);
    if (fd < 0)
        return inUse ? DiskHold::InUse : DiskHold::Unavailable;
    // A flock belongs to this open file description alone: the job's own opens of
    // the disk are other descriptions and take none, so they never meet it.
    int locked = -1;
    do {
        locked = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? DiskHold::InUse : DiskHold::Unavailable;
    }
    g_holds[number] = fd;
    return DiskHold::Held;
}

void DropDiskHold(int number) {
    std::lock_guard<std::mutex> guard(g_holdLock);
    auto it = g_holds.find(number);
    if (it == g_holds.end())
        return;
    close(it->second);
    g_holds.erase(it);
}

int DiskHoldDescriptor(int number) {
    std::lock_guard<std::mutex> guard(g_holdLock);
    auto it = g_holds.find(number);
    return it == g_holds.end() ? -1 : it->second;
}
