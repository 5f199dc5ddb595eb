#include "base/shown_name.h"

namespace {

bool IsSchemeCharacter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L'+' || c == L'-' || c == L'.';
}

bool IsLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// Where the authority that begins at from ends: at the path, query or fragment, or at
// the end of the word the URL stands in.
size_t AuthorityEnd(std::wstring_view text, size_t from) {
    size_t at = from;
    while (at < text.size()) {
        const wchar_t c = text[at];
        if (c == L'/' || c == L'?' || c == L'#' || c == L' ' || c == L'\t' || c == L'\r' ||
            c == L'\n' || c == L'"')
            break;
        ++at;
    }
    return at;
}

// True when "://" at mark follows a scheme: a letter, then scheme characters.
bool FollowsScheme(std::wstring_view text, size_t mark) {
    size_t start = mark;
    while (start > 0 && IsSchemeCharacter(text[start - 1])) --start;
    while (start < mark && !IsLetter(text[start])) ++start;
    return start < mark;
}

}  // namespace

std::wstring WithoutUserInfo(std::wstring_view text) {
    std::wstring out;
    size_t copied = 0;
    for (size_t mark = text.find(L"://"); mark != std::wstring_view::npos;
         mark = text.find(L"://", mark + 3)) {
        if (!FollowsScheme(text, mark))
            continue;
        const size_t hostStart = mark + 3;
        const size_t end = AuthorityEnd(text, hostStart);
        const size_t at = text.substr(hostStart, end - hostStart).rfind(L'@');
        if (at == std::wstring_view::npos)
            continue;
        out.append(text.substr(copied, hostStart - copied));
        copied = hostStart + at + 1;
    }
    out.append(text.substr(copied));
    return out;
}
