#include "support/signing.h"

#include <sodium.h>

#include <cstdio>

#include "base/text_format.h"
#include "digest/sha256_file.h"

std::vector<SpoilCase> SpoilCases() {
    return {
        {"Signed", Spoil::None},
        {"NoSignature", Spoil::NoSignature},
        {"OtherKey", Spoil::OtherKey},
        {"ChecksumChanged", Spoil::ChecksumChanged},
        {"ChecksumMissing", Spoil::ChecksumMissing},
        {"SignatureTruncated", Spoil::SignatureTruncated},
        {"CommentChanged", Spoil::CommentChanged},
        {"ImageChanged", Spoil::ImageChanged},
    };
}

std::vector<SpoilCase> RunSpoilCases() {
    std::vector<SpoilCase> cases = SpoilCases();
    cases.push_back({"KeyFileMalformed", Spoil::KeyFileMalformed});
    return cases;
}

bool MakeMinisignKeys(const TempDir& dir, const std::string& name, MinisignKeyFiles* keys) {
    keys->pub = dir.File(name + ".pub");
    keys->sec = dir.File(name + ".key");
    return RunProcess({"minisign", "-G", "-W", "-f", "-p", keys->pub, "-s", keys->sec}).exitCode ==
           0;
}

bool SignWithMinisign(const MinisignKeyFiles& keys, const std::string& file, bool legacy) {
    std::vector<std::string> argv = {"minisign", "-S", "-s", keys.sec, "-m", file};
    if (legacy)
        argv.push_back("-l");
    return RunProcess(argv).exitCode == 0;
}

namespace {

std::string Base64(const unsigned char* bytes, size_t length) {
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

}  // namespace

MemoryKeys MakeMemoryKeys() {
    if (sodium_init() < 0)
        return {};
    MemoryKeys keys;
    randombytes_buf(keys.secret.keyId.data(), keys.secret.keyId.size());
    crypto_sign_keypair(keys.pub.key.data(), keys.secret.key.data());
    keys.pub.keyId = keys.secret.keyId;
    std::vector<unsigned char> blob = {'E', 'd'};
    blob.insert(blob.end(), keys.pub.keyId.begin(), keys.pub.keyId.end());
    blob.insert(blob.end(), keys.pub.key.begin(), keys.pub.key.end());
    keys.pubText = "untrusted comment: minisign public key " + FormatMinisignKeyId(keys.pub.keyId) +
                   "\n" + Base64(blob.data(), blob.size()) + "\n";
    return keys;
}

std::string SignInMemory(const MemoryKeys& keys, const std::string& message, bool prehashed,
                         const std::string& trustedComment) {
    std::vector<unsigned char> signed_(message.begin(), message.end());
    if (prehashed) {
        signed_.assign(crypto_generichash_BYTES_MAX, 0);
        crypto_generichash(signed_.data(), signed_.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, signed_.data(), signed_.size(),
                         keys.secret.key.data());
    std::vector<unsigned char> blob = {
        'E', prehashed ? static_cast<unsigned char>('D') : static_cast<unsigned char>('d')};
    blob.insert(blob.end(), keys.secret.keyId.begin(), keys.secret.keyId.end());
    blob.insert(blob.end(), signature, signature + sizeof signature);
    std::vector<unsigned char> global(signature, signature + sizeof signature);
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    unsigned char globalSignature[crypto_sign_BYTES];
    crypto_sign_detached(globalSignature, nullptr, global.data(), global.size(),
                         keys.secret.key.data());
    return "untrusted comment: signature from a test key\n" + Base64(blob.data(), blob.size()) +
           "\ntrusted comment: " + trustedComment + "\n" +
           Base64(globalSignature, sizeof globalSignature) + "\n";
}

std::string EditedComment(const std::string& signature) {
    std::string text = signature;
    const size_t at = text.find("\ntrusted comment: ") + 18;
    text.insert(at, "x");
    return text;
}

std::string Truncated(const std::string& signature) {
    return signature.substr(0, signature.size() / 2);
}

namespace {

std::string ReadText(const std::string& path) {
    const std::vector<u8> bytes = ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

void WriteText(const std::string& path, const std::string& text) {
    WriteBytes(path, std::vector<u8>(text.begin(), text.end()));
}

}  // namespace

bool SignAndSpoil(const std::string& image, size_t changeAt, const MinisignKeyFiles& trusted,
                  const MinisignKeyFiles& other, Spoil spoil, bool legacy, std::string* keysFile) {
    const std::string sum = image + ".sha256", sig = sum + ".minisig";
    const std::string line = Sha256(image) + "  " + ChecksumName(FromUtf8(image).c_str()) + "\n";
    WriteText(sum, line);
    if (!SignWithMinisign(spoil == Spoil::OtherKey ? other : trusted, sum, legacy))
        return false;
    *keysFile = trusted.pub;
    switch (spoil) {
        case Spoil::None:
        case Spoil::OtherKey:
            break;
        case Spoil::NoSignature:
            return std::remove(sig.c_str()) == 0;
        case Spoil::ChecksumChanged:
            WriteText(sum, line.substr(0, line.size() - 1) + "x\n");
            break;
        case Spoil::ChecksumMissing:
            return std::remove(sum.c_str()) == 0;
        case Spoil::SignatureTruncated:
            WriteText(sig, Truncated(ReadText(sig)));
            break;
        case Spoil::CommentChanged:
            WriteText(sig, EditedComment(ReadText(sig)));
            break;
        case Spoil::ImageChanged: {
            std::vector<u8> bytes = ReadBytes(image);
            bytes.at(changeAt) ^= 0x01;
            WriteBytes(image, bytes);
            break;
        }
        case Spoil::KeyFileMalformed: {
            std::string key = ReadText(trusted.pub);
            key.insert(key.find('\n') + 5, "!");
            *keysFile = trusted.pub + ".damaged";
            WriteText(*keysFile, key);
            break;
        }
    }
    return true;
}
