// The error codes that the system's texts print as "(%08X)": one value per cause,
// whatever host the program runs on.
#pragma once

#include "base/types.h"

inline constexpr u32 ERROR_FILE_NOT_FOUND = 2;
inline constexpr u32 ERROR_PATH_NOT_FOUND = 3;
inline constexpr u32 ERROR_ACCESS_DENIED = 5;
inline constexpr u32 ERROR_INVALID_HANDLE = 6;  // no device is open
inline constexpr u32 ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr u32 ERROR_NOT_READY = 21;
inline constexpr u32 ERROR_BAD_LENGTH = 24;
inline constexpr u32 ERROR_SECTOR_NOT_FOUND = 27;  // a transfer past the last sector
inline constexpr u32 ERROR_WRITE_FAULT = 29;
inline constexpr u32 ERROR_READ_FAULT = 30;
inline constexpr u32 ERROR_GEN_FAILURE = 31;
inline constexpr u32 ERROR_NOT_SUPPORTED = 50;
inline constexpr u32 ERROR_INVALID_PARAMETER = 87;
inline constexpr u32 ERROR_FILE_CORRUPT = 1392;
