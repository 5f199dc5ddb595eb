/*
 * Decides whether an image has the SHA-256 digest expected of it, either by hashing the file up
 * front or alongside a copy. ReadExpectedDigest settles where the digest comes from, and its out
 * parameter counts only when the answer is Given. Up front, ImageMatchesChecksum takes that digest
 * and either compares a known one or lets WholeImageMatches hash the file. During a copy, a
 * PassCheck is fed through Add and settled by Matches, which finishes the hash. The up-front
 * functions report their own refusals, while PassCheck just returns false and leaves the message
 * to its caller.
 */
#include "restore/image_checksum.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "base/progress_meter.h"
#include "digest/minisign.h"
#include "digest/sha256_file.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "restore/image_open.h"
#include "restore/image_signature.h"

namespace {

// What Matches reads of an image behind the bytes the copy needed, at a time.
constexpr size_t REST_CHUNK_BYTES = 65536;

}  // namespace

bool WholeImageMatches(Reporter& reporter, const wchar_t* imageFile, File& image,
                       const Sha256Digest& expected) {
    reporter.Status(TextId::ImageChecking);
    const i64 position = image.Tell();
    std::optional<ProgressMeter> progress;
    u64 reported = 0;
    bool interrupted = false;
    Sha256Digest actual;
    // Returning false from the callback stops the hashing, so an interrupt also ends with hashed
    // false. The interrupted flag tells the two apart and therefore has to be tested first.
    const bool hashed = HashWholeFile(image, &actual, [&](u64 done, u64 total) {
        if (Host().interrupts.Signal() != 0) {
            interrupted = true;
            return false;
        }
        // The meter counts what was hashed since the last call, of the whole length.
        if (!progress)
            progress.emplace(reporter, total);
        // done is a running total: after calls with 65536 and 131072 the second advances the meter
        // by 65536.
        progress->Advance(done - reported);
        reported = done;
        return true;
    });
    reporter.ProgressLine(TextId::ProgressLineWipe);
    if (interrupted) {
        reporter.Error(TextId::OperationInterrupted);
        return false;
    }
    // A read failure shows the same error as a wrong digest; only the debug output tells them
    // apart.
    if (!hashed) {
        reporter.Debug(1, TextId::ImageHashReadFailed, imageFile);
        reporter.Error(TextId::ImageChecksumMismatch);
        return false;
    }
    if (actual != expected) {
        reporter.Error(TextId::ImageChecksumMismatch);
        return false;
    }
    // The position is put back only after a match; on the earlier refusals image stays wherever
    // hashing left it.
    if (position < 0 || !image.Seek(position, SEEK_SET)) {
        reporter.Error(TextId::ImageFileOperationError);
        return false;
    }
    return true;
}

bool StoredImageMatches(Reporter& reporter, const wchar_t* imageFile, File& image,
                        const CompressedImage* compressed, const Sha256Digest& expected) {
    if (compressed == nullptr)
        return WholeImageMatches(reporter, imageFile, image, expected);
    // A second handle reads the stored bytes from the start, so the position of image is not
    // disturbed.
    std::unique_ptr<File> stored = Host().files.OpenFile(imageFile, FileMode::Read);
    if (!stored) {
        reporter.Error(TextId::ImageOpenForReadFailed, imageFile);
        return false;
    }
    const bool matches = WholeImageMatches(reporter, imageFile, *stored, expected);
    stored->Close();
    return matches;
}

namespace {

// The digest the image is checked against, for the run's record.
ExpectedDigest NoteDigest(Reporter& reporter, ExpectedDigest expected, const Sha256Digest& digest) {
    // Only Given guarantees a parsed digest, so nothing is recorded for None or Refused.
    if (RunFacts* facts = reporter.Facts(); facts != nullptr && expected == ExpectedDigest::Given)
        facts->image.sha256 = HexDigits(digest.bytes, SHA256_BYTES);
    return expected;
}

ExpectedDigest ExpectedDigestOf(Reporter& reporter, const JobOptions& options,
                                Sha256Digest* digest);

}  // namespace

ExpectedDigest ReadExpectedDigest(Reporter& reporter, const JobOptions& options,
                                  Sha256Digest* digest) {
    // digest is passed on by reference and read inside NoteDigest, after ExpectedDigestOf has
    // filled it, so the order in which the arguments are evaluated does not matter.
    return NoteDigest(reporter, ExpectedDigestOf(reporter, options, digest), *digest);
}

namespace {

// The sources are tried in a fixed order, and a refusal by an earlier one is final: a malformed
// option value does not fall back to the checksum file.
ExpectedDigest ExpectedDigestOf(Reporter& reporter, const JobOptions& options,
                                Sha256Digest* digest) {
    // With trusted keys only a signed checksum file vouches for the image.
    if (HasTrustedKeys(options))
        return ReadSignedDigest(reporter, options, digest) ? ExpectedDigest::Given
                                                           : ExpectedDigest::Refused;
    if (options.sha256 != nullptr) {
        if (ParseSha256Hex(options.sha256, digest))
            return ExpectedDigest::Given;
        reporter.Error(TextId::Sha256OptionMalformed);
        return ExpectedDigest::Refused;
    }
    // Standard input has no checksum file beside it: only -sha256: or -checksum:
    // checks it.
    const std::wstring checksumFile = ChecksumFileOf(options);
    if (checksumFile.empty())
        return ExpectedDigest::None;
    std::string text;
    int openError = 0;
    const SmallFileState read =
        ReadSmallFile(checksumFile.c_str(), CHECKSUM_FILE_MAX_BYTES, &text, &openError);
    // A checksum file named on the command line must be there.
    if (read == SmallFileState::Absent && options.checksumFile == nullptr)
        return ExpectedDigest::None;
    if (read == SmallFileState::Read && ParseChecksumLine(text, digest))
        return ExpectedDigest::Given;
    if (openError != 0) {
        // The host could not open it this time: no word on the image.
        reporter.Debug(1, TextId::FileOpenFailedCause, checksumFile.c_str(),
                       std::strerror(openError));
        reporter.Error(TextId::ChecksumFileNotOpened, checksumFile.c_str());
        return ExpectedDigest::Refused;
    }
    // A checksum file that says nothing cannot vouch for the image.
    const bool unreadable = read == SmallFileState::Absent || read == SmallFileState::Unreadable;
    // Reached by a file that was read but did not parse, and by a named file that is absent
    // without an open error. Refusing here keeps a damaged checksum file from counting as None,
    // which would let the image pass unchecked.
    reporter.Status(TextId::ImageChecking);
    reporter.Debug(1, unreadable ? TextId::ChecksumFileUnreadable : TextId::ChecksumFileMalformed,
                   checksumFile.c_str());
    reporter.Error(TextId::ImageChecksumMismatch);
    return ExpectedDigest::Refused;
}

}  // namespace

bool ImageMatchesChecksum(Reporter& reporter, const JobOptions& options, File& image,
                          const Sha256Digest* known) {
    Sha256Digest expected;
    switch (ReadExpectedDigest(reporter, options, &expected)) {
        case ExpectedDigest::None:
            return true;
        case ExpectedDigest::Refused:
            return false;
        case ExpectedDigest::Given:
            break;
    }
    if (known == nullptr)
        return WholeImageMatches(reporter, options.imageFile, image, expected);
    if (*known == expected)
        return true;
    reporter.Error(TextId::ImageChecksumMismatch);
    return false;
}

// Without an expected digest hasher_ stays null, and that null is what makes Add, Wait and Matches
// succeed without work. The hasher may hold BUFFERS - 1 = 3 pieces, which leaves the job one
// buffer to fill.
PassCheck::PassCheck(const std::optional<Sha256Digest>& expected) {
    if (expected) {
        expected_ = *expected;
        hasher_ = std::make_unique<BackgroundSha256>(BUFFERS - 1);
    }
}

bool PassCheck::Add(const void* data, size_t bytes) {
    return !hasher_ || stored_ != nullptr || hasher_->Add(data, bytes);
}

bool PassCheck::Wait() {
    return !hasher_ || hasher_->Wait();
}

bool PassCheck::Matches(File& image) {
    if (!hasher_)
        return true;
    // Pieces still queued are finished first, so that a hashing failure ends the check before more
    // is read.
    if (!hasher_->Wait())
        return false;
    if (stored_ != nullptr)
        return StoredMatches();
    // Whatever lies behind the bytes the copy needed belongs to the image too.
    if (image.Sequential()) {
        Sha256Digest actual;
        return HashToEnd(image) && hasher_->Finish(&actual) && actual == expected_;
    }
    // The rest is hashed from where image stands, so it must stand right behind the last byte
    // given to Add; a gap or an overlap would change the digest.
    const i64 position = image.Tell();
    if (position < 0 || !image.Seek(0, SEEK_END))
        return false;
    const i64 end = image.Tell();
    if (end < position || !image.Seek(position, SEEK_SET))
        return false;
    u64 left = static_cast<u64>(end - position);
    // With 100000 bytes left the buffer takes 65536, and the loop reads 65536 and then 34464. With
    // nothing left the buffer is empty and the loop is skipped.
    std::vector<u8> rest(left < REST_CHUNK_BYTES ? static_cast<size_t>(left) : REST_CHUNK_BYTES);
    while (left != 0) {
        const size_t want = left < rest.size() ? static_cast<size_t>(left) : rest.size();
        if (image.Read(rest.data(), 1, want) != want)
            return false;
        // The same buffer is refilled on the next turn, so the hash must be done with it before
        // then.
        if (!hasher_->Add(rest.data(), want) || !hasher_->Wait())
            return false;
        left -= want;
    }
    Sha256Digest actual;
    return hasher_->Finish(&actual) && actual == expected_;
}

bool PassCheck::StoredMatches() {
    // The whole stored stream: every frame behind the bytes the copy needed, and
    // nothing behind the last one.
    Sha256Digest actual;
    // The digest is asked for only after the stream was read to its end, since the bytes are
    // hashed as they are read.
    return stored_->ReadToEnd() && stored_->StoredDigest(&actual) && actual == expected_;
}

bool PassCheck::HashToEnd(File& image) {
    std::vector<u8> rest(REST_CHUNK_BYTES);
    for (;;) {
        const size_t got = image.Read(rest.data(), 1, rest.size());
        if (got != 0 && (!hasher_->Add(rest.data(), got) || !hasher_->Wait()))
            return false;
        // A short read counts as the end, after its bytes were hashed. A stream ending exactly on
        // a chunk border takes one more read, which returns 0.
        if (got < rest.size())
            return true;
    }
}
