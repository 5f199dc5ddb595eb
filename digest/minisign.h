// minisign keys and signatures (libsodium's Ed25519 and BLAKE2b): the public keys a
// site trusts, the detached signature "<image>.sha256.minisig" over an image's
// checksum file, and the unencrypted secret key a capture signs that file with. The
// texts are those the minisign tool reads and writes.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "digest/sha256_file.h"

using MinisignKeyId = std::array<u8, 8>;

struct MinisignPublicKey {
    MinisignKeyId keyId{};
    std::array<u8, 32> key{};
};

// The most a signature file, a secret key file or a list of trusted keys may hold.
inline constexpr size_t MINISIGN_SIGNATURE_MAX_BYTES = 16384;
inline constexpr size_t MINISIGN_KEY_FILE_MAX_BYTES = 1 << 20;

// A key list: the text of a .pub file as `minisign -G` writes it, or of a file of such
// keys, one base64 key a line; lines starting "untrusted comment:" or '#' and blank
// lines are comments. A line may end in a carriage return. False (cause filled) for
// anything else, and for no key at all; keys is then left as it was.
bool ParseMinisignPublicKeys(std::string_view text, std::vector<MinisignPublicKey>* keys,
                             std::string* cause);

struct MinisignSignature {
    bool prehashed = false;  // "ED" (BLAKE2b-512 of the message) or legacy "Ed"
    MinisignKeyId keyId{};
    std::array<u8, 64> signature{};
    std::string trustedComment;            // after "trusted comment: "
    std::array<u8, 64> globalSignature{};  // over signature || trustedComment
};

// The text of a .minisig file: an "untrusted comment:" line, the base64 signature, a
// "trusted comment: " line and the base64 global signature, each ending in a line
// feed (or a carriage return and a line feed; the last may end the text), nothing
// after them. False (cause filled) for anything malformed.
bool ParseMinisignSignature(std::string_view text, MinisignSignature* sig, std::string* cause);

enum class SignatureVerdict {
    Verified,           // a trusted key of its key id signed message and the comment
    UnknownKey,         // no trusted key has its key id
    BadSignature,       // the key of its id did not sign message
    BadTrustedComment,  // message is signed, but the trusted comment was changed
};

// Checks sig over message with the trusted key of its key id.
SignatureVerdict VerifyMinisign(const MinisignSignature& sig, std::string_view message,
                                const std::vector<MinisignPublicKey>& trusted);

// A few words for a verdict, for debug lines: "verified", "no trusted key has its key
// id", "the signature does not match", "the trusted comment was changed".
const char* SignatureVerdictText(SignatureVerdict verdict);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian u64.
std::string FormatMinisignKeyId(const MinisignKeyId& id);

// "<imageFile>.sha256.minisig".
std::wstring SignatureFileName(const wchar_t* imageFile);

// An unencrypted secret key, as `minisign -G -W` writes it. Its bytes are wiped when
// it goes.
struct MinisignSecretKey {
    MinisignKeyId keyId{};
    std::array<u8, 64> key{};  // libsodium's Ed25519 secret key: seed, then public key
    MinisignSecretKey() = default;
    MinisignSecretKey(const MinisignSecretKey& other) = default;
    MinisignSecretKey& operator=(const MinisignSecretKey& other) = default;
    ~MinisignSecretKey();
    MinisignPublicKey PublicKey() const;
};

// The text of a secret key file: an "untrusted comment:" line and the base64 key with
// its checksum. False (cause filled) for anything else, and for a key encrypted with a
// password, which cannot be used without one.
bool ParseMinisignSecretKey(std::string_view text, MinisignSecretKey* key, std::string* cause);

// The trusted comment minisign writes for a file called fileName (no folder) signed
// prehashed at seconds since 1970: "timestamp:<seconds>\tfile:<fileName>\thashed".
std::string MinisignTrustedComment(u64 seconds, const std::string& fileName);

// The text of a .minisig file signing message with key, prehashed ("ED"), with
// trustedComment (no line feed in it). Empty when the signing fails or the comment
// holds a line feed, a carriage return or a NUL.
std::string SignMinisign(const MinisignSecretKey& key, std::string_view message,
                         const std::string& trustedComment);

enum class SignatureFileState {
    Absent,      // no such file
    Read,        // it was read and parsed
    Unreadable,  // it exists but cannot be read
    Malformed,   // it is not a signature (cause says why), or too large to be one
};

// Reads the signature file at path and parses it; cause is filled for Unreadable and
// Malformed.
SignatureFileState ReadSignatureFile(const wchar_t* path, MinisignSignature* sig,
                                     std::string* cause);

// Reads the secret key file at path; false (cause filled) when it cannot be read,
// is not a secret key, or is encrypted.
bool ReadMinisignSecretKeyFile(const wchar_t* path, MinisignSecretKey* key, std::string* cause);

// Reads the file of trusted public keys at path; false (cause filled) when it cannot
// be read or ParseMinisignPublicKeys refuses it.
bool ReadMinisignPublicKeyFile(const wchar_t* path, std::vector<MinisignPublicKey>* keys,
                               std::string* cause);
