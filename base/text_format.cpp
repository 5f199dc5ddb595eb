/*
 * Expands printf-style wide formats into strings and converts between wide text, UTF-8 and 8-bit
 * text. FormatTextV walks the format, has ParseConversion read what follows each '%', and
 * AppendConversion turns the result and the next argument into text that AppendPadded widens. The
 * other format functions end in FormatTextV, so they share its rules. The helpers take the
 * argument list by pointer, because each conversion has to start where the one before it stopped.
 */
#include "base/text_format.h"

#include <cwchar>
#include <cwctype>

namespace {

// The width is a minimum: a longer body goes out uncut. Zeros go between a minus sign and the
// digits, so -42 at width 6 with pad '0' becomes -00042 and not 000-42. Left alignment fills with
// spaces even when pad is '0', since trailing zeros would change a number's value.
void AppendPadded(std::wstring& out, const std::wstring& body, int width, bool leftAlign,
                  wchar_t pad) {
    int fill = width - static_cast<int>(body.size());
    if (fill <= 0) {
        out += body;
        return;
    }
    if (leftAlign) {
        out += body;
        out.append(static_cast<size_t>(fill), L' ');
    } else if (pad == L'0' && !body.empty() && body[0] == L'-') {
        out += L'-';
        out.append(static_cast<size_t>(fill), L'0');
        out.append(body, 1, std::wstring::npos);
    } else {
        out.append(static_cast<size_t>(fill), pad);
        out += body;
    }
}

// Division yields the lowest digit first, so the digits are collected in tmp and copied out
// backwards. The do loop makes 0 give "0" instead of an empty string. The callers use base 10 or
// 16; the largest u64 has 20 decimal digits, which fit tmp, while base 2 would need 64.
std::wstring Digits(u64 value, unsigned base, bool upper) {
    const wchar_t* set = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    wchar_t tmp[24];
    int n = 0;
    do {
        tmp[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    std::wstring s;
    while (n > 0) s += tmp[--n];
    return s;
}

// One conversion of a format: its flags, width and length modifiers, and the letter.
struct Conversion {
    bool leftAlign = false;
    wchar_t pad = L' ';
    int width = 0;
    int longs = 0;
    bool narrow = false;
    wchar_t letter = 0;
};

// Reads the conversion that starts after a '%'; returns the position of its letter.
const wchar_t* ParseConversion(const wchar_t* p, Conversion& c) {
    // Flags are read before the width, so in "%08x" the 0 sets the pad and 8 becomes the width.
    for (;; ++p) {
        if (*p == L'-') {
            c.leftAlign = true;
        } else if (*p == L'0') {
            c.pad = L'0';
        } else {
            break;
        }
    }
    for (; std::iswdigit(*p) != 0; ++p) c.width = c.width * 10 + (*p - L'0');
    // An 'h' matters to %s alone: %hd still reads an int, which is what a short becomes when
    // passed through "...".
    while (*p == L'l' || *p == L'h') {
        if (*p == L'l')
            ++c.longs;
        if (*p == L'h')
            c.narrow = true;
        ++p;
    }
    c.letter = *p;
    return p;
}

std::wstring TextArgument(const Conversion& c, va_list* ap) {
    if (c.narrow) {
        const char* s = va_arg(*ap, const char*);
        return s != nullptr ? NarrowToWide(s) : L"(null)";
    }
    const wchar_t* s = va_arg(*ap, const wchar_t*);
    return s != nullptr ? s : L"(null)";
}

std::wstring SignedArgument(const Conversion& c, va_list* ap) {
    // va_arg must name the type the caller passed. Just the chosen branch is evaluated, so one
    // argument is consumed.
    i64 v = c.longs >= 2   ? va_arg(*ap, long long)
            : c.longs == 1 ? va_arg(*ap, long)
                           : va_arg(*ap, int);
    // The lowest i64 has no positive counterpart, so negating it directly would overflow. Adding 1
    // first avoids that, and the 1 is put back in unsigned arithmetic: -5 goes to -4, 4, then 5.
    return v < 0 ? L"-" + Digits(static_cast<u64>(-(v + 1)) + 1, 10, false)
                 : Digits(static_cast<u64>(v), 10, false);
}

std::wstring UnsignedArgument(const Conversion& c, va_list* ap) {
    u64 v = c.longs >= 2   ? va_arg(*ap, unsigned long long)
            : c.longs == 1 ? va_arg(*ap, unsigned long)
                           : va_arg(*ap, unsigned int);
    return Digits(v, c.letter == L'u' ? 10 : 16, c.letter == L'X');
}

// Appends one conversion's text to out, taking its argument from ap.
void AppendConversion(std::wstring& out, const Conversion& c, va_list* ap) {
    std::wstring body;
    // "%%" and unknown letters return early: they take no argument and get no padding.
    switch (c.letter) {
        case L'%':
            out += L'%';
            return;
        case L'c':
            body = static_cast<wchar_t>(va_arg(*ap, int));
            break;
        case L's':
            body = TextArgument(c, ap);
            break;
        case L'd':
        case L'i':
            body = SignedArgument(c, ap);
            break;
        case L'u':
        case L'x':
        case L'X':
            body = UnsignedArgument(c, ap);
            break;
        case L'p':
            body = L"0x" + Digits(reinterpret_cast<std::uintptr_t>(va_arg(*ap, void*)), 16, false);
            break;
        default:
            // An unknown conversion is copied as written.
            out += L'%';
            out += c.letter;
            return;
    }
    AppendPadded(out, body, c.width, c.leftAlign, c.pad);
}

}  // namespace

std::wstring FormatTextV(const wchar_t* format, va_list args) {
    std::wstring out;
    if (format == nullptr)
        return out;
    va_list ap;
    // Working on a copy leaves the caller's list where it was. It also gives a local va_list whose
    // address can be passed on; where va_list is an array type, the parameter itself is just a
    // pointer.
    va_copy(ap, args);
    for (const wchar_t* p = format; *p != 0; ++p) {
        if (*p != L'%') {
            out += *p;
            continue;
        }
        // A format that ends inside a conversion drops that conversion. Leaving the loop here also
        // keeps its ++p from stepping past the terminator.
        if (*++p == 0)
            break;
        Conversion c;
        p = ParseConversion(p, c);
        if (*p == 0)
            break;
        AppendConversion(out, c, &ap);
    }
    va_end(ap);
    return out;
}

std::wstring FormatText(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::wstring s = FormatTextV(format, ap);
    va_end(ap);
    return s;
}

size_t FormatBoundedV(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args) {
    // Without this check, capacity - 1 would wrap around to a huge value. The buffer is left
    // untouched, without even a terminator.
    if (capacity == 0)
        return 0;
    std::wstring s = FormatTextV(format, args);
    // With capacity 4, "abcdef" is stored as "abc" plus the zero, and 3 is returned.
    size_t n = s.size() < capacity - 1 ? s.size() : capacity - 1;
    wmemcpy(buffer, s.data(), n);
    buffer[n] = 0;
    return n;
}

size_t FormatBounded(wchar_t* buffer, size_t capacity, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    size_t n = FormatBoundedV(buffer, capacity, format, ap);
    va_end(ap);
    return n;
}

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        u32 c = static_cast<u32>(static_cast<i32>(wc));  // a code point in 32 bits
        // Surrogates are not characters of their own and have no valid UTF-8 form, so each becomes
        // U+FFFD.
        if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC, for example, splits into 4, 6 and 6 bits and gives E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        u8 b = static_cast<u8>(text[i]);
        u32 c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        // The continuation bytes must lie inside the text before the loop below reads them; a
        // sequence cut off by the end gives one U+FFFD and ends the conversion.
        if (i + static_cast<size_t>(extra) >= text.size() && extra > 0) {
            out += static_cast<wchar_t>(0xFFFD);
            break;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            u8 cb = static_cast<u8>(text[i + k]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        if (!ok) {
            out += static_cast<wchar_t>(0xFFFD);
            // Skipping just the lead byte lets the byte that broke the sequence be read afresh: C3
            // 41 42 gives U+FFFD, 'A', 'B'.
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

std::wstring NarrowToWide(const char* text) {
    std::wstring out;
    // Going through u8 keeps bytes from 0x80 up positive where char is signed: E9 becomes U+00E9.
    // The text must not be null; TextArgument checks that before calling.
    for (const char* p = text; *p != 0; ++p) out += static_cast<wchar_t>(static_cast<u8>(*p));
    return out;
}
