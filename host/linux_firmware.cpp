// The firmware of the Linux host: the SMBIOS tables the kernel exports (or a folder
// named by VODRA_DMI_TABLES holding the same two files), and the BIOS area from a
// file named by VODRA_BIOS_AREA, or else from /dev/mem.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/error_codes.h"
#include "host/linux_platform.h"
#include "platform/descriptors.h"
#include "platform/fd_io.h"

namespace {

// What a VODRA_BIOS_AREA file stands for: the 64 KB of physical memory from 0xF0000.
constexpr u64 BIOS_AREA_BASE = 0xF0000;
constexpr u64 BIOS_AREA_BYTES = 0x10000;

constexpr char DMI_TABLES[] = "/sys/firmware/dmi/tables";
// More than any entry point or structure table holds; a bigger file is not one.
constexpr size_t DMI_FILE_LIMIT = 16u << 20;

// The whole of path; false when it cannot be read or exceeds the limit. The kernel's
// files report no size of their own, so they are read to their end.
bool ReadWholeFile(const std::string& path, std::vector<u8>* bytes) {
    int fd = OpenDescriptor(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bytes->clear();
    u8 chunk[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (bytes->size() + static_cast<size_t>(n) > DMI_FILE_LIMIT) {
            ok = false;
            break;
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool LinuxFirmware::ReadDmiTables(std::vector<u8>* entryPoint, std::vector<u8>* table) {
    const char* folder = getenv("VODRA_DMI_TABLES");
    const std::string dir = folder != nullptr && folder[0] != 0 ? folder : DMI_TABLES;
    return ReadWholeFile(dir + "/smbios_entry_point", entryPoint) &&
           ReadWholeFile(dir + "/DMI", table) && !entryPoint->empty() && !table->empty();
}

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
