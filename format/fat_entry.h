// Values of FAT16 table entries: u16 cluster numbers, little-endian.
#pragma once

#include "base/types.h"

inline constexpr u16 FAT_FREE = 0x0000;
inline constexpr u16 FAT_END_MIN = 0xFFF8;  // this value and above end a chain
inline constexpr u16 FAT_END = 0xFFFF;      // the end mark this system writes
inline constexpr u16 FIRST_DATA_CLUSTER = 2;
