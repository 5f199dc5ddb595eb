// Images written to a web server: the body of one PUT, fed in order as the capture
// writes it, and the WebDAV MOVE and DELETE that put a finished upload in place or
// take an unfinished one away.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/types.h"
#include "net/range_transport.h"
#include "platform/file.h"

// What came back for one upload request.
struct UploadAnswer {
    long status = 0;        // the final HTTP status; 0 when no answer came
    bool complete = false;  // the request ended without a transport failure
    std::string error;      // when not complete: the transport's description
    bool Succeeded() const { return complete && status >= 200 && status < 300; }
};

class UploadTransport {
  public:
    virtual ~UploadTransport() = default;
    // Starts a PUT of url whose body is what the Send calls that follow give, in
    // order. False when the request cannot be started.
    virtual bool BeginPut(const std::string& url) = 0;
    // More of the body; false once the request has ended (the server answered or
    // the transfer failed), and every later Send is false too.
    virtual bool Send(const void* data, size_t bytes) = 0;
    // Ends the body and waits for the answer.
    virtual UploadAnswer EndPut() = 0;
    // MOVE from to to, with "Destination: to" and "Overwrite: T".
    virtual UploadAnswer Move(const std::string& from, const std::string& to) = 0;
    virtual UploadAnswer Delete(const std::string& url) = 0;
};

// A new file url on the server, written in order: Write sends, Seek and Read fail,
// and Close ends the PUT and is true only for a 2xx answer (Flush just checks that
// the request still runs). nullptr when the PUT cannot be started.
// failed, when given, is told the answer of a PUT that did not succeed.
std::unique_ptr<File> OpenHttpUpload(std::unique_ptr<UploadTransport> transport,
                                     const std::string& url,
                                     std::function<void(const UploadAnswer&)> failed = nullptr);
// Moves from over to; true for a 2xx answer.
bool MoveHttpFile(UploadTransport& transport, const std::string& from, const std::string& to);
// Deletes url; true for a 2xx answer and for a file that is not there.
bool DeleteHttpFile(UploadTransport& transport, const std::string& url);

// The host's upload transport: libcurl, loaded as the range transport loads it, with
// at most a megabyte of the body in hand between the writer and the connection.
std::unique_ptr<UploadTransport> MakeCurlUploadTransport(CurlLimits limits = {});
