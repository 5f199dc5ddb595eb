// minisign key pairs and signatures made here with libsodium, in the files' own
// formats, so that the tests of signing need no outside tool; the tool itself judges
// them elsewhere.
#pragma once

#include <string>

#include "digest/minisign.h"

struct TestKeyPair {
    MinisignSecretKey secret;
    MinisignPublicKey publicKey;
    std::string secretText;  // as minisign -G -W writes the secret key, checksum included
    std::string publicText;  // as minisign -G writes the .pub file
};

// A fresh random key pair with a random key id.
TestKeyPair MakeTestKeyPair();

// The secret key text of pair with its key derivation marked as scrypt, as an
// encrypted key has it.
std::string EncryptedKeyText(const TestKeyPair& pair);

// The .minisig text signing message with keys: prehashed ("ED") or legacy ("Ed").
std::string SignInMemory(const TestKeyPair& keys, const std::string& message, bool prehashed,
                         const std::string& trustedComment = "timestamp:1\tfile:image");
