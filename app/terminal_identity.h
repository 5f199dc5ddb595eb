// The terminal's identity from its SMBIOS tables, as the run's record keeps it.
#pragma once

#include <optional>
#include <string>

#include "base/types.h"

// Each value is absent where the tables hold none or a maker's placeholder.
struct TerminalIdentity {
    std::optional<std::string> manufacturer;  // system structure (type 1)
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::optional<std::string> uuid;        // 8-4-4-4-12 hex digits, lower case
    std::optional<std::string> biosVendor;  // BIOS structure (type 0)
    std::optional<std::string> biosVersion;
};

// The identity the host's tables give; all absent without tables.
TerminalIdentity ReadTerminalIdentity();

// A string of the tables as the record keeps it: blanks at either end taken off, and
// absent when it is empty or a placeholder ("To be filled by O.E.M.", "Default
// string", "Not Specified", "System Serial Number", a run of one character...).
std::optional<std::string> IdentityValue(const char* text);

// The UUID of a system structure's 16 bytes (the first three fields little-endian);
// absent for all zeros or all ones, which say there is none.
std::optional<std::string> IdentityUuid(const u8* bytes);
