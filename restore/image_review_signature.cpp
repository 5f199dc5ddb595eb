#include <string>

#include "digest/minisign.h"
#include "digest/sha256_file.h"
#include "restore/image_review.h"
#include "restore/image_signature.h"

InspectedSignature InspectSignature(const JobOptions& options) {
    InspectedSignature out;
    // Standard input has a checksum file and a signature only when they are named.
    out.file = SignatureFileOf(options);
    if (out.file.empty())
        return out;
    std::string text;
    switch (ReadSmallFile(out.file.c_str(), MINISIGN_SIGNATURE_MAX_BYTES, &text)) {
        case SmallFileState::Absent:
            return out;
        case SmallFileState::Unreadable:
            out.state = SignatureState::Unreadable;
            out.cause = "it cannot be read";
            return out;
        case SmallFileState::TooLarge:
            out.state = SignatureState::Malformed;
            out.cause = "larger than a signature can be";
            return out;
        case SmallFileState::Read:
            break;
    }
    if (!ParseMinisignSignature(text, &out.signature, &out.cause)) {
        out.state = SignatureState::Malformed;
        return out;
    }
    out.state = SignatureState::Read;
    if (options.trustedKeys == nullptr || options.trustedKeys->empty())
        return out;
    std::string checksum;
    const std::wstring checksumFile = ChecksumFileOf(options);
    if (ReadSmallFile(checksumFile.c_str(), CHECKSUM_FILE_MAX_BYTES, &checksum) !=
        SmallFileState::Read) {
        out.check = SignatureCheck::NoChecksumFile;
        return out;
    }
    out.check = SignatureCheck::Checked;
    out.verdict = VerifyMinisign(out.signature, checksum, *options.trustedKeys);
    return out;
}
