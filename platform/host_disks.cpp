/*
 * Finds out which disk a number stands for, how large it is and what the host has mounted from it,
 * and takes those mounts off and puts one back. The configuration is read from the environment on
 * each call, while the mounts come from the kernel's table and are matched to a disk by whole-disk
 * sysfs directory, so a partition counts as its disk. DismountDisk saves what it unmounts in the
 * disk's StoreState, and a later MountDisk takes it from there. Both hold g_storeLock throughout,
 * so one never sees the other half done.
 */
#include "platform/host_disks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/descriptors.h"

namespace {

// One line of the mount table. Source and target are unescaped and usable as paths; both option
// lists stay as the kernel printed them.
struct HostMount {
    std::string source;
    std::string target;
    std::string fsType;
    std::string mountOptions;
    std::string superOptions;
};

// State for one disk number. dismounted keeps the mounts taken off in the order of the mount
// table, outer before inner, until MountDisk empties it.
struct StoreState {
    bool ownMountOnline = true;
    std::vector<HostMount> dismounted;
};

std::mutex g_storeLock;
std::map<int, StoreState> g_stores;

bool ParseNumber(const std::string& text, u32* value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno, so an old value must not linger. 12x is refused
    // because end stops at the x, and 4294967296 because it does not fit in 32 bits.
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v > 0xFFFFFFFFul)
        return false;
    *value = static_cast<u32>(v);
    return true;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (size_t k = 1; k <= 3; ++k) {
                if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') {
                    ok = false;
                    break;
                }
                // For \040 the value goes 0, 4, 32, which is the blank.
                v = v * 8 + (s[i + k] - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        // A backslash without three octal digits after it is kept as it stands.
        out += s[i];
    }
    return out;
}

std::vector<HostMount> ReadMounts() {
    std::vector<HostMount> mounts;
    // Read through a descriptor of our own, closed across exec like every other.
    std::string text;
    const int fd = OpenDescriptor("/proc/self/mountinfo", O_RDONLY);
    if (fd >= 0) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, target, options, field;
        fields >> id >> parent >> devno >> root >> target >> options;
        // The number of optional fields before the lone dash varies from line to line, so they are
        // skipped up to the dash; type, source and super-block options follow it.
        while (fields >> field && field != "-") {
        }
        HostMount m;
        fields >> m.fsType >> m.source >> m.superOptions;
        m.target = Unescape(target);
        m.source = Unescape(m.source);
        m.mountOptions = options;
        mounts.push_back(m);
    }
    return mounts;
}

// The kernel's name of a whole disk for a block device node, following a
// partition to its disk ("sdb1" -> "sdb").
bool BlockIdentity(const std::string& path, dev_t* rdev) {
    // stat follows symbolic links, so a link under /dev/disk and the node it leads to give the
    // same device number.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    *rdev = st.st_rdev;
    return true;
}

// Gives the full resolved directory, not a bare name. There a partition's directory lies inside
// its disk's, which WholeDiskDir relies on. Empty when the link does not resolve.
std::string SysfsName(dev_t rdev) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
    char resolved[PATH_MAX];
    if (realpath(link, resolved) == nullptr)
        return {};
    return resolved;
}

// Sysfs directory of the whole disk that holds rdev.
std::string WholeDiskDir(dev_t rdev) {
    std::string dir = SysfsName(rdev);
    if (dir.empty())
        return {};
    struct stat st;
    // Only a partition's directory has this file; cutting the last component turns
    // .../block/sdb/sdb1 into .../block/sdb.
    if (stat((dir + "/partition").c_str(), &st) == 0) {
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos)
            dir.resize(slash);
    }
    return dir;
}

bool SameWholeDisk(const std::string& devicePath, const std::string& source) {
    dev_t a, b;
    if (!BlockIdentity(devicePath, &a) || !BlockIdentity(source, &b))
        return false;
    std::string da = WholeDiskDir(a);
    // Without the empty test, two devices that both failed to resolve would compare as the same
    // disk.
    return !da.empty() && da == WholeDiskDir(b);
}

std::vector<HostMount> MountsOf(const std::string& devicePath) {
    std::vector<HostMount> result;
    for (const HostMount& m : ReadMounts()) {
        // Sources such as proc or tmpfs are not paths and have no device to compare. The table's
        // order is kept, which DismountDisk depends on.
        if (!m.source.empty() && m.source[0] == '/' && SameWholeDisk(devicePath, m.source)) {
            result.push_back(m);
        }
    }
    return result;
}

// Translates only the words that have a flag of their own; others, such as rw, add nothing.
unsigned long MountFlags(const std::string& options) {
    unsigned long flags = 0;
    std::istringstream in(options);
    std::string opt;
    while (std::getline(in, opt, ',')) {
        if (opt == "ro")
            flags |= MS_RDONLY;
        if (opt == "nosuid")
            flags |= MS_NOSUID;
        if (opt == "nodev")
            flags |= MS_NODEV;
        if (opt == "noexec")
            flags |= MS_NOEXEC;
        if (opt == "noatime")
            flags |= MS_NOATIME;
        if (opt == "nodiratime")
            flags |= MS_NODIRATIME;
        if (opt == "relatime")
            flags |= MS_RELATIME;
        if (opt == "sync")
            flags |= MS_SYNCHRONOUS;
    }
    return flags;
}

// Super-block options as mount(2) takes them: without the read-only flag, which
// travels in the flags.
std::string MountData(const std::string& superOptions) {
    std::string out;
    std::istringstream in(superOptions);
    std::string opt;
    while (std::getline(in, opt, ',')) {
        // For example, rw,errors=remount-ro becomes errors=remount-ro.
        if (opt == "ro" || opt == "rw")
            continue;
        if (!out.empty())
            out += ',';
        out += opt;
    }
    return out;
}

}  // namespace

// The value is a path, then key=number items after commas, as in /tmp/a.img,heads=16,sectors=63;
// the path itself therefore cannot hold a comma. An unknown key or a bad number fails the whole
// entry, and config may by then be partly filled.
bool ReadDiskConfig(int number, DiskConfig* config) {
    char name[16];
    snprintf(name, sizeof name, "VODRA_DSK%d", number);
    const char* value = getenv(name);
    if (value == nullptr || *value == 0)
        return false;
    std::string text = value;
    size_t comma = text.find(',');
    *config = DiskConfig{};
    config->path = text.substr(0, comma);
    while (comma != std::string::npos) {
        size_t next = text.find(',', comma + 1);
        std::string item =
            text.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        comma = next;
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            return false;
        std::string key = item.substr(0, eq);
        u32 v = 0;
        if (!ParseNumber(item.substr(eq + 1), &v))
            return false;
        if (key == "heads") {
            config->heads = v;
        } else if (key == "sectors") {
            config->sectorsPerTrack = v;
        } else if (key == "bps") {
            config->bytesPerSector = v;
            config->bytesPerSectorGiven = true;
        } else {
            return false;
        }
    }
    // A path that does not exist is still a valid entry; it just is not marked as a block device.
    struct stat st;
    if (stat(config->path.c_str(), &st) == 0)
        config->isBlockDevice = S_ISBLK(st.st_mode);
    return !config->path.empty();
}

// For a block device the kernel's sector size replaces the configured one, while configured heads
// and sectors per track win over the driver's. For an image file the configured sector size
// decides.
bool MeasureDisk(int fd, DiskConfig* config, u64* totalSectors) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (S_ISBLK(st.st_mode)) {
        u64 bytes = 0;
        int sectorSize = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ioctl(fd, BLKSSZGET, &sectorSize) != 0) {
            return false;
        }
        config->isBlockDevice = true;
        config->bytesPerSector = static_cast<u32>(sectorSize);
        struct hd_geometry geo;
        // A driver without this call is no failure: figures not configured stay 0.
        if (ioctl(fd, HDIO_GETGEO, &geo) == 0) {
            if (config->heads == 0)
                config->heads = geo.heads;
            if (config->sectorsPerTrack == 0)
                config->sectorsPerTrack = geo.sectors;
        }
        *totalSectors = sectorSize > 0 ? bytes / static_cast<u64>(sectorSize) : 0;
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded, so errno would otherwise say nothing about this refusal.
        errno = ENODEV;
        return false;
    }
    // A sector size of 0 is passed on as the driver's answer; the device layer refuses it.
    u64 bps = config->bytesPerSector;
    *totalSectors = bps > 0 ? static_cast<u64>(st.st_size) / bps : 0;
    // A partial last sector is not counted: 1000 bytes at 512 per sector make 1.
    return true;
}

bool IsSystemDisk(const std::string& devicePath) {
    for (const HostMount& m : ReadMounts()) {
        // The comparison is by whole disk, so any partition of the disk that holds the root makes
        // this true.
        if (m.target == "/" && !m.source.empty() && m.source[0] == '/' &&
            SameWholeDisk(devicePath, m.source)) {
            return true;
        }
    }
    return false;
}

bool SystemDiskAllowed() {
    const char* v = getenv("VODRA_ALLOW_SYSTEM_DISK");
    return v != nullptr && strcmp(v, "1") == 0;
}

bool HostHasMounts(const std::string& devicePath) {
    return !MountsOf(devicePath).empty();
}

std::string HostMountPoint(int number) {
    DiskConfig config;
    if (!ReadDiskConfig(number, &config) || !config.isBlockDevice)
        return {};
    std::vector<HostMount> mounts = MountsOf(config.path);
    // With several mounts the first in the table is given; an image file has none and gives an
    // empty string.
    return mounts.empty() ? std::string() : mounts.front().target;
}

bool DismountDisk(int number) {
    DiskConfig config;
    if (!ReadDiskConfig(number, &config))
        return false;
    std::lock_guard<std::mutex> guard(g_storeLock);
    StoreState& state = g_stores[number];
    std::vector<HostMount> mounts =
        config.isBlockDevice ? MountsOf(config.path) : std::vector<HostMount>{};
    // Image files and unmounted devices come here: only the program's own flag changes.
    if (mounts.empty()) {
        state.ownMountOnline = false;
        return true;
    }
    // Innermost mounts first, so that a mount inside another comes off before its parent.
    state.ownMountOnline = false;
    bool ok = true;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        // Flags of 0 ask for a plain unmount, which the kernel refuses while the mount is busy.
        // The loop still tries the rest, and those that came off stay recorded although the answer
        // is false.
        if (umount2(it->target.c_str(), 0) == 0) {
            // The loop runs backwards, so inserting at the front restores table order: /a/b comes
            // off first, then /a goes in before it.
            state.dismounted.insert(state.dismounted.begin(), *it);
        } else {
            ok = false;
        }
    }
    return ok;
}

bool MountDisk(int number) {
    DiskConfig config;
    if (!ReadDiskConfig(number, &config))
        return false;
    std::lock_guard<std::mutex> guard(g_storeLock);
    StoreState& state = g_stores[number];
    if (state.dismounted.empty()) {
        state.ownMountOnline = true;
        return true;
    }
    if (config.isBlockDevice) {
        // This takes the holds' lock while g_storeLock is held. HoldDisk calls HostHasMounts under
        // its own lock, so HostHasMounts must not take g_storeLock, or the two could deadlock.
        const int held = DiskHoldDescriptor(number);
        int fd = held >= 0 ? held : OpenDescriptor(config.path.c_str(), O_RDONLY);
        if (fd >= 0) {
            fsync(fd);
            ioctl(fd, BLKRRPART);
            // A held descriptor carries the job's flock, and closing it would give up the hold, so
            // only one opened here is closed.
            if (fd != held)
                close(fd);
        }
    }
    state.ownMountOnline = true;
    // Only the first partition comes back, where it was, with its type and options.
    const HostMount& m = state.dismounted.front();
    std::string data = MountData(m.superOptions);
    bool ok = mount(m.source.c_str(), m.target.c_str(), m.fsType.c_str(),
                    MountFlags(m.mountOptions), data.empty() ? nullptr : data.c_str()) == 0;
    // m refers into this list, so it may be emptied only after the mount call.
    state.dismounted.clear();
    return ok;
}

bool OwnMountOnline(int number) {
    std::lock_guard<std::mutex> guard(g_storeLock);
    auto it = g_stores.find(number);
    // A disk never dismounted or mounted here has no entry and counts as online, matching
    // StoreState's default.
    return it == g_stores.end() || it->second.ownMountOnline;
}
