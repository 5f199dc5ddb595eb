// A zstd stream read from another File as the bytes it decompresses to: forward only,
// with bounded memory, several concatenated frames read as one stream.
#pragma once

#include <cstddef>
#include <memory>

#include "base/types.h"
#include "compress/zstd_frames.h"
#include "platform/file.h"

// Why the reader stopped short of the stream's end.
enum class ZstdFailure {
    None,
    NoMemory,        // the decompressor or its buffers could not be had
    Truncated,       // the stored bytes end inside a frame, or hold no frame at all
    Damaged,         // bytes that are no valid frame (bad magic, corrupt block, ...)
    BadChecksum,     // a frame's content does not match the checksum it carries
    WindowTooLarge,  // a frame asks for a larger window than the reader keeps
    ObserverFailed,  // the observer of the stored bytes refused them
};

// Sees every stored byte the reader takes from its source, in order and once. The
// bytes handed over stay unchanged until the ZstdReader::STORED_PIECES - 1-th call of
// Stored after theirs returns (the reader fills its input buffers in turn), so an
// observer may hash them on a thread of its own, that many pieces behind. False stops
// the reader (ZstdFailure::ObserverFailed).
class StoredBytesObserver {
  public:
    virtual ~StoredBytesObserver() = default;
    virtual bool Stored(const u8* bytes, size_t n) = 0;
};

class ZstdReader : public File {
  public:
    // The input buffers the reader fills in turn.
    static constexpr int STORED_PIECES = 4;

    // Reads the compressed stream from source, from where it stands; windowLogMax
    // bounds the window a frame may ask for.
    explicit ZstdReader(std::unique_ptr<File> source, int windowLogMax = ZSTD_IMAGE_WINDOW_LOG);
    ~ZstdReader() override;
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    // The decompressor and its buffers; false (ZstdFailure::NoMemory) without them.
    bool Open();
    void SetObserver(StoredBytesObserver* observer) { observer_ = observer; }

    // The decompressed bytes. A short count means the stream's end or a failure;
    // failure() tells which.
    size_t Read(void* buffer, size_t size, size_t count) override;
    size_t Write(const void*, size_t, size_t) override { return 0; }
    // Forward only: SEEK_SET at or past the position, SEEK_CUR of zero or more (the
    // bytes between are read and dropped); SEEK_END fails.
    bool Seek(i64 offset, int whence) override;
    i64 Tell() override { return static_cast<i64>(position_); }
    bool Flush() override { return true; }
    bool Close() override;
    bool Sequential() const override { return true; }

    ZstdFailure failure() const { return failure_; }
    // The library's own words for the failure, for the debug output; "" for none.
    const char* FailureDetail() const { return detail_; }
    // True once the stream ended cleanly after its last frame.
    bool AtEnd() const { return ended_; }
    // The stored bytes the decompressor has consumed, and those read from the source.
    u64 StoredBytesConsumed() const { return consumed_; }
    u64 StoredBytesRead() const { return read_; }

  private:
    bool Refill();
    bool Fail(ZstdFailure failure, const char* detail);
    size_t Decompress(u8* out, size_t bytes);

    std::unique_ptr<File> source_;
    const int windowLogMax_;
    struct Stream;
    std::unique_ptr<Stream> stream_;
    StoredBytesObserver* observer_ = nullptr;
    ZstdFailure failure_ = ZstdFailure::None;
    const char* detail_ = "";
    u64 position_ = 0;
    u64 consumed_ = 0;
    u64 read_ = 0;
    bool needInput_ = true;
    bool atFrameEnd_ = false;  // the last call ended a frame
    bool sawFrame_ = false;
    bool ended_ = false;
};
