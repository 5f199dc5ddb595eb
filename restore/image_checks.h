// The checks that the jobs writing a disk make of an image file before anything
// else, in the order the restore makes them, shared by the restore and by the
// inspection that runs them without a disk. Each reports its refusal through the
// reporter and returns -1, or returns 0 with what it read in ImageFacts.
#pragma once

#include <vector>

#include "base/report.h"
#include "base/types.h"
#include "format/image_header.h"
#include "format/krv_layout.h"
#include "format/mbr.h"
#include "platform/file.h"

// What the checks read of an image file.
struct ImageFacts {
    u64 fileSize = 0;
    bool hasHeader = false;   // the file begins with a valid image header
    u32 headerSectors = 0;    // 1 with a header, 0 without
    u32 imageSectorSize = 0;  // the header's sector size, 512 without one
    u64 imageSectors = 0;     // the whole file in image sectors, header included
    u8 ih[IMAGE_HEADER_SIZE] = {};
    ImageHeader header{};  // parsed from ih when hasHeader
    u8 imageMbr[KRV_SECTOR_SIZE] = {};
    PartitionEntry partition{};  // entry 1 of imageMbr
    u8 imageBoot[KRV_SECTOR_SIZE] = {};
};

// The length test (a whole number of sectorBytes), then the header probe from offset
// 0, with its status texts.
int CheckImageStart(Reporter& reporter, File& image, u32 sectorBytes, ImageFacts* facts);

// For a KRV image (or one without header): 512-byte sectors on image and disk, a file
// no shorter than its header says, and an image MBR whose partition 1 is active with
// a CHS start the tables can hold. Sets imageSectors.
int CheckKrvImageMbr(Reporter& reporter, File& image, u32 sectorBytes, ImageFacts* facts);

// Reads the image boot sector at partition 1's start and checks that it describes a
// volume a restore can lay out: 512-byte sectors, a power of two of at least 2
// sectors per cluster, FATs behind the boot sector and a root directory.
int CheckKrvImageBoot(Reporter& reporter, File& image, ImageFacts* facts);

// Whether a flat image's header declares sectors a disk can have: a power of two
// from 512 to 4096 bytes. The flat write takes only the disk's own besides.
bool FlatSectorSizeValid(u32 bytesPerSector);

// For a flat image with a header (its 512 bytes): a sector size a disk can have and
// a body of at least one byte and no shorter than the header's sector count says, so
// that a file cut short in transfer, or one of nothing, is not written and reported
// as a success.
int CheckFlatImageBody(Reporter& reporter, const u8* header, u64 bodyLength);

// Where the first copy of a KRV image's FAT lies in the file, in 512-byte file
// sectors (every copy is the same): as much of
// it as numbers the clusters the file holds, no more than a FAT16 volume numbers.
struct ImageFatPlace {
    u64 firstFileSector;
    u32 sectors;
};
ImageFatPlace LocateImageFat(const ImageFacts& facts);

// Reads that FAT copy into *fat, by which the fix-up proves the image's runs. -1
// after the refusal's text when the file does not hold it.
int ReadImageFat(Reporter& reporter, File& image, const ImageFacts& facts, std::vector<u8>* fat);
