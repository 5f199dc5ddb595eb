/*
 * Works out which checksum file and signature belong to an image, and yields the digest the image
 * must have only after a trusted key has verified that checksum file. ReadSignedDigest goes from
 * the two names to the signature, then to the checksum file's bytes and last to the digest,
 * stopping at the first failure, which is reported before it returns false.
 */
#include "restore/image_signature.h"

#include <cwchar>

#include "base/report.h"
#include "digest/minisign.h"
#include "digest/sha256_file.h"

namespace {

constexpr char NO_KEY_ID[] = "none";

// The not-signed refusal, with its cause on the debug output.
bool Refuse(Reporter& reporter, const std::wstring& signatureFile, const std::string& cause,
            const char* keyId = NO_KEY_ID) {
    // The result is false in every case, so that a caller can report and fail in one return
    // statement.
    reporter.Status(TextId::ImageChecking);
    reporter.Debug(1, TextId::SignatureRefused, signatureFile.c_str(), cause.c_str(), keyId);
    reporter.Error(TextId::ImageNotSigned);
    return false;
}

// The words for a small file that could not be had.
std::string FileCause(SmallFileState state, const char* what) {
    switch (state) {
        case SmallFileState::Absent:
            return std::string("there is no ") + what;
        case SmallFileState::Unreadable:
            return std::string("the ") + what + " cannot be read";
        case SmallFileState::TooLarge:
            return std::string("the ") + what + " is too large to be one";
        case SmallFileState::Read:
            break;
    }
    return {};
}

}  // namespace

bool HasTrustedKeys(const JobOptions& options) {
    return options.trustedKeys != nullptr && !options.trustedKeys->empty();
}

std::wstring ChecksumFileOf(const JobOptions& options) {
    if (options.checksumFile != nullptr)
        return options.checksumFile;
    // Tested after -checksum:, so that a named file counts for standard input too: "-" with
    // -checksum:a.sha256 gives "a.sha256", and from that SignatureFileOf makes "a.sha256.minisig".
    if (std::wcscmp(options.imageFile, L"-") == 0)
        return {};
    return ChecksumFileName(options.imageFile);
}

std::wstring SignatureFileOf(const JobOptions& options) {
    if (options.signatureFile != nullptr)
        return options.signatureFile;
    const std::wstring checksumFile = ChecksumFileOf(options);
    // An empty name stays empty; with the suffix added it would name a file called just
    // ".minisig".
    return checksumFile.empty() ? checksumFile : checksumFile + L".minisig";
}

// Needs HasTrustedKeys to hold, as trustedKeys is dereferenced without a test. *digest is written
// only on success.
bool ReadSignedDigest(Reporter& reporter, const JobOptions& options, Sha256Digest* digest) {
    const std::wstring checksumFile = ChecksumFileOf(options);
    const std::wstring signatureFile = SignatureFileOf(options);
    // -signed: alone is not enough here: without a checksum file there are no bytes for the
    // signature to cover.
    if (checksumFile.empty())
        return Refuse(reporter, L"-",
                      "standard input is vouched for only by -checksum: and -signed:");
    std::string signatureText;
    const SmallFileState signatureState =
        ReadSmallFile(signatureFile.c_str(), MINISIGN_SIGNATURE_MAX_BYTES, &signatureText);
    if (signatureState != SmallFileState::Read)
        return Refuse(reporter, signatureFile, FileCause(signatureState, "signature file"));
    MinisignSignature signature;
    std::string cause;
    if (!ParseMinisignSignature(signatureText, &signature, &cause))
        return Refuse(reporter, signatureFile, "the signature is malformed: " + cause);
    // Formatted before the checksum file is read, so that the refusals from here on can name the
    // key.
    const std::string keyId = FormatMinisignKeyId(signature.keyId);
    // The checksum file is read once: its signed bytes are the ones the digest comes from.
    std::string checksumText;
    const SmallFileState checksumState =
        ReadSmallFile(checksumFile.c_str(), CHECKSUM_FILE_MAX_BYTES, &checksumText);
    if (checksumState != SmallFileState::Read)
        return Refuse(reporter, signatureFile, FileCause(checksumState, "checksum file"),
                      keyId.c_str());
    const SignatureVerdict verdict = VerifyMinisign(signature, checksumText, *options.trustedKeys);
    if (verdict != SignatureVerdict::Verified)
        return Refuse(reporter, signatureFile, SignatureVerdictText(verdict), keyId.c_str());
    Sha256Digest signedDigest;
    // The text is parsed only once its signature has held, so a malformed line is refused as a
    // checksum mismatch, not as unsigned.
    if (!ParseChecksumLine(checksumText, &signedDigest)) {
        reporter.Status(TextId::ImageChecking);
        reporter.Debug(1, TextId::ChecksumFileMalformed, checksumFile.c_str());
        reporter.Error(TextId::ImageChecksumMismatch);
        return false;
    }
    Sha256Digest given;
    // -sha256: can only confirm the signed digest, never replace it.
    if (options.sha256 != nullptr) {
        if (!ParseSha256Hex(options.sha256, &given)) {
            reporter.Error(TextId::Sha256OptionMalformed);
            return false;
        }
        if (given != signedDigest) {
            reporter.Error(TextId::ImageChecksumMismatch);
            return false;
        }
    }
    *digest = signedDigest;
    NoteSignerKeyId(reporter, keyId);
    return true;
}
