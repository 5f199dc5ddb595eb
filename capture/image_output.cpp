/*
 * Hashes an image while writing it front to back, then puts the file in place or, for standard
 * output, reports its digest. HashingSink copies each piece into its buffers for the hash and
 * sends the same bytes to the file, so Allocate must succeed before the first Write or Skip, and
 * Finish follows the last one. ImageTarget owns that file: Open comes first, then Commit with the
 * finished digest, or Abandon to drop the output.
 */
#include "capture/image_output.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "capture/captures.h"
#include "digest/sha256_file.h"
#include "platform/counted_file.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

// Each copy buffer: the bytes are gathered there and handed to the hash's thread a
// buffer at a time, so that small pieces cost no handover each.
constexpr size_t COPY_BYTES = 256 << 10;
// Zeros for the hash and for the streams that take no holes.
constexpr size_t ZERO_BYTES = 64 << 10;
const u8 ZEROS[ZERO_BYTES] = {};

// A name on a web server, which takes its files by upload, in order.
bool IsWebName(const wchar_t* name) {
    return std::wcsncmp(name, L"http://", 7) == 0 || std::wcsncmp(name, L"https://", 8) == 0;
}

}  // namespace

bool IsStandardOutputName(const wchar_t* imageFile) {
    return imageFile != nullptr && std::wcscmp(imageFile, L"-") == 0;
}

bool HashingSink::Allocate() {
    copies_.reset(new (std::nothrow) u8[COPIES * COPY_BYTES]);
    return copies_ != nullptr;
}

bool HashingSink::Hash(const void* data, size_t bytes) {
    const u8* p = static_cast<const u8*>(data);
    while (bytes > 0) {
        u8* copy = copies_.get() + static_cast<size_t>(turn_) * COPY_BYTES;
        // A piece may straddle buffers: with 200 KiB filled, 100 KiB more is split into 56 KiB
        // that completes this buffer and 44 KiB that starts the next.
        const size_t n = bytes < COPY_BYTES - filled_ ? bytes : COPY_BYTES - filled_;
        if (p != nullptr) {
            std::memcpy(copy + filled_, p, n);
            p += n;
        } else {
            std::memset(copy + filled_, 0, n);
        }
        filled_ += n;
        bytes -= n;
        if (filled_ == COPY_BYTES && !HandOver())
            return false;
    }
    return true;
}

bool HashingSink::HandOver() {
    // Finish comes here even when the last byte just filled a buffer, or when there were no bytes;
    // nothing is left to add then.
    if (filled_ == 0)
        return true;
    const u8* copy = copies_.get() + static_cast<size_t>(turn_) * COPY_BYTES;
    const bool added = hash_.Add(copy, filled_);
    turn_ = (turn_ + 1) % COPIES;
    filled_ = 0;
    return added;
}

bool HashingSink::Write(const void* data, size_t bytes) {
    if (bytes == 0)
        return true;
    if (!Hash(data, bytes) || file_.Write(data, 1, bytes) != bytes)
        return false;
    length_ += static_cast<i64>(bytes);
    skippedLast_ = false;
    return true;
}

bool HashingSink::Skip(u64 bytes) {
    if (bytes == 0)
        return true;
    for (u64 left = bytes; left > 0;) {
        // The hash must see the zeros even where the file gets a hole: 200 KiB is hashed as three
        // pieces of 64 KiB and one of 8, then passed over with a single seek.
        const size_t n = left < ZERO_BYTES ? static_cast<size_t>(left) : ZERO_BYTES;
        if (!Hash(nullptr, n) || (!seekable_ && file_.Write(ZEROS, 1, n) != n))
            return false;
        left -= n;
    }
    if (seekable_ && !file_.Seek(static_cast<i64>(bytes), SEEK_CUR))
        return false;
    length_ += static_cast<i64>(bytes);
    skippedLast_ = true;
    return true;
}

bool HashingSink::Finish(Sha256Digest* digest) {
    // Seeking past the end does not lengthen a file by itself; without this, an image ending in
    // zeros would stop at its last written byte.
    if (seekable_ && skippedLast_ && !file_.ExtendTo(length_))
        return false;
    return HandOver() && hash_.Finish(digest);
}

// Only the pointer to the name is kept, so the name must outlive this object.
ImageTarget::ImageTarget(const wchar_t* imageFile, int zstdLevel)
    : imageFile_(imageFile),
      stream_(IsStandardOutputName(imageFile)),
      zstdLevel_(zstdLevel),
      inOrder_(stream_ || IsWebName(imageFile) || zstdLevel > 0) {
    if (!stream_)
        partial_ = PartialImageName(imageFile);
}

File* ImageTarget::Open(Reporter& reporter) {
    file_ = Host().files.OpenFile(stream_ ? imageFile_ : partial_.c_str(), FileMode::Create);
    opened_ = file_ != nullptr;
    if (RunFacts* facts = reporter.Facts(); facts != nullptr && file_) {
        auto counted =
            std::make_unique<CountedFile>(std::move(file_), nullptr, &facts->imageBytesWritten);
        if (!stream_)
            counted->NoteLengthAtClose(&facts->image.storedBytes, &facts->image.storedSizeKnown);
        file_ = std::move(counted);
    }
    return file_.get();
}

ImagePlacement ImageTarget::Commit(Reporter& reporter, const Sha256Digest& digest) {
    if (file_)
        file_->Close();
    if (RunFacts* facts = reporter.Facts(); facts != nullptr) {
        // Recorded before the placement, so the digest stands in the facts even when the placement
        // fails.
        facts->image.sha256 = HexDigits(digest.bytes, SHA256_BYTES);
        facts->image.compression = zstdLevel_ > 0 ? "zstd" : "";
    }
    if (!stream_)
        return PutImageInPlace(reporter, partial_.c_str(), imageFile_, digest, signingKey_);
    char hex[2 * SHA256_BYTES + 1] = {};
    // Each call writes two digits and a terminator, which the next call overwrites; the last one
    // ends the text.
    for (size_t i = 0; i < SHA256_BYTES; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(digest.bytes[i]));
    reporter.Debug(1, TextId::StreamedImageDigest, hex);
    reporter.Status(TextId::StreamedImageDigest, hex);
    return ImagePlacement::Placed;
}

void ImageTarget::Abandon() {
    // When Open failed, nothing was made here, so a file of the partial name is left alone.
    if (!opened_)
        return;
    if (file_)
        file_->Close();
    file_.reset();
    opened_ = false;
    if (!stream_)
        Host().files.Remove(partial_.c_str());
}
