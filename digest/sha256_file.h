// Checksum files beside an image: "<image>.sha256", one line in the format of
// sha256sum (64 hex digits, two blanks or " *", the file's name), and the SHA-256 of a
// whole file, computed by the host's libcrypto.
#pragma once

#include <functional>
#include <string>

#include "base/types.h"
#include "digest/sha256_stream.h"
#include "platform/file.h"

// Room for one line of a name of any length a host path can have.
inline constexpr size_t CHECKSUM_FILE_MAX_BYTES = 8192;

// "<imageFile>.sha256".
std::wstring ChecksumFileName(const wchar_t* imageFile);

// The line sha256sum writes for a file called name (no folder): the digest in lower-case
// hex, two blanks, the name and a line feed. A name holding a backslash, a line feed or
// a carriage return is written escaped, as sha256sum does, behind a leading backslash.
std::string FormatChecksumLine(const Sha256Digest& digest, const std::string& name);

// Reads one line of that format: optionally a leading backslash (an escaped name), 64
// hex digits of either case, two blanks or a blank and '*', a name of at least one
// character, then a line feed or the end of the text, and nothing after it. The name is
// not looked at beyond that. False for anything else.
bool ParseChecksumLine(const std::string& text, Sha256Digest* digest);

// Exactly 64 hex digits of either case, as -sha256: gives them, and nothing else.
bool ParseSha256Hex(const wchar_t* text, Sha256Digest* digest);

// What a small file by name (a host path, a "\Hard Disk\" path or a URL) held.
enum class SmallFileState {
    Absent,      // no such file
    Read,        // the whole of it is in text
    Unreadable,  // it exists but cannot be opened or read (a folder, say)
    TooLarge,    // it holds more than the most asked for
};

// Reads the whole of path, at most maxBytes of it, through Host().files. A name that
// is there but leads nowhere (a link whose target is gone) is unreadable, not absent:
// an image is not to be taken unchecked for it. openError, when given, is set to the
// host's error number (errno) of an open that failed for a cause of the host (too
// many open files, no memory, ...), and to 0 otherwise.
SmallFileState ReadSmallFile(const wchar_t* path, size_t maxBytes, std::string* text,
                             int* openError = nullptr);

// The name of imageFile without its folders, as its checksum line names it.
std::string ChecksumName(const wchar_t* imageFile);

// Creates (or truncates) path and writes text into it, on the medium when it returns
// true. The caller renames it into place.
bool WriteFileDurably(const wchar_t* path, const std::string& text);

// Hashes the whole of file, from its start to the end it has when the hashing begins.
// Before the first chunk and after each one, progress (when given) is called with the
// bytes hashed so far and the file's length; when it returns false the hashing stops.
// False then, and when a seek or a read fails or comes short. The file's position is
// left anywhere. Each chunk is hashed while the next one is read.
bool HashWholeFile(File& file, Sha256Digest* digest,
                   const std::function<bool(u64 done, u64 total)>& progress = {});
