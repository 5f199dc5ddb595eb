// A web server in memory for the reader of images by URL: it serves its bytes as
// answers to range requests, and misbehaves as a test scripts it, request by request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/range_transport.h"

enum class FakeAnswer {
    Plain,           // the range asked for, as a server gives it
    Status,          // only the status line of step.status
    WholeFile,       // 200 and the file from its start, range ignored
    CutAfter,        // 206, then the connection breaks after step.bytes (transient)
    CleanShort,      // 206 announcing the whole range, ending cleanly after step.bytes
    WrongStart,      // 206 for a range one byte later than asked
    OtherTotal,      // 206 for a file one byte longer
    OtherValidator,  // 206 with another ETag
    RawRange,        // 206 with step.contentRange as Content-Range
    NoAnswer,        // no HTTP answer: transient unless step.bytes is 0
    Stalled,         // 206, then step.bytes and the transfer stalls below the floor
};

struct FakeStep {
    FakeAnswer answer = FakeAnswer::Plain;
    long status = 0;
    size_t bytes = 0;
    std::string contentRange;
};

struct FakeRequest {
    u64 first;
    u64 count;
};

class FakeRangeServer {
  public:
    explicit FakeRangeServer(std::vector<u8> data) : data_(std::move(data)) {}
    // A transport to this server; the server must outlive it.
    std::unique_ptr<RangeTransport> Transport();
    RangeAnswer Answer(u64 first, u64 count);

    std::map<size_t, FakeStep> steps;  // by request number, from 0
    std::vector<FakeRequest> requests;
    // Called before each request is answered (after it is recorded); it may Replace
    // the file.
    std::function<void(const FakeRequest&)> beforeAnswer;
    // Serves data from now on, with the same validator: a file swapped behind the
    // server's back.
    void Replace(std::vector<u8> data) { data_ = std::move(data); }
    // Bytes of the file the answers carried so far.
    u64 bytesServed = 0;

  private:
    std::vector<u8> data_;
};
