#include <memory>
#include <string>

#include "capture/captures.h"
#include "digest/sha256_file.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

// Writes line as the checksum file and renames both files into place.
bool PutInPlaceWithLine(Reporter& reporter, const wchar_t* partialImage, const wchar_t* imageFile,
                        const std::string& line) {
    const std::wstring checksumFile = ChecksumFileName(imageFile);
    const std::wstring partialChecksum = PartialChecksumName(imageFile);
    if (!WriteFileDurably(partialChecksum.c_str(), line)) {
        reporter.Debug(1, TextId::ChecksumWriteFailed, partialChecksum.c_str());
        Host().files.Remove(partialChecksum.c_str());
        return false;
    }
    // Until the image is renamed, an older image and its checksum file stand as they
    // were. Between the two renames the new image stands beside the old checksum
    // file, which refuses it: never a checksum that vouches for the wrong image.
    if (!Host().files.ReplaceFile(partialImage, imageFile)) {
        Host().files.Remove(partialChecksum.c_str());
        return false;
    }
    if (!Host().files.ReplaceFile(partialChecksum.c_str(), checksumFile.c_str())) {
        reporter.Debug(1, TextId::ChecksumWriteFailed, checksumFile.c_str());
        Host().files.Remove(partialChecksum.c_str());
        // The old one would refuse the new image for ever.
        Host().files.Remove(checksumFile.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::wstring PartialChecksumName(const wchar_t* imageFile) {
    return ChecksumFileName(imageFile) + L".partial";
}

bool PutImageInPlace(Reporter& reporter, const wchar_t* partialImage, const wchar_t* imageFile,
                     const Sha256Digest& digest) {
    return PutInPlaceWithLine(reporter, partialImage, imageFile,
                              FormatChecksumLine(digest, ChecksumName(imageFile)));
}
