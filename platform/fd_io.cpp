#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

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
constexpr u64 START_STEP_BYTES = 8 << 20;
// Large enough that the flushes cost little each, small enough that the last one
// finds little left: the host below a virtual disk may write nothing before it is
// flushed, and 440 MiB flushed at once took 0.2 s after the copy; with 32 MiB the
// flush after a 45 MiB restore still took a sixth of its time.
constexpr u64 FLUSH_STEP_BYTES = 16 << 20;
// A flush is asked for as soon as this much has gathered while the flushing thread
// is idle: the medium, idle meanwhile, takes it now instead of after the copy (a
// checked job writes at the pace of its hash, and the medium waited for the 16 MiB).
// While a flush runs, the bytes gather up to FLUSH_STEP_BYTES as before, so a medium
// slower than its writer gets no more flushes than before: they follow each other.
constexpr u64 IDLE_FLUSH_BYTES = 4 << 20;

}  // namespace

WritebackAhead::~WritebackAhead() {
    Stop();
}

void WritebackAhead::Wrote(int fd, u64 offset, u64 length) {
    if (length == 0)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_ == 0) {
        first_ = offset;
        end_ = offset + length;
    } else {
        first_ = std::min(first_, offset);
        end_ = std::max(end_, offset + length);
    }
    started_ += length;
    if (started_ >= START_STEP_BYTES) {
        const u64 first = first_;
        const u64 end = end_;
        started_ = 0;
        lock.unlock();
        sync_file_range(fd, static_cast<off64_t>(first), static_cast<off64_t>(end - first),
                        SYNC_FILE_RANGE_WRITE);
        lock.lock();
    }
    pending_ += length;
    const bool idle = !asked_ && !busy_;
    if ((pending_ < FLUSH_STEP_BYTES && !(idle && pending_ >= IDLE_FLUSH_BYTES)) || stopped_)
        return;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&WritebackAhead::Run, this);
        } catch (const std::system_error&) {
            stopped_ = true;  // the owner's flush puts everything on the medium
            return;
        }
    }
    fd_ = fd;
    pending_ = 0;
    asked_ = true;
    lock.unlock();
    changed_.notify_all();
}

int WritebackAhead::Settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !asked_ && !busy_; });
    pending_ = 0;
    return error_;
}

void WritebackAhead::Stop() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !asked_ && !busy_; });
        stopping_ = true;
        stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void WritebackAhead::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return asked_ || stopping_; });
        if (!asked_)
            return;
        asked_ = false;
        busy_ = true;
        const int fd = fd_;
        lock.unlock();
        const int failed = fdatasync(fd) == 0 ? 0 : errno;
        lock.lock();
        busy_ = false;
        // A failed flush may have dropped the pages it could not write: the owner's
        // own flush must not report success after it.
        if (error_ == 0)
            error_ = failed;
        changed_.notify_all();
    }
}

WriteBehind::~WriteBehind() {
    Stop();
}

void WriteBehind::WaitIdle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !pending_; });
}

void WriteBehind::WriteRun() {
    const bool ok = WriteFullyAt(fd_, run_.data(), length_, offset_);
    const int error = ok ? 0 : errno;
    if (ok && writeback_ != nullptr)
        writeback_->Wrote(fd_, offset_, length_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (error_ == 0)
        error_ = error;
    pending_ = false;
    changed_.notify_all();
}

bool WriteBehind::Hand(int fd, std::vector<u8>* run, size_t length, u64 offset,
                       WritebackAhead* writeback) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        WaitIdle(lock);
        if (error_ != 0) {
            errno = error_;
            return false;
        }
        if (!thread_.joinable() && !noThread_ && !stopping_) {
            try {
                thread_ = std::thread(&WriteBehind::Run, this);
            } catch (const std::system_error&) {
                noThread_ = true;
            }
        }
        run_.swap(*run);
        fd_ = fd;
        length_ = length;
        offset_ = offset;
        writeback_ = writeback;
        pending_ = true;
    }
    if (!thread_.joinable()) {
        WriteRun();
        return Wait();
    }
    changed_.notify_all();
    return true;
}

bool WriteBehind::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitIdle(lock);
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    return true;
}

void WriteBehind::Stop() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        WaitIdle(lock);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void WriteBehind::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ || stopping_; });
        if (!pending_)
            return;
        lock.unlock();
        WriteRun();
        lock.lock();
    }
}
