#include <memory>
#include <string>

#include "capture/captures.h"
#include "digest/minisign.h"
#include "digest/sha256_file.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

// The signature of the checksum file, written under its partial name; empty (nothing
// left behind) when it cannot be made or written.
std::wstring WritePartialSignature(Reporter& reporter, const wchar_t* imageFile,
                                   const std::string& line, const MinisignSecretKey& key) {
    std::wstring partial = PartialSignatureName(imageFile);
    const std::string comment = MinisignTrustedComment(
        Host().clock.UnixSeconds(), ChecksumName(ChecksumFileName(imageFile).c_str()));
    const std::string signature = SignMinisign(key, line, comment);
    if (signature.empty() || !WriteFileDurably(partial.c_str(), signature)) {
        reporter.Debug(1, TextId::SignatureWriteFailed, partial.c_str());
        Host().files.Remove(partial.c_str());
        return L"";
    }
    return partial;
}

// Writes line as the checksum file (and its signature, with a key) and renames the
// files into place.
bool PutInPlaceWithLine(Reporter& reporter, const wchar_t* partialImage, const wchar_t* imageFile,
                        const std::string& line, const MinisignSecretKey* signingKey) {
    const std::wstring checksumFile = ChecksumFileName(imageFile);
    const std::wstring partialChecksum = PartialChecksumName(imageFile);
    if (!WriteFileDurably(partialChecksum.c_str(), line)) {
        reporter.Debug(1, TextId::ChecksumWriteFailed, partialChecksum.c_str());
        Host().files.Remove(partialChecksum.c_str());
        return false;
    }
    std::wstring partialSignature;
    if (signingKey != nullptr) {
        partialSignature = WritePartialSignature(reporter, imageFile, line, *signingKey);
        if (partialSignature.empty()) {
            Host().files.Remove(partialChecksum.c_str());
            return false;
        }
    }
    auto dropPartials = [&] {
        Host().files.Remove(partialChecksum.c_str());
        if (!partialSignature.empty())
            Host().files.Remove(partialSignature.c_str());
    };
    // Until the image is renamed, an older image and its checksum file stand as they
    // were. Between the two renames the new image stands beside the old checksum
    // file, which refuses it: never a checksum that vouches for the wrong image.
    if (!Host().files.ReplaceFile(partialImage, imageFile)) {
        dropPartials();
        return false;
    }
    if (!Host().files.ReplaceFile(partialChecksum.c_str(), checksumFile.c_str())) {
        reporter.Debug(1, TextId::ChecksumWriteFailed, checksumFile.c_str());
        dropPartials();
        // The old one would refuse the new image for ever.
        Host().files.Remove(checksumFile.c_str());
        return false;
    }
    if (signingKey == nullptr)
        return true;
    // The same again for the signature: an older one beside the new checksum file
    // does not verify it, and is removed when the new one cannot take its place.
    const std::wstring signatureFile = SignatureFileName(imageFile);
    if (!Host().files.ReplaceFile(partialSignature.c_str(), signatureFile.c_str())) {
        reporter.Debug(1, TextId::SignatureWriteFailed, signatureFile.c_str());
        Host().files.Remove(partialSignature.c_str());
        Host().files.Remove(signatureFile.c_str());
        return false;
    }
    reporter.Debug(1, TextId::ChecksumFileSigned, checksumFile.c_str(),
                   FormatMinisignKeyId(signingKey->keyId).c_str());
    return true;
}

}  // namespace

std::wstring PartialChecksumName(const wchar_t* imageFile) {
    return ChecksumFileName(imageFile) + L".partial";
}

std::wstring PartialSignatureName(const wchar_t* imageFile) {
    return SignatureFileName(imageFile) + L".partial";
}

bool PutImageInPlace(Reporter& reporter, const wchar_t* partialImage, const wchar_t* imageFile,
                     const Sha256Digest& digest, const MinisignSecretKey* signingKey) {
    return PutInPlaceWithLine(reporter, partialImage, imageFile,
                              FormatChecksumLine(digest, ChecksumName(imageFile)), signingKey);
}
