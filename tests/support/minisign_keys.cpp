/*
 * Assembles minisign key files and signatures as bytes and wraps them in base64 under their
 * comment lines. MakeTestKeyPair comes first: it sets up libsodium and fills the pair that the
 * other functions work from. EncryptedKeyText re-marks the pair's secret text, while SignInMemory
 * signs with its raw secret key and does not read the texts.
 */
#include "support/minisign_keys.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace {

std::string Base64(const std::vector<u8>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL, which must not land inside a key file: three bytes
    // make text 5 long, and 4 characters remain.
    text.pop_back();
    return text;
}

// "Ed", kdf, "B2", salt, opslimit, memlimit, key id, key, checksum.
std::vector<u8> SecretKeyBytes(const TestKeyPair& pair, const std::array<u8, 64>& key,
                               const char kdf[2]) {
    std::vector<u8> bytes = {'E', 'd', static_cast<u8>(kdf[0]), static_cast<u8>(kdf[1]), 'B', '2'};
    // Salt and both limits stay zero, 48 bytes in all.
    bytes.resize(bytes.size() + 32 + 8 + 8, 0);
    bytes.insert(bytes.end(), pair.publicKey.keyId.begin(), pair.publicKey.keyId.end());
    bytes.insert(bytes.end(), key.begin(), key.end());
    // The checksum leaves out the kdf, so EncryptedKeyText can change that mark without touching
    // the sum.
    std::vector<u8> summed = {'E', 'd'};
    summed.insert(summed.end(), pair.publicKey.keyId.begin(), pair.publicKey.keyId.end());
    summed.insert(summed.end(), key.begin(), key.end());
    std::array<u8, 32> sum{};
    crypto_generichash(sum.data(), sum.size(), summed.data(), summed.size(), nullptr, 0);
    bytes.insert(bytes.end(), sum.begin(), sum.end());
    return bytes;
}

}  // namespace

TestKeyPair MakeTestKeyPair() {
    // A repeated call returns 1, so only a negative result is a failure; the pair then has empty
    // texts.
    if (sodium_init() < 0)
        return {};
    TestKeyPair pair;
    crypto_sign_keypair(pair.publicKey.key.data(), pair.secret.key.data());
    randombytes_buf(pair.publicKey.keyId.data(), pair.publicKey.keyId.size());
    // The id must be drawn before the texts are built, since both carry it.
    pair.secret.keyId = pair.publicKey.keyId;
    pair.secretText = "untrusted comment: minisign encrypted secret key\n" +
                      Base64(SecretKeyBytes(pair, pair.secret.key, "\0\0")) + "\n";
    std::vector<u8> pub = {'E', 'd'};
    pub.insert(pub.end(), pair.publicKey.keyId.begin(), pair.publicKey.keyId.end());
    pub.insert(pub.end(), pair.publicKey.key.begin(), pair.publicKey.key.end());
    pair.publicText = "untrusted comment: minisign public key " +
                      FormatMinisignKeyId(pair.publicKey.keyId) + "\n" + Base64(pub) + "\n";
    return pair;
}

std::string EncryptedKeyText(const TestKeyPair& pair) {
    // With an empty secretText, npos + 1 wraps to 0, the line is empty, n stays 0 and the result
    // is "".
    const size_t start = pair.secretText.find('\n') + 1;
    const std::string line = pair.secretText.substr(start, pair.secretText.size() - start - 1);
    std::vector<u8> bytes(line.size());
    size_t n = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &n,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        n < 4) {
        return "";
    }
    bytes.resize(n);
    // Offsets 2 and 3 are the kdf mark, right after "Ed"; the key bytes stay as they were.
    bytes[2] = 'S';
    bytes[3] = 'c';
    return pair.secretText.substr(0, start) + Base64(bytes) + "\n";
}

std::string SignInMemory(const TestKeyPair& keys, const std::string& message, bool prehashed,
                         const std::string& trustedComment) {
    std::vector<u8> signed_(message.begin(), message.end());
    if (prehashed) {
        // The prehashed form signs the 64-byte BLAKE2b hash in place of the message.
        signed_.assign(crypto_generichash_BYTES_MAX, 0);
        crypto_generichash(signed_.data(), signed_.size(),
                           reinterpret_cast<const u8*>(message.data()), message.size(), nullptr, 0);
    }
    std::vector<u8> signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, signed_.data(), signed_.size(),
                         keys.secret.key.data());
    std::vector<u8> blob = {'E', prehashed ? static_cast<u8>('D') : static_cast<u8>('d')};
    blob.insert(blob.end(), keys.secret.keyId.begin(), keys.secret.keyId.end());
    blob.insert(blob.end(), signature.begin(), signature.end());
    // The second signature covers the first one's bytes followed by the trusted comment, which
    // ties that comment to this signature.
    std::vector<u8> global = signature;
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    std::vector<u8> globalSignature(crypto_sign_BYTES);
    crypto_sign_detached(globalSignature.data(), nullptr, global.data(), global.size(),
                         keys.secret.key.data());
    return "untrusted comment: signature from a test key\n" + Base64(blob) +
           "\ntrusted comment: " + trustedComment + "\n" + Base64(globalSignature) + "\n";
}
