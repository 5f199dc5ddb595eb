/*
 * Produces headers by filling fields, then formatting and sealing the bytes, and bodies by
 * computing each byte from its index.
 */
#include "support/images.h"

#include <cstring>

#include "format/image_header.h"

std::vector<u8> MakeHeader(u8 imageKind, u32 sectorCount, const char* targetBios) {
    ImageHeader header = NewImageHeader(imageKind);
    header.sectorSize = 512;
    header.sectorsPerTrack = 32;
    header.heads = 255;
    header.sectorCount = sectorCount;
    strncpy(header.targetBIOS, targetBios, TARGET_BIOS_SIZE - 1);
    std::vector<u8> bytes(IMAGE_HEADER_SIZE);
    FormatImageHeader(header, bytes.data());
    SealImageHeader(bytes.data());
    return bytes;
}

std::vector<u8> PatternSectors(u32 sectors, u8 seed) {
    std::vector<u8> bytes(static_cast<size_t>(sectors) * 512);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // 512 * 13 is a multiple of 256, so each sector starts 7 above the one before: 1, then 8,
        // with seed 0.
        bytes[i] = static_cast<u8>((i / 512) * 7 + i * 13 + seed + 1);
    }
    return bytes;
}
