// zstd streams made in memory, for the tests and the fuzz harnesses.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/types.h"
#include "compress/zstd_writer.h"
#include "platform/file.h"

// Stored bytes held in memory as a reader's source, read at most piece bytes at a time.
class StoredBytesFile : public File {
  public:
    explicit StoredBytesFile(std::vector<u8> bytes, size_t piece = ~size_t{0})
        : bytes_(std::move(bytes)), piece_(piece) {}
    size_t Read(void* buffer, size_t size, size_t count) override {
        const size_t n = std::min({size * count, bytes_.size() - at_, piece_});
        if (n > 0)
            std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return n / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    bool Seek(i64, int) override { return false; }
    i64 Tell() override { return static_cast<i64>(at_); }
    bool Flush() override { return true; }
    bool Close() override { return true; }

  private:
    std::vector<u8> bytes_;
    size_t piece_;
    size_t at_ = 0;
};

// The bytes a zstd writer hands over, kept.
class KeptZstdOutput : public ZstdOutput {
  public:
    bool Put(const u8* bytes, size_t n) override {
        stored.insert(stored.end(), bytes, bytes + n);
        return true;
    }
    std::vector<u8> stored;
};

// raw as one stored stream of frames frames (raw cut into that many pieces, or fewer
// for a very short raw; one empty frame for an empty one), each at level and
// recording its length; empty when the writer failed.
std::vector<u8> ZstdFramesOf(const std::vector<u8>& raw, size_t frames = 1, int level = 3);
