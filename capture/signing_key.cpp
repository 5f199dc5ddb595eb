/*
 * Turns the signing option into a loaded key or a reported refusal; true with an empty key means
 * that no signing was asked for.
 */
#include <string>

#include "capture/captures.h"
#include "capture/image_output.h"
#include "digest/minisign.h"

bool SigningKeyChecked(Reporter& reporter, const JobOptions& options,
                       std::optional<MinisignSecretKey>* key) {
    // Emptied first, so that a refusal never leaves a key from an earlier call behind.
    key->reset();
    if (options.signingKey == nullptr)
        return true;
    if (IsStandardOutputName(options.imageFile)) {
        reporter.Error(TextId::SigningNeedsChecksumFile);
        return false;
    }
    MinisignSecretKey read;
    std::string cause;
    if (!ReadMinisignSecretKeyFile(options.signingKey, &read, &cause)) {
        reporter.Error(TextId::SigningKeyRefused, options.signingKey);
        reporter.Debug(1, TextId::SigningKeyCause, options.signingKey, cause.c_str());
        return false;
    }
    key->emplace(read);
    return true;
}
