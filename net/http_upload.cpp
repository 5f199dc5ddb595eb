#include "net/http_upload.h"

#include <utility>

namespace {

class UploadFile final : public File {
  public:
    explicit UploadFile(std::unique_ptr<UploadTransport> transport)
        : transport_(std::move(transport)) {}
    ~UploadFile() override { UploadFile::Close(); }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    size_t Read(void*, size_t, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t size, size_t count) override {
        if (closed_ || failed_)
            return 0;
        if (size == 0 || count == 0)
            return count;
        if (!transport_->Send(buffer, size * count)) {
            failed_ = true;
            return 0;
        }
        sent_ += size * count;
        return count;
    }
    bool Seek(i64, int) override { return false; }
    i64 Tell() override { return static_cast<i64>(sent_); }
    bool Flush() override { return !closed_ && !failed_; }
    bool Close() override {
        if (closed_)
            return ok_;
        closed_ = true;
        const UploadAnswer answer = transport_->EndPut();
        ok_ = !failed_ && answer.Succeeded();
        return ok_;
    }

  private:
    std::unique_ptr<UploadTransport> transport_;
    u64 sent_ = 0;
    bool failed_ = false;
    bool closed_ = false;
    bool ok_ = false;
};

}  // namespace

std::unique_ptr<File> OpenHttpUpload(std::unique_ptr<UploadTransport> transport,
                                     const std::string& url) {
    if (transport == nullptr || !transport->BeginPut(url))
        return nullptr;
    return std::make_unique<UploadFile>(std::move(transport));
}

bool MoveHttpFile(UploadTransport& transport, const std::string& from, const std::string& to) {
    return transport.Move(from, to).Succeeded();
}

bool DeleteHttpFile(UploadTransport& transport, const std::string& url) {
    const UploadAnswer answer = transport.Delete(url);
    return answer.Succeeded() || (answer.complete && answer.status == 404);
}
