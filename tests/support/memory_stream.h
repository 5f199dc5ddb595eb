// Standard input in memory: bytes read once, in order, as the host's stream of a pipe
// reads them. It keeps its first HEAD_BYTES (as the host's does, or as many as it is
// told), which every File opened on it may read again; beyond them a File seeks only
// forward (the bytes between are passed over and gone) or where the stream stands,
// and never to the end, whose place is unknown.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/types.h"
#include "platform/file.h"

class MemoryStream : public std::enable_shared_from_this<MemoryStream> {
  public:
    static constexpr u64 HEAD_BYTES = 64 << 10;

    explicit MemoryStream(std::vector<u8> bytes, u64 keptBytes = HEAD_BYTES)
        : bytes_(std::move(bytes)), keptBytes_(keptBytes) {}

    // A File on the stream, at its first byte.
    std::unique_ptr<File> Open() { return std::make_unique<StreamFile>(shared_from_this()); }

    // Bytes taken from the stream so far.
    u64 Taken() const { return position_; }

  private:
    u64 Kept() const { return std::min(position_, keptBytes_); }
    bool Reachable(u64 offset) const { return offset < Kept() || offset >= position_; }

    size_t ReadAt(u64 offset, u8* data, size_t length) {
        size_t done = 0;
        while (done < length) {
            const u64 at = offset + done;
            if (at < Kept()) {
                const size_t n = static_cast<size_t>(std::min<u64>(length - done, Kept() - at));
                std::memcpy(data + done, bytes_.data() + at, n);
                done += n;
                continue;
            }
            if (at < position_ || at >= bytes_.size()) {
                position_ = std::max<u64>(position_, std::min<u64>(at, bytes_.size()));
                break;
            }
            // Whatever lay between is passed over.
            const size_t n = static_cast<size_t>(std::min<u64>(length - done, bytes_.size() - at));
            std::memcpy(data + done, bytes_.data() + at, n);
            position_ = at + n;
            done += n;
        }
        return done;
    }

    class StreamFile final : public File {
      public:
        explicit StreamFile(std::shared_ptr<MemoryStream> stream) : stream_(std::move(stream)) {}
        size_t Read(void* buffer, size_t size, size_t count) override {
            if (!stream_ || size == 0 || count == 0)
                return 0;
            const size_t got = stream_->ReadAt(position_, static_cast<u8*>(buffer), size * count);
            position_ += got;
            return got / size;
        }
        size_t Write(const void*, size_t, size_t) override { return 0; }
        bool Seek(i64 offset, int whence) override {
            if (!stream_)
                return false;
            const i64 base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<i64>(position_)
                                                  : -1;
            if (base < 0 || base + offset < 0 ||
                !stream_->Reachable(static_cast<u64>(base + offset)))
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

      private:
        std::shared_ptr<MemoryStream> stream_;
        u64 position_ = 0;
    };

    std::vector<u8> bytes_;
    u64 keptBytes_;
    u64 position_ = 0;  // bytes taken from the stream
};
