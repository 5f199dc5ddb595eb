// The machine's firmware tables (Host().firmware).
#pragma once

#include <vector>

#include "base/types.h"

// The machine's firmware tables.
class Firmware {
  public:
    virtual ~Firmware() = default;
    // Fills view with the size bytes of the BIOS area from physical address 0xF0000
    // (size at most 64 KiB); false with *error set when it cannot be had.
    virtual bool ReadBiosArea(u8* view, u32 size, u32* error) = 0;
    // The SMBIOS entry point and structure table as the kernel exports them; false
    // when the host has none to give.
    virtual bool ReadDmiTables(std::vector<u8>* entryPoint, std::vector<u8>* table) {
        (void)entryPoint;
        (void)table;
        return false;
    }
};
