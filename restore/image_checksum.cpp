#include "restore/image_checksum.h"

#include <optional>
#include <string>

#include "base/progress_meter.h"
#include "platform/sha256_file.h"

bool ImageMatchesChecksum(Reporter& reporter, const wchar_t* imageFile, File& image) {
    Sha256Digest expected;
    const std::wstring checksumFile = ChecksumFileName(imageFile);
    switch (ReadChecksumFile(imageFile, &expected)) {
        case ChecksumFileState::Absent:
            return true;
        case ChecksumFileState::Read:
            break;
        case ChecksumFileState::Unreadable:
            reporter.Debug(1, TextId::ChecksumFileUnreadable, checksumFile.c_str());
            reporter.Error(TextId::ImageChecksumMismatch);
            return false;
        case ChecksumFileState::Malformed:
            reporter.Debug(1, TextId::ChecksumFileMalformed, checksumFile.c_str());
            reporter.Error(TextId::ImageChecksumMismatch);
            return false;
    }

    const i64 position = image.Tell();
    reporter.Status(TextId::ImageChecking);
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
