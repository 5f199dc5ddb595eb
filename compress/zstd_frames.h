// zstd streams as the images store them: the limits every writer and reader of them
// keeps, and how a stored image is told to be one.
#pragma once

#include <cstddef>

#include "base/types.h"

// The window a frame may ask its reader to keep: 2^23 bytes (8 MiB). The captures
// write no larger one, and the reader refuses a frame that asks for more, so that
// reading an image never takes more memory than that and its buffers.
inline constexpr int ZSTD_IMAGE_WINDOW_LOG = 23;

// The compression levels a capture takes (-zstd:N), and the one it uses unless told:
// the highest whose capture keeps up with a raw one (docs/benchmark.md).
inline constexpr int ZSTD_IMAGE_LEVEL_MIN = 1;
inline constexpr int ZSTD_IMAGE_LEVEL_MAX = 19;
inline constexpr int ZSTD_IMAGE_LEVEL_DEFAULT = 1;

// The writer compresses on this many threads of its own, each taking jobs of this
// many bytes: two keep a capture at the default level as fast as a raw one, and
// jobs of 4 MiB keep the writer's memory near 30 MiB (the library's default job of
// four windows would take some 200 MiB). The frames are the same for any number of
// threads.
inline constexpr int ZSTD_IMAGE_WORKERS = 2;
inline constexpr int ZSTD_IMAGE_JOB_BYTES = 4 << 20;

// True when bytes (n of them) begin with the magic number of a zstd frame. Fewer
// than four bytes are no frame.
bool IsZstdFrame(const u8* bytes, size_t n);
