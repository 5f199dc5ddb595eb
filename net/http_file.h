// An image on a web server as a File: random access through byte-range requests,
// one read-ahead window of memory, no temporary file. Transient failures are tried
// again with back-off, resuming at the byte where the transfer stopped; anything
// else fails the read, and RemoteFailure says why.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/range_transport.h"
#include "platform/files.h"

// True when path names an image on a web server (http:// or https://, letter case
// ignored).
bool IsUrl(const wchar_t* path);

// The read-ahead window: what one request asks for at most, and all the reader holds.
inline constexpr u32 HTTP_WINDOW_BYTES = 1u << 20;
// Attempts of one request that bring no new byte, before the read fails.
inline constexpr int HTTP_ATTEMPTS = 6;

struct HttpFileSettings {
    u32 windowBytes = HTTP_WINDOW_BYTES;
    int attempts = HTTP_ATTEMPTS;
    // Waits between attempts; the host sleeps, tests count.
    std::function<void(u32 milliseconds)> sleep;
    // Told once when a read of an open file fails for good.
    std::function<void(const RemoteFailure&)> failed;
};

// The wait before attempt n + 1 after n attempts without progress (n from 1).
u32 HttpBackoffMilliseconds(int failedAttempts);

// url as shown to the operator: the given text without user name and password.
std::wstring DisplayUrl(const std::wstring& url);

// Opens url for reading: the first window is fetched, which also gives the size.
// nullptr with *failure filled when that fails.
std::unique_ptr<File> OpenHttpFile(std::unique_ptr<RangeTransport> transport,
                                   const std::wstring& url, HttpFileSettings settings,
                                   RemoteFailure* failure);

// Whether url can be had: one byte is asked for. A server that sends the whole file
// instead still has it (the open then fails). false with *failure filled otherwise.
bool ProbeHttpFile(RangeTransport& transport, const std::wstring& url,
                   const HttpFileSettings& settings, RemoteFailure* failure);
