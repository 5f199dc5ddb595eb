// The physical memory view of the Linux host: the BIOS area comes from a file named
// by VODRA_BIOS_AREA, or else from /dev/mem.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/linux_platform.h"

namespace {

constexpr u32 ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr u32 ERROR_BAD_LENGTH = 24;
constexpr u32 ERROR_INVALID_PARAMETER = 87;

// What a VODRA_BIOS_AREA file stands for: the 64 KB of physical memory from 0xF0000.
constexpr u64 BIOS_AREA_BASE = 0xF0000;
constexpr u64 BIOS_AREA_BYTES = 0x10000;

// Reads exactly size bytes at offset; false with errno set otherwise.
bool ReadFully(int fd, u8* buffer, u64 size, u64 offset) {
    while (size > 0) {
        ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        buffer += n;
        size -= static_cast<u64>(n);
        offset += static_cast<u64>(n);
    }
    return true;
}

}  // namespace

u8* LinuxPlatform::VirtualAlloc(u32 size) {
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A zeroed buffer stands for the reserved range; like a mapping on the terminal it
    // stays until the process ends.
    std::unique_ptr<u8[]> view(new (std::nothrow) u8[size]());
    if (!view) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    u8* start = view.get();
    std::lock_guard<std::mutex> guard(lock_);
    views_.push_back(std::move(view));
    return start;
}

bool LinuxPlatform::VirtualCopy(u8* view, u32 physicalShifted, u32 size, u32 protect) {
    (void)protect;  // the copy is private to the process; nothing else can write it
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::unique_ptr<u8[]>& v : views_) known = known || v.get() == view;
    }
    if (!known || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const u64 physical = static_cast<u64>(physicalShifted) << 8;

    const char* areaFile = getenv("VODRA_BIOS_AREA");
    const bool fromFile = areaFile != nullptr && areaFile[0] != 0;
    u64 offset = physical;
    if (fromFile) {
        if (physical < BIOS_AREA_BASE || physical - BIOS_AREA_BASE + size > BIOS_AREA_BYTES) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        offset = physical - BIOS_AREA_BASE;
    }

    int fd = open(fromFile ? areaFile : "/dev/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(static_cast<u32>(errno));
        return false;
    }
    if (fromFile) {
        // Only a complete copy of the area is taken; anything else is a wrong file.
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<u64>(st.st_size) != BIOS_AREA_BYTES) {
            ::close(fd);
            SetLastError(ERROR_BAD_LENGTH);
            return false;
        }
    }
    bool ok = ReadFully(fd, view, size, offset);
    u32 error = static_cast<u32>(errno);
    ::close(fd);
    if (!ok) {
        SetLastError(error);
        return false;
    }
    return true;
}
