// The jobs that write a disk from an image file, and the boot code and BIOS
// identification they use.
#pragma once

#include "base/types.h"

// Writes a flat image onto DSKn: from sector 0. 0, or 3 (open, seek or read at the
// start failed) or 4 (unsuitable image, or a chunk failed).
int WriteFlatImage(WindowHandle window, const wchar_t* imageFile, i32 deviceNumber);

// Restores a KRV image onto DSKn:, laying out a new partition and FAT16 volume.
// 0, -1, or the flat write's result for an image of the flat kind.
int RestoreKrvImage(WindowHandle window, const wchar_t* imageFile, i32 deviceNumber,
                    const wchar_t* mbrFile, const wchar_t* pbrFile);

// Boot code files: 1 when the file's first 512 bytes were merged, 0 otherwise.
int InsertMBRCode(u8* mbr, const wchar_t* fileName);
int InsertPBRCode(u8* bootSector, const wchar_t* fileName);

// The BIOS version text of the SMBIOS type-0 structure. 1 when copied; capacity is
// set to the length needed (with its zero) whenever a type-0 structure was found.
int GetBIOSVersion(char* buffer, u32* capacity);
// Address of the SMBIOS structure table inside the 64 KB view at 0xF0000, or nullptr.
const u8* MapSMBIOSTable(u16* structCount);
const u8* FindSMBIOSStruct(const u8* table, u16 structCount, u8 type);
const char* GetSMBIOSString(const u8* strings, u8 number);
