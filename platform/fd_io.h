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

// Asks the kernel to begin putting written bytes on the medium once some MiB of them
// have gathered, so that the flush ending a long write finds most of them written
// and the medium works while the writer goes on. Neither what the descriptor holds
// nor when it is durable changes: only a flush promises that. Best effort: the
// kernel's answer is not looked at, as the flush reports any failure of the medium.
class WritebackAhead {
  public:
    // Notes a write of length bytes at offset, and starts the writing of every byte
    // noted since the last start once they reach the step.
    void Wrote(int fd, u64 offset, u64 length);

  private:
    u64 first_ = 0;  // the span of what was noted since the last start
    u64 end_ = 0;
    u64 pending_ = 0;  // bytes noted since then
};
