/*
 * Builds a 31-byte entry point field by field and fills in its two checksums last.
 */
#include "support/smbios_tables.h"

#include <cstring>

#include "base/byte_order.h"

u8 Sum(const std::vector<u8>& bytes, size_t from, size_t count) {
    u8 sum = 0;
    for (size_t i = from; i < from + count; ++i) sum = static_cast<u8>(sum + bytes[i]);
    return sum;
}

std::vector<u8> EntryPoint2(const std::vector<u8>& table, u16 count) {
    std::vector<u8> ep(0x1F, 0);
    std::memcpy(ep.data(), "_SM_", 4);
    ep[0x05] = 0x1F;
    ep[0x06] = 2;
    ep[0x07] = 8;
    std::memcpy(ep.data() + 0x10, "_DMI_", 5);
    StoreLe16(ep.data() + 0x16, static_cast<u16>(table.size()));
    StoreLe32(ep.data() + 0x18, 0x7FFE1000);
    StoreLe16(ep.data() + 0x1C, count);
    ep[0x1E] = 0x28;
    // The inner checksum comes first, since the outer one covers it too; each is the negated sum,
    // so its range adds up to 0 modulo 256.
    ep[0x15] = static_cast<u8>(-Sum(ep, 0x10, 0x0F));
    ep[0x04] = static_cast<u8>(-Sum(ep, 0, 0x1F));
    return ep;
}
