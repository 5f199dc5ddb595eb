// Counting a job's units of work into percentages, reported only when they change.
#pragma once

#include "base/report.h"
#include "base/types.h"

// done x 100 / total, truncated, without wrapping; 100 when total is 0.
u32 ProgressPercent(u64 done, u64 total);

class ProgressMeter {
  public:
    // total units of work; a percentage above limit is held at limit, so that a
    // job can keep the last one for its own end.
    ProgressMeter(Reporter& reporter, u64 total, u32 limit = 100);

    // Counts units more as done and reports the percentage when it has risen above
    // the last one reported (0 at the start). A meter of no units reports nothing.
    void Advance(u64 units);

  private:
    Reporter& reporter_;
    u64 total_;
    u32 limit_;
    u64 done_ = 0;
    u32 last_ = 0;
};
