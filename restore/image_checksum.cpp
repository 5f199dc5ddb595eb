#include "restore/image_checksum.h"

#include <optional>
#include <string>

#include "base/progress_meter.h"
#include "digest/sha256_file.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/interrupts.h"

bool ImageMatchesChecksum(Reporter& reporter, const wchar_t* imageFile, File& image) {
    Sha256Digest expected;
    const std::wstring checksumFile = ChecksumFileName(imageFile);
    const ChecksumFileState state = ReadChecksumFile(imageFile, &expected);
    if (state == ChecksumFileState::Absent)
        return true;
    reporter.Status(TextId::ImageChecking);
    // A checksum file that says nothing cannot vouch for the image.
    if (state != ChecksumFileState::Read) {
        reporter.Debug(1,
                       state == ChecksumFileState::Unreadable ? TextId::ChecksumFileUnreadable
                                                              : TextId::ChecksumFileMalformed,
                       checksumFile.c_str());
        reporter.Error(TextId::ImageChecksumMismatch);
        return false;
    }

    const i64 position = image.Tell();
    std::optional<ProgressMeter> progress;
    u64 reported = 0;
    bool interrupted = false;
    Sha256Digest actual;
    const bool hashed = HashWholeFile(image, &actual, [&](u64 done, u64 total) {
        if (Host().interrupts.Signal() != 0) {
            interrupted = true;
            return false;
        }
        // The meter counts what was hashed since the last call, of the whole length.
        if (!progress)
            progress.emplace(reporter, total);
        progress->Advance(done - reported);
        reported = done;
        return true;
    });
    reporter.ProgressLine(TextId::ProgressLineWipe);
    if (interrupted) {
        reporter.Error(TextId::OperationInterrupted);
        return false;
    }
    if (!hashed) {
        reporter.Debug(1, TextId::ImageHashReadFailed, imageFile);
        reporter.Error(TextId::ImageChecksumMismatch);
        return false;
    }
    if (actual != expected) {
        reporter.Error(TextId::ImageChecksumMismatch);
        return false;
    }
    if (position < 0 || !image.Seek(position, SEEK_SET)) {
        reporter.Error(TextId::ImageFileOperationError);
        return false;
    }
    return true;
}
