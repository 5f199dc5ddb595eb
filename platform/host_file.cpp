#include "platform/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "platform/fd_io.h"

namespace {

constexpr size_t BUFFER_BYTES = 1 << 20;
// The first fill of the read buffer from the file's start; each fill that continues
// the last one doubles, up to BUFFER_BYTES, so that a file read in small records from
// its start soon goes in whole buffers.
constexpr size_t FIRST_FILL_BYTES = 64 << 10;
// The least a fill after a jump reads: what the read asks for, and no more than a
// page when it asks for less, so that scattered reads (the directories of an image
// that a restore's dry run reads) take from the file no more than they need.
constexpr size_t JUMP_FILL_BYTES = 4 << 10;
// How far ahead of a long sequential read the kernel is asked to read. Its own
// readahead falls far behind a reader that hashes what it reads when the file has
// holes (a flat image): 2000 MiB took 4.5 s instead of 2.4 s to read and hash.
constexpr off_t READ_AHEAD_BYTES = 8 << 20;

class HostFile : public File {
  public:
    HostFile(int fd, bool writable) : fd_(fd), writable_(writable) {
        // Files are read from their start to their end: the kernel reads further ahead.
        if (!writable)
            posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~HostFile() override { HostFile::Close(); }

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (fd_ < 0 || size == 0 || count == 0 || !FlushWrites())
            return 0;
        u8* out = static_cast<u8*>(buffer);
        size_t wanted = size * count;
        size_t got = 0;
        while (got < wanted) {
            if (pos_ >= readStart_ && pos_ < readStart_ + readLength_) {
                size_t at = static_cast<size_t>(pos_ - readStart_);
                size_t n = std::min(readLength_ - at, wanted - got);
                memcpy(out + got, read_.data() + at, n);
                got += n;
                pos_ += n;
                continue;
            }
            // A long request goes straight into the caller's buffer, also where it
            // began in the buffered bytes: a file read in long requests from an
            // offset that is not a multiple of the buffer is copied once, not twice.
            if (wanted >= BUFFER_BYTES) {
                if (!writable_ && pos_ == fillEnd_)
                    AskAhead(pos_ + (wanted - got));
                i64 n = ReadUpToAt(fd_, out + got, wanted - got, pos_);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
                pos_ += static_cast<u64>(n);
                fill_ = BUFFER_BYTES;
                fillEnd_ = pos_;
                break;
            }
            fill_ = pos_ == fillEnd_ ? std::min(2 * fill_, BUFFER_BYTES) : JUMP_FILL_BYTES;
            fill_ = std::max(fill_, wanted - got);
            if (read_.size() < fill_)
                read_.resize(fill_);
            i64 n = ReadUpToAt(fd_, read_.data(), fill_, pos_);
            readStart_ = pos_;
            readLength_ = n > 0 ? static_cast<size_t>(n) : 0;
            fillEnd_ = pos_ + readLength_;
            if (readLength_ == 0)
                break;
        }
        // Whole records only, as fread counts them; the position follows them.
        size_t records = got / size;
        pos_ -= got - records * size;
        return records;
    }

    size_t Write(const void* buffer, size_t size, size_t count) override {
        if (fd_ < 0 || !writable_ || failed_)
            return 0;
        size_t bytes = size * count;
        if (bytes == 0)
            return count;
        written_ = true;
        DropReadBuffer(pos_, bytes);
        if (writeLength_ > 0 && pos_ != writeStart_ + writeLength_ && !HandWrites())
            return 0;
        const u8* in = static_cast<const u8*>(buffer);
        if (writeLength_ == 0)
            writeStart_ = pos_;
        size_t done = 0;
        while (done < bytes) {
            // The buffer handed back by the writing thread may be a fresh one.
            write_.resize(BUFFER_BYTES);
            size_t n = std::min(BUFFER_BYTES - writeLength_, bytes - done);
            memcpy(write_.data() + writeLength_, in + done, n);
            writeLength_ += n;
            done += n;
            if (writeLength_ == BUFFER_BYTES) {
                u64 next = writeStart_ + writeLength_;
                if (!HandWrites())
                    return 0;
                writeStart_ = next;
            }
        }
        pos_ += bytes;
        return count;
    }

    bool Seek(i64 offset, int whence) override {
        if (fd_ < 0)
            return false;
        i64 base = 0;
        if (whence == SEEK_CUR) {
            base = static_cast<i64>(pos_);
        } else if (whence == SEEK_END) {
            struct stat st;
            if (!behind_.Wait() || fstat(fd_, &st) != 0)
                return false;
            base = std::max<i64>(st.st_size, static_cast<i64>(writeStart_ + writeLength_));
        } else if (whence != SEEK_SET) {
            return false;
        }
        if (base + offset < 0)
            return false;
        pos_ = static_cast<u64>(base + offset);
        return true;
    }

    i64 Tell() override { return fd_ < 0 ? -1 : static_cast<i64>(pos_); }

    bool Flush() override {
        if (fd_ < 0)
            return false;
        if (!writable_)
            return true;
        if (!FlushWrites())
            return false;
        // A failed fsync may have dropped the pages it could not write, so a later
        // one proves nothing: the failure stays, the write-back's own too.
        if (const int error = writeback_.Settle(); error != 0) {
            failed_ = true;
            errno = error;
            NoteError();
            return false;
        }
        if (fsync(fd_) != 0) {
            failed_ = true;
            NoteError();
            return false;
        }
        written_ = false;  // all of it is on the medium: Close need not ask again
        return true;
    }

    bool Close() override {
        if (fd_ < 0)
            return true;
        bool ok = !(writable_ && written_) || Flush();
        if (failed_)
            ok = false;
        behind_.Stop();
        writeback_.Stop();
        if (close(fd_) != 0)
            ok = false;
        fd_ = -1;
        return ok;
    }

    bool NoSpaceLeft() const override { return noSpace_; }
    int WriteError() const override { return writeError_; }

    // The file system makes the new end a hole.
    bool ExtendTo(i64 length) override {
        if (fd_ < 0 || !writable_ || !FlushWrites())
            return false;
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return false;
        if (st.st_size >= length)
            return true;
        written_ = true;
        if (ftruncate(fd_, length) != 0) {
            failed_ = true;
            NoteError();
            return false;
        }
        return true;
    }

  private:
    // Keeps what a failed write tells of its medium.
    void NoteError() {
        if (writeError_ == 0)
            writeError_ = errno;
        if (errno == ENOSPC || errno == EDQUOT)
            noSpace_ = true;
    }

    // Hands the gathered run to the thread that writes behind the writer.
    bool HandWrites() {
        if (failed_)
            return false;
        if (writeLength_ == 0)
            return true;
        const bool ok = behind_.Hand(fd_, &write_, writeLength_, writeStart_, &writeback_);
        writeLength_ = 0;
        if (!ok) {
            failed_ = true;
            NoteError();
        }
        return ok;
    }

    // Every write handed over or gathered is in the file.
    bool FlushWrites() {
        if (!HandWrites())
            return false;
        if (!behind_.Wait()) {
            failed_ = true;
            NoteError();
            return false;
        }
        return true;
    }

    // Keeps the kernel asked to read at least half of READ_AHEAD_BYTES beyond end, the
    // end of a long sequential read. Each advice names only bytes not named before:
    // on cached pages it costs a look at each page it names (8 MiB named again with
    // every 1 MiB read took 0.14 ms a call).
    void AskAhead(u64 end) {
        const bool inSpan = end >= advisedFrom_ && end <= advisedEnd_;
        if (inSpan && end + READ_AHEAD_BYTES / 2 <= advisedEnd_)
            return;
        const u64 from = inSpan ? advisedEnd_ : end;
        if (!inSpan)
            advisedFrom_ = end;
        advisedEnd_ = end + READ_AHEAD_BYTES;
        posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(advisedEnd_ - from),
                      POSIX_FADV_WILLNEED);
    }

    void DropReadBuffer(u64 start, size_t length) {
        if (readLength_ > 0 && start < readStart_ + readLength_ && readStart_ < start + length)
            readLength_ = 0;
    }

    int fd_;
    bool writable_;
    bool written_ = false;  // since the last flush
    bool failed_ = false;   // a write or flush failed: every later write, Flush and Close fail too
    bool noSpace_ = false;  // a write failed for want of space on the file's medium
    int writeError_ = 0;    // the errno of the first write or flush that failed
    u64 pos_ = 0;
    std::vector<u8> write_;
    u64 writeStart_ = 0;
    size_t writeLength_ = 0;
    std::vector<u8> read_;
    u64 readStart_ = 0;
    size_t readLength_ = 0;
    // The size and the end of the last fill (or long read).
    size_t fill_ = FIRST_FILL_BYTES / 2;
    u64 fillEnd_ = 0;
    // The span the kernel was last asked to read ahead.
    u64 advisedFrom_ = 0;
    u64 advisedEnd_ = 0;
    WritebackAhead writeback_;
    WriteBehind behind_;  // stopped before writeback_, which it tells of its writes
};

}  // namespace

std::unique_ptr<File> MakeHostFile(int fd, bool writable) {
    return std::make_unique<HostFile>(fd, writable);
}

namespace {

class StreamFile : public File {
  public:
    explicit StreamFile(int fd) : fd_(fd) {}
    ~StreamFile() override { StreamFile::Close(); }
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    size_t Read(void*, size_t, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t size, size_t count) override {
        if (fd_ < 0 || failed_)
            return 0;
        if (size == 0 || count == 0)
            return count;
        if (!WriteFully(fd_, buffer, size * count)) {
            Fail();
            return 0;
        }
        written_ += size * count;
        return count;
    }
    bool Seek(i64, int) override { return false; }
    i64 Tell() override { return fd_ < 0 ? -1 : static_cast<i64>(written_); }
    bool Flush() override {
        if (fd_ < 0 || failed_)
            return false;
        // A pipe or terminal cannot be synced, and needs not: what was written is
        // the reader's.
        if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
            Fail();
            return false;
        }
        return true;
    }
    bool Close() override {
        if (fd_ < 0)
            return !failed_;
        bool ok = Flush();
        if (close(fd_) != 0)
            ok = false;
        fd_ = -1;
        return ok && !failed_;
    }
    bool NoSpaceLeft() const override { return noSpace_; }
    int WriteError() const override { return writeError_; }

  private:
    void Fail() {
        failed_ = true;
        if (writeError_ == 0)
            writeError_ = errno;
        if (errno == ENOSPC || errno == EDQUOT)
            noSpace_ = true;
    }

    int fd_;
    u64 written_ = 0;
    bool failed_ = false;
    bool noSpace_ = false;
    int writeError_ = 0;
};

}  // namespace

std::unique_ptr<File> MakeStreamFile(int fd) {
    return std::make_unique<StreamFile>(fd);
}

// The stream itself: where the descriptor stands and the bytes of its start it keeps.
class InputStream {
  public:
    // The bytes kept of the stream's start: an image's header, MBR and boot sector
    // lie in them, which the checks read before the copy reads them again.
    static constexpr size_t HEAD_BYTES = 64 << 10;

    explicit InputStream(int fd) : fd_(fd) {}

    // Reads up to length bytes at offset into data: from the kept start, else from
    // the descriptor when it stands at or before offset. Fewer at the stream's end,
    // on an error, or for bytes passed over and no longer kept.
    size_t ReadAt(u64 offset, u8* data, size_t length) {
        size_t done = 0;
        while (done < length) {
            const u64 at = offset + done;
            if (at < head_.size()) {
                const size_t n = std::min(length - done, static_cast<size_t>(head_.size() - at));
                memcpy(data + done, head_.data() + at, n);
                done += n;
                continue;
            }
            if (at < position_ || ended_)
                break;
            // Bytes before at are read and dropped (kept when in the head).
            const bool skipping = at > position_;
            u8 drop[16384];
            u8* into = skipping ? drop : data + done;
            size_t want = skipping ? std::min(sizeof drop, static_cast<size_t>(at - position_))
                                   : length - done;
            const i64 got = ReadSome(into, want);
            if (got <= 0) {
                ended_ = true;
                if (got < 0)
                    error_ = errno;
                break;
            }
            Keep(into, static_cast<size_t>(got));
            position_ += static_cast<u64>(got);
            if (!skipping)
                done += static_cast<size_t>(got);
        }
        return done;
    }

    // Whether a File may stand at offset: in the kept start, or not behind the
    // descriptor.
    bool Reachable(u64 offset) const { return offset < head_.size() || offset >= position_; }

    // The error that ended the stream's reading; 0 when it ended at its end or has not.
    int Error() const { return error_; }

  private:
    i64 ReadSome(u8* into, size_t want) {
        for (;;) {
            const ssize_t got = read(fd_, into, want);
            if (got >= 0 || errno != EINTR)
                return got;
        }
    }

    void Keep(const u8* bytes, size_t length) {
        if (position_ != head_.size() || head_.size() >= HEAD_BYTES)
            return;
        const size_t n = std::min(length, HEAD_BYTES - head_.size());
        head_.insert(head_.end(), bytes, bytes + n);
    }

    int fd_;
    u64 position_ = 0;  // bytes read from the descriptor
    bool ended_ = false;
    int error_ = 0;
    std::vector<u8> head_;
};

namespace {

class InputStreamFile : public File {
  public:
    explicit InputStreamFile(std::shared_ptr<InputStream> stream) : stream_(std::move(stream)) {}

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (!stream_ || size == 0 || count == 0)
            return 0;
        const size_t got = stream_->ReadAt(position_, static_cast<u8*>(buffer), size * count);
        position_ += got;
        // Whole records only, as fread: a part of one stays read.
        return got / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    bool Seek(i64 offset, int whence) override {
        if (!stream_)
            return false;
        const i64 base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<i64>(position_)
                                              : -1;
        if (base < 0 || base + offset < 0 || !stream_->Reachable(static_cast<u64>(base + offset)))
            return false;
        position_ = static_cast<u64>(base + offset);
        return true;
    }
    i64 Tell() override { return stream_ ? static_cast<i64>(position_) : -1; }
    bool Flush() override { return stream_ != nullptr; }
    bool Close() override {
        const bool open = stream_ != nullptr;
        stream_.reset();
        return open;
    }
    bool Sequential() const override { return true; }
    int ReadError() const override { return stream_ ? stream_->Error() : 0; }

  private:
    std::shared_ptr<InputStream> stream_;
    u64 position_ = 0;
};

}  // namespace

std::shared_ptr<InputStream> MakeInputStream(int fd) {
    return std::make_shared<InputStream>(fd);
}

std::unique_ptr<File> OpenInputStream(const std::shared_ptr<InputStream>& stream) {
    return stream ? std::make_unique<InputStreamFile>(stream) : nullptr;
}

namespace {

// The pieces a stream is copied in: memory stays bounded whatever its length.
constexpr size_t KEEP_PIECE_BYTES = 1 << 20;

// A new file in folder that no name leads to: O_TMPFILE, else (where the folder's
// file system refuses it) a file made there and unlinked at once. -1 with errno set.
int UnnamedFileIn(const std::string& folder, bool tryTmpFile) {
    if (tryTmpFile) {
        // O_EXCL: no link can give it a name later.
        const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
    }
    std::string name = folder + "/.vodra-keep-XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (unlink(name.c_str()) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::wstring ErrorText(int error) {
    return FromUtf8(strerror(error));
}

}  // namespace

std::unique_ptr<File> KeepStreamInFolder(File& stream, const char* folder,
                                         StreamKeepFailure* failure, bool tryTmpFile) {
    *failure = StreamKeepFailure{};
    failure->folder = FromUtf8(folder);
    const int fd = UnnamedFileIn(folder, tryTmpFile);
    if (fd < 0) {
        failure->kind = StreamKeepKind::NoFile;
        failure->reason = ErrorText(errno);
        return nullptr;
    }
    std::vector<u8> piece(KEEP_PIECE_BYTES);
    for (;;) {
        const size_t got = stream.Read(piece.data(), 1, piece.size());
        errno = 0;
        if (got != 0 && !WriteFully(fd, piece.data(), got)) {
            failure->kind = StreamKeepKind::Write;
            // A write that takes nothing and tells no error: the medium is full.
            failure->reason = ErrorText(errno != 0 ? errno : ENOSPC);
            close(fd);
            return nullptr;
        }
        if (got < piece.size())
            break;
    }
    if (stream.ReadError() != 0) {
        failure->kind = StreamKeepKind::Read;
        failure->reason = ErrorText(stream.ReadError());
        close(fd);
        return nullptr;
    }
    return MakeHostFile(fd, false);
}
