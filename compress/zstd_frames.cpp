/*
 * Recognises a zstd frame by its first bytes and picks the writer's thread count.
 */
#include "compress/zstd_frames.h"

#include <zstd.h>

#include "base/byte_order.h"

bool IsZstdFrame(const u8* bytes, size_t n) {
    return bytes != nullptr && n >= 4 && LoadLe32(bytes) == ZSTD_MAGICNUMBER;
}

int ZstdWorkersFor(int cores) {
    // An unknown count (0) gives -2, raised to the minimum.
    const int spare = cores - 2;
    if (spare < ZSTD_IMAGE_WORKERS_MIN)
        return ZSTD_IMAGE_WORKERS_MIN;
    return spare > ZSTD_IMAGE_WORKERS_MAX ? ZSTD_IMAGE_WORKERS_MAX : spare;
}
