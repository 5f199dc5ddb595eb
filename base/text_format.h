// The one formatter for every text of the program: printf-style wide formats in
// which "%s" takes a wide string, plus the conversions between wide and 8-bit text.
#pragma once

#include <cstdarg>
#include <string>

#include "base/types.h"

// Formats with %s (wide string), %hs (narrow string), %c, %d, %i, %u, %ld, %lu, %x,
// %X with flags "0" and "-" and a width, %p and %lp (an address), and %%.
std::wstring FormatTextV(const wchar_t* format, va_list args);
std::wstring FormatText(const wchar_t* format, ...);

// Formats into buffer, writing at most capacity - 1 characters and a terminating
// zero; a longer text is cut. Returns the characters written.
size_t FormatBoundedV(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args);
size_t FormatBounded(wchar_t* buffer, size_t capacity, const wchar_t* format, ...);

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
// 8-bit text byte for byte to wide characters (Latin-1), as the system's
// narrow-to-wide conversion does for ASCII names.
std::wstring NarrowToWide(const char* text);
