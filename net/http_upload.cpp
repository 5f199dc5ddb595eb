/*
 * Presents one HTTP PUT as a write-only File, and reduces MOVE and DELETE to plain true or false.
 * OpenHttpUpload starts the request before the File exists, so Write only hands bytes to the
 * transport, and Close ends the body and judges the answer. A refused Send breaks the upload for
 * good, but the failed callback hears of it only at Close.
 */
#include "net/http_upload.h"

#include <utility>

namespace {

class UploadFile final : public File {
  public:
    UploadFile(std::unique_ptr<UploadTransport> transport,
               std::function<void(const UploadAnswer&)> failed)
        : transport_(std::move(transport)), failed_(std::move(failed)) {}
    // A File dropped without Close still ends its PUT here, so failed may run during destruction.
    ~UploadFile() override { UploadFile::Close(); }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    size_t Read(void*, size_t, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t size, size_t count) override {
        if (closed_ || broken_)
            return 0;
        if (size == 0 || count == 0)
            return count;
        if (!transport_->Send(buffer, size * count)) {
            broken_ = true;
            return 0;
        }
        sent_ += size * count;
        return count;
    }
    bool Seek(i64, int) override { return false; }
    i64 Tell() override { return static_cast<i64>(sent_); }
    bool Flush() override { return !closed_ && !broken_; }
    bool Close() override {
        // A repeated Close, such as the destructor's, gives the stored result; EndPut and failed
        // run once at most.
        if (closed_)
            return ok_;
        closed_ = true;
        const UploadAnswer answer = transport_->EndPut();
        // A 2xx answer alone is not enough: after a refused Send part of the body is missing, so
        // even a 200 counts as failure.
        ok_ = !broken_ && answer.Succeeded();
        if (!ok_ && failed_)
            failed_(answer);
        return ok_;
    }

  private:
    std::unique_ptr<UploadTransport> transport_;
    std::function<void(const UploadAnswer&)> failed_;
    u64 sent_ = 0;
    bool broken_ = false;
    bool closed_ = false;
    bool ok_ = false;
};

}  // namespace

std::unique_ptr<File> OpenHttpUpload(std::unique_ptr<UploadTransport> transport,
                                     const std::string& url,
                                     std::function<void(const UploadAnswer&)> failed) {
    if (transport == nullptr || !transport->BeginPut(url)) {
        if (failed) {
            UploadAnswer answer;
            answer.error = "the upload could not be started";
            failed(answer);
        }
        return nullptr;
    }
    return std::make_unique<UploadFile>(std::move(transport), std::move(failed));
}

bool MoveHttpFile(UploadTransport& transport, const std::string& from, const std::string& to) {
    return transport.Move(from, to).Succeeded();
}

bool DeleteHttpFile(UploadTransport& transport, const std::string& url) {
    const UploadAnswer answer = transport.Delete(url);
    // A 404 counts only when the request completed; a transport failure is false whatever the
    // status.
    return answer.Succeeded() || (answer.complete && answer.status == 404);
}
