// The jobs that write a disk from an image file, and the boot code and BIOS
// identification they use.
#pragma once

#include "base/job_options.h"
#include "base/report.h"
#include "base/types.h"

// Writes the flat image options.imageFile onto DSKn: (options.deviceNumber) from
// sector 0. 0, or 3 (open, seek or read at the start failed) or 4 (unsuitable
// image, or a chunk failed).
int WriteFlatImage(Reporter& reporter, const JobOptions& options);

// Restores the KRV image options.imageFile onto DSKn: (options.deviceNumber),
// laying out a new partition and FAT16 volume, with the boot code of
// options.mbrFile and options.pbrFile when given. 0, -1, or the flat write's result
// for an image of the flat kind.
int RestoreKrvImage(Reporter& reporter, const JobOptions& options);

// Boot code files: 1 when the file's first 512 bytes were merged, 0 otherwise.
int InsertMBRCode(u8* mbr, const wchar_t* fileName);
int InsertPBRCode(u8* bootSector, const wchar_t* fileName);

// The BIOS version text of the SMBIOS type-0 structure. 1 when copied; capacity is
// set to the length needed (with its zero) whenever a type-0 structure was found.
// With debug, what the lookup found and missed is reported on the console.
int GetBIOSVersion(Reporter& reporter, bool debug, char* buffer, u32* capacity);
// Address of the SMBIOS structure table inside a view of the tables, or nullptr: the
// table the host exports where it has a valid one, else the one the 64 KB view at
// 0xF0000 holds; a view of that area that cannot be made is reported on the console.
const u8* MapSMBIOSTable(Reporter& reporter, u16* structCount);
const u8* FindSMBIOSStruct(const u8* table, u16 structCount, u8 type);
const char* GetSMBIOSString(const u8* strings, u8 number);
