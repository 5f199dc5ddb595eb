// A fuzz platform whose URLs name its in-memory files, read through the reader of
// images by URL over well-behaved servers in memory.

#include <cwchar>

#include "platform/http_file.h"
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

FakeRangeServer& WebFuzzPlatform::ServerFor(const std::wstring& name) {
    // One server a name: the files are not changed while they are served.
    if (auto found = servers_.find(name); found != servers_.end())
        return *found->second;
    const std::vector<u8>* bytes = files.Find(name.c_str());
    auto server =
        std::make_unique<FakeRangeServer>(bytes != nullptr ? *bytes : std::vector<u8>{});
    if (bytes == nullptr) {
        // Every request of a name not held, as a server says it.
        for (size_t n = 0; n < HTTP_ATTEMPTS; ++n)
            server->steps[n] = FakeStep{FakeAnswer::Status, 404, 0, {}};
    }
    return *servers_.emplace(name, std::move(server)).first->second;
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
        OpenHttpFile(ServerFor(name).Transport(), path, std::move(settings), &failure);
    if (file == nullptr)
        failures_[path] = failure;
    else
        failures_.erase(path);
    return file;
}

u32 WebFuzzPlatform::GetFileAttributes(const wchar_t* path) {
    if (!IsUrl(path))
        return FuzzPlatform::GetFileAttributes(path);
    const std::wstring name = FileOfUrl(path);
    RemoteFailure failure;
    if (!name.empty()) {
        std::unique_ptr<RangeTransport> transport = ServerFor(name).Transport();
        if (ProbeHttpFile(*transport, path, Settings(), &failure)) {
            failures_.erase(path);
            return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
        }
    }
    failures_[path] = failure;
    return INVALID_FILE_ATTRIBUTES;
}

RemoteFailure WebFuzzPlatform::RemoteFailureOf(const wchar_t* path) {
    if (!IsUrl(path))
        return FuzzPlatform::RemoteFailureOf(path);
    auto found = failures_.find(path);
    return found != failures_.end() ? found->second : RemoteFailure{};
}
