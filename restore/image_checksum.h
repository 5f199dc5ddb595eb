// The check of an image against the digest it is to have: the one given on the
// command line (-sha256:HEX) or the one in the checksum file beside it. The jobs
// that write a disk hash the image in the copy's own pass (PassCheck) and put the
// boot signature on the disk only when it matched; -checkfirst and the inspection
// hash it whole before anything else (ImageMatchesChecksum).
#pragma once

#include <memory>
#include <optional>

#include "base/job_options.h"
#include "base/report.h"
#include "digest/sha256_stream.h"
#include "platform/file.h"

class CompressedImage;

enum class ExpectedDigest {
    None,     // neither -sha256 nor a checksum file: nothing to check against
    Given,    // the digest the image must have
    Refused,  // the refusal's text was shown: the job stops before it writes
};

// The digest options.imageFile must have: options.sha256 when given (the checksum
// file is not looked at then), else the one in "<image>.sha256". Refused when the
// value of -sha256 is not 64 hex digits, or when the checksum file cannot be read or
// is not one line of sha256sum (the cause goes to the debug output).
ExpectedDigest ReadExpectedDigest(Reporter& reporter, const JobOptions& options,
                                  Sha256Digest* digest);

// The pre-pass of -checkfirst: hashes the whole of image, with the status text and
// progress of a copy, and compares the hash with expected. False after the refusal's
// error text when it does not match, when the image cannot be read (the cause goes
// to the debug output) or the run is interrupted. image is left where it was.
bool WholeImageMatches(Reporter& reporter, const wchar_t* imageFile, File& image,
                       const Sha256Digest& expected);

// WholeImageMatches of the image as stored: image itself, or for a compressed one
// (compressed, which image is) the stored file opened once more by its name.
bool StoredImageMatches(Reporter& reporter, const wchar_t* imageFile, File& image,
                        const CompressedImage* compressed, const Sha256Digest& expected);

// Hashes the whole of image (the open file of options.imageFile) with the status
// text and progress of a copy, and compares the hash with the expected one
// (ReadExpectedDigest). True when there is nothing to check against or the image
// matches; false after the refusal's error text when it does not, when the expected
// digest is refused, or when the image cannot be read (the cause goes to the debug
// output) or the run is interrupted. image is left at the position it had. With
// known, the image's digest was taken already (a compressed image's stored bytes, as
// they were read) and is compared in place of hashing image.
bool ImageMatchesChecksum(Reporter& reporter, const JobOptions& options, File& image,
                          const Sha256Digest* known = nullptr);

// The check in the copy's own pass: the job hands every byte it reads of the image to
// Add, from the first to the last it needs, in order and each once, and Matches reads
// and hashes whatever follows up to the file's end and compares. The hash runs on a
// thread of its own: a piece given to Add stays unchanged until BUFFERS - 1 more Adds,
// a Wait or Matches have returned (the job takes turns with BUFFERS buffers). Without an expected
// digest nothing is hashed and Matches is true.
class PassCheck {
  public:
    // The buffers a job reads its image into in turn while checking: the hash may hold
    // all but one, so that it catches up while the job waits on its disk.
    static constexpr size_t BUFFERS = 4;

    explicit PassCheck(const std::optional<Sha256Digest>& expected);

    bool Checking() const { return hasher_ != nullptr; }
    // For a compressed image (nullptr: none) the digest is the one of its stored
    // bytes, which it hashes as they are read: Add takes nothing then, and Matches
    // reads the image to the end of its stored stream.
    void OverStoredBytes(CompressedImage* compressed) { stored_ = compressed; }
    // False once hashing failed.
    bool Add(const void* data, size_t bytes);
    // Waits until the last piece is hashed, so that the caller may change it.
    bool Wait();
    // True when the image from its first byte to its end has the expected digest.
    // false when it does not, or when the rest of image could not be read.
    bool Matches(File& image);

  private:
    // Hashes a stream's bytes from where it stands to its end.
    bool HashToEnd(File& image);

    bool StoredMatches();

    Sha256Digest expected_;
    std::unique_ptr<BackgroundSha256> hasher_;
    CompressedImage* stored_ = nullptr;
};
