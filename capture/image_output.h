// Where a capture's image goes, front to back, hashed on the way: a file (on the host
// or a web server) that grows beside its final name and takes its place with its
// checksum file when complete, or standard output ("-"), which gets the bytes alone.
#pragma once

#include <memory>
#include <string>

#include "base/report.h"
#include "base/types.h"
#include "capture/captures.h"
#include "digest/minisign.h"
#include "digest/sha256_stream.h"
#include "platform/file.h"

// The output name that means standard output.
bool IsStandardOutputName(const wchar_t* imageFile);

// The image's bytes and runs of zeros, in the order they stand in the image.
class ImageSink {
  public:
    virtual ~ImageSink() = default;
    virtual bool Write(const void* data, size_t bytes) = 0;
    // Zeros that a fresh file may leave as a hole.
    virtual bool Skip(u64 bytes) = 0;
};

// A sink that hashes every byte as it hands it to a file: the bytes are copied into
// buffers taken in turn, and each full buffer goes to the hash's own thread, which
// may hold all but one of them while the next one fills: the hash never waits for a
// handover, and the caller may refill its own buffer at once. A seekable file gets
// its runs of zeros as holes.
class HashingSink : public ImageSink {
  public:
    // The copy buffers taken in turn.
    static constexpr int COPIES = 4;

    HashingSink(File& file, bool seekable) : file_(file), seekable_(seekable), hash_(COPIES - 1) {}
    // The copy buffers; false when there is no memory for them.
    bool Allocate();
    bool Write(const void* data, size_t bytes) override;
    bool Skip(u64 bytes) override;
    // Gives a file that ends in a hole its length and takes the digest of all bytes.
    bool Finish(Sha256Digest* digest);

  private:
    // Copies bytes of data (zeros for nullptr) for the hash.
    bool Hash(const void* data, size_t bytes);
    // Hands the buffer being filled to the hash's thread.
    bool HandOver();

    File& file_;
    const bool seekable_;
    std::unique_ptr<u8[]> copies_;  // COPIES buffers taken in turn
    int turn_ = 0;
    size_t filled_ = 0;  // bytes in the buffer being filled
    i64 length_ = 0;
    bool skippedLast_ = false;
    BackgroundSha256 hash_;
};

// The output of one capture. For a file, the image grows under its partial name;
// for standard output, there is no partial name, no rename and no checksum file.
class ImageTarget {
  public:
    // zstdLevel is the compression level of an image stored as a zstd stream, 0 for
    // a raw one.
    explicit ImageTarget(const wchar_t* imageFile, int zstdLevel = 0);
    // Creates the partial file or takes standard output; nullptr when it cannot. The
    // bytes written are counted in the run's facts, when reporter keeps them.
    File* Open(Reporter& reporter);
    File* file() { return file_.get(); }
    bool ToStream() const { return stream_; }
    // Standard output, a web server or a compressed image: written strictly in order,
    // without seeks and holes.
    bool InOrder() const { return inOrder_; }
    // The level of a compressed image; 0 for a raw one.
    int ZstdLevel() const { return zstdLevel_; }
    const std::wstring& PartialName() const { return partial_; }
    // The key the checksum file is signed with when the image is put in place; none
    // when nullptr. It must live until Commit.
    void SignWith(const MinisignSecretKey* key) { signingKey_ = key; }
    // After the last byte, the file closed: a file is put in place with its checksum
    // file, signed when a key is given (PutImageInPlace); standard output has its digest
    // reported, to the debug output and as a status, and counts as placed.
    ImagePlacement Commit(Reporter& reporter, const Sha256Digest& digest);
    // Closes the output; a partial file that was made is removed.
    void Abandon();

  private:
    const wchar_t* imageFile_;
    const bool stream_;
    const int zstdLevel_;
    const bool inOrder_;
    std::wstring partial_;
    std::unique_ptr<File> file_;
    bool opened_ = false;
    const MinisignSecretKey* signingKey_ = nullptr;
};
