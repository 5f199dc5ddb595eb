// What a run did, for the record the front end writes when the run ends: the jobs
// note their facts through the Reporter they were given (Reporter::Facts), and the
// device layer notes the disk and the bytes it moved. Nothing here is shown.
#pragma once

#include <string>

#include "base/types.h"

// The phases whose durations the record keeps. A run begins in Check; the jobs say
// when Copy and Verify begin.
enum class JobPhase { Check, Copy, Verify };
inline constexpr int JOB_PHASE_COUNT = 3;

struct RunDiskFacts {
    bool opened = false;
    int number = 0;
    u64 deviceSectors = 0;  // the driver's count
    u32 totalSectors = 0;   // whole cylinders
    u32 cylinders = 0;
    u32 heads = 0;
    u32 sectorsPerTrack = 0;
    u32 bytesPerSector = 0;
};

// The verdict of "-verify"'s read-back.
enum class VerifyOutcome { NotRun, Passed, Failed };

struct RunImageFacts {
    bool storedSizeKnown = false;
    u64 storedBytes = 0;
    int kind = -1;            // the header's image kind; -1 when no header was read
    std::string compression;  // "zstd", or empty for an image stored as its bytes
    std::string sha256;       // hex: the digest the image was checked against or written with
    // The key id of the signature the image was checked with; empty when none was.
    std::string signerKeyId;
};

struct RunFacts {
    RunDiskFacts disk;
    RunImageFacts image;
    u64 diskBytesRead = 0;
    u64 diskBytesWritten = 0;
    u64 imageBytesRead = 0;     // stored bytes, as the file or server gave them
    u64 imageBytesWritten = 0;  // bytes a capture wrote into its image (no holes)
    VerifyOutcome verify = VerifyOutcome::NotRun;
};

// Hex digits of a digest, lower case.
std::string HexDigits(const u8* bytes, size_t count);
