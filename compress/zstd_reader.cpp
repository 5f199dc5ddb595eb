#include "compress/zstd_reader.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

namespace {

// Bytes dropped at a time by a forward seek.
constexpr size_t DROP_BYTES = 64 << 10;
// Stored bytes taken from the source at a time, at least: few enough calls that a
// source's and an observer's cost per call does not show, in buffers enough that an
// observer hashing on a thread of its own seldom keeps the reader waiting (with two
// of 1 MiB, the reader and the hash took turns on every piece).
constexpr size_t SOURCE_PIECE_BYTES = 512 << 10;

ZstdFailure FailureOf(size_t code) {
    switch (ZSTD_getErrorCode(code)) {
        case ZSTD_error_frameParameter_windowTooLarge:
            return ZstdFailure::WindowTooLarge;
        case ZSTD_error_checksum_wrong:
            return ZstdFailure::BadChecksum;
        case ZSTD_error_memory_allocation:
            return ZstdFailure::NoMemory;
        default:
            return ZstdFailure::Damaged;
    }
}

}  // namespace

// The decompressor and its input buffers, filled in turn.
struct ZstdReader::Stream {
    ZSTD_DCtx* context = nullptr;
    std::unique_ptr<u8[]> in;
    size_t inBytes = 0;
    int turn = 0;
    ZSTD_inBuffer input{nullptr, 0, 0};
    ~Stream() { ZSTD_freeDCtx(context); }
};

ZstdReader::ZstdReader(std::unique_ptr<File> source, int windowLogMax)
    : source_(std::move(source)), windowLogMax_(windowLogMax) {}

ZstdReader::~ZstdReader() = default;

bool ZstdReader::Open() {
    stream_.reset(new (std::nothrow) Stream);
    if (!stream_)
        return Fail(ZstdFailure::NoMemory, "no memory for the decompressor");
    stream_->context = ZSTD_createDCtx();
    stream_->inBytes = std::max<size_t>(ZSTD_DStreamInSize(), SOURCE_PIECE_BYTES);
    stream_->in.reset(new (std::nothrow) u8[STORED_PIECES * stream_->inBytes]);
    if (stream_->context == nullptr || !stream_->in)
        return Fail(ZstdFailure::NoMemory, "no memory for the decompressor");
    const size_t set = ZSTD_DCtx_setParameter(stream_->context, ZSTD_d_windowLogMax, windowLogMax_);
    if (ZSTD_isError(set))
        return Fail(ZstdFailure::NoMemory, ZSTD_getErrorName(set));
    return true;
}

bool ZstdReader::Fail(ZstdFailure failure, const char* detail) {
    if (failure_ == ZstdFailure::None) {
        failure_ = failure;
        detail_ = detail;
    }
    return false;
}

// The next piece of stored bytes into the buffer whose turn it is. False at the
// source's end (a clean end when the last frame was complete) or on a failure.
bool ZstdReader::Refill() {
    if (source_ == nullptr)
        return Fail(ZstdFailure::Truncated, "the stream is closed");
    u8* buffer = stream_->in.get() + static_cast<size_t>(stream_->turn) * stream_->inBytes;
    const size_t n = source_->Read(buffer, 1, stream_->inBytes);
    if (n == 0) {
        if (sawFrame_ && atFrameEnd_) {
            ended_ = true;
            return false;
        }
        return Fail(ZstdFailure::Truncated,
                    sawFrame_ ? "the stream ends inside a frame" : "the stream holds no frame");
    }
    read_ += n;
    if (observer_ != nullptr && !observer_->Stored(buffer, n))
        return Fail(ZstdFailure::ObserverFailed, "the stored bytes were refused");
    stream_->turn = (stream_->turn + 1) % STORED_PIECES;
    stream_->input = ZSTD_inBuffer{buffer, n, 0};
    return true;
}

size_t ZstdReader::Decompress(u8* out, size_t bytes) {
    ZSTD_outBuffer output{out, bytes, 0};
    while (output.pos < output.size && failure_ == ZstdFailure::None && !ended_) {
        ZSTD_inBuffer& input = stream_->input;
        if (needInput_ && input.pos == input.size && !Refill())
            break;
        const size_t before = input.pos;
        const size_t made = output.pos;
        const size_t hint = ZSTD_decompressStream(stream_->context, &output, &input);
        consumed_ += input.pos - before;
        if (ZSTD_isError(hint)) {
            Fail(FailureOf(hint), ZSTD_getErrorName(hint));
            break;
        }
        // A call that took and gave nothing (the output was full at a frame's end)
        // leaves the stream where it stood.
        if (input.pos > before || output.pos > made) {
            sawFrame_ = true;
            atFrameEnd_ = hint == 0;
        }
        // With room left for output and no input left, the decompressor waits for
        // stored bytes; with the output full it may still hold some to give out.
        needInput_ = input.pos == input.size && output.pos < output.size;
    }
    position_ += output.pos;
    return output.pos;
}

size_t ZstdReader::Read(void* buffer, size_t size, size_t count) {
    if (size == 0 || count == 0 || !stream_)
        return 0;
    if (count > ~size_t{0} / size)
        count = ~size_t{0} / size;
    return Decompress(static_cast<u8*>(buffer), size * count) / size;
}

bool ZstdReader::Seek(i64 offset, int whence) {
    u64 target = 0;
    if (whence == SEEK_SET && offset >= 0) {
        target = static_cast<u64>(offset);
    } else if (whence == SEEK_CUR && offset >= 0) {
        target = position_ + static_cast<u64>(offset);
    } else {
        return false;
    }
    if (target < position_ || !stream_)
        return false;
    u8 dropped[DROP_BYTES];
    while (position_ < target) {
        const u64 left = target - position_;
        const size_t n = left < DROP_BYTES ? static_cast<size_t>(left) : DROP_BYTES;
        if (Decompress(dropped, n) != n)
            return false;
    }
    return true;
}

bool ZstdReader::Close() {
    if (source_ == nullptr)
        return true;
    const bool closed = source_->Close();
    source_.reset();
    return closed;
}
