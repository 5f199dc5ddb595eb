/*
 * Compresses each piece of raw with a writer of its own and joins the finished frames.
 */
#include "support/zstd_bytes.h"

#include <algorithm>

std::vector<u8> ZstdFramesOf(const std::vector<u8>& raw, size_t frames, int level) {
    std::vector<u8> stored;
    // The + 1 rounds up: 10 bytes in 3 frames become 4, 4 and 2.
    const size_t piece = raw.size() / frames + 1;
    size_t at = 0;
    do {
        const size_t n = std::min(piece, raw.size() - at);
        KeptZstdOutput out;
        ZstdWriter writer(out);
        if (!writer.Start(level, n) || !writer.Add(raw.data() + at, n) || !writer.End())
            return {};
        stored.insert(stored.end(), out.stored.begin(), out.stored.end());
        at += n;
    } while (at < raw.size());
    return stored;
}
