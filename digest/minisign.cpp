/*
 * Turns minisign texts into keys and signatures, checks signatures, and makes new ones. Parsing
 * runs from text to lines, from a line to base64 of one exact length, and from there to a byte
 * record read at fixed offsets; a caller's key, signature or key list is written only once the
 * whole text has passed. Signing builds the same records the other way round, so its text can go
 * back through the signature parser. The file readers at the end put a size-limited read in front
 * of the parsers. The parsers, the signer and the verifier each set libsodium up first, so callers
 * need no order of calls.
 */
#include "digest/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/file.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

// No space after the colon here, unlike the trusted prefix: an untrusted line may be bare, while a
// trusted one needs the space, which is not part of the signed comment.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view SIGNATURE_COMMENT = "untrusted comment: signature from vodra secret key";

constexpr size_t ALG_BYTES = 2;
constexpr size_t KEY_ID_BYTES = 8;
// 2 + 8 + 32 = 42 bytes, which is 56 characters of base64.
constexpr size_t PUBLIC_KEY_BYTES = ALG_BYTES + KEY_ID_BYTES + 32;
// 2 + 8 + 64 = 74 bytes, which is 100 characters of base64 with its padding.
constexpr size_t SIGNATURE_BYTES = ALG_BYTES + KEY_ID_BYTES + 64;
constexpr size_t GLOBAL_SIGNATURE_BYTES = 64;
// "Ed", kdf, "B2", salt, opslimit, memlimit, key id, secret key, checksum.
constexpr size_t SALT_BYTES = 32;
constexpr size_t LIMIT_BYTES = 8;
constexpr size_t CHECKSUM_BYTES = 32;
// 6 + 32 + 16 + 8 + 64 + 32 = 158 bytes, or 212 characters of base64, the longest record here.
constexpr size_t SECRET_KEY_BYTES =
    3 * ALG_BYTES + SALT_BYTES + 2 * LIMIT_BYTES + KEY_ID_BYTES + 64 + CHECKSUM_BYTES;
constexpr size_t PREHASH_BYTES = 64;
// The longest line of base64 any of these records needs, with room to spare.
constexpr size_t MAX_BASE64_CHARS = 512;
constexpr size_t MAX_TRUSTED_COMMENT_BYTES = 8192;

bool Sodium() {
    // sodium_init gives 0 the first time, 1 when it was already done and -1 on failure, so calling
    // this again is harmless.
    return sodium_init() >= 0;
}

// Splits text into lines at line feeds; a carriage return before one is dropped. The
// text's last line may end without a line feed; "ended" says whether it did.
struct Lines {
    std::vector<std::string_view> lines;
    bool ended = true;
};

// The lines are views into text, which must outlive them. "a\r\nb" gives "a" and "b" with ended
// false; "a\n" gives "a" alone, as a final line feed opens no further line; an empty text gives no
// lines.
Lines SplitLines(std::string_view text) {
    Lines out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        std::string_view line =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.lines.push_back(line);
        if (end == std::string_view::npos) {
            out.ended = false;
            break;
        }
        at = end + 1;
    }
    return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of a text shorter than the prefix, so such a text just compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Exactly want bytes of standard base64 (with its padding) and nothing else. Every
// character is judged here first: libsodium's decoder takes a byte with its high bit
// set for '/', which would let two texts stand for one signature.
bool DecodeBase64(std::string_view line, size_t want, u8* out) {
    // The library's length macro counts a closing NUL, hence the - 1. For a 42-byte key it gives
    // 57, so only a line of 56 characters goes on.
    if (line.empty() || line.size() > MAX_BASE64_CHARS ||
        line.size() != sodium_base64_ENCODED_LEN(want, sodium_base64_VARIANT_ORIGINAL) - 1 ||
        !std::all_of(line.begin(), line.end(), IsBase64Char)) {
        return false;
    }
    size_t got = 0;
    const char* end = nullptr;
    std::array<u8, MAX_BASE64_CHARS> bytes{};
    // Given a place for the end, the decoder may stop early and still succeed, so the end and the
    // byte count are checked as well. For instance, padding where data should be would give too
    // few bytes.
    if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &got, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != line.data() + line.size() || got != want) {
        return false;
    }
    // out is touched only here, after every check, so a refused line leaves the caller's buffer as
    // it was.
    std::memcpy(out, bytes.data(), want);
    // Secret keys pass through this function too, so the scratch copy must not stay on the stack.
    sodium_memzero(bytes.data(), bytes.size());
    return true;
}

std::string EncodeBase64(const u8* bytes, size_t n) {
    // The macro's length includes the NUL that sodium_bin2base64 writes: 74 bytes need 101
    // characters here and leave 100 after the resize.
    std::string text(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the NUL it ends with
    return text;
}

bool IsCommentLine(std::string_view line) {
    // No key can be taken for a comment: neither '#' nor the space within the prefix is a base64
    // character.
    return line.empty() || line[0] == '#' || StartsWith(line, UNTRUSTED_PREFIX);
}

bool ParseKeyLine(std::string_view line, MinisignPublicKey* key, std::string* cause) {
    std::array<u8, PUBLIC_KEY_BYTES> bytes{};
    if (!DecodeBase64(line, bytes.size(), bytes.data())) {
        *cause = "not the base64 of a public key";
        return false;
    }
    if (bytes[0] != 'E' || bytes[1] != 'd') {
        *cause = "a public key of another algorithm than Ed25519";
        return false;
    }
    std::memcpy(key->keyId.data(), bytes.data() + ALG_BYTES, KEY_ID_BYTES);
    std::memcpy(key->key.data(), bytes.data() + ALG_BYTES + KEY_ID_BYTES, key->key.size());
    return true;
}

// Checks one raw Ed25519 signature. The caller decides what message is: the hash, the message
// itself, or the signature followed by its comment.
bool Verify(const std::array<u8, 64>& signature, const u8* message, size_t length,
            const MinisignPublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), message, length, key.key.data()) == 0;
}

}  // namespace

bool ParseMinisignPublicKeys(std::string_view text, std::vector<MinisignPublicKey>* keys,
                             std::string* cause) {
    if (!Sodium()) {
        *cause = "libsodium could not be set up";
        return false;
    }
    // Keys gather here first, so a bad line far down the list adds none of those before it.
    std::vector<MinisignPublicKey> parsed;
    size_t number = 0;
    for (std::string_view line : SplitLines(text).lines) {
        ++number;
        if (IsCommentLine(line))
            continue;
        MinisignPublicKey key;
        std::string why;
        if (!ParseKeyLine(line, &key, &why)) {
            *cause = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        parsed.push_back(key);
    }
    if (parsed.empty()) {
        *cause = "no public key in it";
        return false;
    }
    // Appends, so several lists can be read into one vector. Keys with equal ids are all kept;
    // VerifyMinisign tries each of them.
    keys->insert(keys->end(), parsed.begin(), parsed.end());
    return true;
}

bool ParseMinisignSignature(std::string_view text, MinisignSignature* sig, std::string* cause) {
    if (!Sodium()) {
        *cause = "libsodium could not be set up";
        return false;
    }
    const Lines split = SplitLines(text);
    const std::vector<std::string_view>& lines = split.lines;
    if (text.size() > MINISIGN_SIGNATURE_MAX_BYTES) {
        *cause = "larger than a signature can be";
        return false;
    }
    // The line feed after the fourth line is optional, but a blank line after it counts as a fifth
    // and is refused.
    if (lines.size() != 4) {
        *cause = lines.size() < 4 ? "it ends before its four lines" : "more than four lines";
        return false;
    }
    if (!StartsWith(lines[0], UNTRUSTED_PREFIX)) {
        *cause = "no untrusted comment line";
        return false;
    }
    std::array<u8, SIGNATURE_BYTES> bytes{};
    if (!DecodeBase64(lines[1], bytes.size(), bytes.data())) {
        *cause = "its second line is not the base64 of a signature";
        return false;
    }
    // Filled apart from the caller's sig, which is replaced only when all four lines have passed.
    MinisignSignature parsed;
    // The case of the second letter decides what was signed: 'D' the 64-byte hash of the message,
    // 'd' the message itself. Verification follows this flag.
    if (bytes[0] == 'E' && bytes[1] == 'D') {
        parsed.prehashed = true;
    } else if (bytes[0] == 'E' && bytes[1] == 'd') {
        parsed.prehashed = false;
    } else {
        *cause = "a signature of another algorithm than ED or Ed";
        return false;
    }
    std::memcpy(parsed.keyId.data(), bytes.data() + ALG_BYTES, KEY_ID_BYTES);
    std::memcpy(parsed.signature.data(), bytes.data() + ALG_BYTES + KEY_ID_BYTES,
                parsed.signature.size());
    if (!StartsWith(lines[2], TRUSTED_PREFIX)) {
        *cause = "no trusted comment line";
        return false;
    }
    const std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());
    // SplitLines drops just one carriage return before a line feed, so a line ending in two still
    // holds one here and is refused. SignMinisign refuses the same characters.
    if (comment.size() > MAX_TRUSTED_COMMENT_BYTES ||
        comment.find('\0') != std::string_view::npos ||
        comment.find('\r') != std::string_view::npos) {
        *cause = "a trusted comment that is too long or holds a NUL or carriage return";
        return false;
    }
    parsed.trustedComment = std::string(comment);
    if (!DecodeBase64(lines[3], parsed.globalSignature.size(), parsed.globalSignature.data())) {
        *cause = "its fourth line is not the base64 of a global signature";
        return false;
    }
    *sig = std::move(parsed);
    return true;
}

// Two signatures must hold under the same key: the first over the message or its hash, the second
// over the first signature and the trusted comment. Keys of another id are passed over without any
// check.
SignatureVerdict VerifyMinisign(const MinisignSignature& sig, std::string_view message,
                                const std::vector<MinisignPublicKey>& trusted) {
    // Without the library nothing can be checked, so the answer must be a refusal.
    if (!Sodium())
        return SignatureVerdict::BadSignature;
    // Stays zero and unused for a legacy signature, which is checked against the message itself.
    std::array<u8, PREHASH_BYTES> prehash{};
    if (sig.prehashed) {
        crypto_generichash(prehash.data(), prehash.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
    }
    // The raw 64 signature bytes, then the comment without its prefix: a 10-byte comment gives 74
    // bytes. Because the signature is included, a comment taken from another signature does not
    // pass. SignMinisign must build the same bytes.
    std::vector<u8> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
    // The verdict keeps the furthest step a key of this id has reached. If the first such key did
    // not sign the message and the second did but fails on the comment, the result is
    // BadTrustedComment, and a third that fails outright does not set it back.
    SignatureVerdict verdict = SignatureVerdict::UnknownKey;
    for (const MinisignPublicKey& key : trusted) {
        if (key.keyId != sig.keyId)
            continue;
        const bool signedMessage =
            sig.prehashed ? Verify(sig.signature, prehash.data(), prehash.size(), key)
                          : Verify(sig.signature, reinterpret_cast<const u8*>(message.data()),
                                   message.size(), key);
        if (!signedMessage) {
            // Another trusted key may share the id.
            if (verdict == SignatureVerdict::UnknownKey)
                verdict = SignatureVerdict::BadSignature;
            continue;
        }
        // A comment that fails does not end the search, as a later key with the same id may still
        // pass both checks.
        if (Verify(sig.globalSignature, global.data(), global.size(), key))
            return SignatureVerdict::Verified;
        verdict = SignatureVerdict::BadTrustedComment;
    }
    return verdict;
}

const char* SignatureVerdictText(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::Verified:
            return "verified";
        case SignatureVerdict::UnknownKey:
            return "no trusted key has its key id";
        case SignatureVerdict::BadSignature:
            return "the signature does not match";
        case SignatureVerdict::BadTrustedComment:
            return "the trusted comment was changed";
    }
    // Reached only by a value outside the enum; each verdict returns above.
    return "";
}

std::string FormatMinisignKeyId(const MinisignKeyId& id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    // Walks from the last byte to the first, since the id is little-endian: bytes 01 02 03 04 05
    // 06 07 08 give "0807060504030201". The test comes before the decrement, so the unsigned index
    // stops after 0 without wrapping into the array access.
    for (size_t i = id.size(); i-- > 0;) {
        text += HEX[id[i] >> 4];
        text += HEX[id[i] & 0x0F];
    }
    return text;
}

std::wstring SignatureFileName(const wchar_t* imageFile) {
    return std::wstring(imageFile) + L".sha256.minisig";
}

MinisignSecretKey::~MinisignSecretKey() {
    // sodium_memzero is not optimised away, as a plain memset on a dying object can be. Each copy
    // of a key wipes its own bytes.
    sodium_memzero(key.data(), key.size());
}

MinisignPublicKey MinisignSecretKey::PublicKey() const {
    MinisignPublicKey pub;
    pub.keyId = keyId;
    // The public half starts at byte 32, after the seed, so nothing secret is copied.
    std::memcpy(pub.key.data(), key.data() + 32, pub.key.size());
    return pub;
}

namespace {

// The layout of a secret key's bytes.
constexpr size_t SK_KDF = ALG_BYTES;
// In numbers: derivation at 2, checksum algorithm at 4, key id at 54 (after the 32-byte salt and
// two 8-byte limits), key at 62 and checksum at 126, ending at 158.
constexpr size_t SK_CHK_ALG = SK_KDF + ALG_BYTES;
constexpr size_t SK_KEY_ID = SK_CHK_ALG + ALG_BYTES + SALT_BYTES + 2 * LIMIT_BYTES;
constexpr size_t SK_KEY = SK_KEY_ID + KEY_ID_BYTES;
constexpr size_t SK_CHECKSUM = SK_KEY + 64;
static_assert(SK_CHECKSUM + CHECKSUM_BYTES == SECRET_KEY_BYTES);

// What the secret key's bytes say about themselves: empty when they hold together.
std::string SecretKeyFault(const std::array<u8, SECRET_KEY_BYTES>& bytes) {
    if (bytes[0] != 'E' || bytes[1] != 'd')
        return "a secret key of another algorithm than Ed25519";
    // Tested before the general derivation check below, so that a password-protected key gets its
    // own message.
    if (bytes[SK_KDF] == 'S' && bytes[SK_KDF + 1] == 'c')
        return "the secret key is encrypted with a password (make one with minisign -G -W)";
    if (bytes[SK_KDF] != 0 || bytes[SK_KDF + 1] != 0)
        return "a secret key of an unknown key derivation";
    if (bytes[SK_CHK_ALG] != 'B' || bytes[SK_CHK_ALG + 1] != '2')
        return "a secret key with an unknown checksum";
    // The checksum over "Ed", key id and key; minisign -G -W leaves it zero.
    std::array<u8, CHECKSUM_BYTES> sum{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sum.size());
    // The hashed parts are not adjacent: bytes 0 and 1, then 54 to 125. The derivation, salt and
    // limits between them are left out of the sum.
    crypto_generichash_update(&state, bytes.data(), ALG_BYTES);
    crypto_generichash_update(&state, bytes.data() + SK_KEY_ID, KEY_ID_BYTES + 64);
    crypto_generichash_final(&state, sum.data(), sum.size());
    const u8* stored = bytes.data() + SK_CHECKSUM;
    const bool zero = std::all_of(stored, stored + CHECKSUM_BYTES, [](u8 b) { return b == 0; });
    // A checksum of all zeros means none was stored, so there is nothing to compare; the check of
    // the key's two halves below still runs.
    if (!zero && sodium_memcmp(sum.data(), stored, sum.size()) != 0)
        return "the secret key's checksum does not match";
    // The key's second half is the public key of its first (the seed).
    std::array<u8, 32> pub{};
    std::array<u8, 64> derived{};
    // Rebuilds the whole 64-byte key from the stored seed. The first halves agree by construction,
    // so the comparison turns on the public half. Signing hashes that half in, and a wrong one
    // would give signatures that do not verify.
    crypto_sign_seed_keypair(pub.data(), derived.data(), bytes.data() + SK_KEY);
    const bool whole = sodium_memcmp(derived.data(), bytes.data() + SK_KEY, derived.size()) == 0;
    // Wiped before the result is acted on, so both outcomes leave no copy of the key here.
    sodium_memzero(derived.data(), derived.size());
    if (!whole)
        return "the secret key is damaged: its public half does not belong to it";
    return "";
}

}  // namespace

bool ParseMinisignSecretKey(std::string_view text, MinisignSecretKey* key, std::string* cause) {
    if (!Sodium()) {
        *cause = "libsodium could not be set up";
        return false;
    }
    const std::vector<std::string_view> lines = SplitLines(text).lines;
    if (lines.size() != 2 || !StartsWith(lines[0], UNTRUSTED_PREFIX)) {
        *cause = "not a secret key file (an untrusted comment line and one line of base64)";
        return false;
    }
    std::array<u8, SECRET_KEY_BYTES> bytes{};
    // A failed decode leaves bytes zero, so this early return has nothing to wipe.
    if (!DecodeBase64(lines[1], bytes.size(), bytes.data())) {
        *cause = "its second line is not the base64 of a secret key";
        return false;
    }
    const std::string fault = SecretKeyFault(bytes);
    // The fault is looked at twice so that the wipe in between runs for good and bad keys alike. A
    // return placed before it would leave the secret on the stack.
    if (fault.empty()) {
        std::memcpy(key->keyId.data(), bytes.data() + SK_KEY_ID, KEY_ID_BYTES);
        std::memcpy(key->key.data(), bytes.data() + SK_KEY, key->key.size());
    }
    sodium_memzero(bytes.data(), bytes.size());
    if (!fault.empty()) {
        *cause = fault;
        return false;
    }
    return true;
}

std::string MinisignTrustedComment(u64 seconds, const std::string& fileName) {
    // fileName goes in unchecked; a line feed, carriage return or NUL in it makes SignMinisign
    // return an empty text.
    return "timestamp:" + std::to_string(seconds) + "\tfile:" + fileName + "\thashed";
}

std::string SignMinisign(const MinisignSecretKey& key, std::string_view message,
                         const std::string& trustedComment) {
    // The explicit length 3 keeps the NUL in the set; as a plain C string the set would end before
    // it. A line feed in the comment would break the four-line layout.
    if (!Sodium() ||
        trustedComment.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        return "";
    std::array<u8, PREHASH_BYTES> prehash{};
    crypto_generichash(prehash.data(), prehash.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    // The record is built in place: "ED" at 0, key id at 2, signature at 10. The pointer below
    // reaches into this array, so signing fills the record directly.
    std::array<u8, SIGNATURE_BYTES> sig{'E', 'D'};
    std::memcpy(sig.data() + ALG_BYTES, key.keyId.data(), KEY_ID_BYTES);
    u8* signature = sig.data() + ALG_BYTES + KEY_ID_BYTES;
    if (crypto_sign_detached(signature, nullptr, prehash.data(), prehash.size(), key.key.data()) !=
        0) {
        return "";
    }
    // The second signature covers the first and the comment, so it can only be made after the
    // first; VerifyMinisign rebuilds the same bytes.
    std::vector<u8> global(signature, signature + 64);
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    std::array<u8, GLOBAL_SIGNATURE_BYTES> globalSignature{};
    if (crypto_sign_detached(globalSignature.data(), nullptr, global.data(), global.size(),
                             key.key.data()) != 0) {
        return "";
    }
    std::string text(SIGNATURE_COMMENT);
    text += '\n';
    text += EncodeBase64(sig.data(), sig.size());
    text += '\n';
    text += TRUSTED_PREFIX;
    text += trustedComment;
    text += '\n';
    text += EncodeBase64(globalSignature.data(), globalSignature.size());
    text += '\n';
    return text;
}

SignatureFileState ReadSignatureFile(const wchar_t* path, MinisignSignature* sig,
                                     std::string* cause) {
    std::string text;
    switch (ReadSmallFile(path, MINISIGN_SIGNATURE_MAX_BYTES, &text)) {
        case SmallFileState::Absent:
            // cause is left untouched: having no signature file is a state of its own here, not a
            // fault.
            return SignatureFileState::Absent;
        case SmallFileState::Unreadable:
            *cause = "it cannot be read";
            return SignatureFileState::Unreadable;
        case SmallFileState::TooLarge:
            *cause = "larger than a signature can be";
            return SignatureFileState::Malformed;
        case SmallFileState::Read:
            break;
    }
    return ParseMinisignSignature(text, sig, cause) ? SignatureFileState::Read
                                                    : SignatureFileState::Malformed;
}

bool ReadMinisignSecretKeyFile(const wchar_t* path, MinisignSecretKey* key, std::string* cause) {
    std::string text;
    const SmallFileState state = ReadSmallFile(path, MINISIGN_SIGNATURE_MAX_BYTES, &text);
    // There is no early return in this function: every outcome must pass the wipe of text below,
    // since the file's text holds the secret key.
    const bool read = state == SmallFileState::Read;
    if (state == SmallFileState::Absent)
        *cause = "no such file";
    else if (state == SmallFileState::Unreadable)
        *cause = "the file cannot be read";
    else if (state == SmallFileState::TooLarge)
        *cause = "larger than a secret key file can be";
    // The parser runs only after a full read; otherwise the cause set above would be overwritten
    // by a complaint about an empty text.
    const bool parsed = read && ParseMinisignSecretKey(text, key, cause);
    // Must come after parsing, which works on views into text.
    sodium_memzero(text.data(), text.size());
    return parsed;
}

bool ReadMinisignPublicKeyFile(const wchar_t* path, std::vector<MinisignPublicKey>* keys,
                               std::string* cause) {
    std::string text;
    switch (ReadSmallFile(path, MINISIGN_KEY_FILE_MAX_BYTES, &text)) {
        case SmallFileState::Absent:
            *cause = "no such file";
            return false;
        case SmallFileState::Unreadable:
            *cause = "the file cannot be read";
            return false;
        case SmallFileState::TooLarge:
            *cause = "larger than a file of keys can be";
            return false;
        case SmallFileState::Read:
            break;
    }
    return ParseMinisignPublicKeys(text, keys, cause);
}
