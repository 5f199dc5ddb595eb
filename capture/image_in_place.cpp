#include <memory>
#include <string>
#include <vector>

#include "capture/captures.h"
#include "digest/minisign.h"
#include "digest/sha256_file.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

// Takes name away; true when it is gone or was never there.
bool RemoveIfPresent(const std::wstring& name) {
    return Host().files.Remove(name.c_str()) || !Host().files.Attributes(name.c_str()).Exists();
}

void RemovePartials(const std::vector<CompanionFile>& companions, size_t from) {
    for (size_t i = from; i < companions.size(); ++i)
        Host().files.Remove((companions[i].name + L".partial").c_str());
}

// Every companion written under its partial name onto the medium.
bool WritePartials(Reporter& reporter, const std::vector<CompanionFile>& companions) {
    for (size_t i = 0; i < companions.size(); ++i) {
        const std::wstring partial = companions[i].name + L".partial";
        if (!WriteFileDurably(partial.c_str(), companions[i].text)) {
            reporter.Debug(1, TextId::ChecksumWriteFailed, partial.c_str());
            RemovePartials(companions, 0);
            return false;
        }
    }
    return true;
}

// The older companions taken away, each one before those it vouches for, so that
// whatever ends the run on the way, none stays that the image of the name would fail.
bool RemoveOlderCompanions(Reporter& reporter, const std::vector<CompanionFile>& companions) {
    for (size_t i = companions.size(); i-- > 0;) {
        if (!RemoveIfPresent(companions[i].name)) {
            reporter.Debug(1, TextId::CompanionRemoveFailed, companions[i].name.c_str());
            return false;
        }
    }
    return true;
}

// The signature of the checksum file's line, by key, as a companion; false (with the
// cause on the debug output) when it cannot be made.
bool SignatureCompanion(Reporter& reporter, const wchar_t* imageFile, const std::string& line,
                        const MinisignSecretKey& key, CompanionFile* companion) {
    const std::string comment = MinisignTrustedComment(
        Host().clock.UnixSeconds(), ChecksumName(ChecksumFileName(imageFile).c_str()));
    companion->name = SignatureFileName(imageFile);
    companion->text = SignMinisign(key, line, comment);
    if (companion->text.empty()) {
        reporter.Debug(1, TextId::SignatureWriteFailed, PartialSignatureName(imageFile).c_str());
        return false;
    }
    return true;
}

}  // namespace

std::wstring PartialChecksumName(const wchar_t* imageFile) {
    return ChecksumFileName(imageFile) + L".partial";
}

std::wstring PartialSignatureName(const wchar_t* imageFile) {
    return SignatureFileName(imageFile) + L".partial";
}

ImagePlacement PutImageInPlaceWith(Reporter& reporter, const wchar_t* partialImage,
                                   const wchar_t* imageFile,
                                   const std::vector<CompanionFile>& companions) {
    if (!WritePartials(reporter, companions))
        return ImagePlacement::OlderKept;
    if (!RemoveOlderCompanions(reporter, companions)) {
        RemovePartials(companions, 0);
        return ImagePlacement::OlderKept;
    }
    if (!Host().files.ReplaceFile(partialImage, imageFile)) {
        RemovePartials(companions, 0);
        // A rename that was made but could not be put on the medium has put the new
        // image in place all the same.
        return Host().files.Attributes(partialImage).Exists()
                   ? ImagePlacement::OlderKept
                   : ImagePlacement::ImageWithoutCompanions;
    }
    for (size_t i = 0; i < companions.size(); ++i) {
        const std::wstring partial = companions[i].name + L".partial";
        if (!Host().files.ReplaceFile(partial.c_str(), companions[i].name.c_str())) {
            reporter.Debug(1, TextId::ChecksumWriteFailed, companions[i].name.c_str());
            // The ones after it vouch for it: none of them is put in place without it.
            RemovePartials(companions, i);
            Host().files.Remove(companions[i].name.c_str());
            return ImagePlacement::ImageWithoutCompanions;
        }
    }
    return ImagePlacement::Placed;
}

std::vector<CompanionFile> ImageCompanions(const wchar_t* imageFile, const Sha256Digest& digest) {
    return {{ChecksumFileName(imageFile), FormatChecksumLine(digest, ChecksumName(imageFile))}};
}

ImagePlacement PutImageInPlace(Reporter& reporter, const wchar_t* partialImage,
                               const wchar_t* imageFile, const Sha256Digest& digest,
                               const MinisignSecretKey* signingKey) {
    std::vector<CompanionFile> companions = ImageCompanions(imageFile, digest);
    if (signingKey != nullptr) {
        CompanionFile signature;
        if (!SignatureCompanion(reporter, imageFile, companions[0].text, *signingKey, &signature))
            return ImagePlacement::OlderKept;
        companions.push_back(std::move(signature));
    }
    const ImagePlacement placed =
        PutImageInPlaceWith(reporter, partialImage, imageFile, companions);
    if (placed == ImagePlacement::Placed && signingKey != nullptr)
        reporter.Debug(1, TextId::ChecksumFileSigned, companions[0].name.c_str(),
                       FormatMinisignKeyId(signingKey->keyId).c_str());
    return placed;
}
