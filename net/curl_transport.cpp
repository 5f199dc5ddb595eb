// Range requests through libcurl. Certificates are checked as libcurl does by
// default, and its proxy comes from http_proxy, https_proxy and no_proxy as libcurl
// takes them; nothing here turns either off.
//
// libcurl is loaded when the first image by URL is read, not when the program starts:
// binding it and the thirty-odd libraries it pulls in took some 10 ms and 4.5 MiB of
// every local job, which never uses it.

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_headers.h"
#include "net/http_upload.h"
#include "net/range_transport.h"

namespace {

constexpr long CONNECT_SECONDS = 20;
constexpr long MAX_REDIRECTS = 5;

// The library's file as the dynamic loader finds it: the name of its interface.
constexpr char CURL_LIBRARY[] = "libcurl.so.4";

// The functions of libcurl used here, looked up once in the loaded library.
struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

template <typename F>
bool Find(void* library, const char* name, F* function) {
    *function = reinterpret_cast<F>(dlsym(library, name));
    return *function != nullptr;
}

// libcurl, loaded and initialised by the first caller; null when it cannot be loaded
// (the library stays loaded to the program's end, as its global state asks).
const Curl* LoadCurl() {
    static Curl curl;
    static const Curl* const loaded = []() -> const Curl* {
        void* library = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        const bool usable = library != nullptr &&
                            Find(library, "curl_global_init", &curl.global_init) &&
                            Find(library, "curl_easy_init", &curl.easy_init) &&
                            Find(library, "curl_easy_cleanup", &curl.easy_cleanup) &&
                            Find(library, "curl_easy_reset", &curl.easy_reset) &&
                            Find(library, "curl_easy_setopt", &curl.easy_setopt) &&
                            Find(library, "curl_easy_getinfo", &curl.easy_getinfo) &&
                            Find(library, "curl_easy_perform", &curl.easy_perform) &&
                            Find(library, "curl_easy_strerror", &curl.easy_strerror) &&
                            Find(library, "curl_slist_append", &curl.slist_append) &&
                            Find(library, "curl_slist_free_all", &curl.slist_free_all) &&
                            curl.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return usable ? &curl : nullptr;
    }();
    return loaded;
}

// Failures after which another attempt may well succeed.
// The progress callback: a nonzero answer ends the transfer.
int OnProgress(void* limits, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const CurlLimits* l = static_cast<const CurlLimits*>(limits);
    return l->interrupted && l->interrupted() ? 1 : 0;
}

// The limits every request of a handle takes.
void SetLimits(const Curl& lib, CURL* curl, const CurlLimits& limits) {
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.floorBytes);
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &limits);
}

bool TransientCode(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

struct Transfer {
    const Curl* lib = nullptr;
    CURL* curl = nullptr;
    RangeAnswer* answer = nullptr;
    u64 count = 0;
    RangeHeaders headers;
    bool stoppedHere = false;  // the body was left unread on purpose
};

size_t OnHeader(char* data, size_t size, size_t items, void* user) {
    auto* t = static_cast<Transfer*>(user);
    TakeHeaderLine(std::string(data, size * items), &t->headers);
    return size * items;
}

size_t OnBody(char* data, size_t size, size_t items, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long status = 0;
    t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    std::vector<u8>& body = t->answer->body;
    const size_t n = size * items;
    // Only a partial answer carries the bytes asked for; anything else, or more than
    // was asked for, is not read on.
    if (status != 206 || body.size() + n > t->count) {
        if (status == 206)
            body.insert(body.end(), data, data + (t->count - body.size()));
        t->stoppedHere = true;
        return 0;
    }
    body.insert(body.end(), data, data + n);
    return n;
}

// Every descriptor the program opens is closed across exec.
int OnSocket(void*, curl_socket_t socket, curlsocktype) {
    int flags = fcntl(socket, F_GETFD);
    if (flags >= 0)
        fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

class CurlTransport final : public RangeTransport {
  public:
    explicit CurlTransport(CurlLimits limits) : lib_(LoadCurl()), limits_(std::move(limits)) {
        if (lib_ != nullptr)
            curl_ = lib_->easy_init();
    }
    ~CurlTransport() override {
        if (curl_ != nullptr)
            lib_->easy_cleanup(curl_);
    }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    RangeAnswer Get(const std::string& url, u64 first, u64 count) override {
        RangeAnswer answer;
        if (curl_ == nullptr || count == 0) {
            answer.error = "the transfer library cannot be used";
            return answer;
        }
        Transfer t;
        t.lib = lib_;
        t.curl = curl_;
        t.answer = &answer;
        t.count = count;
        const std::string range = std::to_string(first) + "-" + std::to_string(first + count - 1);
        char message[CURL_ERROR_SIZE] = {};

        // The handle is kept from request to request for its connection; its options
        // are set afresh each time.
        lib_->easy_reset(curl_);
        lib_->easy_setopt(curl_, CURLOPT_URL, url.c_str());
        lib_->easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
        lib_->easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        lib_->easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        lib_->easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
        lib_->easy_setopt(curl_, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        lib_->easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        lib_->easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, CONNECT_SECONDS);
        SetLimits(*lib_, curl_, limits_);
        lib_->easy_setopt(curl_, CURLOPT_USERAGENT, "vodra");
        lib_->easy_setopt(curl_, CURLOPT_ERRORBUFFER, message);
        lib_->easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
        lib_->easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
        lib_->easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
        lib_->easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
        lib_->easy_setopt(curl_, CURLOPT_SOCKOPTFUNCTION, OnSocket);
        answer.body.reserve(static_cast<size_t>(count));

        const CURLcode code = lib_->easy_perform(curl_);
        lib_->easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.contentRange = t.headers.contentRange;
        answer.validator = t.headers.Validator();
        answer.complete = code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stoppedHere);
        if (!answer.complete) {
            answer.transient = TransientCode(code);
            answer.stalled = code == CURLE_OPERATION_TIMEDOUT;
            answer.error = message[0] != 0 ? message : lib_->easy_strerror(code);
        }
        return answer;
    }

  private:
    const Curl* lib_ = nullptr;
    const CurlLimits limits_;
    CURL* curl_ = nullptr;
};

// The bytes of a PUT's body between the writer and the connection's thread: at most
// PIPE_BYTES in hand, so that memory stays bounded whatever the image's size.
constexpr size_t PIPE_BYTES = 1 << 20;

struct UploadPipe {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<u8> bytes = std::vector<u8>(PIPE_BYTES);
    size_t head = 0;        // the first byte in hand
    size_t held = 0;        // bytes in hand
    bool ended = false;     // the writer has given the whole body
    bool finished = false;  // the request is over
};

size_t OnUploadRead(char* out, size_t size, size_t items, void* user) {
    auto* pipe = static_cast<UploadPipe*>(user);
    std::unique_lock<std::mutex> lock(pipe->mutex);
    pipe->changed.wait(lock, [pipe] { return pipe->held > 0 || pipe->ended; });
    const size_t n = std::min({size * items, pipe->held, PIPE_BYTES - pipe->head});
    std::memcpy(out, pipe->bytes.data() + pipe->head, n);
    pipe->head = (pipe->head + n) % PIPE_BYTES;
    pipe->held -= n;
    pipe->changed.notify_all();
    return n;
}

size_t OnDiscard(char*, size_t size, size_t items, void*) {
    return size * items;
}

class CurlUploadTransport final : public UploadTransport {
  public:
    explicit CurlUploadTransport(CurlLimits limits) : lib_(LoadCurl()), limits_(std::move(limits)) {
        if (lib_ != nullptr)
            curl_ = lib_->easy_init();
    }
    ~CurlUploadTransport() override {
        if (thread_.joinable())
            EndPut();
        if (headers_ != nullptr)
            lib_->slist_free_all(headers_);
        if (curl_ != nullptr)
            lib_->easy_cleanup(curl_);
    }
    CurlUploadTransport(const CurlUploadTransport&) = delete;
    CurlUploadTransport& operator=(const CurlUploadTransport&) = delete;

    bool BeginPut(const std::string& url) override {
        if (curl_ == nullptr || thread_.joinable())
            return false;
        url_ = url;
        Prepare(url_);
        lib_->easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        lib_->easy_setopt(curl_, CURLOPT_READFUNCTION, OnUploadRead);
        lib_->easy_setopt(curl_, CURLOPT_READDATA, &pipe_);
        thread_ = std::thread([this] {
            code_ = lib_->easy_perform(curl_);
            std::lock_guard<std::mutex> lock(pipe_.mutex);
            pipe_.finished = true;
            pipe_.changed.notify_all();
        });
        return true;
    }

    bool Send(const void* data, size_t bytes) override {
        const u8* p = static_cast<const u8*>(data);
        std::unique_lock<std::mutex> lock(pipe_.mutex);
        while (bytes > 0) {
            pipe_.changed.wait(lock, [this] { return pipe_.held < PIPE_BYTES || pipe_.finished; });
            if (pipe_.finished)
                return false;
            const size_t tail = (pipe_.head + pipe_.held) % PIPE_BYTES;
            const size_t n = std::min({bytes, PIPE_BYTES - pipe_.held, PIPE_BYTES - tail});
            std::memcpy(pipe_.bytes.data() + tail, p, n);
            pipe_.held += n;
            p += n;
            bytes -= n;
            pipe_.changed.notify_all();
        }
        return true;
    }

    UploadAnswer EndPut() override {
        if (!thread_.joinable())
            return {};
        {
            std::lock_guard<std::mutex> lock(pipe_.mutex);
            pipe_.ended = true;
            pipe_.changed.notify_all();
        }
        thread_.join();
        return Answer(code_);
    }

    UploadAnswer Move(const std::string& from, const std::string& to) override {
        const std::string destination = "Destination: " + to;
        return Request("MOVE", from, {destination.c_str(), "Overwrite: T"});
    }

    UploadAnswer Delete(const std::string& url) override { return Request("DELETE", url, {}); }

  private:
    // The options every request takes; the handle keeps its connection between them.
    void Prepare(const std::string& url) {
        lib_->easy_reset(curl_);
        if (headers_ != nullptr) {
            lib_->slist_free_all(headers_);
            headers_ = nullptr;
        }
        message_[0] = 0;
        lib_->easy_setopt(curl_, CURLOPT_URL, url.c_str());
        lib_->easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        lib_->easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        lib_->easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, CONNECT_SECONDS);
        SetLimits(*lib_, curl_, limits_);
        lib_->easy_setopt(curl_, CURLOPT_USERAGENT, "vodra");
        lib_->easy_setopt(curl_, CURLOPT_ERRORBUFFER, message_);
        lib_->easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnDiscard);
        lib_->easy_setopt(curl_, CURLOPT_SOCKOPTFUNCTION, OnSocket);
        // The body follows at once: no wait for a "100 Continue".
        headers_ = lib_->slist_append(headers_, "Expect:");
        lib_->easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    }

    UploadAnswer Request(const char* method, const std::string& url,
                         std::initializer_list<const char*> extra) {
        if (curl_ == nullptr || thread_.joinable())
            return {};
        url_ = url;
        Prepare(url_);
        for (const char* header : extra) headers_ = lib_->slist_append(headers_, header);
        lib_->easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        lib_->easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
        return Answer(lib_->easy_perform(curl_));
    }

    UploadAnswer Answer(CURLcode code) {
        UploadAnswer answer;
        lib_->easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.complete = code == CURLE_OK;
        if (!answer.complete)
            answer.error = message_[0] != 0 ? message_ : lib_->easy_strerror(code);
        return answer;
    }

    const Curl* lib_ = nullptr;
    const CurlLimits limits_;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string url_;
    char message_[CURL_ERROR_SIZE] = {};
    UploadPipe pipe_;
    std::thread thread_;
    CURLcode code_ = CURLE_OK;
};

}  // namespace

std::unique_ptr<RangeTransport> MakeCurlTransport(CurlLimits limits) {
    return std::make_unique<CurlTransport>(std::move(limits));
}

std::unique_ptr<UploadTransport> MakeCurlUploadTransport(CurlLimits limits) {
    return std::make_unique<CurlUploadTransport>(std::move(limits));
}
