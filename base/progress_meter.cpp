#include "base/progress_meter.h"

u32 ProgressPercent(u64 done, u64 total) {
    if (total == 0)
        return 100;
    // A job counts 32-bit units, so done x 100 stays far inside 64 bits.
    return static_cast<u32>(done * 100u / total);
}

ProgressMeter::ProgressMeter(Reporter& reporter, u64 total, u32 limit)
    : reporter_(reporter), total_(total), limit_(limit) {}

void ProgressMeter::Advance(u64 units) {
    done_ += units;
    if (total_ == 0)
        return;
    u32 percent = ProgressPercent(done_, total_);
    if (percent > limit_)
        percent = limit_;
    if (percent > last_) {
        last_ = percent;
        reporter_.Progress(percent);
    }
}
