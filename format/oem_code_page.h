// The OEM code pages a FAT volume's short names are stored in: the system that wrote
// a name kept it in its own 8-bit code page (mtools and DOS in 437 unless told
// otherwise). Long names are UTF-16 and need none of this.
#pragma once

#include <string>

#include "base/types.h"

// Characters a table holds: those of the bytes 0x80 to 0xFF, then the lower-case
// form of each (the same character where it has none).
inline constexpr u32 OEM_TABLE_CHARS = 256;
// The code page short names are read in unless the operator names another.
inline constexpr u32 DEFAULT_OEM_CODE_PAGE = 437;

// The table of code page number (437, 737, 775, 850, 852, 855, 857, 860, 861, 862,
// 863, 864, 865, 866, 869 or 874); nullptr for any other. A byte the code page leaves
// undefined is U+FFFD.
const char16_t* OemCodePageTable(u32 number);

// The code page named by text of decimal digits alone, or 0 when text names none of
// those OemCodePageTable knows.
u32 ParseOemCodePage(const wchar_t* text);

// text (bytes up to a 0, as FormatShortName writes a short name) in the code page of
// table, nullptr for the default one; bytes below 0x80 are ASCII. The part before the
// first "." comes in lower case with lowerBase, the part behind it with lowerExt (the
// case flags of an entry that Windows NT and mtools write for an all-lower-case name).
std::wstring DecodeOemText(const char* text, const char16_t* table, bool lowerBase = false,
                           bool lowerExt = false);
