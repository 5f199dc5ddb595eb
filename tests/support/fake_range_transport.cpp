/*
 * Plays the server side of range requests from a byte vector. A transport forwards each Get to its
 * server, which records the request, runs the test's hook, looks up the step scripted for that
 * request number and shapes the answer from it. Transports of one server share its request
 * numbering, its data and its count of bytes served.
 */
#include "support/fake_range_transport.h"

namespace {

class FakeTransport final : public RangeTransport {
  public:
    explicit FakeTransport(FakeRangeServer& server) : server_(server) {}
    // The string argument is ignored: whatever is asked for, the server's one file answers.
    RangeAnswer Get(const std::string&, u64 first, u64 count) override {
        return server_.Answer(first, count);
    }

  private:
    FakeRangeServer& server_;
};

// Both ends are inclusive, as Content-Range has them: the first 100 bytes of 1000 read "bytes
// 0-99/1000".
std::string RangeText(u64 first, u64 last, u64 total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

}  // namespace

std::unique_ptr<RangeTransport> FakeRangeServer::Transport() {
    return std::make_unique<FakeTransport>(*this);
}

RangeAnswer FakeRangeServer::Answer(u64 first, u64 count) {
    // Taken before the request is stored, so the first request has number 0, matching the keys of
    // steps.
    const size_t number = requests.size();
    requests.push_back({first, count});
    // Runs before the size is read below, so a Replace made here already shapes this very answer.
    if (beforeAnswer)
        beforeAnswer(requests.back());
    FakeStep step;
    if (auto found = steps.find(number); found != steps.end())
        step = found->second;

    RangeAnswer a;
    const u64 size = data_.size();
    a.validator = "\"v1\"";
    a.complete = true;
    if (step.answer == FakeAnswer::NoAnswer) {
        a.complete = false;
        // Here step.bytes is only a flag: nonzero makes the failure transient.
        a.transient = step.bytes != 0;
        a.error = "Connection refused";
        return a;
    }
    if (step.answer == FakeAnswer::Status) {
        a.status = step.status;
        return a;
    }
    if (step.answer == FakeAnswer::WholeFile) {
        a.status = 200;
        // The body begins at byte 0 whatever first says, and is capped at the count asked for.
        const u64 n = count < size ? count : size;
        a.body.assign(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
        bytesServed += a.body.size();
        return a;
    }
    // Comes after the three scripted answers above, so those also apply to a request past the end;
    // the range variants below do not.
    if (first >= size) {
        a.status = 416;
        a.contentRange = "bytes */" + std::to_string(size);
        return a;
    }
    // Only the start moves, so the answer is a byte shorter: 5 bytes asked at 10 of a 100-byte
    // file become 11-14. A one-byte range cannot shrink and keeps its start.
    u64 start = step.answer == FakeAnswer::WrongStart ? first + 1 : first;
    u64 last = first + count - 1 < size - 1 ? first + count - 1 : size - 1;
    if (start > last)
        start = last;
    a.status = 206;
    a.contentRange =
        RangeText(start, last, step.answer == FakeAnswer::OtherTotal ? size + 1 : size);
    if (step.answer == FakeAnswer::RawRange)
        a.contentRange = step.contentRange;
    if (step.answer == FakeAnswer::OtherValidator)
        a.validator = "\"v2\"";
    u64 end = last + 1;
    // The header above still announces the full range; only the body is cut, and a step.bytes
    // beyond the range cuts nothing. CleanShort stays marked complete, so the body's length is the
    // one sign of it.
    if (step.answer == FakeAnswer::CutAfter || step.answer == FakeAnswer::CleanShort ||
        step.answer == FakeAnswer::Stalled) {
        if (start + step.bytes < end)
            end = start + step.bytes;
    }
    a.body.assign(data_.begin() + static_cast<std::ptrdiff_t>(start),
                  data_.begin() + static_cast<std::ptrdiff_t>(end));
    if (step.answer == FakeAnswer::CutAfter) {
        a.complete = false;
        a.transient = true;
        a.error = "Connection reset by peer";
    }
    if (step.answer == FakeAnswer::Stalled) {
        a.complete = false;
        a.transient = true;
        a.stalled = true;
        a.error = "Operation too slow";
    }
    // Reached by the range answers alone; status-only, 416 and failed connections add nothing.
    bytesServed += a.body.size();
    return a;
}
