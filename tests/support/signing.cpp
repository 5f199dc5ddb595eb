/*
 * Runs the minisign tool for keys and signatures, then damages one chosen part of a signed image.
 * SignAndSpoil writes the checksum file, signs that file rather than the image, and only then
 * applies the spoil, so that each damage comes after a valid signature. The text edits are
 * functions of their own that work on strings, without any file.
 */
#include "support/signing.h"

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
    // -f lets minisign overwrite key files already there under the same name.
    return RunProcess({"minisign", "-G", "-W", "-f", "-p", keys->pub, "-s", keys->sec}).exitCode ==
           0;
}

bool SignWithMinisign(const MinisignKeyFiles& keys, const std::string& file, bool legacy) {
    std::vector<std::string> argv = {"minisign", "-S", "-s", keys.sec, "-m", file};
    if (legacy)
        argv.push_back("-l");
    return RunProcess(argv).exitCode == 0;
}

std::string EditedComment(const std::string& signature) {
    std::string text = signature;
    // The leading newline keeps the search off the "untrusted comment: " line, which holds the
    // same words; 18 is the length of the searched text, so the x becomes the comment's first
    // character. The signature must have such a line.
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
    // With OtherKey the signature itself is good, but *keysFile still names trusted's public key.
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
            // Drops the newline and lengthens the name, "a.img" to "a.imgx"; the digest stays
            // right, so only the signature can tell.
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
            // Flipping one bit always gives a different byte; at() throws when changeAt lies past
            // the image.
            bytes.at(changeAt) ^= 0x01;
            WriteBytes(image, bytes);
            break;
        }
        case Spoil::KeyFileMalformed: {
            std::string key = ReadText(trusted.pub);
            // Puts a character outside the base64 alphabet after the first four characters of the
            // second line, in a copy, so that trusted.pub stays usable.
            key.insert(key.find('\n') + 5, "!");
            *keysFile = trusted.pub + ".damaged";
            WriteText(*keysFile, key);
            break;
        }
    }
    return true;
}
