// Fixed-width integer names and the handle types shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// An open platform object (device, store, partition search, partition).
using Handle = std::intptr_t;
inline constexpr Handle INVALID_HANDLE = -1;

// A window that receives progress messages: the program's own window or a
// calling program's channel. 0 means the console.
using WindowHandle = std::uintptr_t;
