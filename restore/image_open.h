// Opening an image for reading, however it is stored: as its bytes, or as one zstd
// stream (told by its magic number, never by its name), which the jobs then read as
// the bytes it decompresses to.
#pragma once

#include <memory>
#include <vector>

#include "base/job_options.h"
#include "base/report.h"
#include "base/types.h"
#include "compress/zstd_reader.h"
#include "digest/sha256_stream.h"
#include "platform/file.h"

// A stored zstd stream read as the image it holds. Like standard input it is read once,
// in order (Sequential): it keeps the first KEPT_BYTES of the image, so that the checks'
// probe of the head and the copy's own read of it both come from bytes decompressed
// once, and beyond them it seeks only forward. When asked to, it hashes every stored
// byte on its way to the decompressor, so that the image is checked against the digest
// of the file as stored. A failure of the stream is named on the debug output once,
// when it is met.
class CompressedImage : public File {
  public:
    static constexpr size_t KEPT_BYTES = 64 << 10;

    CompressedImage(std::unique_ptr<File> stored, bool storedSequential, bool hashStored,
                    Reporter& reporter);
    ~CompressedImage() override;
    CompressedImage(const CompressedImage&) = delete;
    CompressedImage& operator=(const CompressedImage&) = delete;

    // The decompressor, and the image's start decompressed into the bytes kept. False
    // when the decompressor cannot be had or the first frame asks for more memory than
    // the reader allows: both are reported, and nothing is to be read then.
    bool Open();

    size_t Read(void* buffer, size_t size, size_t count) override;
    size_t Write(const void*, size_t, size_t) override { return 0; }
    bool Seek(i64 offset, int whence) override;
    i64 Tell() override { return static_cast<i64>(position_); }
    bool Flush() override { return true; }
    bool Close() override;
    bool Sequential() const override { return true; }
    // EIO once the stream failed, so that a read cut short by it is not taken for the
    // image's end.
    int ReadError() const override;

    // True when the stored bytes can be read only once (standard input).
    bool StoredSequential() const { return storedSequential_; }
    ZstdFailure failure() const { return reader_.failure(); }
    // True once the stored stream was read to its end: every frame whole, nothing behind.
    bool AtEnd() const { return reader_.AtEnd(); }
    // The stored bytes read so far, and the image's bytes decompressed so far.
    u64 StoredBytes() const { return reader_.StoredBytesRead(); }
    u64 ImageBytes() const { return static_cast<u64>(readerPosition_); }
    // Reads and drops the rest of the image, so that the whole stored stream has been
    // read; false when it fails before its end.
    bool ReadToEnd();
    // The SHA-256 of the stored bytes from the first to the last, once AtEnd; once only.
    // False without the hash, which was not asked for.
    bool StoredDigest(Sha256Digest* digest);

  private:
    class StoredHash;
    size_t ReadOn(u8* out, size_t bytes);
    void NoteFailure();

    bool storedSequential_;
    Reporter& reporter_;
    std::unique_ptr<StoredHash> hash_;
    ZstdReader reader_;
    std::vector<u8> kept_;
    u64 position_ = 0;
    i64 readerPosition_ = 0;
    bool failureNoted_ = false;
};

enum class ImageOpening {
    Opened,
    NotOpened,  // the name cannot be opened: the job shows its own open failure
    Refused,    // the image cannot be read at all; the refusal was reported
};

// An image opened for reading: file is what the job reads (the CompressedImage, when
// the stored file is a zstd stream, compressed pointing at it).
struct OpenedImage {
    ImageOpening opening = ImageOpening::NotOpened;
    std::unique_ptr<File> file;
    CompressedImage* compressed = nullptr;
    TextId refusal = TextId::ImageOpenForReadFailed;  // the text shown when Refused
};

// Opens name through Host().files and looks at its first bytes: a zstd frame is handed
// over as a CompressedImage that owns the stored file, anything else as the file itself,
// at its first byte. The stored bytes are hashed unless checkedBy (the job's options)
// says that there can be no digest to match (MayHaveExpectedDigest).
OpenedImage OpenImageForReading(Reporter& reporter, const wchar_t* name,
                                const JobOptions* checkedBy = nullptr);

// Whether options.imageFile may be read as the image written onto DSKn:
// (options.deviceNumber): neither a character device nor that disk itself. false
// after the refusal's text.
bool ImageSourceUsable(Reporter& reporter, const JobOptions& options);

// Whether the image of options may have a digest to match (-sha256, or a checksum file
// beside a named image): a compressed image's stored bytes are hashed only then.
bool MayHaveExpectedDigest(const JobOptions& options);

// True when the image can be read only once: standard input, or a stream stored there.
bool ReadOnlyOnce(const OpenedImage& image);

// Writes the flat image image, which the KRV restore opened and found to be one, as
// WriteFlatImage writes options.imageFile.
int WriteOpenedFlatImage(Reporter& reporter, const JobOptions& options, OpenedImage image);
