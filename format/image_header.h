// The 512-byte header at the start of every image file, and what its bytes say.
// Records only: no I/O.
#pragma once

#include "base/types.h"

inline constexpr u32 IMAGE_HEADER_SIZE = 512;
inline constexpr char IMAGE_SIGNATURE[] = "!ZQ_LMT_STAR";  // 12 bytes, no terminator on disk
inline constexpr u32 IMAGE_SIGNATURE_LENGTH = 12;
inline constexpr u8 IMAGE_FLAT = 2;
inline constexpr u8 IMAGE_KRV = 3;
inline constexpr u32 TARGET_BIOS_SIZE = 256;

// Byte offsets of the header's fields.
inline constexpr u32 IH_HEADER_SIZE = 0;
inline constexpr u32 IH_SIGNATURE = 2;
inline constexpr u32 IH_SECTOR_SIZE = 14;
inline constexpr u32 IH_SECTORS_PER_TRACK = 16;
inline constexpr u32 IH_HEADS = 18;
inline constexpr u32 IH_CYLINDERS = 20;
inline constexpr u32 IH_SECTOR_COUNT = 32;
inline constexpr u32 IH_CONSTANT_A = 40;   // always 2
inline constexpr u32 IH_CONSTANT_B = 170;  // 0 in a flat image, 4 in a KRV image
inline constexpr u32 IH_TARGET_BIOS = 171;
inline constexpr u32 IH_IMAGE_KIND = 510;
inline constexpr u32 IH_CHECKSUM = 511;

// The header as a plain record.
struct ImageHeader {
    u16 headerSize;
    u16 sectorSize;
    u16 sectorsPerTrack;
    u16 heads;
    u32 cylinders;
    u32 sectorCount;
    u8 constantA;
    u8 constantB;
    char targetBIOS[TARGET_BIOS_SIZE + 1];  // always terminated in memory
    u8 imageKind;
    u8 checksum;
};

// Fills a record from 512 header bytes; targetBIOS ends at its first NUL or after 256 bytes.
void ParseImageHeader(const u8* bytes, ImageHeader* header);
// Writes a record as 512 bytes: unset bytes 0, the signature, checksum as in the record.
void FormatImageHeader(const ImageHeader& header, u8* bytes);
// Sets the checksum byte of 512 header bytes so that they sum to 0 modulo 256.
void SealImageHeader(u8* bytes);
// Builds a header record of the given kind with the fields every writer sets.
ImageHeader NewImageHeader(u8 imageKind);

// What the first 512 bytes of a file are: a valid header, no header at all (the
// signature is absent, the file is a bare image), or a header with the signature
// whose size field is not 512 or whose bytes do not sum to 0.
enum class HeaderClass { Valid, NoHeader, Invalid };

HeaderClass ClassifyImageHeader(const u8* bytes);
