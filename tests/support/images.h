// Small image files for tests: sealed headers in front of bodies.
#pragma once

#include <vector>

#include "base/types.h"

// A sealed header of the given kind for a body of sectorCount 512-byte sectors.
std::vector<u8> MakeHeader(u8 imageKind, u32 sectorCount, const char* targetBios);
// sectors of 512 bytes, each filled with a pattern that names its sector number.
std::vector<u8> PatternSectors(u32 sectors, u8 seed = 0);
