#include "compress/zstd_frames.h"

#include <zstd.h>

#include "base/byte_order.h"

bool IsZstdFrame(const u8* bytes, size_t n) {
    return bytes != nullptr && n >= 4 && LoadLe32(bytes) == ZSTD_MAGICNUMBER;
}
