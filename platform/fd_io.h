// Whole transfers at an offset of an open descriptor, retried over short transfers
// and EINTR.
#pragma once

#include "base/types.h"

// Reads up to length bytes at offset; fewer only at the end of the file. -1 on an
// error, with errno set.
i64 ReadUpToAt(int fd, u8* data, u64 length, u64 offset);
// Reads exactly length bytes at offset; false with errno set (EIO at the end of the
// file) otherwise.
bool ReadFullyAt(int fd, u8* data, u64 length, u64 offset);
// Writes exactly length bytes at offset; false with errno set (EIO when nothing more
// can be written) otherwise.
bool WriteFullyAt(int fd, const u8* data, u64 length, u64 offset);
// Writes exactly length bytes at the descriptor's position; false when nothing more
// can be written. Calls nothing but write(), so a signal handler may use it.
bool WriteFully(int fd, const void* data, size_t length);
