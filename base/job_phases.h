#pragma once

#include "base/report.h"

// The phases every job runs in this order: Check (what can refuse the job before
// anything is written), Prepare, Copy and Finish. The first phase that fails ends the
// run; its result is the job's. Job is a run object with the four member functions and
// its Reporter& reporter, which learns when the copy (Prepare on) begins.
template <typename Job>
int RunPhases(Job& job) {
    int result = job.Check();
    if (result == 0) {
        job.reporter.EnterPhase(JobPhase::Copy);
        result = job.Prepare();
    }
    if (result == 0)
        result = job.Copy();
    if (result == 0)
        result = job.Finish();
    return result;
}
