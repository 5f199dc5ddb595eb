// The one thing the reader of images by URL needs from HTTP: a GET of a byte range.
// The host's transport is libcurl (net/curl_transport.cpp); tests and fuzz
// harnesses give the reader transports of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"

// What came back for one range request.
struct RangeAnswer {
    long status = 0;           // the final HTTP status; 0 when no answer came
    std::string contentRange;  // the Content-Range value, empty when absent
    std::string validator;     // the ETag, else the Last-Modified value, else empty
    std::vector<u8> body;      // what came of the body, never more than asked for
    bool complete = false;     // the transfer ended without a transport failure
    bool transient = false;    // when not complete: another attempt may succeed
    bool stalled = false;      // when not complete: it came slower than the floor
    std::string error;         // when not complete: the transport's description
};

class RangeTransport {
  public:
    virtual ~RangeTransport() = default;
    // GET url with "Range: bytes=first-(first + count - 1)"; count is at least 1.
    // The body is cut at count bytes, and a body of any status but 206 may be left
    // unread.
    virtual RangeAnswer Get(const std::string& url, u64 first, u64 count) = 0;
};

// A transport that passes every request to one its caller keeps, for a reader that
// takes ownership of its transport while the caller goes on using it.
class BorrowedTransport final : public RangeTransport {
  public:
    explicit BorrowedTransport(RangeTransport& inner) : inner_(inner) {}
    RangeAnswer Get(const std::string& url, u64 first, u64 count) override {
        return inner_.Get(url, first, count);
    }

  private:
    RangeTransport& inner_;
};

// What ends a libcurl transfer early.
struct CurlLimits {
    // A transfer that brings fewer than floorBytes a second over stallSeconds has
    // stalled.
    long floorBytes = 1024;
    long stallSeconds = 60;
    // Asked while a transfer runs or waits, at least once a second; true ends it at
    // once (an interrupt arrived).
    std::function<bool()> interrupted;
};

// The host's transport: libcurl, with its default certificate checks and the proxy
// of the usual environment variables.
std::unique_ptr<RangeTransport> MakeCurlTransport(CurlLimits limits = {});
