// The reader of images by URL over a RangeTransport.

#include "net/http_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <utility>

#include "base/shown_name.h"
#include "base/text_format.h"

namespace {

// A parsed "bytes first-last/total" (total -1 for "*"); "bytes */total" gives
// first -1.
struct ContentRange {
    i64 first = -1;
    i64 last = -1;
    i64 total = -1;
};

// Digits at text[*at...] as a number; false when there are none or too many.
bool ParseNumber(const std::string& text, size_t* at, i64* value) {
    size_t start = *at;
    i64 v = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        if (*at - start >= 18)
            return false;
        v = v * 10 + (text[*at] - '0');
        ++*at;
    }
    *value = v;
    return *at > start;
}

std::optional<ContentRange> ParseContentRange(const std::string& text) {
    static constexpr char UNIT[] = "bytes ";
    if (text.compare(0, sizeof UNIT - 1, UNIT) != 0)
        return std::nullopt;
    size_t at = sizeof UNIT - 1;
    ContentRange range;
    if (at < text.size() && text[at] == '*') {
        ++at;
    } else {
        if (!ParseNumber(text, &at, &range.first) || at >= text.size() || text[at++] != '-' ||
            !ParseNumber(text, &at, &range.last) || range.last < range.first) {
            return std::nullopt;
        }
    }
    if (at >= text.size() || text[at++] != '/')
        return std::nullopt;
    if (at < text.size() && text[at] == '*') {
        ++at;
    } else if (!ParseNumber(text, &at, &range.total)) {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    if (range.first < 0 && range.total < 0)
        return std::nullopt;
    if (range.total >= 0 && range.last >= range.total)
        return std::nullopt;
    return range;
}

bool Transient(long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::wstring Wide(const std::string& text) {
    return FromUtf8(text);
}

// What one answer does to a request.
enum class Verdict {
    Progress,  // bytes were taken; go on asking for the rest
    Retry,     // a transient failure: ask again after a pause
    Fail,      // the request cannot succeed
};

class HttpFile final : public File {
  public:
    HttpFile(std::unique_ptr<RangeTransport> transport, std::wstring url, HttpFileSettings settings)
        : transport_(std::move(transport)),
          url_(std::move(url)),
          utf8Url_(ToUtf8(url_)),
          settings_(std::move(settings)) {
        if (settings_.windowBytes == 0)
            settings_.windowBytes = 1;
        if (settings_.attempts < 1)
            settings_.attempts = 1;
    }

    // Fetches the first window, which gives the file's size.
    bool Open(RemoteFailure* failure) {
        if (!Fill(0, settings_.windowBytes)) {
            *failure = failure_;
            return false;
        }
        return true;
    }

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count == 0 || failed_) {
            readEnd_ = position_;
            return 0;
        }
        if (count > SIZE_MAX / size)
            count = SIZE_MAX / size;
        const u64 wanted = static_cast<u64>(size) * count;
        u8* out = static_cast<u8*>(buffer);
        u64 copied = 0;
        // A read that goes on where the last one ended reads ahead a whole window; one
        // that jumps elsewhere (a directory, a boot sector) fetches only its own bytes,
        // so that it does not cost the server a window for each jump.
        bool sequential = position_ == readEnd_;
        while (copied < wanted && position_ < size_) {
            if (position_ < cacheAt_ || position_ >= cacheAt_ + cache_.size()) {
                const u64 rest = wanted - copied;
                const u64 window = settings_.windowBytes;
                if (!Fill(position_, sequential || rest > window ? window : rest)) {
                    failed_ = true;
                    if (settings_.failed)
                        settings_.failed(failure_);
                    break;
                }
                // The rest of this read goes on from what was fetched.
                sequential = true;
            }
            const u64 inCache = cacheAt_ + cache_.size() - position_;
            const u64 n = inCache < wanted - copied ? inCache : wanted - copied;
            std::memcpy(out + copied, cache_.data() + (position_ - cacheAt_), n);
            copied += n;
            position_ += n;
        }
        readEnd_ = position_;
        return static_cast<size_t>(copied / size);
    }

    size_t Write(const void*, size_t, size_t) override { return 0; }

    bool Seek(i64 offset, int whence) override {
        i64 base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<i64>(position_)
                   : whence == SEEK_END ? static_cast<i64>(size_)
                                        : -1;
        if (base < 0 || (offset < 0 && -offset > base))
            return false;
        position_ = static_cast<u64>(base + offset);
        return true;
    }

    i64 Tell() override { return static_cast<i64>(position_); }
    bool Flush() override { return true; }
    bool Close() override { return true; }

  private:
    void Record(RemoteFailureKind kind, long status, const std::string& detail = {}) {
        failure_.kind = kind;
        failure_.url = DisplayUrl(url_);
        failure_.status = status;
        failure_.detail = Wide(detail);
    }

    // Judges one answer to a request for count bytes from at, taking what it
    // carries of them into got.
    Verdict Judge(const RangeAnswer& answer, u64 at, u64 count, std::vector<u8>* got) {
        if (answer.status != 206)
            return JudgeWithoutRange(answer, at);
        std::optional<ContentRange> range = ParseContentRange(answer.contentRange);
        if (!AcceptRange(answer, range, at))
            return Verdict::Fail;
        return TakeBody(answer, *range, count, got);
    }

    // An answer that is not 206: an empty file's 416 at 0, or a failure.
    Verdict JudgeWithoutRange(const RangeAnswer& answer, u64 at) {
        if (answer.status == 0) {
            Record(RemoteFailureKind::NoAnswer, 0, answer.error);
            return answer.transient ? Verdict::Retry : Verdict::Fail;
        }
        if (answer.status == 200) {
            Record(RemoteFailureKind::NoRanges, answer.status);
            return Verdict::Fail;
        }
        if (answer.status == 416 && !sizeKnown_ && at == 0) {
            // Nothing to ask for in an empty file: "bytes */0".
            std::optional<ContentRange> range = ParseContentRange(answer.contentRange);
            if (range && range->first < 0 && range->total == 0) {
                sizeKnown_ = true;
                size_ = 0;
                validator_ = answer.validator;
                return Verdict::Progress;
            }
        }
        Record(RemoteFailureKind::Status, answer.status);
        return Transient(answer.status) ? Verdict::Retry : Verdict::Fail;
    }

    // Whether a 206's range starts at at and names the file seen before; the first
    // such answer tells the file's size and validator.
    bool AcceptRange(const RangeAnswer& answer, const std::optional<ContentRange>& range, u64 at) {
        if (!range || range->first < 0 || static_cast<u64>(range->first) != at ||
            (range->total < 0 && !sizeKnown_)) {
            Record(RemoteFailureKind::BadRange, answer.status);
            return false;
        }
        if ((sizeKnown_ && range->total >= 0 && static_cast<u64>(range->total) != size_) ||
            (sizeKnown_ && answer.validator != validator_)) {
            Record(RemoteFailureKind::Changed, answer.status);
            return false;
        }
        if (!sizeKnown_) {
            sizeKnown_ = true;
            size_ = static_cast<u64>(range->total);
            validator_ = answer.validator;
        }
        return true;
    }

    // Takes what a 206 carries of the count bytes asked for into got.
    Verdict TakeBody(const RangeAnswer& answer, const ContentRange& range, u64 count,
                     std::vector<u8>* got) {
        const u64 announced = static_cast<u64>(range.last - range.first) + 1;
        const u64 usable = std::min<u64>({answer.body.size(), announced, count});
        got->insert(got->end(), answer.body.begin(),
                    answer.body.begin() + static_cast<std::ptrdiff_t>(usable));
        if (!answer.complete) {
            Record(RemoteFailureKind::Transfer, answer.status, answer.error);
            if (!answer.transient)
                return Verdict::Fail;
            return usable > 0 ? Verdict::Progress : Verdict::Retry;
        }
        if (usable < std::min(announced, count)) {
            Record(RemoteFailureKind::ShortBody, answer.status);
            return usable > 0 ? Verdict::Progress : Verdict::Retry;
        }
        return Verdict::Progress;
    }

    // Makes the window begin at offset and hold up to bytes of the file (no more than
    // a window). A request that brings new bytes resets the count of attempts, so a
    // transfer that keeps breaking off still ends, and one that brings nothing fails
    // after the last attempt; one that stalled counts as an attempt without progress,
    // whatever it brought, so that a server that dribbles is given up.
    bool Fill(u64 offset, u64 bytes) {
        std::vector<u8> got;
        int failedAttempts = 0;
        for (;;) {
            u64 want = bytes;
            if (sizeKnown_) {
                if (offset >= size_)
                    break;
                if (want > size_ - offset)
                    want = size_ - offset;
            }
            if (got.size() >= want)
                break;
            const u64 at = offset + got.size();
            const size_t before = got.size();
            RangeAnswer answer = transport_->Get(utf8Url_, at, want - got.size());
            const Verdict verdict = Judge(answer, at, want - got.size(), &got);
            if (verdict == Verdict::Fail)
                return false;
            if (got.size() > before && !answer.stalled) {
                failedAttempts = 0;
                continue;
            }
            // Progress without a byte: an empty file, whose size is now known.
            if (verdict == Verdict::Progress && !answer.stalled)
                continue;
            if (++failedAttempts >= settings_.attempts)
                return false;
            if (settings_.sleep)
                settings_.sleep(HttpBackoffMilliseconds(failedAttempts));
        }
        cache_ = std::move(got);
        cacheAt_ = offset;
        failure_ = {};
        return true;
    }

    std::unique_ptr<RangeTransport> transport_;
    std::wstring url_;
    std::string utf8Url_;
    HttpFileSettings settings_;
    bool sizeKnown_ = false;
    u64 size_ = 0;
    std::string validator_;
    u64 position_ = 0;
    u64 readEnd_ = 0;  // where the last read ended
    std::vector<u8> cache_;
    u64 cacheAt_ = 0;
    bool failed_ = false;
    RemoteFailure failure_;
};

}  // namespace

bool IsUrl(const wchar_t* path) {
    // Schemes ignore letter case.
    auto starts = [path](const wchar_t* scheme) {
        for (size_t i = 0; scheme[i] != 0; ++i) {
            if (path[i] == 0 ||
                towlower(static_cast<wint_t>(path[i])) != static_cast<wint_t>(scheme[i]))
                return false;
        }
        return true;
    };
    return path != nullptr && (starts(L"http://") || starts(L"https://"));
}

u32 HttpBackoffMilliseconds(int failedAttempts) {
    // 0.5 s, doubling to 8 s: some 15 s in all, enough for a server that restarts.
    int shift = failedAttempts < 1 ? 0 : failedAttempts > 5 ? 4 : failedAttempts - 1;
    return 500u << shift;
}

std::wstring DisplayUrl(const std::wstring& url) {
    return WithoutUserInfo(url);
}

std::unique_ptr<File> OpenHttpFile(std::unique_ptr<RangeTransport> transport,
                                   const std::wstring& url, HttpFileSettings settings,
                                   RemoteFailure* failure) {
    auto file = std::make_unique<HttpFile>(std::move(transport), url, std::move(settings));
    if (!file->Open(failure))
        return nullptr;
    return file;
}

bool ProbeHttpFile(RangeTransport& transport, const std::wstring& url,
                   const HttpFileSettings& settings, RemoteFailure* failure) {
    // The transport is borrowed: a probe is one request and its retries.
    HttpFileSettings one = settings;
    one.windowBytes = 1;
    RemoteFailure why;
    if (OpenHttpFile(std::make_unique<BorrowedTransport>(transport), url, one, &why) != nullptr)
        return true;
    if (why.kind == RemoteFailureKind::NoRanges)
        return true;
    *failure = why;
    return false;
}
