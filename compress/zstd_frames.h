// zstd streams as the images store them: the limits every writer and reader of them
// keeps, and how a stored image is told to be one.
#pragma once

#include <cstddef>

#include "base/types.h"

// The window a frame may ask its reader to keep: 2^23 bytes (8 MiB), what zstd's own
// tool writes at its higher levels. The reader refuses a frame that asks for more,
// so that reading an image never takes more memory than that and its buffers.
inline constexpr int ZSTD_IMAGE_WINDOW_LOG = 23;
// The window the captures write: 2^20 bytes (1 MiB), at every level. A reader keeps
// one window of the frame's size, so that restoring a captured image takes 7 MiB
// less than it would with the largest window, for a stream some 6 percent longer
// at the default level (docs/benchmark.md).
inline constexpr int ZSTD_IMAGE_WRITE_WINDOW_LOG = 20;

// The compression levels -zstd:N takes, and the one a capture uses unless told:
// ZSTD_IMAGE_LEVEL_DEFAULT stands for zstd's first fast level (the library's level
// -1, as `zstd --fast=1`), the one whose capture keeps closest to a raw one on
// content that compresses and on content that does not (docs/benchmark.md).
inline constexpr int ZSTD_IMAGE_LEVEL_MIN = 1;
inline constexpr int ZSTD_IMAGE_LEVEL_MAX = 19;
inline constexpr int ZSTD_IMAGE_LEVEL_DEFAULT = ZSTD_IMAGE_LEVEL_MAX + 1;

// The writer compresses on threads of its own, each taking jobs of this many bytes;
// the frames are the same for any number of threads. It takes as many threads as the
// cores the process may run on, less the two that read and hash, within
// ZSTD_IMAGE_WORKERS_MIN and _MAX: on six cores and more, four threads keep the
// capture at the default level below the raw one's time on content that compresses
// and on content that does not, for some 4 MiB more than two (docs/benchmark.md). The
// default level takes jobs of 1 MiB, which keep the capture's memory some 20 MiB below
// jobs of 4 MiB; a level asked for takes jobs of 4 MiB, for the ratio (the library's
// default job of four windows would take some 200 MiB at the higher levels), on
// ZSTD_IMAGE_WORKERS_MIN threads, each of which takes some 10 MiB more at level 9.
inline constexpr int ZSTD_IMAGE_WORKERS_MIN = 2;
inline constexpr int ZSTD_IMAGE_WORKERS_MAX = 4;
inline constexpr int ZSTD_IMAGE_JOB_BYTES = 4 << 20;
inline constexpr int ZSTD_IMAGE_FAST_JOB_BYTES = 1 << 20;

// True when bytes (n of them) begin with the magic number of a zstd frame. Fewer
// than four bytes are no frame.
bool IsZstdFrame(const u8* bytes, size_t n);

// The compressing threads a writer takes beside a process that may run on cores
// cores (0 when that is not known).
int ZstdWorkersFor(int cores);
