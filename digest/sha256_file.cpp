/*
 * Turns digests into one-line checksum files and back, and computes the digest of an open file.
 * FormatChecksumLine and ParseChecksumLine share one layout, while ReadSmallFile and
 * WriteFileDurably carry text to and from Host().files without looking into it. The parsers and
 * the hashers fill a local digest and copy it out as their last step, so a false return leaves the
 * caller's digest as it was.
 */
#include "digest/sha256_file.h"

#include <cerrno>
#include <cwctype>
#include <memory>
#include <new>

#include "base/text_format.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

// A long read goes straight from the file into this buffer (platform/host_file.cpp).
constexpr size_t HASH_CHUNK_BYTES = 1 << 20;
constexpr size_t HEX_DIGITS = 2 * SHA256_BYTES;
constexpr char HEX[] = "0123456789abcdef";

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool NeedsEscape(const std::string& name) {
    return name.find_first_of("\\\n\r") != std::string::npos;
}

// A path of the flash volume ("\Hard Disk\...") has backslashes between its folders.
bool OnFlashVolume(const wchar_t* path) {
    const wchar_t prefix[] = L"\\hard disk\\";
    for (size_t i = 0; prefix[i] != 0; ++i) {
        // The null test comes first, so a path shorter than the prefix stops at its own
        // terminator. The prefix is lower case already; only the path is folded.
        if (path[i] == 0 ||
            static_cast<wchar_t>(towlower(static_cast<wint_t>(path[i]))) != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::wstring ChecksumFileName(const wchar_t* imageFile) {
    return std::wstring(imageFile) + L".sha256";
}

std::string ChecksumName(const wchar_t* imageFile) {
    const std::wstring path(imageFile);
    // Elsewhere a backslash is an ordinary character of a name: "/img/a\b.bin" gives "a\b.bin",
    // while "\Hard Disk\img\a.bin" gives "a.bin".
    const wchar_t* separators = OnFlashVolume(imageFile) ? L"\\/" : L"/";
    const size_t cut = path.find_last_of(separators);
    return ToUtf8(cut == std::wstring::npos ? path : path.substr(cut + 1));
}

std::string FormatChecksumLine(const Sha256Digest& digest, const std::string& name) {
    std::string line;
    // Settled before the digest is written, because the mark stands in front of it: a\b gives a
    // backslash, 64 digits, two blanks and a\\b.
    const bool escaped = NeedsEscape(name);
    if (escaped)
        line += '\\';
    for (u8 byte : digest.bytes) {
        line += HEX[byte >> 4];
        line += HEX[byte & 0x0F];
    }
    line += "  ";
    for (char c : name) {
        if (escaped && c == '\\') {
            line += "\\\\";
        } else if (escaped && c == '\n') {
            line += "\\n";
        } else if (escaped && c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

bool ParseSha256Hex(const wchar_t* text, Sha256Digest* digest) {
    if (text == nullptr)
        return false;
    Sha256Digest parsed;
    for (size_t i = 0; i < SHA256_BYTES; ++i) {
        const wchar_t h = text[2 * i];
        // The null tests keep the loop from running past the end of a short text. The range tests
        // must precede the casts: 0x0130 cut to a char would be 0x30, a valid '0'.
        if (h == 0 || text[2 * i + 1] == 0 || h > 0x7F || text[2 * i + 1] > 0x7F)
            return false;
        const int high = HexValue(static_cast<char>(h));
        const int low = HexValue(static_cast<char>(text[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        parsed.bytes[i] = static_cast<u8>(high << 4 | low);
    }
    if (text[HEX_DIGITS] != 0)
        return false;
    *digest = parsed;
    return true;
}

bool ParseChecksumLine(const std::string& text, Sha256Digest* digest) {
    size_t at = 0;
    if (at < text.size() && text[at] == '\\')
        ++at;
    // The 3 are the two separators and one character of name: at least 67 characters for an
    // unescaped line, 68 for an escaped one. The fixed offsets below need no further length test.
    if (text.size() < at + HEX_DIGITS + 3)
        return false;
    Sha256Digest parsed;
    for (size_t i = 0; i < SHA256_BYTES; ++i) {
        const int high = HexValue(text[at + 2 * i]);
        const int low = HexValue(text[at + 2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed.bytes[i] = static_cast<u8>(high << 4 | low);
    }
    at += HEX_DIGITS;
    if (text[at] != ' ' || (text[at + 1] != ' ' && text[at + 1] != '*'))
        return false;
    at += 2;
    // The name: at least one character, up to the line feed that ends the only line.
    const size_t end = text.find('\n', at);
    const size_t nameEnd = end == std::string::npos ? text.size() : end;
    // Without a null character find gives npos, the largest size_t, which passes. A null after the
    // line feed fails the next test instead.
    if (nameEnd == at || text.find('\0', at) < nameEnd)
        return false;
    if (end != std::string::npos && end + 1 != text.size())
        return false;
    // An escaped name holds only the escapes sha256sum writes.
    if (text[0] == '\\') {
        for (size_t i = at; i < nameEnd; ++i) {
            if (text[i] != '\\')
                continue;
            if (i + 1 == nameEnd ||
                (text[i + 1] != '\\' && text[i + 1] != 'n' && text[i + 1] != 'r'))
                return false;
            // Steps over the escaped character, so that in the name a\\n the second backslash is
            // not taken for the start of another escape.
            ++i;
        }
    }
    *digest = parsed;
    return true;
}

namespace {

// A cause that lies with the host, not with the file: the same open may work on
// another run.
bool IsHostShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO ||
           error == EINTR || error == EAGAIN;
}

}  // namespace

SmallFileState ReadSmallFile(const wchar_t* path, size_t maxBytes, std::string* text,
                             int* openError) {
    if (openError != nullptr)
        *openError = 0;
    const FileAttributes attributes = Host().files.Attributes(path);
    if (!attributes.Exists())
        return Host().files.NameExists(path) ? SmallFileState::Unreadable : SmallFileState::Absent;
    if (attributes.kind == FileKind::Folder)
        return SmallFileState::Unreadable;
    // An open that fails without setting errno would otherwise be reported with a value left by an
    // earlier call.
    errno = 0;
    std::unique_ptr<File> file = Host().files.OpenFile(path, FileMode::Read);
    if (!file) {
        if (openError != nullptr && IsHostShortage(errno))
            *openError = errno;
        return SmallFileState::Unreadable;
    }
    // One byte more than the most tells a file that is too large.
    std::string bytes(maxBytes + 1, '\0');
    size_t got = 0;
    // A read may come short, so the loop goes on until the buffer is full or a count of 0, which
    // stands for the end or an error; ReadError then tells them apart.
    while (got < bytes.size()) {
        const size_t n = file->Read(bytes.data() + got, 1, bytes.size() - got);
        if (n == 0)
            break;
        got += n;
    }
    const bool failed = file->ReadError() != 0;
    file->Close();
    if (failed)
        return SmallFileState::Unreadable;
    if (got > maxBytes)
        return SmallFileState::TooLarge;
    bytes.resize(got);
    *text = std::move(bytes);
    return SmallFileState::Read;
}

bool WriteFileDurably(const wchar_t* path, const std::string& text) {
    std::unique_ptr<File> file = Host().files.OpenFile(path, FileMode::Create);
    if (!file)
        return false;
    // Kept rather than returned at once, so that Close runs after a short write too. A false
    // return can leave a partial file at path.
    const bool written = file->Write(text.data(), 1, text.size()) == text.size();
    // Close flushes the file onto its medium and says whether that worked.
    const bool closed = file->Close();
    return written && closed;
}

// A file of one chunk or less: one read into a buffer of its length, hashed on the
// caller's thread, where a thread of its own and two chunk buffers would only cost.
static bool HashSmallFile(File& file, size_t length, Sha256Digest* digest,
                          const std::function<bool(u64 done, u64 total)>& progress) {
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[length == 0 ? 1 : length]);
    if (!buffer)
        return false;
    if (progress && !progress(0, length))
        return false;
    Sha256Stream hash;
    if (file.Read(buffer.get(), 1, length) != length || !hash.Add(buffer.get(), length))
        return false;
    Sha256Digest result;
    if (!hash.Finish(&result))
        return false;
    if (length != 0 && progress && !progress(length, length))
        return false;
    *digest = result;
    return true;
}

bool HashWholeFile(File& file, Sha256Digest* digest,
                   const std::function<bool(u64 done, u64 total)>& progress) {
    // The length is taken once and governs the reads: bytes appended later are left out, and a
    // file cut shorter meanwhile fails as a short read.
    if (!file.Seek(0, SEEK_END))
        return false;
    const i64 length = file.Tell();
    if (length < 0 || !file.Seek(0, SEEK_SET))
        return false;
    const u64 total = static_cast<u64>(length);
    if (total <= HASH_CHUNK_BYTES)
        return HashSmallFile(file, static_cast<size_t>(total), digest, progress);
    // Two buffers in turn: one is read into while the other is hashed.
    std::unique_ptr<u8[]> buffers(new (std::nothrow) u8[2 * HASH_CHUNK_BYTES]);
    if (!buffers)
        return false;
    // Declared after buffers, so it is destroyed first: its destructor waits for the thread, and
    // an early return cannot free a chunk still being hashed.
    BackgroundSha256 hash;
    u64 done = 0;
    if (progress && !progress(done, total))
        return false;
    // A file of 2.5 MiB fills buffer 0, buffer 1, then half of buffer 0. That last read may
    // overwrite the first chunk because the second Add returned only after it was hashed.
    for (int turn = 0; done < total; turn ^= 1) {
        u8* buffer = buffers.get() + turn * HASH_CHUNK_BYTES;
        const size_t n =
            total - done < HASH_CHUNK_BYTES ? static_cast<size_t>(total - done) : HASH_CHUNK_BYTES;
        if (file.Read(buffer, 1, n) != n || !hash.Add(buffer, n))
            return false;
        // Add has waited for the chunk before this one.
        if (done != 0 && progress && !progress(done, total))
            return false;
        // Added after the progress call, which so counts hashed bytes only: 2.5 MiB reports 0, 1
        // and 2 MiB, then 2.5 after Finish.
        done += n;
    }
    Sha256Digest result;
    if (!hash.Finish(&result))
        return false;
    if (total != 0 && progress && !progress(done, total))
        return false;
    *digest = result;
    return true;
}
