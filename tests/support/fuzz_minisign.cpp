// The harness body of the minisign readers. The input's first byte picks the way, the
// next two a place in the text, and the rest is the text:
//   0: a list of public keys: refused with a cause and the list left as it was, or
//      read into keys that read back the same from their own lines, and that verify
//      the harness's own signature exactly when its key is among them;
//   1: a signature file: refused with a cause, or read into fields that read back
//      the same from a file written of them, with a trusted comment that holds no line
//      end, and verified by the harness's key only with its comment and message;
//   2: a secret key file: refused with a cause, or read into a key whose signatures
//      its own public key verifies;
//   3: a trusted comment: signed by the harness's key unless it holds a line end or a
//      NUL, read back and verified, then the signature file changed in one bit at the
//      place picked, which must not verify unless the bit lies in its untrusted
//      comment line.

#include <sodium.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digest/minisign.h"
#include "support/fuzz_checker.h"
#include "support/fuzz_targets.h"

namespace {

constexpr size_t HEADER_BYTES = 3;
constexpr std::string_view MESSAGE =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  flash.krv\n";
constexpr size_t MAX_TRUSTED_COMMENT_BYTES = 8192;

std::string Base64(const u8* bytes, size_t n) {
    std::string text(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

std::string KeyLine(const MinisignPublicKey& key) {
    std::vector<u8> bytes = {'E', 'd'};
    bytes.insert(bytes.end(), key.keyId.begin(), key.keyId.end());
    bytes.insert(bytes.end(), key.key.begin(), key.key.end());
    return Base64(bytes.data(), bytes.size());
}

std::string SignatureText(const MinisignSignature& sig) {
    std::vector<u8> bytes = {'E', static_cast<u8>(sig.prehashed ? 'D' : 'd')};
    bytes.insert(bytes.end(), sig.keyId.begin(), sig.keyId.end());
    bytes.insert(bytes.end(), sig.signature.begin(), sig.signature.end());
    return "untrusted comment: read back\n" + Base64(bytes.data(), bytes.size()) +
           "\ntrusted comment: " + sig.trustedComment + "\n" +
           Base64(sig.globalSignature.data(), sig.globalSignature.size()) + "\n";
}

bool SameSignature(const MinisignSignature& a, const MinisignSignature& b) {
    return a.prehashed == b.prehashed && a.keyId == b.keyId && a.signature == b.signature &&
           a.trustedComment == b.trustedComment && a.globalSignature == b.globalSignature;
}

bool SameKey(const MinisignPublicKey& a, const MinisignPublicKey& b) {
    return a.keyId == b.keyId && a.key == b.key;
}

void KeyList(Checker& check, std::string_view text) {
    const MinisignPublicKey own = FuzzMinisignKey().PublicKey();
    // A key already in the list, which a refusal must leave alone.
    std::vector<MinisignPublicKey> keys = {MinisignPublicKey{}};
    std::string cause;
    if (!ParseMinisignPublicKeys(text, &keys, &cause)) {
        FUZZ_EXPECT(check, !cause.empty());
        FUZZ_EXPECT(check, keys.size() == 1);
        return;
    }
    FUZZ_EXPECT(check, cause.empty());
    FUZZ_EXPECT(check, keys.size() >= 2);
    keys.erase(keys.begin());
    bool hasOwn = false;
    for (const MinisignPublicKey& key : keys) {
        std::vector<MinisignPublicKey> again;
        FUZZ_EXPECT(check, ParseMinisignPublicKeys(KeyLine(key) + "\n", &again, &cause));
        FUZZ_EXPECT(check, again.size() == 1 && SameKey(again[0], key));
        hasOwn = hasOwn || SameKey(key, own);
    }
    MinisignSignature sig;
    FUZZ_EXPECT(check, ParseMinisignSignature(FuzzMinisignSignatureText(), &sig, &cause));
    const SignatureVerdict verdict = VerifyMinisign(sig, MESSAGE, keys);
    FUZZ_EXPECT(check, (verdict == SignatureVerdict::Verified) == hasOwn);
}

void Signature(Checker& check, std::string_view text) {
    MinisignSignature sig;
    std::string cause;
    if (!ParseMinisignSignature(text, &sig, &cause)) {
        FUZZ_EXPECT(check, !cause.empty());
        return;
    }
    const std::string& comment = sig.trustedComment;
    FUZZ_EXPECT(check, comment.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    FUZZ_EXPECT(check, comment.size() <= MAX_TRUSTED_COMMENT_BYTES);
    MinisignSignature again;
    FUZZ_EXPECT(check, ParseMinisignSignature(SignatureText(sig), &again, &cause));
    FUZZ_EXPECT(check, SameSignature(sig, again));
    const std::vector<MinisignPublicKey> trusted = {FuzzMinisignKey().PublicKey()};
    if (VerifyMinisign(sig, MESSAGE, trusted) != SignatureVerdict::Verified)
        return;
    FUZZ_EXPECT(check, sig.keyId == trusted[0].keyId);
    std::string other(MESSAGE);
    other[0] ^= 1;
    FUZZ_EXPECT(check, VerifyMinisign(sig, other, trusted) == SignatureVerdict::BadSignature);
    MinisignSignature changed = sig;
    changed.trustedComment += "x";
    FUZZ_EXPECT(check,
                VerifyMinisign(changed, MESSAGE, trusted) == SignatureVerdict::BadTrustedComment);
}

void SecretKey(Checker& check, std::string_view text) {
    MinisignSecretKey key;
    std::string cause;
    if (!ParseMinisignSecretKey(text, &key, &cause)) {
        FUZZ_EXPECT(check, !cause.empty());
        return;
    }
    const std::string signature = SignMinisign(key, MESSAGE, "fuzz");
    MinisignSignature sig;
    FUZZ_EXPECT(check, ParseMinisignSignature(signature, &sig, &cause));
    FUZZ_EXPECT(check, sig.keyId == key.keyId && sig.trustedComment == "fuzz");
    FUZZ_EXPECT(check,
                VerifyMinisign(sig, MESSAGE, {key.PublicKey()}) == SignatureVerdict::Verified);
}

void TrustedComment(Checker& check, const u8* header, std::string_view comment) {
    const std::string text = SignMinisign(FuzzMinisignKey(), MESSAGE, std::string(comment));
    const bool signable =
        comment.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
    FUZZ_EXPECT(check, text.empty() == !signable);
    if (text.empty())
        return;
    const std::vector<MinisignPublicKey> trusted = {FuzzMinisignKey().PublicKey()};
    MinisignSignature sig;
    std::string cause;
    const bool parsed = ParseMinisignSignature(text, &sig, &cause);
    FUZZ_EXPECT(check, parsed == (comment.size() <= MAX_TRUSTED_COMMENT_BYTES));
    if (!parsed)
        return;
    FUZZ_EXPECT(check, sig.trustedComment == comment);
    FUZZ_EXPECT(check, VerifyMinisign(sig, MESSAGE, trusted) == SignatureVerdict::Verified);
    // One bit changed where the header says.
    std::string changed = text;
    const size_t at = (static_cast<size_t>(header[1]) << 8 | header[2]) % changed.size();
    changed[at] = static_cast<char>(changed[at] ^ (1 << (header[0] >> 2 & 7)));
    MinisignSignature damaged;
    if (!ParseMinisignSignature(changed, &damaged, &cause))
        return;
    if (VerifyMinisign(damaged, MESSAGE, trusted) == SignatureVerdict::Verified)
        FUZZ_EXPECT(check, at < text.find('\n'));
}

}  // namespace

MinisignSecretKey FuzzMinisignKey() {
    MinisignSecretKey key;
    if (sodium_init() < 0)
        return key;
    std::array<u8, 32> seed{};
    seed.fill(0x5A);
    std::array<u8, 32> pub{};
    crypto_sign_seed_keypair(pub.data(), key.key.data(), seed.data());
    key.keyId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    return key;
}

std::string FuzzMinisignSignatureText() {
    return SignMinisign(FuzzMinisignKey(), MESSAGE, "timestamp:1700000000\tfile:flash.krv.sha256");
}

std::vector<std::pair<std::string, std::string>> FuzzMinisignSeeds() {
    const MinisignSecretKey key = FuzzMinisignKey();
    const MinisignPublicKey pub = key.PublicKey();
    const std::string pubText = "untrusted comment: minisign public key " +
                                FormatMinisignKeyId(pub.keyId) + "\n" + KeyLine(pub) + "\n";
    MinisignPublicKey other = pub;
    other.key[0] ^= 1;
    // "Ed", no key derivation, "B2", salt, limits, key id, key, and the checksum left
    // zero, as minisign -G -W writes it.
    std::vector<u8> secret = {'E', 'd', 0, 0, 'B', '2'};
    secret.resize(secret.size() + 48, 0);
    secret.insert(secret.end(), key.keyId.begin(), key.keyId.end());
    secret.insert(secret.end(), key.key.begin(), key.key.end());
    secret.resize(secret.size() + 32, 0);
    const std::string secretText = "untrusted comment: minisign encrypted secret key\n" +
                                   Base64(secret.data(), secret.size()) + "\n";
    auto seed = [](u8 way, u8 high, u8 low, const std::string& text) {
        return std::string{static_cast<char>(way), static_cast<char>(high),
                           static_cast<char>(low)} +
               text;
    };
    return {
        {"keys_pub_file", seed(0, 0, 0, pubText)},
        {"keys_lines", seed(0, 0, 0, "# site keys\n\n" + KeyLine(other) + "\r\n" + KeyLine(pub))},
        {"signature", seed(1, 0, 0, FuzzMinisignSignatureText())},
        {"secret_key", seed(2, 0, 0, secretText)},
        {"comment_flip_signature", seed(3 | 4 << 2, 0, 70, "timestamp:1700000000\tfile:a\thashed")},
        {"comment_flip_untrusted", seed(3 | 1 << 2, 0, 5, "site build 7")},
    };
}

int FuzzMinisign(const u8* data, size_t size) {
    Checker check("minisign");
    if (size < HEADER_BYTES)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + HEADER_BYTES),
                                size - HEADER_BYTES);
    switch (data[0] % 4) {
        case 0:
            KeyList(check, text);
            break;
        case 1:
            Signature(check, text);
            break;
        case 2:
            SecretKey(check, text);
            break;
        default:
            TrustedComment(check, data, text);
            break;
    }
    return check.Failures();
}
