// The header lines of a range request's answer, as the transport receives them one
// by one: what the reader of images by URL takes from them.
#pragma once

#include <string>

// What the header lines of one request gave, for the last response of a redirect
// chain (each response begins with its status line).
struct RangeHeaders {
    std::string contentRange;  // the Content-Range value, empty when absent
    std::string etag;
    std::string lastModified;
    // The ETag, else the Last-Modified value, else empty.
    std::string Validator() const { return !etag.empty() ? etag : lastModified; }
};

// Takes one header line (with or without its CR LF). A status line ("HTTP/...")
// forgets what the response before gave. A header is known by its name in any
// letter case followed at once by ":"; its value is what follows without the
// blanks and tabs around it and the line end. An empty value is no value: the one
// before stays.
void TakeHeaderLine(const std::string& line, RangeHeaders* headers);
