/*
 * Loops over pread, pwrite and write until the whole length has moved, going on after a short
 * transfer from where it stopped. The offset versions leave the descriptor's own position alone.
 * WritebackAhead is fed by a writer after its writes and starts writeback in steps.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

i64 ReadUpToAt(int fd, u8* data, u64 length, u64 offset) {
    u64 done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file is no error here: the caller gets the shorter count, 0 when offset is
        // already at the end.
        if (n == 0)
            break;
        done += static_cast<u64>(n);
    }
    return static_cast<i64>(done);
}

bool ReadFullyAt(int fd, u8* data, u64 length, u64 offset) {
    const i64 got = ReadUpToAt(fd, data, length, offset);
    if (got < 0)
        return false;
    // A short read leaves errno unset, so EIO is put there.
    if (static_cast<u64>(got) < length) {
        errno = EIO;
        return false;
    }
    return true;
}

bool WriteFullyAt(int fd, const u8* data, u64 length, u64 offset) {
    while (length > 0) {
        const ssize_t n = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<u64>(n);
        offset += static_cast<u64>(n);
    }
    return true;
}

bool WriteFully(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Large enough that a run of small writes costs few calls, small enough that the
// medium starts soon.
constexpr u64 WRITEBACK_STEP_BYTES = 8 << 20;

}  // namespace

void WritebackAhead::Wrote(int fd, u64 offset, u64 length) {
    if (length == 0)
        return;
    if (pending_ == 0) {
        first_ = offset;
        end_ = offset + length;
    } else {
        // The span also covers gaps and earlier bytes: 4 KiB at 0 and 4 KiB at 1 MiB give 0 to 1
        // MiB + 4 KiB, with 8 KiB pending.
        first_ = std::min(first_, offset);
        end_ = std::max(end_, offset + length);
    }
    pending_ += length;
    if (pending_ < WRITEBACK_STEP_BYTES)
        return;
    sync_file_range(fd, static_cast<off64_t>(first_), static_cast<off64_t>(end_ - first_),
                    SYNC_FILE_RANGE_WRITE);
    // Resetting the count is enough, since the next write then sets both ends of the span anew.
    pending_ = 0;
}
