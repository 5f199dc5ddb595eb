/*
 * Collects for display what can be learned about the signature of an image's checksum file,
 * reporting nothing itself: a bad signature is a result here, not a refusal. The record is filled
 * in order, file, then state, then check and verdict, and each return leaves it at the furthest
 * stage reached.
 */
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
    switch (ReadSignatureFile(out.file.c_str(), &out.signature, &out.cause)) {
        case SignatureFileState::Absent:
            return out;
        case SignatureFileState::Unreadable:
            out.state = SignatureState::Unreadable;
            return out;
        case SignatureFileState::Malformed:
            out.state = SignatureState::Malformed;
            return out;
        case SignatureFileState::Read:
            break;
    }
    out.state = SignatureState::Read;
    if (options.trustedKeys == nullptr || options.trustedKeys->empty())
        return out;
    std::string checksum;
    const std::wstring checksumFile = ChecksumFileOf(options);
    // An absent, unreadable or oversized checksum file all end as NoChecksumFile, and verdict then
    // keeps its default, which means nothing.
    if (ReadSmallFile(checksumFile.c_str(), CHECKSUM_FILE_MAX_BYTES, &checksum) !=
        SmallFileState::Read) {
        out.check = SignatureCheck::NoChecksumFile;
        return out;
    }
    out.check = SignatureCheck::Checked;
    out.verdict = VerifyMinisign(out.signature, checksum, *options.trustedKeys);
    return out;
}
