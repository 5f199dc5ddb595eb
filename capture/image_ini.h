// IMAGE.INI in the root of the flash volume: the capture stamp (ModDate) and the
// list of BIOS families an image of the volume supports (KRVBIOS).
#pragma once

#include <cstddef>

#include "fat/fat_volume.h"
#include "platform/types.h"

inline constexpr u32 TARGET_BIOS_LIST_SIZE = 768;
inline constexpr u32 MOD_DATE_BYTES = 256;  // the part of the file the stamp must lie in
inline constexpr wchar_t IMAGE_INI_PATH[] = L"\\Hard Disk\\IMAGE.INI";

// The platform's date and time record.
struct SystemTime {
    u16 wYear;
    u16 wMonth;
    u16 wDayOfWeek;
    u16 wDay;
    u16 wHour;
    u16 wMinute;
    u16 wSecond;
    u16 wMilliseconds;
};

// What IMAGE.INI held before a capture stamped it: the parsed stamp and the bytes
// the stamp overwrites, so that the live file can be put back byte for byte.
struct ModDateStamp {
    SystemTime time;
    u8 original[MOD_DATE_BYTES];
    u32 length;  // bytes of original that were read
    bool valid;  // a stamp was found
};

// Reads the stamp of "\Hard Disk\IMAGE.INI"; false when there is none.
bool ReadModDate(SystemTime* time);
// As ReadModDate, and keeps the first bytes of the file for RestoreModDate.
bool ReadModDateStamp(ModDateStamp* stamp);
// Writes time into the stamp in place; false when the file has a stamp but it could
// not be written (a file without a stamp is left alone and counts as written).
bool WriteModDate(SystemTime time);
// Puts back the bytes ReadModDateStamp kept; true when nothing was to be restored.
bool RestoreModDate(const ModDateStamp& stamp);

// The KRVBIOS list of DSKn:'s volume as a TARGET_BIOS_LIST_SIZE buffer, or nullptr.
char* GetTargetBIOSList(i32 deviceNumber);
void ReleaseTargetBIOSList(char* list);

// Text routines of the readers; positions are pointers into a NUL-terminated text.
const char* FindNoCase(const char* text, size_t length, const char* pattern);
const char* GetIniLine(char* destination, size_t size, const char* text);
const char* GetIniToken(char* destination, size_t size, const char* separators, const char* text);

// DirVisitor that finds IMAGE.INI in the root and copies its KRVBIOS value into the
// TARGET_BIOS_LIST_SIZE buffer given as context; 2 once found.
int ImageIniVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                    int runLength);
