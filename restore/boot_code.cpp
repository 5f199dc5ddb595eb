// Merging operator-supplied boot code into the restored MBR and boot sector.

#include <cstring>

#include "format/boot_sector.h"
#include "format/mbr.h"
#include "platform/files.h"
#include "platform/host.h"
#include "restore/restore.h"

namespace {

constexpr size_t CODE_BLOCK_BYTES = 512;

// MBR: everything before the partition table.
constexpr size_t MBR_CODE_END = MBR_PARTITION_TABLE;
// Boot sector: the jump, and the code between the extended parameter block and the
// signature.
constexpr size_t PBR_JUMP_END = BS_JUMP + BS_JUMP_BYTES;
constexpr size_t PBR_CODE_START = BS_BOOT_CODE;
constexpr size_t PBR_CODE_END = BS_SIGNATURE;

// True when the file's first 512 bytes were read into block.
bool ReadCodeBlock(const wchar_t* fileName, u8* block) {
    if (fileName == nullptr)
        return false;
    std::unique_ptr<File> file = Host().files.OpenFile(fileName, FileMode::Read);
    if (!file)
        return false;
    size_t got = file->Read(block, 1, CODE_BLOCK_BYTES);
    file->Close();
    return got == CODE_BLOCK_BYTES;
}

}  // namespace

int InsertMBRCode(u8* mbr, const wchar_t* fileName) {
    u8 block[CODE_BLOCK_BYTES] = {};
    if (!ReadCodeBlock(fileName, block))
        return 0;
    memcpy(mbr, block, MBR_CODE_END);
    return 1;
}

int InsertPBRCode(u8* bootSector, const wchar_t* fileName) {
    u8 block[CODE_BLOCK_BYTES] = {};
    if (!ReadCodeBlock(fileName, block))
        return 0;
    memcpy(bootSector, block, PBR_JUMP_END);
    memcpy(bootSector + PBR_CODE_START, block + PBR_CODE_START, PBR_CODE_END - PBR_CODE_START);
    return 1;
}
