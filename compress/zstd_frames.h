// zstd streams as the images store them: the limits every writer and reader of them
// keeps, and how a stored image is told to be one.
#pragma once

#include <cstddef>

#include "base/types.h"

// The window a frame may ask its reader to keep: 2^23 bytes (8 MiB). The captures
// write no larger one, and the reader refuses a frame that asks for more, so that
// reading an image never takes more memory than that and its buffers.
inline constexpr int ZSTD_IMAGE_WINDOW_LOG = 23;

// The compression levels a capture takes (-zstd:N), and the one it uses unless told.
inline constexpr int ZSTD_IMAGE_LEVEL_MIN = 1;
inline constexpr int ZSTD_IMAGE_LEVEL_MAX = 19;
inline constexpr int ZSTD_IMAGE_LEVEL_DEFAULT = 3;

// True when bytes (n of them) begin with the magic number of a zstd frame. Fewer
// than four bytes are no frame.
bool IsZstdFrame(const u8* bytes, size_t n);
