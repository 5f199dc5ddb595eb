#include "platform/sparse_file.h"

#include <cstring>

namespace {

bool AllZero(const u8* data, size_t bytes) {
    return bytes == 0 || (data[0] == 0 && memcmp(data, data + 1, bytes - 1) == 0);
}

}  // namespace

bool WriteSkippingZeroUnits(File& file, const u8* data, size_t bytes, size_t unit) {
    if (unit == 0 || bytes % unit != 0)
        return false;
    size_t at = 0;
    while (at < bytes) {
        // One run of units that are all zero, or all not: one seek or one write.
        const bool zero = AllZero(data + at, unit);
        size_t end = at + unit;
        while (end < bytes && AllZero(data + end, unit) == zero) end += unit;
        const size_t n = end - at;
        if (zero) {
            if (!file.Seek(static_cast<i64>(n), SEEK_CUR))
                return false;
        } else if (file.Write(data + at, 1, n) != n) {
            return false;
        }
        at = end;
    }
    return true;
}
