// minisign keys and signatures, judged against the minisign tool: its keys and both of
// its signature algorithms read and verified here, a signature made here verified by
// it, and every field of its records damaged in turn.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "digest/minisign.h"
#include "support/process.h"

namespace {

// Binary mode keeps carriage returns and line feeds as they are on disk. A file that can't be
// opened gives an empty text, not an error, so the callers check the tool's exit code first.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
    // The stream is closed when the function returns, so a tool started next reads the complete
    // file. An older file of the same name is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    // The line feeds are dropped, and one at the very end does not add an empty line. Join puts
    // them back, so the two undo each other for a text that ends in a line feed.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<u8> FromBase64(const std::string& line) {
    // Decoding turns four characters into at most three bytes, so the length of the line is always
    // room enough. The surplus is cut off once n is known.
    std::vector<u8> bytes(line.size());
    size_t n = 0;
    // With no set of characters to ignore and no end pointer, libsodium fails unless the whole
    // line decodes, so trailing junk is noticed here.
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &n,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(n);
    return bytes;
}

std::string ToBase64(const std::vector<u8>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length from libsodium includes a terminating zero, which must not become part of
    // the string.
    text.pop_back();
    return text;
}

// A key pair made by minisign -G -W in dir, named name.pub and name.key.
struct ToolKey {
    std::string pubPath;
    std::string keyPath;
    std::string pubText;
    std::string keyText;
};

ToolKey MakeToolKey(const TempDir& dir, const std::string& name) {
    ToolKey k{dir.File(name + ".pub"), dir.File(name + ".key"), "", ""};
    // -W makes a key without a password, so the tool does not stop to ask for one and
    // ParseMinisignSecretKey can read the result. -f lets it overwrite existing files.
    const ProcessResult made =
        RunProcess({"minisign", "-G", "-W", "-f", "-p", k.pubPath, "-s", k.keyPath});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    k.pubText = ReadText(k.pubPath);
    k.keyText = ReadText(k.keyPath);
    return k;
}

// minisign -S over message in dir; legacy signs the message itself ("Ed").
std::string ToolSign(const TempDir& dir, const ToolKey& key, const std::string& message,
                     bool legacy, const std::string& comment = "") {
    // Each call in the same directory uses this one name, so it replaces the message and signature
    // of the call before. The signature is therefore returned as text, not as a path.
    const std::string file = dir.File("message");
    WriteText(file, message);
    std::vector<std::string> argv = {"minisign", "-S", "-s", key.keyPath, "-m", file};
    if (legacy)
        argv.push_back("-l");
    // Without -t the tool writes a trusted comment of its own, so a test that compares the comment
    // has to pass one.
    if (!comment.empty()) {
        argv.push_back("-t");
        argv.push_back(comment);
    }
    const ProcessResult signedBy = RunProcess(argv);
    EXPECT_EQ(signedBy.exitCode, 0) << signedBy.err;
    return ReadText(file + ".minisig");
}

MinisignPublicKey ParseOneKey(const std::string& text) {
    std::vector<MinisignPublicKey> keys;
    std::string cause;
    EXPECT_TRUE(ParseMinisignPublicKeys(text, &keys, &cause)) << cause;
    EXPECT_EQ(keys.size(), 1u);
    // A fatal assertion can't be used in a function that returns a value. After a failed parse an
    // empty key is returned, so the test goes on and fails without reading past an empty list.
    return keys.empty() ? MinisignPublicKey{} : keys[0];
}

MinisignSignature ParseSig(const std::string& text) {
    MinisignSignature sig;
    std::string cause;
    EXPECT_TRUE(ParseMinisignSignature(text, &sig, &cause)) << cause;
    return sig;
}

class MinisignToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests need no check of their
        // own for the tool.
        if (!HaveTool("minisign"))
            GTEST_SKIP() << "minisign is missing; the keys and signatures are made by it";
        // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure. Later
        // tests in the same process get 1, which is why this is not a comparison with 0.
        ASSERT_GE(sodium_init(), 0);
    }
    // The fixture is built anew for each test, so key names such as "site" can be used again
    // without meeting another test's files.
    TempDir dir_;
};

// It has the shape of a line from sha256sum: 64 hex digits, two blanks and a file name.
const std::string kMessage =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  image.krv\n";

TEST_F(MinisignToolTest, ReadsTheToolsKeysAndNamesTheirIdAsItDoes) {
    const ToolKey tool = MakeToolKey(dir_, "site");
    const MinisignPublicKey pub = ParseOneKey(tool.pubText);
    // The comment line minisign writes names the key id, in hex without leading zeros;
    // it is named here in all its 16 digits.
    const std::string prefix = "untrusted comment: minisign public key ";
    const std::string firstLine = LinesOf(tool.pubText).at(0);
    // This must hold before the rest of the line is read as a number, since substr throws if the
    // line is shorter than the prefix.
    ASSERT_EQ(firstLine.substr(0, prefix.size()), prefix);
    const std::string id = FormatMinisignKeyId(pub.keyId);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    // The ids are compared as numbers because the texts may differ in length: 00AB and AB are
    // equal this way.
    EXPECT_EQ(std::stoull(id, nullptr, 16),
              std::stoull(firstLine.substr(prefix.size()), nullptr, 16));
    MinisignSecretKey secret;
    std::string cause;
    ASSERT_TRUE(ParseMinisignSecretKey(tool.keyText, &secret, &cause)) << cause;
    // The two halves come from separate files. A signature made with the secret key is looked up
    // by this id, so a mismatch would make it unknown to the public key.
    EXPECT_EQ(secret.keyId, pub.keyId);
    EXPECT_EQ(secret.PublicKey().key, pub.key);
}

TEST_F(MinisignToolTest, VerifiesBothOfTheToolsAlgorithms) {
    const ToolKey tool = MakeToolKey(dir_, "site");
    const ToolKey other = MakeToolKey(dir_, "other");
    const MinisignPublicKey pub = ParseOneKey(tool.pubText);
    const MinisignPublicKey otherPub = ParseOneKey(other.pubText);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        const MinisignSignature sig =
            ParseSig(ToolSign(dir_, tool, kMessage, legacy, "timestamp:1\tfile:image.krv.sha256"));
        EXPECT_EQ(sig.prehashed, !legacy);
        EXPECT_EQ(sig.keyId, pub.keyId);
        EXPECT_EQ(sig.trustedComment, "timestamp:1\tfile:image.krv.sha256");
        EXPECT_EQ(VerifyMinisign(sig, kMessage, {pub}), SignatureVerdict::Verified);
        // The first key has a different id and is passed over; its place in the list does not
        // matter.
        EXPECT_EQ(VerifyMinisign(sig, kMessage, {otherPub, pub}), SignatureVerdict::Verified);
        // UnknownKey means that no key in the list has the signature's id. BadSignature means that
        // one has it, but the signature does not fit.
        EXPECT_EQ(VerifyMinisign(sig, kMessage, {otherPub}), SignatureVerdict::UnknownKey);
        EXPECT_EQ(VerifyMinisign(sig, kMessage, {}), SignatureVerdict::UnknownKey);
        std::string changed = kMessage;
        // Flipping the lowest bit turns the character '3' into '2', the smallest change a message
        // can have.
        changed[3] ^= 1;
        EXPECT_EQ(VerifyMinisign(sig, changed, {pub}), SignatureVerdict::BadSignature);
        EXPECT_EQ(VerifyMinisign(sig, kMessage + "\n", {pub}), SignatureVerdict::BadSignature);
        // Another key given the id of the signing one does not verify it.
        MinisignPublicKey impostor = otherPub;
        impostor.keyId = pub.keyId;
        EXPECT_EQ(VerifyMinisign(sig, kMessage, {impostor}), SignatureVerdict::BadSignature);
        // A key that has the right id but fails does not end the search; the next key with that id
        // is tried as well.
        EXPECT_EQ(VerifyMinisign(sig, kMessage, {impostor, pub}), SignatureVerdict::Verified);
    }
}

TEST_F(MinisignToolTest, ToolVerifiesWhatIsSignedHere) {
    const ToolKey tool = MakeToolKey(dir_, "site");
    MinisignSecretKey secret;
    std::string cause;
    ASSERT_TRUE(ParseMinisignSecretKey(tool.keyText, &secret, &cause)) << cause;
    // The tool has to show this comment unchanged further down, so it is built once and used for
    // both signing and checking.
    const std::string comment = MinisignTrustedComment(1700000000, "image.krv.sha256");
    EXPECT_EQ(comment, "timestamp:1700000000\tfile:image.krv.sha256\thashed");
    const std::string text = SignMinisign(secret, kMessage, comment);
    // SignMinisign returns an empty text when it will not sign, so nothing is written for the tool
    // in that case.
    ASSERT_FALSE(text.empty());
    const std::string file = dir_.File("image.krv.sha256");
    WriteText(file, kMessage);
    // The tool is not told where the signature is: it looks for the message's path with .minisig
    // added.
    WriteText(file + ".minisig", text);
    const ProcessResult checked = RunProcess({"minisign", "-V", "-p", tool.pubPath, "-m", file});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_NE(checked.out.find("Trusted comment: " + comment), std::string::npos) << checked.out;
    const MinisignSignature sig = ParseSig(text);
    EXPECT_TRUE(sig.prehashed);
    EXPECT_EQ(VerifyMinisign(sig, kMessage, {secret.PublicKey()}), SignatureVerdict::Verified);
    // And the tool refuses it over other bytes.
    WriteText(file, kMessage + "x");
    EXPECT_NE(RunProcess({"minisign", "-V", "-p", tool.pubPath, "-m", file}).exitCode, 0);
    // A comment that would break the record's lines is not signed.
    EXPECT_EQ(SignMinisign(secret, kMessage, "a\nb"), "");
    EXPECT_EQ(SignMinisign(secret, kMessage, "a\rb"), "");
    // The length is given because a string built from the bare literal would end at the zero and
    // be a valid comment.
    EXPECT_EQ(SignMinisign(secret, kMessage, std::string("a\0b", 3)), "");
}

// One damaged copy of a signature of the tool and what comes of it: refused by the
// parser, or parsed and given verdict.
struct SignatureDamage {
    const char* name;
    // Gets the lines of the valid signature and returns the complete text to parse. Each case
    // starts from the same lines, so the damage does not add up.
    std::function<std::string(const std::vector<std::string>& lines)> damage;
    bool parses;
    // Looked at only when parses is true.
    SignatureVerdict verdict;
};

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The record with byte at of the decoded line index flipped.
std::function<std::string(const std::vector<std::string>&)> FlipByte(size_t index, size_t at) {
    // The values are captured by copy, because the returned function is called long after the
    // parameters are gone.
    return [index, at](const std::vector<std::string>& lines) {
        std::vector<std::string> changed = lines;
        // Flipping the decoded byte and encoding again leaves correct base64 of the same length.
        // The damage thus gets as far as the field itself and is not caught by the decoder.
        std::vector<u8> bytes = FromBase64(changed[index]);
        // at throws for an offset beyond the record, so a wrong number in a case can't go
        // unnoticed.
        bytes.at(at) ^= 0x01;
        changed[index] = ToBase64(bytes);
        return Join(changed);
    };
}

std::function<std::string(const std::vector<std::string>&)> ReplaceLine(size_t index,
                                                                        std::string with) {
    return [index, with](const std::vector<std::string>& lines) {
        std::vector<std::string> changed = lines;
        changed[index] = with;
        return Join(changed);
    };
}

std::function<std::string(const std::vector<std::string>&)> Truncate(size_t keep) {
    // Counts bytes of the whole joined record, line feeds included, so the cut may fall in the
    // middle of a line.
    return [keep](const std::vector<std::string>& lines) { return Join(lines).substr(0, keep); };
}

TEST_F(MinisignToolTest, DamagedSignaturesAreRefusedOrFailToVerify) {
    const ToolKey tool = MakeToolKey(dir_, "site");
    const MinisignPublicKey pub = ParseOneKey(tool.pubText);
    // Fills the verdict of the cases that are refused while parsing, where it is never compared.
    const SignatureVerdict parseOnly = SignatureVerdict::Verified;
    // The decoded signature line holds two algorithm letters, eight bytes of key id and 64 of
    // signature, so offsets 0 and 1, 5 and 40 hit one field each. The parser can't notice a
    // changed id or signature; these show up in the verdict. The global signature covers the
    // signature and the trusted comment, so damage to the signature breaks both checks, and
    // BadSignature is the verdict given.
    const std::vector<SignatureDamage> cases = {
        {"as made", [](const auto& lines) { return Join(lines); }, true,
         SignatureVerdict::Verified},
        {"carriage returns",
         [](const auto& lines) {
             std::string text;
             for (const std::string& line : lines) text += line + "\r\n";
             return text;
         },
         true, SignatureVerdict::Verified},
        {"last line feed missing",
         [](const auto& lines) {
             std::string text = Join(lines);
             text.pop_back();
             return text;
         },
         true, SignatureVerdict::Verified},
        {"empty", Truncate(0), false, parseOnly},
        {"after the untrusted comment", Truncate(55), false, parseOnly},
        {"inside the signature line", Truncate(100), false, parseOnly},
        {"without the global signature", Truncate(156), false, parseOnly},
        {"one base64 character short",
         [](const auto& lines) {
             std::string text = Join(lines);
             // Drops the line feed and the character before it, then puts the line feed back, so
             // that just the encoding is incomplete.
             return text.substr(0, text.size() - 2) + "\n";
         },
         false, parseOnly},
        {"a line more", [](const auto& lines) { return Join(lines) + "x\n"; }, false, parseOnly},
        {"algorithm's first letter", FlipByte(1, 0), false, parseOnly},
        {"algorithm's second letter", FlipByte(1, 1), false, parseOnly},
        {"key id", FlipByte(1, 5), true, SignatureVerdict::UnknownKey},
        {"signature", FlipByte(1, 40), true, SignatureVerdict::BadSignature},
        {"global signature", FlipByte(3, 10), true, SignatureVerdict::BadTrustedComment},
        {"trusted comment changed",
         ReplaceLine(2, "trusted comment: timestamp:1\tfile:other.krv.sha256"), true,
         SignatureVerdict::BadTrustedComment},
        {"no trusted comment prefix", ReplaceLine(2, "trusted: timestamp:1"), false, parseOnly},
        {"no untrusted comment", ReplaceLine(0, "comment: x"), false, parseOnly},
        {"signature line not base64", ReplaceLine(1, "RUS!"), false, parseOnly},
        {"a base64 character with its high bit set",
         [](const auto& lines) {
             // '/' with its high bit set, which libsodium alone decodes as '/'.
             std::vector<std::string> changed = lines;
             // '/' is 0x2F and becomes 0xAF, which is outside ASCII and so no base64 character.
             changed[1][20] = static_cast<char>('/' | 0x80);
             return Join(changed);
         },
         false, parseOnly},
        {"global signature of a public key's length",
         ReplaceLine(3, ToBase64(std::vector<u8>(42, 1))), false, parseOnly},
    };
    const std::string made = ToolSign(dir_, tool, kMessage, false, "timestamp:1\tfile:a.sha256");
    const std::vector<std::string> lines = LinesOf(made);
    ASSERT_EQ(lines.size(), 4u);
    for (const SignatureDamage& c : cases) {
        SCOPED_TRACE(c.name);
        MinisignSignature sig;
        std::string cause;
        const bool parsed = ParseMinisignSignature(c.damage(lines), &sig, &cause);
        ASSERT_EQ(parsed, c.parses) << cause;
        if (!parsed) {
            // A refusal has to come with a reason that can be shown to the user.
            EXPECT_FALSE(cause.empty());
            continue;
        }
        EXPECT_EQ(VerifyMinisign(sig, kMessage, {pub}), c.verdict);
    }
    // Changing the algorithm of a valid record (ED to Ed) leaves a signature that does
    // not verify: a prehashed signature is not one over the message itself.
    std::vector<u8> bytes = FromBase64(lines[1]);
    // Bytes 0 and 1 are the algorithm letters. Unlike the one-bit flips above, which give unknown
    // letters, this yields the other valid algorithm, so the record parses and the verdict has to
    // catch it.
    bytes[1] = 'd';
    std::vector<std::string> legacy = lines;
    legacy[1] = ToBase64(bytes);
    const MinisignSignature downgraded = ParseSig(Join(legacy));
    EXPECT_FALSE(downgraded.prehashed);
    EXPECT_EQ(VerifyMinisign(downgraded, kMessage, {pub}), SignatureVerdict::BadSignature);
}

struct KeyListCase {
    const char* name;
    std::string text;
    size_t keys;  // 0: refused
};

TEST_F(MinisignToolTest, KeyListsTakeCommentsAndRefuseAnythingElse) {
    const ToolKey a = MakeToolKey(dir_, "a");
    const ToolKey b = MakeToolKey(dir_, "b");
    const std::string keyA = LinesOf(a.pubText).at(1);
    const std::string keyB = LinesOf(b.pubText).at(1);
    std::vector<u8> otherAlg = FromBase64(keyA);
    // "ED" is a valid algorithm for a signature but not for a public key, which is marked "Ed" for
    // both kinds.
    otherAlg[1] = 'D';
    // One bad line refuses the whole list and leaves no keys, even if a good key came first. An
    // empty line is skipped, but a line of blanks is not. A key is 42 bytes or 56 characters, so
    // cutting four leaves correct base64 of 39 bytes that only a length check can refuse.
    const std::vector<KeyListCase> cases = {
        {"a .pub file", a.pubText, 1},
        {"two .pub files", a.pubText + b.pubText, 2},
        {"bare lines, comments, blanks and carriage returns",
         "# site keys\n\n" + keyA + "\r\n\n# old\n#" + keyA + "\n" + keyB, 2},
        {"a line of blanks", keyA + "\n   \n", 0},
        {"nothing", "", 0},
        {"only comments", "untrusted comment: x\n# y\n\n", 0},
        {"a key with a blank before it", " " + keyA + "\n", 0},
        {"a key with something after it", keyA + " site\n", 0},
        {"a key cut short", keyA.substr(0, keyA.size() - 4) + "\n", 0},
        {"a key of another algorithm", ToBase64(otherAlg) + "\n", 0},
        {"a signature's length", ToBase64(std::vector<u8>(74, 'E')) + "\n", 0},
        {"a good key and a bad one", keyA + "\nnot a key\n", 0},
    };
    for (const KeyListCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MinisignPublicKey> keys;
        std::string cause;
        EXPECT_EQ(ParseMinisignPublicKeys(c.text, &keys, &cause), c.keys != 0) << cause;
        EXPECT_EQ(keys.size(), c.keys);
        // The cause is filled exactly when the list is refused.
        EXPECT_EQ(cause.empty(), c.keys != 0);
    }
    // The keys read are those of the tool, in order.
    std::vector<MinisignPublicKey> keys;
    std::string cause;
    // The second key made comes first here, so the check fails if the keys were sorted by age or
    // name instead of kept in the order of the text.
    ASSERT_TRUE(ParseMinisignPublicKeys(b.pubText + "\n" + a.pubText, &keys, &cause));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].key, ParseOneKey(b.pubText).key);
    EXPECT_EQ(keys[1].keyId, ParseOneKey(a.pubText).keyId);
}

TEST_F(MinisignToolTest, SecretKeysMustBeWholeAndUnencrypted) {
    const ToolKey tool = MakeToolKey(dir_, "site");
    const std::vector<std::string> lines = LinesOf(tool.keyText);
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<u8> bytes = FromBase64(lines[1]);
    // The offsets below rely on this layout: three two-letter algorithm fields at 0, 2 and 4, the
    // key id at 54, the 64-byte key at 62 and the checksum from 126 to the end at 158.
    ASSERT_EQ(bytes.size(), 158u);
    auto withBytes = [&](const std::vector<u8>& changed) {
        return lines[0] + "\n" + ToBase64(changed) + "\n";
    };
    auto flipped = [&](size_t at) {
        std::vector<u8> changed = bytes;
        // Works on a copy, so each case damages one byte of the key as the tool made it.
        changed.at(at) ^= 0x01;
        return withBytes(changed);
    };
    // The checksum as it should be: BLAKE2b-256 of "Ed", key id and key.
    std::vector<u8> summed = bytes;
    crypto_generichash_state state;
    // No key and 32 bytes of output make this plain BLAKE2b-256. The size must be the same in the
    // final call.
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, bytes.data(), 2);
    // 72 bytes from 54 are the 8 of the key id and the 64 of the key, ending at 126 where the
    // checksum starts. Bytes 2 to 53 are left out of the sum.
    crypto_generichash_update(&state, bytes.data() + 54, 72);
    crypto_generichash_final(&state, summed.data() + 126, 32);
    std::vector<u8> badSum = summed;
    // Byte 130 is the fifth of the checksum; the key itself stays intact, so nothing else can be
    // the reason for the refusal.
    badSum[130] ^= 0x01;
    // An encrypted key made by the tool with a password on its standard input.
    ProcessOptions withPassword;
    // The tool asks for a new password twice, so the same line is given two times.
    withPassword.input = "secret\nsecret\n";
    const std::string encPath = dir_.File("enc.key");
    ASSERT_EQ(RunProcess({"minisign", "-G", "-f", "-p", dir_.File("enc.pub"), "-s", encPath},
                         withPassword)
                  .exitCode,
              0);
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        // A word the cause must contain, so that a case can't pass by being refused for some other
        // reason.
        const char* causeHas;
    };
    // An Ed25519 secret key in libsodium is the seed followed by the public key derived from it.
    // Offset 70 lies in the seed and 120 in the public half, so either flip makes the two
    // disagree.
    const std::vector<Case> cases = {
        {"as made", tool.keyText, true, ""},
        {"with its checksum", withBytes(summed), true, ""},
        {"with a wrong checksum", withBytes(badSum), false, "checksum"},
        {"encrypted", ReadText(encPath), false, "encrypted"},
        {"algorithm", flipped(0), false, "algorithm"},
        {"kdf", flipped(2), false, "derivation"},
        {"checksum algorithm", flipped(4), false, "checksum"},
        {"seed", flipped(70), false, "damaged"},
        {"public half", flipped(120), false, "damaged"},
        {"only the comment", lines[0] + "\n", false, "not a secret key"},
        {"a public key", tool.pubText, false, "base64"},
        {"cut short", tool.keyText.substr(0, 150), false, "base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinisignSecretKey key;
        std::string cause;
        EXPECT_EQ(ParseMinisignSecretKey(c.text, &key, &cause), c.valid) << cause;
        EXPECT_NE(cause.find(c.causeHas), std::string::npos) << cause;
    }
}

TEST(MinisignNames, SignatureFileAndKeyIdAreNamedAsTheToolDoes) {
    // The name is that of the checksum file with .minisig added: the signature is made over the
    // checksum file, not over the image.
    EXPECT_EQ(SignatureFileName(L"/srv/images/site.krv"), L"/srv/images/site.krv.sha256.minisig");
    // The id is stored with its lowest byte first and printed as a number, so the last byte, E5,
    // leads the text and the first, 8A, ends it.
    const MinisignKeyId id = {0x8A, 0x31, 0x77, 0x78, 0xB3, 0x73, 0x5B, 0xE5};
    EXPECT_EQ(FormatMinisignKeyId(id), "E55B73B37877318A");
}

}  // namespace
