// The terminal's BIOS version text, from the SMBIOS tables: those the host exports
// where it has them (UEFI machines keep no entry point in the BIOS area), else those
// in the BIOS area of physical memory.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "base/error_codes.h"
#include "platform/console.h"
#include "platform/firmware.h"
#include "platform/host.h"
#include "restore/restore.h"

namespace {

// The BIOS area window: 64 KB of physical memory from 0xF0000.
constexpr u32 BIOS_AREA_BASE = 0xF0000;
constexpr u32 BIOS_AREA_BYTES = 0x10000;

// SMBIOS 2.x entry point ("_SM_" anchor), on 16-byte boundaries.
constexpr u32 EP_ALIGNMENT = 16;
constexpr u32 EP_SCAN_END = 0xFFF0;
constexpr u32 EP_LENGTH = 0x05;
constexpr u32 EP_INTERMEDIATE = 0x10;
constexpr u32 EP_TABLE_ADDRESS = 0x18;
constexpr u32 EP_STRUCT_COUNT = 0x1C;

// The 2.x entry point as the host exports it: its structure table lies elsewhere.
constexpr u32 EP_MIN_LENGTH = 0x1E;
constexpr u32 EP_INTERMEDIATE_ANCHOR = 0x10;  // "_DMI_"
constexpr u32 EP_TABLE_LENGTH = 0x16;

// SMBIOS 3.x entry point ("_SM3_" anchor): no structure count, a table size limit.
constexpr u32 EP3_LENGTH = 0x06;
constexpr u32 EP3_MIN_LENGTH = 0x18;
constexpr u32 EP3_TABLE_MAX_SIZE = 0x0C;

// The structure that ends a 3.x table.
constexpr u8 SMBIOS_TYPE_END = 127;

// SMBIOS structure header.
constexpr u32 SS_TYPE = 0;
constexpr u32 SS_LENGTH = 1;
// The smallest structure: the 4-byte header and the two zeros of an empty string set.
constexpr u32 SS_MIN_BYTES = 6;

// BIOS information structure (type 0).
constexpr u8 SMBIOS_TYPE_BIOS = 0;
constexpr u32 BIOS_VERSION_STRING = 5;

const char kEmptyText[] = "";

// The form the formatter's "%lp" takes.
void* AsAddress(const u8* p) {
    return const_cast<u8*>(p);
}

// Start of the most recent view of the tables (the BIOS area, or the structure table
// the host exports) and its size; every walk stays inside it.
const u8* g_lpbySMBIOSView = nullptr;
size_t g_smbiosViewBytes = 0;
// Owns the view that g_lpbySMBIOSView names; a new mapping replaces the one before.
std::unique_ptr<u8[]> g_smbiosViewStorage;

// Bytes of the view from p to its end; 0 when p lies outside the view.
size_t ViewBytesFrom(const u8* p) {
    if (g_lpbySMBIOSView == nullptr || p == nullptr)
        return 0;
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(g_lpbySMBIOSView);
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    if (at < start || at - start >= g_smbiosViewBytes)
        return 0;
    return g_smbiosViewBytes - (at - start);
}

u8 ByteSum(const u8* p, u32 count) {
    u8 sum = 0;
    for (u32 i = 0; i < count; ++i) sum = static_cast<u8>(sum + p[i]);
    return sum;
}

// An entry point at offset within the view whose checksums hold and whose table
// lies inside the BIOS area window.
bool IsEntryPoint(const u8* view, u32 offset) {
    const u8* ep = view + offset;
    if (memcmp(ep, "_SM_", 4) != 0)
        return false;
    u32 length = ep[EP_LENGTH];
    // The checksummed bytes must lie in the view, or the sums would read past it.
    if (offset + length > BIOS_AREA_BYTES)
        return false;
    if (length != 0 && ByteSum(ep, length) != 0)
        return false;
    if (length > EP_INTERMEDIATE && ByteSum(ep + EP_INTERMEDIATE, length - EP_INTERMEDIATE) != 0) {
        return false;
    }
    u32 table = LoadLe32(ep + EP_TABLE_ADDRESS);
    return table >= BIOS_AREA_BASE && table < BIOS_AREA_BASE + BIOS_AREA_BYTES;
}

// Address just past the structure's string set, or nullptr when the structure runs
// past the end of the view.
const u8* StructEnd(const u8* structure) {
    size_t left = ViewBytesFrom(structure);
    if (left < SS_MIN_BYTES)
        return nullptr;
    size_t at = structure[SS_LENGTH];
    for (; at + 1 < left; ++at) {
        if (structure[at] == 0 && structure[at + 1] == 0)
            return structure + at + 2;
    }
    return nullptr;
}

// Structures of a table of bytes, up to and with the end-of-table structure, for a
// 3.x entry point, which gives no count.
u16 CountStructures(const u8* table, size_t bytes) {
    u32 count = 0;
    size_t at = 0;
    while (count < 0xFFFF && at + SS_MIN_BYTES <= bytes) {
        size_t end = at + table[at + SS_LENGTH];
        while (end + 1 < bytes && !(table[end] == 0 && table[end + 1] == 0)) ++end;
        if (end + 1 >= bytes)
            break;
        ++count;
        if (table[at + SS_TYPE] == SMBIOS_TYPE_END)
            break;
        at = end + 2;
    }
    return static_cast<u16>(count);
}

// The table bytes that a valid exported entry point gives for a table file of
// tableBytes, and its structure count (a 3.x entry point has none: *counted false);
// false for anything else.
bool ExportedEntryPoint(const std::vector<u8>& ep, size_t tableBytes, u16* count, bool* counted,
                        size_t* usedBytes) {
    if (ep.size() >= EP3_MIN_LENGTH && memcmp(ep.data(), "_SM3_", 5) == 0) {
        u32 length = ep[EP3_LENGTH];
        if (length < EP3_MIN_LENGTH || length > ep.size() || ByteSum(ep.data(), length) != 0)
            return false;
        const size_t limit = LoadLe32(ep.data() + EP3_TABLE_MAX_SIZE);
        *usedBytes = limit < tableBytes ? limit : tableBytes;
        *counted = false;
        return true;
    }
    if (ep.size() >= EP_MIN_LENGTH && memcmp(ep.data(), "_SM_", 4) == 0) {
        u32 length = ep[EP_LENGTH];
        if (length < EP_MIN_LENGTH || length > ep.size() || ByteSum(ep.data(), length) != 0 ||
            memcmp(ep.data() + EP_INTERMEDIATE_ANCHOR, "_DMI_", 5) != 0 ||
            ByteSum(ep.data() + EP_INTERMEDIATE, length - EP_INTERMEDIATE) != 0) {
            return false;
        }
        const size_t limit = LoadLe16(ep.data() + EP_TABLE_LENGTH);
        *usedBytes = limit < tableBytes ? limit : tableBytes;
        *count = LoadLe16(ep.data() + EP_STRUCT_COUNT);
        *counted = true;
        return true;
    }
    return false;
}

// The view of the tables the host exports: the structure table at its start, as the
// walks need it. nullptr when the host has none, or none that is valid.
const u8* MapExportedTable(u16* structCount) {
    std::vector<u8> ep, table;
    if (!Host().firmware.ReadDmiTables(&ep, &table))
        return nullptr;
    u16 count = 0;
    bool counted = false;
    size_t used = 0;
    if (!ExportedEntryPoint(ep, table.size(), &count, &counted, &used) || used == 0)
        return nullptr;
    std::unique_ptr<u8[]> owned(new (std::nothrow) u8[used]);
    if (owned == nullptr)
        return nullptr;
    memcpy(owned.get(), table.data(), used);
    if (!counted)
        count = CountStructures(owned.get(), used);
    g_smbiosViewStorage = std::move(owned);
    g_lpbySMBIOSView = g_smbiosViewStorage.get();
    g_smbiosViewBytes = used;
    if (structCount != nullptr)
        *structCount = count;
    return g_lpbySMBIOSView;
}

}  // namespace

const u8* MapSMBIOSTable(Reporter& reporter, u16* structCount) {
    if (const u8* exported = MapExportedTable(structCount); exported != nullptr)
        return exported;
    // The view stays until the next mapping or the end of the process.
    std::unique_ptr<u8[]> owned(new (std::nothrow) u8[BIOS_AREA_BYTES]());
    u8* view = owned.get();
    if (view == nullptr) {
        reporter.Console(TextId::VirtualAllocFailed, ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    u32 error = 0;
    if (!Host().firmware.ReadBiosArea(view, BIOS_AREA_BYTES, &error)) {
        reporter.Console(TextId::VirtualCopyFailed, error);
        return nullptr;
    }
    g_smbiosViewStorage = std::move(owned);
    g_lpbySMBIOSView = view;
    g_smbiosViewBytes = BIOS_AREA_BYTES;

    for (u32 offset = 0; offset < EP_SCAN_END; offset += EP_ALIGNMENT) {
        if (!IsEntryPoint(view, offset))
            continue;
        const u8* ep = view + offset;
        if (structCount != nullptr)
            *structCount = LoadLe16(ep + EP_STRUCT_COUNT);
        return view + (LoadLe32(ep + EP_TABLE_ADDRESS) - BIOS_AREA_BASE);
    }
    return nullptr;
}

const u8* FindSMBIOSStruct(const u8* table, u16 structCount, u8 type) {
    const u8* structure = table;
    for (u32 i = 0; i < structCount; ++i) {
        const u8* next = StructEnd(structure);
        if (next == nullptr)
            return nullptr;
        if (structure[SS_TYPE] == type)
            return structure;
        structure = next;
    }
    return nullptr;
}

const char* GetSMBIOSString(const u8* strings, u8 number) {
    if (number == 0)
        return kEmptyText;
    size_t left = ViewBytesFrom(strings);
    size_t at = 0;
    while (at < left && strings[at] != 0) {
        size_t end = at;
        while (end < left && strings[end] != 0) ++end;
        // A string without its zero inside the view is not returned.
        if (end == left)
            return kEmptyText;
        if (number == 1)
            return reinterpret_cast<const char*>(strings + at);
        --number;
        at = end + 1;
    }
    return kEmptyText;
}

int GetBIOSVersion(Reporter& reporter, bool debug, char* buffer, u32* capacity) {
    u16 wStructCount = 0;
    const u8* lpbySMBIOSTable = MapSMBIOSTable(reporter, &wStructCount);
    if (lpbySMBIOSTable == nullptr) {
        if (debug)
            reporter.Console(TextId::SmbiosNotFound);
        return 0;
    }
    const u8* lpbySMBIOSStruct_Type0 =
        FindSMBIOSStruct(lpbySMBIOSTable, wStructCount, SMBIOS_TYPE_BIOS);
    if (debug) {
        reporter.Console(TextId::SmbiosTable, static_cast<unsigned>(wStructCount),
                         AsAddress(lpbySMBIOSTable));
        reporter.Console(TextId::SmbiosType0, AsAddress(lpbySMBIOSStruct_Type0));
    }
    if (lpbySMBIOSStruct_Type0 == nullptr) {
        if (debug)
            reporter.Console(TextId::SmbiosType0NotFound);
        return 0;
    }

    // FindSMBIOSStruct vouches for at least SS_MIN_BYTES, so offset 5 is in the view.
    const char* version =
        GetSMBIOSString(lpbySMBIOSStruct_Type0 + lpbySMBIOSStruct_Type0[SS_LENGTH],
                        lpbySMBIOSStruct_Type0[BIOS_VERSION_STRING]);
    size_t length = strlen(version);
    u32 given = capacity != nullptr ? *capacity : 0;
    if (capacity != nullptr)
        *capacity = static_cast<u32>(length + 1);
    if (buffer == nullptr || length >= given)
        return 0;
    memcpy(buffer, version, length + 1);
    return 1;
}
