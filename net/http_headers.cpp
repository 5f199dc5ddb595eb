#include "net/http_headers.h"

#include <cctype>

namespace {

// The value of header line when its name is name (letter case ignored), else empty.
std::string HeaderValue(const std::string& line, const char* name) {
    const size_t n = std::char_traits<char>::length(name);
    if (line.size() <= n || line[n] != ':')
        return {};
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return {};
    }
    size_t start = n + 1, end = line.size();
    while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
    while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ' ||
                           line[end - 1] == '\t')) {
        --end;
    }
    return line.substr(start, end - start);
}

}  // namespace

void TakeHeaderLine(const std::string& line, RangeHeaders* headers) {
    // Each response of a redirect chain begins with its status line.
    if (line.compare(0, 5, "HTTP/") == 0) {
        *headers = {};
    } else if (std::string v = HeaderValue(line, "content-range"); !v.empty()) {
        headers->contentRange = v;
    } else if (std::string e = HeaderValue(line, "etag"); !e.empty()) {
        headers->etag = e;
    } else if (std::string m = HeaderValue(line, "last-modified"); !m.empty()) {
        headers->lastModified = m;
    }
}
