/*
 * Converts a disk image's header between bytes and a record, and keeps the rule that a valid
 * header's bytes sum to 0 modulo 256. A new header is started from its image kind, completed by
 * the caller, formatted and then sealed; any later change to the bytes needs sealing again.
 * Parsing checks neither signature nor checksum, so classification should come first.
 */
#include "format/image_header.h"

#include <cstring>

#include "base/byte_order.h"

namespace {

u8 ByteSum(const u8* bytes) {
    u8 sum = 0;
    for (u32 i = 0; i < IMAGE_HEADER_SIZE; ++i) sum = static_cast<u8>(sum + bytes[i]);
    return sum;
}

}  // namespace

void ParseImageHeader(const u8* bytes, ImageHeader* header) {
    *header = ImageHeader{};
    header->headerSize = LoadLe16(bytes + IH_HEADER_SIZE);
    header->sectorSize = LoadLe16(bytes + IH_SECTOR_SIZE);
    header->sectorsPerTrack = LoadLe16(bytes + IH_SECTORS_PER_TRACK);
    header->heads = LoadLe16(bytes + IH_HEADS);
    header->cylinders = LoadLe32(bytes + IH_CYLINDERS);
    header->sectorCount = LoadLe32(bytes + IH_SECTOR_COUNT);
    header->constantA = bytes[IH_CONSTANT_A];
    header->constantB = bytes[IH_CONSTANT_B];
    // The list ends at its first NUL or with the field; it never runs into the next one.
    u32 n = 0;
    while (n < TARGET_BIOS_SIZE && bytes[IH_TARGET_BIOS + n] != 0) {
        header->targetBIOS[n] = static_cast<char>(bytes[IH_TARGET_BIOS + n]);
        ++n;
    }
    // n can equal TARGET_BIOS_SIZE here, so the record's array needs one place more than the
    // field.
    header->targetBIOS[n] = 0;
    header->imageKind = bytes[IH_IMAGE_KIND];
    header->checksum = bytes[IH_CHECKSUM];
}

void FormatImageHeader(const ImageHeader& header, u8* bytes) {
    memset(bytes, 0, IMAGE_HEADER_SIZE);
    StoreLe16(bytes + IH_HEADER_SIZE, header.headerSize);
    memcpy(bytes + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH);
    StoreLe16(bytes + IH_SECTOR_SIZE, header.sectorSize);
    StoreLe16(bytes + IH_SECTORS_PER_TRACK, header.sectorsPerTrack);
    StoreLe16(bytes + IH_HEADS, header.heads);
    StoreLe32(bytes + IH_CYLINDERS, header.cylinders);
    StoreLe32(bytes + IH_SECTOR_COUNT, header.sectorCount);
    bytes[IH_CONSTANT_A] = header.constantA;
    bytes[IH_CONSTANT_B] = header.constantB;
    // Storing one character less than the field holds leaves its last byte at the zero set above,
    // so the list is always terminated.
    size_t n = strnlen(header.targetBIOS, TARGET_BIOS_SIZE - 1);
    memcpy(bytes + IH_TARGET_BIOS, header.targetBIOS, n);
    bytes[IH_IMAGE_KIND] = header.imageKind;
    bytes[IH_CHECKSUM] = header.checksum;
}

void SealImageHeader(u8* bytes) {
    // The sum covers the checksum byte too, so an old value must be cleared first. If the other
    // bytes sum to 0x34, the checksum becomes 0xCC; if they sum to 0, 256 wraps to 0.
    bytes[IH_CHECKSUM] = 0;
    bytes[IH_CHECKSUM] = static_cast<u8>(256 - ByteSum(bytes));
}

ImageHeader NewImageHeader(u8 imageKind) {
    ImageHeader header{};
    header.headerSize = static_cast<u16>(IMAGE_HEADER_SIZE);
    header.constantA = 2;
    header.constantB = imageKind == IMAGE_KRV ? 4 : 0;
    header.imageKind = imageKind;
    return header;
}

HeaderClass ClassifyImageHeader(const u8* bytes) {
    // The signature is tested first, so that data without a header is told apart from a header
    // that is damaged.
    if (memcmp(bytes + IH_SIGNATURE, IMAGE_SIGNATURE, IMAGE_SIGNATURE_LENGTH) != 0)
        return HeaderClass::NoHeader;
    if (LoadLe16(bytes + IH_HEADER_SIZE) != IMAGE_HEADER_SIZE || ByteSum(bytes) != 0)
        return HeaderClass::Invalid;
    return HeaderClass::Valid;
}
