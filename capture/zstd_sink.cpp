/*
 * Gathers the compressor's output into one buffer and passes it on in pieces of PIECE_BYTES;
 * Finish sends the shorter rest. Start has to succeed before the first write, since it allocates
 * the buffer that Room and Put share. The level functions turn the image's name and the option's
 * text into a compression level.
 */
#include "capture/zstd_sink.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "compress/zstd_frames.h"

namespace {

// The pieces the compressed bytes go on in.
constexpr size_t PIECE_BYTES = 256 << 10;

bool EndsInZst(const wchar_t* name) {
    const size_t n = std::wcslen(name);
    return n >= 4 && wcscasecmp(name + n - 4, L".zst") == 0;
}

}  // namespace

bool ZstdSink::Start(int level, u64 length) {
    piece_.reset(new (std::nothrow) u8[PIECE_BYTES]);
    return piece_ != nullptr && writer_.Start(level, length);
}

// Never offers zero bytes: Put empties a full piece at once, so filled_ stays below PIECE_BYTES
// between calls.
u8* ZstdSink::Room(size_t* bytes) {
    *bytes = PIECE_BYTES - filled_;
    return piece_.get() + filled_;
}

bool ZstdSink::Put(const u8* bytes, size_t n) {
    // Bytes the compressor wrote into the room are in place already.
    if (n > 0 && bytes == piece_.get() + filled_) {
        filled_ += n;
        if (filled_ < PIECE_BYTES)
            return true;
        filled_ = 0;
        return next_.Write(piece_.get(), PIECE_BYTES);
    }
    // With 200 KiB gathered, 100 KiB more complete the piece with 56 KiB and start the next with
    // 44.
    while (n > 0) {
        const size_t m = n < PIECE_BYTES - filled_ ? n : PIECE_BYTES - filled_;
        std::memcpy(piece_.get() + filled_, bytes, m);
        filled_ += m;
        bytes += m;
        n -= m;
        if (filled_ == PIECE_BYTES) {
            filled_ = 0;
            if (!next_.Write(piece_.get(), PIECE_BYTES))
                return false;
        }
    }
    return true;
}

bool ZstdSink::Finish() {
    // Ending the stream can still put bytes, so the rest is measured only afterwards.
    if (!writer_.End())
        return false;
    const size_t rest = filled_;
    filled_ = 0;
    return rest == 0 || next_.Write(piece_.get(), rest);
}

int ZstdLevelOf(const wchar_t* imageFile, const wchar_t* zstdLevel) {
    if (zstdLevel == nullptr)
        return imageFile != nullptr && EndsInZst(imageFile) ? ZSTD_IMAGE_LEVEL_DEFAULT : 0;
    if (*zstdLevel == 0)
        return ZSTD_IMAGE_LEVEL_DEFAULT;
    int level = 0;
    for (const wchar_t* p = zstdLevel; *p != 0; ++p) {
        // Checking the level before it grows keeps it at 199 or less, so a long number cannot
        // overflow.
        if (*p < L'0' || *p > L'9' || level > ZSTD_IMAGE_LEVEL_MAX)
            return -1;
        level = level * 10 + (*p - L'0');
    }
    return level >= ZSTD_IMAGE_LEVEL_MIN && level <= ZSTD_IMAGE_LEVEL_MAX ? level : -1;
}

int ZstdLevelChecked(Reporter& reporter, const wchar_t* imageFile, const wchar_t* zstdLevel) {
    const int level = ZstdLevelOf(imageFile, zstdLevel);
    if (level < 0)
        reporter.Error(TextId::ZstdLevelRefused, ZSTD_IMAGE_LEVEL_MIN, ZSTD_IMAGE_LEVEL_MAX);
    return level;
}
