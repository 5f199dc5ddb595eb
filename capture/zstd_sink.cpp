#include "capture/zstd_sink.h"

#include <cwchar>
#include <cwctype>

#include "compress/zstd_frames.h"

namespace {

bool EndsInZst(const wchar_t* name) {
    const size_t n = std::wcslen(name);
    return n >= 4 && wcscasecmp(name + n - 4, L".zst") == 0;
}

}  // namespace

int ZstdLevelOf(const wchar_t* imageFile, const wchar_t* zstdLevel) {
    if (zstdLevel == nullptr)
        return imageFile != nullptr && EndsInZst(imageFile) ? ZSTD_IMAGE_LEVEL_DEFAULT : 0;
    if (*zstdLevel == 0)
        return ZSTD_IMAGE_LEVEL_DEFAULT;
    int level = 0;
    for (const wchar_t* p = zstdLevel; *p != 0; ++p) {
        if (*p < L'0' || *p > L'9' || level > ZSTD_IMAGE_LEVEL_MAX)
            return -1;
        level = level * 10 + (*p - L'0');
    }
    return level >= ZSTD_IMAGE_LEVEL_MIN && level <= ZSTD_IMAGE_LEVEL_MAX ? level : -1;
}

int ZstdLevelChecked(Reporter& reporter, const wchar_t* imageFile, const wchar_t* zstdLevel) {
    const int level = ZstdLevelOf(imageFile, zstdLevel);
    if (level < 0)
        reporter.Error(TextId::ZstdLevelRefused, ZSTD_IMAGE_LEVEL_MIN, ZSTD_IMAGE_LEVEL_MAX);
    return level;
}
