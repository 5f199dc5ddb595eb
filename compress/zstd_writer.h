// One zstd stream written piece by piece with bounded memory: every frame carries its
// checksum, and its window is at most 2^ZSTD_IMAGE_WRITE_WINDOW_LOG bytes.
#pragma once

#include <cstddef>
#include <memory>

#include "base/types.h"

// Where the compressed bytes go, in order, as they are made.
class ZstdOutput {
  public:
    virtual ~ZstdOutput() = default;
    // False when they could not be taken; the stream is lost then.
    virtual bool Put(const u8* bytes, size_t n) = 0;
    // Where the compressor may write its next bytes itself, and how many (at least
    // one), so that Put then finds them in place; nullptr for the writer's own
    // buffer.
    virtual u8* Room(size_t* bytes) {
        *bytes = 0;
        return nullptr;
    }
};

class ZstdWriter {
  public:
    // No length known in advance.
    static constexpr u64 UNKNOWN_LENGTH = ~u64{0};

    explicit ZstdWriter(ZstdOutput& output);
    ~ZstdWriter();
    ZstdWriter(const ZstdWriter&) = delete;
    ZstdWriter& operator=(const ZstdWriter&) = delete;

    // Sets up one frame at level (ZSTD_IMAGE_LEVEL_MIN to _MAX, or _DEFAULT); length is the number
    // of bytes that will be added, which the frame then records and the end checks,
    // or UNKNOWN_LENGTH. False when there is no memory or the level is refused.
    bool Start(int level, u64 length = UNKNOWN_LENGTH);
    // Sets the length after Start, before the first byte is added.
    bool SetLength(u64 length);
    // Compresses bytes of data; nullptr stands for that many zeros.
    bool Add(const void* data, size_t bytes);
    bool AddZeros(u64 bytes);
    // Ends the frame and hands over everything it still holds. False when a length
    // was given and the bytes added were not that many, or the output failed.
    bool End();
    // The bytes of the output buffer the writer takes besides the compressor.
    static size_t BufferBytes();
    // The bytes handed to the output so far.
    u64 StoredBytes() const { return stored_; }

  private:
    // Runs the compressor over the input with the directive mode (continue or end)
    // until it has taken all of it (and, at the end, given out all it holds).
    bool Pump(const void* data, size_t bytes, int mode);

    ZstdOutput& output_;
    struct Stream;
    std::unique_ptr<Stream> stream_;
    bool failed_ = false;
    u64 stored_ = 0;
};
