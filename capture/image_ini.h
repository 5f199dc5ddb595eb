// IMAGE.INI in the root of the flash volume: the capture stamp (ModDate) and the
// list of BIOS families an image of the volume supports (KRVBIOS).
#pragma once

#include <cstddef>
#include <memory>

#include "base/report.h"
#include "base/types.h"
#include "fat/fat_volume.h"
#include "platform/clock.h"

inline constexpr u32 TARGET_BIOS_LIST_SIZE = 768;
inline constexpr u32 MOD_DATE_BYTES = 256;  // the part of the file the stamp must lie in
inline constexpr u32 MOD_DATE_CHARS = 16;   // "MM/DD/YYYY hh:mm"

// The platform clock's present date and time, as a stamp takes it.
SystemTime CaptureStampTime();

// The stamp of IMAGE.INI in the root of volume lies in the file's first
// MOD_DATE_BYTES: after the first "\nModDate=" there, letter case ignored.
// Reads it: fills wMonth, wDay, wYear, wHour and wMinute, sets wSecond to 0 and
// leaves the other fields. False when there is none or it cannot be read.
bool ReadModDate(FatVolume* volume, SystemTime* time);
// Writes time into the stamp in place, through the volume's sector callbacks (for a
// capture: into the overlay of its source disk, never onto the disk). Exactly the
// stamp's 16 characters change, fewer when the file's first MOD_DATE_BYTES end
// before them (the rest are dropped); never the file's length, entry or
// attributes. True when the stamp was written or the volume has none to write (no
// IMAGE.INI, no stamp line); false when the file's first sector could not be read
// or written.
bool WriteModDate(FatVolume* volume, SystemTime time);

// A KRVBIOS list: a TARGET_BIOS_LIST_SIZE buffer holding a NUL-terminated text of
// at most 64 characters, released when its holder goes.
using TargetBiosList = std::unique_ptr<char[]>;

// The KRVBIOS list of DSKn:'s volume, or an empty holder when the device, the
// volume, IMAGE.INI in the root or its KRVBIOS line cannot be found or read. The
// device's failures are reported on the debug channel.
TargetBiosList GetTargetBIOSList(Reporter& reporter, i32 deviceNumber);
// The same list from a mounted volume, as its sectors read now; empty as above.
TargetBiosList TargetBIOSListOf(FatVolume* volume);

// Text routines of the readers; positions are pointers into a NUL-terminated text.
// The first occurrence of pattern within the first length bytes of text (or up to
// its NUL), ASCII letters compared without regard to case; nullptr when none.
const char* FindNoCase(const char* text, size_t length, const char* pattern);
// The next non-blank line of text without any white space, at most size - 1
// characters and a NUL, in destination; returns where the line ended (its line
// break or the end of the text), nullptr when no line is left.
const char* GetIniLine(char* destination, size_t size, const char* text);
// The token at text up to a separator (default blank, CR, LF), white space left
// out, at most size - 1 characters and a NUL, in destination. Returns the position
// after the character at which copying stopped; nullptr when nothing was copied or
// the token ran to the end of the text (destination then still holds it).
const char* GetIniToken(char* destination, size_t size, const char* separators, const char* text);

// DirVisitor that finds IMAGE.INI in the root and copies its KRVBIOS value into the
// TARGET_BIOS_LIST_SIZE buffer given as context; 2 once found, -1 when the file's
// chain is damaged or cannot be read.
int ImageIniVisitor(FatVolume* volume, wchar_t* path, void* context, u8* entries, int index,
                    int runLength);
