// The harness body of the reader of images by URL: an HttpFile over a server in
// memory whose every answer the input scripts (status, Content-Range text,
// validator, body, how the transfer ends; header lines of its own, taken as the
// transport takes them), driven as the jobs drive a File (open, size, reads at
// offsets and lengths the input picks). What the reader does is
// checked against the rules of a range reader written here from their description:
// an answer is judged by what it says, not by what the reader makes of it, and
// only the bytes of an answer that a reader may take are the served ones.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/http_file.h"
#include "net/http_headers.h"
#include "support/fuzz_checker.h"
#include "support/fuzz_targets.h"

namespace {

constexpr wchar_t URL[] = L"http://reader:secret@images.example/fleet/image.krv";
constexpr wchar_t SHOWN_URL[] = L"http://images.example/fleet/image.krv";
constexpr char VALIDATOR[] = "\"v1\"";
// More requests than any input can need by the rules (each brings a byte or is one
// of a few attempts): past it the reader has lost its way.
constexpr size_t REQUEST_LIMIT = 200000;

// Bytes of the served file: every position its own pattern, so that bytes from
// another offset are seen.
u8 ServedByte(u64 at) {
    return static_cast<u8>((at * 131) ^ (at >> 7) ^ 0x5A);
}

// ---- Content-Range as described: "bytes first-last/total", total "*" when the
// length is not known, "bytes */total" for a range that cannot be given. Numbers
// are digits only; one of more than 18 digits is no file position.

struct RangeText {
    std::optional<u64> first, last, total;  // first/last absent for "*/total"
};

bool Digits(const std::string& text, size_t* at, u64* value) {
    size_t n = 0;
    u64 v = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        if (++n > 18)
            return false;
        v = v * 10 + static_cast<u64>(text[*at] - '0');
        ++*at;
    }
    *value = v;
    return n > 0;
}

std::optional<RangeText> ReadRangeText(const std::string& text) {
    if (text.rfind("bytes ", 0) != 0)
        return std::nullopt;
    size_t at = 6;
    RangeText r;
    u64 v = 0;
    if (at < text.size() && text[at] == '*') {
        ++at;
    } else {
        if (!Digits(text, &at, &v))
            return std::nullopt;
        r.first = v;
        if (at >= text.size() || text[at] != '-')
            return std::nullopt;
        ++at;
        if (!Digits(text, &at, &v) || v < *r.first)
            return std::nullopt;
        r.last = v;
    }
    if (at >= text.size() || text[at] != '/')
        return std::nullopt;
    ++at;
    if (at < text.size() && text[at] == '*') {
        ++at;
    } else {
        if (!Digits(text, &at, &v))
            return std::nullopt;
        r.total = v;
    }
    if (at != text.size() || (!r.first && !r.total) || (r.last && r.total && *r.last >= *r.total))
        return std::nullopt;
    return r;
}

// ---- Header lines as described: a response begins with its status line
// ("HTTP/"), which forgets the response before; a header is its name (letter case
// ignored) and a colon, its value what follows without blanks and tabs around it
// and the line end; an empty value is none; the last value heard counts.

bool SameName(const std::string& name, const char* lower) {
    if (name.size() != std::strlen(lower))
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

RangeHeaders HeadersAsWritten(const std::vector<std::string>& lines) {
    RangeHeaders h;
    for (const std::string& line : lines) {
        if (line.rfind("HTTP/", 0) == 0) {
            h = {};
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        auto blank = [](char c) { return c == ' ' || c == '\t'; };
        size_t from = colon + 1, to = line.size();
        while (from < to && blank(line[from])) ++from;
        while (to > from && (blank(line[to - 1]) || line[to - 1] == '\r' || line[to - 1] == '\n'))
            --to;
        const std::string value = line.substr(from, to - from);
        if (value.empty())
            continue;
        const std::string name = line.substr(0, colon);
        if (SameName(name, "content-range"))
            h.contentRange = value;
        else if (SameName(name, "etag"))
            h.etag = value;
        else if (SameName(name, "last-modified"))
            h.lastModified = value;
    }
    return h;
}

// ---- What an answer means by the rules ------------------------------------------

enum class Effect {
    Bytes,  // usable bytes (maybe none) for the request
    Retry,  // nothing now; another attempt after a pause
    Fail,   // the read cannot succeed
    Empty,  // the file is empty (its size is known now)
};

struct Meaning {
    Effect effect = Effect::Fail;
    RemoteFailureKind failure = RemoteFailureKind::None;  // the read's failure, if it ends here
    u64 usable = 0;          // served bytes from the position asked for
    bool givesSize = false;  // the answer tells the file's size
};

bool TransientStatus(long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// The meaning of answer a to a request of count bytes at first, for a reader that
// knows the size or not yet.
Meaning Judge(const RangeAnswer& a, u64 first, u64 count, bool sizeKnown, u64 size) {
    Meaning m;
    if (a.status == 0) {
        m.failure = RemoteFailureKind::NoAnswer;
        m.effect = a.transient ? Effect::Retry : Effect::Fail;
        return m;
    }
    if (a.status == 200) {
        m.failure = RemoteFailureKind::NoRanges;
        return m;
    }
    const std::optional<RangeText> range = ReadRangeText(a.contentRange);
    if (a.status == 416 && !sizeKnown && first == 0 && range && !range->first &&
        range->total == 0u) {
        m.effect = Effect::Empty;
        m.givesSize = true;
        return m;
    }
    if (a.status != 206) {
        m.failure = RemoteFailureKind::Status;
        m.effect = TransientStatus(a.status) ? Effect::Retry : Effect::Fail;
        return m;
    }
    if (!range || !range->first || *range->first != first || (!range->total && !sizeKnown)) {
        m.failure = RemoteFailureKind::BadRange;
        return m;
    }
    if (sizeKnown && ((range->total && *range->total != size) || a.validator != VALIDATOR)) {
        m.failure = RemoteFailureKind::Changed;
        return m;
    }
    m.givesSize = !sizeKnown;
    const u64 announced = *range->last - *range->first + 1;
    const u64 wanted = std::min(announced, count);
    m.usable = std::min<u64>(a.body.size(), wanted);
    m.effect = Effect::Bytes;
    if (!a.complete) {
        m.failure = RemoteFailureKind::Transfer;
        if (!a.transient)
            m.effect = Effect::Fail;
        else if (m.usable == 0)
            m.effect = Effect::Retry;
    } else if (m.usable < wanted) {
        m.failure = RemoteFailureKind::ShortBody;
        if (m.usable == 0)
            m.effect = Effect::Retry;
    } else {
        m.failure = RemoteFailureKind::None;
    }
    return m;
}

// The wait before the next attempt after n attempts without a byte: half a second,
// doubling, at most 8 s.
u32 BackoffAsWritten(int n) {
    u32 ms = 500;
    for (int i = 1; i < n && ms < 8000; ++i) ms *= 2;
    return ms;
}

// ---- The scripted server ----------------------------------------------------------

class Script {
  public:
    Script(const u8* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    u8 Byte() { return at_ < size_ ? data_[at_++] : 0; }
    u16 Le16() {
        const u16 lo = Byte();
        return static_cast<u16>(lo | Byte() << 8);
    }

  private:
    const u8* data_;
    size_t size_;
    size_t at_ = 0;
};

class ScriptedServer final : public RangeTransport {
  public:
    ScriptedServer(Checker& ck, Script& script, u64 size, u32 window, int attempts)
        : ck_(ck), script_(script), size_(size), window_(window), attempts_(attempts) {}

    // A read of the file from position p for n bytes begins; sequential when it goes on
    // where the last read ended (the open's fill counts as one).
    void BeginRead(u64 p, u64 n, bool sequential = true) {
        sequential_ = sequential;
        cursor_ = p;
        // A read within the bytes held asks for nothing until their end.
        if (cached_ && p >= cacheStart_ && p < cacheEnd_)
            cursor_ = cacheEnd_;
        readEnd_ = p + n;
        fresh_ = true;
    }
    void Slept(u32 ms) { sleeps_.push_back(ms); }

    RangeAnswer Get(const std::string&, u64 first, u64 count) override {
        ++requests_;
        if (requests_ > REQUEST_LIMIT || ended_) {
            FUZZ_EXPECT(ck_, requests_ <= REQUEST_LIMIT);
            FUZZ_EXPECT(ck_, !ended_);  // no request after the read failed for good
            ended_ = true;
            RangeAnswer none;
            none.error = "stopped";
            return none;
        }
        CheckRequest(first, count);
        RangeAnswer a = Compose(first, count);
        const Meaning m = Judge(a, first, count, sizeKnown_, size_);
        // Only bytes a reader may take are the served ones; any other body is
        // changed, so that a reader taking it gives wrong bytes.
        for (u64 i = 0; i < a.body.size(); ++i) {
            const bool usable = m.effect != Effect::Fail && i < m.usable;
            a.body[i] = usable ? ServedByte(first + i) : static_cast<u8>(~ServedByte(first + i));
        }
        if (m.givesSize)
            sizeKnown_ = true;
        last_ = m;
        lastStatus_ = a.status;
        lastFirst_ = first;
        if (m.effect == Effect::Fail)
            ended_ = true;
        if (m.effect == Effect::Retry && ++streak_ >= attempts_)
            ended_ = true;
        if (m.usable > 0)
            streak_ = 0;
        if (m.effect == Effect::Empty ||
            (m.effect == Effect::Bytes && first + m.usable - fillStart_ >= FillWant())) {
            // The window is whole: the next request begins another.
            inFill_ = false;
            cached_ = true;
            cacheStart_ = fillStart_;
            cacheEnd_ = first + m.usable;
        }
        return a;
    }

    // Once a read has failed, what it reported: the answer it ended on.
    void CheckFailure(const RemoteFailure& f) {
        FUZZ_EXPECT(ck_, requests_ > 0 && ended_ && sleeps_.empty());
        FUZZ_EXPECT(ck_, f.kind == last_.failure && f.kind != RemoteFailureKind::None);
        FUZZ_EXPECT(ck_, f.status == lastStatus_);
        FUZZ_EXPECT(ck_, f.url == SHOWN_URL);
    }

    bool Ended() const { return ended_; }
    RemoteFailureKind LastFailure() const { return last_.failure; }
    bool SizeKnown() const { return sizeKnown_; }
    size_t Requests() const { return requests_; }

  private:
    void CheckRequest(u64 first, u64 count) {
        FUZZ_EXPECT(ck_, count >= 1 && count <= window_);
        if (sizeKnown_)
            FUZZ_EXPECT(ck_, first < size_ && count <= size_ - first);
        // After a pause, exactly the wait of the attempts so far; else none.
        const bool retried = requests_ > 1 && last_.effect == Effect::Retry;
        if (retried) {
            FUZZ_EXPECT(ck_, sleeps_.size() == 1 && sleeps_[0] == BackoffAsWritten(streak_));
        } else {
            FUZZ_EXPECT(ck_, sleeps_.empty());
        }
        sleeps_.clear();
        if (inFill_ && !fresh_) {
            // Resuming where the answer before stopped, for the rest of the window.
            const u64 took = last_.effect == Effect::Bytes ? last_.usable : 0;
            FUZZ_EXPECT(ck_, first == lastFirst_ + took);
            FUZZ_EXPECT(
                ck_, first - fillStart_ < FillWant() && count == FillWant() - (first - fillStart_));
        } else {
            // A new window: at the position read, as much as the window and the file
            // allow; a read that jumps asks for no more than its own bytes at first.
            if (!fresh_)
                cursor_ = lastFirst_ + last_.usable;
            FUZZ_EXPECT(ck_, first == cursor_ && first < readEnd_);
            fillStart_ = first;
            fillBytes_ = sequential_ ? window_ : std::min<u64>(window_, readEnd_ - first);
            sequential_ = true;
            FUZZ_EXPECT(ck_, count == FillWant());
            inFill_ = true;
        }
        fresh_ = false;
    }

    // What the fill under way asks for by what the reader knows of the size.
    u64 FillWant() const {
        return sizeKnown_ ? std::min<u64>(fillBytes_, size_ - std::min(fillStart_, size_))
                          : fillBytes_;
    }

    // The answer the script gives; once it runs out, the server behaves.
    RangeAnswer Compose(u64 first, u64 count) {
        RangeAnswer a;
        a.status = 206;
        a.validator = VALIDATOR;
        a.complete = true;
        const u64 last = std::min(first + count, size_) - 1;
        const u64 available = first < size_ ? last - first + 1 : 0;
        auto rangeText = [](u64 f, u64 l, const std::string& total) {
            return "bytes " + std::to_string(f) + "-" + std::to_string(l) + "/" + total;
        };
        const std::string total = std::to_string(size_);
        a.contentRange = rangeText(first, last, total);
        a.body.resize(available);
        if (first >= size_) {
            a.status = 416;
            a.contentRange = "bytes */" + total;
            a.body.clear();
        }
        if (script_.Done())
            return a;
        const u8 kind = script_.Byte() % 10;
        const u8 p = script_.Byte();
        const u8 q = script_.Byte();
        switch (kind) {
            case 0:  // as it should be
                break;
            case 1:  // the whole range announced, a clean end after p bytes
                a.body.resize(std::min<u64>(p, a.body.size()));
                break;
            case 2:  // the connection breaks after p bytes
                a.body.resize(std::min<u64>(p, a.body.size()));
                a.complete = false;
                a.transient = (q & 1) != 0;
                a.error = "Connection reset by peer";
                break;
            case 3:  // a shorter range than asked, and maybe more body than it names
                if (available > 0) {
                    const u64 named = 1 + p % available;
                    a.contentRange = rangeText(first, first + named - 1, total);
                    a.body.resize((q & 1) != 0 ? count : named);
                }
                break;
            case 4: {  // another status
                static constexpr long STATUSES[] = {200, 204, 206, 301, 304, 400, 403, 404,
                                                    408, 416, 429, 500, 502, 503, 599, 600};
                a.status = p < 240 ? STATUSES[p % 16] : 100 + static_cast<long>(q) * 2;
                if ((q & 1) == 0)
                    a.contentRange.clear();
                else if ((q & 2) != 0)
                    a.contentRange = "bytes */" + total;
                break;
            }
            case 5:  // no answer at all
                a = RangeAnswer{};
                a.transient = (p & 1) != 0;
                a.error = "Connection refused";
                break;
            case 6: {  // another start
                const u64 delta = 1 + p;
                const u64 start = (q & 1) != 0 && first >= delta ? first - delta : first + delta;
                a.contentRange = rangeText(start, std::max(start, last), total);
                break;
            }
            case 7:  // another length, or none given
                if (sizeKnown_)
                    a.contentRange =
                        rangeText(first, last, (q & 1) != 0 ? "*" : std::to_string(size_ + 1 + p));
                break;
            case 8:  // another validator
                if (sizeKnown_)
                    a.validator = p % 3 == 0 ? "\"v2\"" : p % 3 == 1 ? "" : "W/\"v1\"";
                break;
            case 9: {  // header lines of the script's own, as the transport takes them
                std::string text;
                for (u8 n = p % 64; n > 0 && !script_.Done(); --n)
                    text += static_cast<char>(script_.Byte());
                std::vector<std::string> lines = {"HTTP/1.1 206 Partial Content\r\n"};
                for (size_t at = 0; at < text.size();) {
                    const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
                    lines.push_back(text.substr(at, end - at));
                    at = end;
                }
                RangeHeaders taken;
                for (const std::string& line : lines) TakeHeaderLine(line, &taken);
                const RangeHeaders expected = HeadersAsWritten(lines);
                FUZZ_EXPECT(ck_, taken.contentRange == expected.contentRange);
                FUZZ_EXPECT(ck_, taken.Validator() == expected.Validator());
                const std::optional<RangeText> r = ReadRangeText(taken.contentRange);
                // Before the size is known, the first total heard is the file's, and
                // the first validator its own.
                if (sizeKnown_ || !r || !r->total || *r->total == size_) {
                    a.contentRange = taken.contentRange;
                    if (r && r->first && r->last && *r->first == first)
                        a.body.resize(std::min<u64>(count, *r->last - *r->first + 1));
                }
                if (sizeKnown_ && !taken.Validator().empty())
                    a.validator = taken.Validator();
                break;
            }
        }
        return a;
    }

    Checker& ck_;
    Script& script_;
    const u64 size_;
    const u32 window_;
    const int attempts_;
    size_t requests_ = 0;
    bool sizeKnown_ = false;
    bool ended_ = false;
    int streak_ = 0;
    Meaning last_;
    long lastStatus_ = 0;
    u64 lastFirst_ = 0;
    std::vector<u32> sleeps_;
    // The read under way and the window it fills.
    u64 cursor_ = 0, readEnd_ = 0;
    bool fresh_ = true, inFill_ = false;
    u64 fillStart_ = 0;
    u64 fillBytes_ = 0;  // what the fill asks for before the file's end cuts it
    bool sequential_ = true;
    bool cached_ = false;
    u64 cacheStart_ = 0, cacheEnd_ = 0;
};

// One read as a job makes it: a seek the input picks, then count items of item
// bytes; checked against the served bytes.
void CheckRead(Checker& ck, File& file, ScriptedServer& server, u64 size, Script& script,
               u64* position, int* failures, bool* failed) {
    const u8 how = script.Byte();
    const u16 offset = script.Le16();
    const u16 length = script.Le16();
    const int whence = (how & 3) == 0 ? SEEK_SET : (how & 3) == 1 ? SEEK_CUR : SEEK_END;
    const bool back = (how & 4) != 0;
    const size_t item = (how & 8) != 0 ? 512 : 1;
    const size_t count = item == 512 ? 1 + length % 8 : length % (size + 17);
    const u64 lastEnd = *position;
    if ((how & 0x30) != 0x30) {
        const i64 move = back ? -static_cast<i64>(offset) : offset;
        const i64 base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<i64>(*position)
                                              : static_cast<i64>(size);
        const bool ok = base + move >= 0;
        FUZZ_EXPECT(ck, file.Seek(move, whence) == ok);
        if (ok)
            *position = static_cast<u64>(base + move);
    }
    FUZZ_EXPECT(ck, file.Tell() == static_cast<i64>(*position));
    const u64 wanted = static_cast<u64>(item) * count;
    std::vector<u8> buffer(wanted + 16, 0xCC);
    server.BeginRead(*position, wanted, *position == lastEnd);
    const int before = *failures;
    const bool endedBefore = server.Ended();
    const size_t got = file.Read(buffer.data(), item, count);
    // The read fails exactly when the answers end it by the rules.
    FUZZ_EXPECT(ck, (*failures > before) == (server.Ended() && !endedBefore));
    const u64 copied = static_cast<u64>(file.Tell()) - *position;
    const u64 expected = *position < size ? std::min<u64>(wanted, size - *position) : 0;
    if (*failed) {
        // A reader that failed for good reads no more.
        FUZZ_EXPECT(ck, got == 0 && copied == 0 && *failures == before);
    } else if (*failures == before) {
        FUZZ_EXPECT(ck, copied == expected && got == expected / item);
    } else {
        FUZZ_EXPECT(ck, *failures == before + 1 && copied < expected && got == copied / item);
        *failed = true;
    }
    FUZZ_EXPECT(ck, copied <= expected);
    bool same = true;
    for (u64 i = 0; i < copied && same; ++i) same = buffer[i] == ServedByte(*position + i);
    FUZZ_EXPECT(ck, same);
    FUZZ_EXPECT(ck, std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(copied), buffer.end(),
                                [](u8 b) { return b == 0xCC; }));
    *position += copied;
}

}  // namespace

int FuzzHttpReader(const u8* data, size_t size) {
    Checker ck("http_reader");
    Script script(data, std::min<size_t>(size, 5));
    // The served file, the window and the attempts; the window is at least a
    // 64th of the file, so that an input costs at most some hundred requests a read.
    const u64 fileBytes = script.Le16() % 16384;
    const u32 window = std::max<u32>(1 + script.Le16() % 2048, static_cast<u32>(fileBytes / 64));
    const u8 setup = script.Byte();
    const int attempts = 1 + setup % 8;
    const int reads = (setup >> 3) % 16;
    const bool probe = (setup & 0x80) != 0;
    // The reads, five bytes each, then the answers request by request.
    const size_t header = std::min<size_t>(size, 5);
    const size_t opBytes = std::min<size_t>(size - header, 5 * static_cast<size_t>(reads));
    Script ops(data + header, opBytes);
    Script answers(data + header + opBytes, size - header - opBytes);

    HttpFileSettings settings;
    settings.windowBytes = window;
    settings.attempts = attempts;
    int failures = 0;
    if (probe) {
        // The probe: one byte asked for, with its own attempts.
        ScriptedServer server(ck, answers, fileBytes, 1, attempts);
        settings.sleep = [&server](u32 ms) { server.Slept(ms); };
        server.BeginRead(0, 1);
        RemoteFailure why;
        const bool there = ProbeHttpFile(server, URL, settings, &why);
        FUZZ_EXPECT(ck, server.Requests() >= 1);
        // A server that sends the whole file has it too.
        FUZZ_EXPECT(
            ck, there == (!server.Ended() || server.LastFailure() == RemoteFailureKind::NoRanges));
        if (there) {
            FUZZ_EXPECT(ck, why.kind == RemoteFailureKind::None);
        } else {
            server.CheckFailure(why);
            FUZZ_EXPECT(ck, why.kind != RemoteFailureKind::NoRanges);
        }
    }

    ScriptedServer server(ck, answers, fileBytes, window, attempts);
    settings.sleep = [&server](u32 ms) { server.Slept(ms); };
    settings.failed = [&](const RemoteFailure& f) {
        ++failures;
        server.CheckFailure(f);
    };
    server.BeginRead(0, 1);
    RemoteFailure why;
    std::unique_ptr<File> file =
        OpenHttpFile(std::make_unique<BorrowedTransport>(server), URL, settings, &why);
    FUZZ_EXPECT(ck, server.Requests() >= 1);
    FUZZ_EXPECT(ck, (file == nullptr) == server.Ended());
    if (file == nullptr) {
        server.CheckFailure(why);
        FUZZ_EXPECT(ck, failures == 0);
        return ck.Failures();
    }
    FUZZ_EXPECT(ck, server.SizeKnown() && failures == 0);
    // The size as -inspect and the restores learn it.
    FUZZ_EXPECT(ck, file->Seek(0, SEEK_END) && file->Tell() == static_cast<i64>(fileBytes));
    FUZZ_EXPECT(ck, file->Seek(0, SEEK_SET) && file->Tell() == 0);
    FUZZ_EXPECT(ck, file->Write("x", 1, 1) == 0);
    u64 position = 0;
    bool failed = false;
    for (int i = 0; i < reads; ++i)
        CheckRead(ck, *file, server, fileBytes, ops, &position, &failures, &failed);
    FUZZ_EXPECT(ck, failures <= 1);
    FUZZ_EXPECT(ck, file->Close());
    return ck.Failures();
}
