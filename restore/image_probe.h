// Reading and judging the header at the start of an image file, for the two jobs
// that write a disk from an image.
#pragma once

#include "base/report.h"
#include "base/types.h"
#include "platform/file.h"

enum class ProbeResult { Valid, NoHeader, Invalid, ReadFailed };

// Reads 512 bytes from the file's present position into bytes and classifies them,
// reporting the status and error texts.
ProbeResult ProbeImageHeader(File& file, Reporter& reporter, u8* bytes);
