/*
 * Derives an image's working name by appending a fixed suffix.
 */
#include "capture/captures.h"

std::wstring PartialImageName(const wchar_t* imageFile) {
    return std::wstring(imageFile) + L".partial";
}
