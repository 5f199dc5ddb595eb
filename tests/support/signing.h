// Keys and signatures for the signed images made by the minisign tool, for the tests
// that drive it (support/minisign_keys.h makes them in memory), and the ways a signed
// image can be spoiled.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "digest/minisign.h"
#include "support/process.h"

// A key pair made by `minisign -G -W` (no password): the files' paths.
struct MinisignKeyFiles {
    std::string pub;
    std::string sec;
};

// Makes name.pub and name.key in dir; false when minisign fails.
bool MakeMinisignKeys(const TempDir& dir, const std::string& name, MinisignKeyFiles* keys);

// `minisign -S` (legacy: -l) of file with keys into file.minisig; false when it fails.
bool SignWithMinisign(const MinisignKeyFiles& keys, const std::string& file, bool legacy);

// What happens to a signed image and its checksum file before the job reads them.
enum class Spoil {
    None,                // signed and unchanged: the job succeeds
    NoSignature,         // the checksum file alone
    OtherKey,            // signed by a key the job does not trust
    ChecksumChanged,     // the checksum file changed after signing (its name)
    ChecksumMissing,     // the signature without its checksum file
    SignatureTruncated,  // the signature file cut short
    CommentChanged,      // the trusted comment edited
    ImageChanged,        // a byte of the image's data changed after signing
    KeyFileMalformed,    // the trusted keys file damaged (RunSpoilCases only)
};

struct SpoilCase {
    const char* name;
    Spoil spoil;
};

inline void PrintTo(const SpoilCase& c, std::ostream* os) {
    *os << c.name;
}

// The table of the cases above that a job judges, for the tests that run them all;
// RunSpoilCases adds the damaged keys file, which refuses a run of the program.
std::vector<SpoilCase> SpoilCases();
std::vector<SpoilCase> RunSpoilCases();

// With minisign: writes image's checksum file ("<image>.sha256", as sha256sum writes
// it), signs it (legacy: -l) with trusted, or with other for OtherKey, and spoils
// the files as spoil says; changeAt is a byte of the image's data that no check of
// its layout sees. For KeyFileMalformed, *keysFile is a damaged copy of trusted's
// public key, else trusted's own. False when minisign fails.
bool SignAndSpoil(const std::string& image, size_t changeAt, const MinisignKeyFiles& trusted,
                  const MinisignKeyFiles& other, Spoil spoil, bool legacy, std::string* keysFile);

// Changes the text of a .minisig file: the trusted comment edited, or the file cut short.
std::string EditedComment(const std::string& signature);
std::string Truncated(const std::string& signature);
