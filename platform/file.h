// One open file, whatever holds it: the host's file system, a web server, the
// flash volume's own mount, or memory.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/types.h"

enum class FileMode {
    Read,    // an existing file, for reading ("rb")
    Create,  // a new or truncated file, for writing ("wb")
    Update,  // an existing file, for reading and writing in place ("r+b")
};

// An open file. Transfers follow fread/fwrite: they return whole records.
class File {
  public:
    virtual ~File() = default;
    virtual size_t Read(void* buffer, size_t size, size_t count) = 0;
    virtual size_t Write(const void* buffer, size_t size, size_t count) = 0;
    // whence is SEEK_SET, SEEK_CUR or SEEK_END.
    virtual bool Seek(i64 offset, int whence) = 0;
    virtual i64 Tell() = 0;
    // Puts what was written on the medium; false when that failed.
    virtual bool Flush() = 0;
    // Flushes a written file and closes it; false when either failed.
    virtual bool Close() = 0;
    // True once a write, Flush or Close failed because the file's medium is full.
    virtual bool NoSpaceLeft() const { return false; }
    // The host's error number (errno) of the first write, Flush or Close that failed;
    // 0 when none did or the file cannot tell.
    virtual int WriteError() const { return 0; }
    // True for a stream read once in order (standard input): its length is unknown,
    // and it seeks only forward or back into the bytes it keeps of its start.
    virtual bool Sequential() const { return false; }
    // The host's error number (errno) of a read that ended before the file's end
    // because it failed; 0 when none did.
    virtual int ReadError() const { return 0; }
    // Makes a file shorter than length bytes that long, the bytes added reading as
    // zeros, and leaves a longer one as it is; the position is left anywhere. Files
    // that can hold holes add none of the medium's space for them.
    virtual bool ExtendTo(i64 length) {
        // Any file can: one zero byte at the new end.
        if (!Seek(0, SEEK_END))
            return false;
        const i64 end = Tell();
        if (end < 0)
            return false;
        const u8 zero = 0;
        return end >= length || (Seek(length - 1, SEEK_SET) && Write(&zero, 1, 1) == 1);
    }
};
