// A capture's image stored as one zstd stream: the sink compresses every byte the
// capture writes and hands the compressed ones to the next sink, which hashes and
// writes them, so that the checksum file covers the stored bytes.
#pragma once

#include <memory>

#include "base/types.h"
#include "capture/image_output.h"
#include "compress/zstd_writer.h"

class ZstdSink : public ImageSink, private ZstdOutput {
  public:
    explicit ZstdSink(ImageSink& next) : next_(next), writer_(*this) {}
    // The compressor at level; length is the image's length when known (the frame
    // records it and its end checks it). False without memory.
    bool Start(int level, u64 length = ZstdWriter::UNKNOWN_LENGTH);
    // The image's length, once known and before the first byte.
    bool SetLength(u64 length) { return writer_.SetLength(length); }
    bool Write(const void* data, size_t bytes) override { return writer_.Add(data, bytes); }
    // Runs of zeros are compressed as zeros: they cost the stream next to nothing.
    bool Skip(u64 bytes) override { return writer_.AddZeros(bytes); }
    // Ends the stream and hands over the rest of it; the next sink is finished by its
    // owner.
    bool Finish();

  private:
    // Gathers the compressed bytes into whole pieces for the next sink, so that it
    // gets the same writes for the same image however the compressing threads hand
    // their bytes over.
    bool Put(const u8* bytes, size_t n) override;
    // The rest of the piece being filled: the compressor writes there itself.
    u8* Room(size_t* bytes) override;

    ImageSink& next_;
    ZstdWriter writer_;
    std::unique_ptr<u8[]> piece_;
    size_t filled_ = 0;
};

// The compression level a capture's options ask for: 0 for a raw image (a name not
// ending in ".zst", no -zstd), else the level (-zstd:N, or the default for ".zst"
// and a bare -zstd). -1 when the -zstd value is no level the capture takes.
int ZstdLevelOf(const wchar_t* imageFile, const wchar_t* zstdLevel);

// ZstdLevelOf, with a level it refuses reported (its text, before anything is
// written); -1 then.
int ZstdLevelChecked(Reporter& reporter, const wchar_t* imageFile, const wchar_t* zstdLevel);
