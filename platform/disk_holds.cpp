// The holds a job keeps on its disks, so that two jobs never work on one disk at once.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/descriptors.h"
#include "platform/host_disks.h"

namespace {

constexpr int LAST_DISK = 9;

// One disk's hold: the disk's descriptor and, for a loop device, its backing file's,
// each with the flock.
struct Hold {
    int fd = -1;
    int backingFd = -1;
};

std::mutex g_holdLock;
std::map<int, Hold> g_holds;  // DSKn: -> its hold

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

// Takes the flock on fd; InUse when another holder has it, Unavailable when it fails.
DiskHold Lock(int fd, bool exclusive) {
    int locked = -1;
    do {
        locked = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0)
        return DiskHold::Held;
    return errno == EWOULDBLOCK ? DiskHold::InUse : DiskHold::Unavailable;
}

// The backing file of the loop device open as fd, opened and locked as the device
// is; -1 with Held when fd is no loop device.
DiskHold HoldBackingFile(int fd, bool exclusive, int* backingFd) {
    *backingFd = -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return DiskHold::Held;
    const std::string backing = LoopBackingFile("/sys", st.st_rdev);
    if (backing.empty())
        return DiskHold::Held;
    const int file = OpenDescriptor(backing.c_str(), O_RDONLY);
    // A backing file that is gone (deleted, or out of this namespace's sight) has no
    // other name a job could reach it by.
    if (file < 0)
        return DiskHold::Held;
    const DiskHold locked = Lock(file, exclusive);
    if (locked != DiskHold::Held) {
        close(file);
        return locked;
    }
    *backingFd = file;
    return DiskHold::Held;
}

}  // namespace

std::string LoopBackingFile(const std::string& sysRoot, dev_t device) {
    const std::string path = sysRoot + "/dev/block/" + std::to_string(major(device)) + ":" +
                             std::to_string(minor(device)) + "/loop/backing_file";
    const int fd = OpenDescriptor(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    char buffer[4097] = {};
    ssize_t got = 0;
    do {
        got = read(fd, buffer, sizeof buffer - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return "";
    std::string name(buffer, static_cast<size_t>(got));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name;
}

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
    Hold hold;
    hold.fd = fd;
    DiskHold held = Lock(fd, exclusive);
    if (held == DiskHold::Held)
        held = HoldBackingFile(fd, exclusive, &hold.backingFd);
    if (held != DiskHold::Held) {
        close(fd);
        return held;
    }
    g_holds[number] = hold;
    return DiskHold::Held;
}

void DropDiskHold(int number) {
    std::lock_guard<std::mutex> guard(g_holdLock);
    auto it = g_holds.find(number);
    if (it == g_holds.end())
        return;
    close(it->second.fd);
    if (it->second.backingFd >= 0)
        close(it->second.backingFd);
    g_holds.erase(it);
}

int DiskHoldDescriptor(int number) {
    std::lock_guard<std::mutex> guard(g_holdLock);
    auto it = g_holds.find(number);
    return it == g_holds.end() ? -1 : it->second.fd;
}
