// The firmware of the Linux host: the BIOS area comes from a file named by
// VODRA_BIOS_AREA, or else from /dev/mem.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error_codes.h"
#include "platform/descriptors.h"
#include "platform/fd_io.h"
#include "platform/linux_platform.h"

namespace {

// What a VODRA_BIOS_AREA file stands for: the 64 KB of physical memory from 0xF0000.
constexpr u64 BIOS_AREA_BASE = 0xF0000;
constexpr u64 BIOS_AREA_BYTES = 0x10000;

}  // namespace

bool LinuxFirmware::ReadBiosArea(u8* view, u32 size, u32* error) {
    if (view == nullptr || size == 0 || size > BIOS_AREA_BYTES) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    const char* areaFile = getenv("VODRA_BIOS_AREA");
    const bool fromFile = areaFile != nullptr && areaFile[0] != 0;
    int fd = OpenDescriptor(fromFile ? areaFile : "/dev/mem", O_RDONLY);
    if (fd < 0) {
        *error = static_cast<u32>(errno);
        return false;
    }
    if (fromFile) {
        // Only a complete copy of the area is taken; anything else is a wrong file.
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<u64>(st.st_size) != BIOS_AREA_BYTES) {
            ::close(fd);
            *error = ERROR_BAD_LENGTH;
            return false;
        }
    }
    bool ok = ReadFullyAt(fd, view, size, fromFile ? 0 : BIOS_AREA_BASE);
    const u32 code = static_cast<u32>(errno);
    ::close(fd);
    if (!ok) {
        *error = code;
        return false;
    }
    return true;
}
