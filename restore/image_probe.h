// Reading and judging the header at the start of an image file, for the two jobs
// that write a disk from an image.
#pragma once

#include "base/types.h"
#include "platform/platform.h"

enum class ProbeResult { Valid, NoHeader, Invalid, ReadFailed };

// Reads 512 bytes from the file's present position into bytes and classifies them,
// showing the status and error texts through ShowStatus and ShowError.
ProbeResult ProbeImageHeader(File& file, WindowHandle window, u8* bytes);
