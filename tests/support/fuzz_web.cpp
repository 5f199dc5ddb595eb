// A fuzz platform whose URLs name its in-memory files, read through the reader of
// images by URL over well-behaved servers in memory.

#include <cwchar>

#include "net/http_file.h"
#include "support/fuzz_targets.h"

namespace {

// The name of the in-memory file a URL of this platform stands for; empty for any
// other path.
std::wstring FileOfUrl(const wchar_t* path) {
    const size_t n = std::wcslen(FUZZ_WEB_PREFIX);
    if (path == nullptr || std::wcsncmp(path, FUZZ_WEB_PREFIX, n) != 0)
        return {};
    return path + n;
}

}  // namespace

std::unique_ptr<RangeTransport> WebFuzzPlatform::TransportFor(const std::wstring& name) {
    // The answer to every request for a name not held.
    class NotFound final : public RangeTransport {
      public:
        RangeAnswer Get(const std::string&, u64, u64) override {
            RangeAnswer a;
            a.status = 404;
            a.complete = true;
            return a;
        }
    };
    const std::vector<u8>* bytes = files.Find(name.c_str());
    if (bytes == nullptr)
        return std::make_unique<NotFound>();
    // One server a name: the files are not changed while they are served.
    auto found = servers_.find(name);
    if (found == servers_.end())
        found = servers_.emplace(name, std::make_unique<FakeRangeServer>(*bytes)).first;
    return found->second->Transport();
}

HttpFileSettings WebFuzzPlatform::Settings() const {
    HttpFileSettings settings;
    settings.windowBytes = windowBytes_;
    settings.sleep = [](u32) {};
    return settings;
}

std::unique_ptr<File> WebFuzzPlatform::OpenFile(const wchar_t* path, FileMode mode) {
    if (!IsUrl(path))
        return FuzzPlatform::OpenFile(path, mode);
    const std::wstring name = FileOfUrl(path);
    if (mode != FileMode::Read || name.empty())
        return nullptr;
    HttpFileSettings settings = Settings();
    settings.failed = [this, url = std::wstring(path)](const RemoteFailure& f) {
        failures_[url] = f;
    };
    RemoteFailure failure;
    std::unique_ptr<File> file =
        OpenHttpFile(TransportFor(name), path, std::move(settings), &failure);
    if (file == nullptr)
        failures_[path] = failure;
    else
        failures_.erase(path);
    return file;
}

FileAttributes WebFuzzPlatform::Attributes(const wchar_t* path) {
    if (!IsUrl(path))
        return FuzzPlatform::Attributes(path);
    const std::wstring name = FileOfUrl(path);
    RemoteFailure failure;
    if (!name.empty()) {
        std::unique_ptr<RangeTransport> transport = TransportFor(name);
        if (ProbeHttpFile(*transport, path, Settings(), &failure)) {
            failures_.erase(path);
            return FileAttributes{FileKind::File, FILE_ARCHIVE | FILE_READ_ONLY};
        }
    }
    failures_[path] = failure;
    return {};
}

RemoteFailure WebFuzzPlatform::RemoteFailureOf(const wchar_t* path) {
    if (!IsUrl(path))
        return FuzzPlatform::RemoteFailureOf(path);
    auto found = failures_.find(path);
    return found != failures_.end() ? found->second : RemoteFailure{};
}
