// The program's built-in resources.
#pragma once

#include "base/types.h"

// "Binary" resources.
inline constexpr int IDR_MBR_TEMPLATE = 105;  // the 512-byte MBR of every KRV image

// The bytes of the "Binary" resource id, read-only and valid for the whole run, with
// their count in *size. nullptr (and *size 0) for an id the program does not carry.
const u8* LoadBinaryResource(int id, u32* size);
