/*
 * Reads the maker, product, serial number, UUID and BIOS details of the machine out of its SMBIOS
 * tables and drops values that identify nothing. ReadTerminalIdentity maps the tables and looks up
 * two structures; StringOf takes strings from either through IdentityValue, which trims them and
 * filters placeholders, while the UUID goes through IdentityUuid. A missing table, structure or
 * field leaves its value absent and the rest is still read.
 */
#include "app/terminal_identity.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/report.h"
#include "restore/restore.h"

namespace {

constexpr u8 SMBIOS_TYPE_BIOS = 0;
constexpr u8 SMBIOS_TYPE_SYSTEM = 1;
constexpr u32 SS_LENGTH = 1;
constexpr u32 BIOS_VENDOR = 4;
constexpr u32 BIOS_VERSION = 5;
constexpr u32 SYSTEM_MANUFACTURER = 4;
constexpr u32 SYSTEM_PRODUCT = 5;
constexpr u32 SYSTEM_SERIAL = 7;
constexpr u32 SYSTEM_UUID = 8;
constexpr u32 UUID_BYTES = 16;

// What makers leave in the tables where a value was never set.
constexpr const char* PLACEHOLDERS[] = {
    "To be filled by O.E.M.",
    "To Be Filled By O.E.M.",
    "Default string",
    "Not Specified",
    "Not Applicable",
    "Not Available",
    "System Serial Number",
    "System Product Name",
    "System manufacturer",
    "System Version",
    "Base Board Serial Number",
    "Chassis Serial Number",
    "Default_String",
    "None",
    "N/A",
    "NA",
    "OEM",
    "O.E.M.",
    "Unknown",
    "Invalid",
    "0123456789",
    "123456789",
    "Type1ProductConfigId",
};

// The whole value must match, without regard to case: "none" is dropped, "None-42" is kept.
bool IsPlaceholder(const std::string& value) {
    for (const char* p : PLACEHOLDERS) {
        if (strcasecmp(value.c_str(), p) == 0)
            return true;
    }
    // "00000000", "XXXXXXXX", "........": one character over and over.
    return value.size() > 1 &&
           std::all_of(value.begin(), value.end(), [&](char c) { return c == value[0]; });
}

// The byte at offset is not text but the number of a string in the set that starts right after the
// structure's length bytes.
std::optional<std::string> StringOf(const u8* structure, u32 offset) {
    // Older tables have shorter structures; a field at or past the length would be read out of the
    // string set.
    if (structure == nullptr || structure[SS_LENGTH] <= offset)
        return std::nullopt;
    return IdentityValue(GetSMBIOSString(structure + structure[SS_LENGTH], structure[offset]));
}

}  // namespace

std::optional<std::string> IdentityValue(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    std::string value = text;
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    if (IsPlaceholder(value))
        return std::nullopt;
    return value;
}

std::optional<std::string> IdentityUuid(const u8* b) {
    const bool zeros = std::all_of(b, b + UUID_BYTES, [](u8 x) { return x == 0x00; });
    const bool ones = std::all_of(b, b + UUID_BYTES, [](u8 x) { return x == 0xFF; });
    if (zeros || ones)
        return std::nullopt;
    // The UUID takes 36 characters and the terminating null, 37 of the 40. Bytes 33 22 11 00 at
    // the start print as 00112233.
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(text);
}

TerminalIdentity ReadTerminalIdentity() {
    TerminalIdentity identity;
    SilentReporter silent;
    u16 count = 0;
    const u8* table = MapSMBIOSTable(silent, &count);
    if (table == nullptr)
        return identity;
    const u8* system = FindSMBIOSStruct(table, count, SMBIOS_TYPE_SYSTEM);
    identity.manufacturer = StringOf(system, SYSTEM_MANUFACTURER);
    identity.product = StringOf(system, SYSTEM_PRODUCT);
    identity.serial = StringOf(system, SYSTEM_SERIAL);
    // The 16 bytes must lie inside the structure, so its length is at least 8 + 16 = 24.
    if (system != nullptr && system[SS_LENGTH] >= SYSTEM_UUID + UUID_BYTES)
        identity.uuid = IdentityUuid(system + SYSTEM_UUID);
    const u8* bios = FindSMBIOSStruct(table, count, SMBIOS_TYPE_BIOS);
    identity.biosVendor = StringOf(bios, BIOS_VENDOR);
    identity.biosVersion = StringOf(bios, BIOS_VERSION);
    return identity;
}
