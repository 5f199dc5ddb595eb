/*
 * Reads a code page number from text and turns a short name's bytes into wide characters, by table
 * lookup from 0x80 up, lowering case where asked.
 */
#include "format/oem_code_page.h"

namespace {

constexpr u32 LONGEST_NUMBER = 5;
constexpr u32 HIGH_BYTES = 0x80;

}  // namespace

u32 ParseOemCodePage(const wchar_t* text) {
    if (text == nullptr || *text == 0)
        return 0;
    u32 number = 0;
    u32 digits = 0;
    for (const wchar_t* p = text; *p != 0; ++p) {
        // The limit of five digits keeps number from wrapping. Leading zeros count, so "00437"
        // gives 437 but "000437" gives 0.
        if (*p < L'0' || *p > L'9' || ++digits > LONGEST_NUMBER)
            return 0;
        number = number * 10 + static_cast<u32>(*p - L'0');
    }
    return OemCodePageTable(number) != nullptr ? number : 0;
}

std::wstring DecodeOemText(const char* text, const char16_t* table, bool lowerBase, bool lowerExt) {
    const char16_t* chars = table != nullptr ? table : OemCodePageTable(DEFAULT_OEM_CODE_PAGE);
    std::wstring out;
    bool lower = lowerBase;
    for (const char* p = text; *p != 0; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '.')
            lower = lowerExt;
        if (byte >= HIGH_BYTES) {
            // The table's second half holds the lower-case forms: byte 0x9A reads index 0x1A, or
            // 0x9A when lower is set.
            out += static_cast<wchar_t>(chars[byte - HIGH_BYTES + (lower ? HIGH_BYTES : 0)]);
        } else if (lower && byte >= 'A' && byte <= 'Z') {
            out += static_cast<wchar_t>(byte - 'A' + 'a');
        } else {
            out += static_cast<wchar_t>(byte);
        }
    }
    return out;
}
