// Reaching the jobs as the entry routine does: the reporter of the run's window
// (0 for the console, a descriptor for a calling program) and the job's options.
#pragma once

#include "app/reporters.h"
#include "base/job_options.h"

// A job on DSKn: with imageFile, which must outlive the options.
inline JobOptions JobOn(const wchar_t* imageFile, i32 deviceNumber = 1,
                        const wchar_t* mbrFile = nullptr, const wchar_t* pbrFile = nullptr) {
    JobOptions options;
    options.deviceNumber = deviceNumber;
    options.imageFile = imageFile;
    options.mbrFile = mbrFile;
    options.pbrFile = pbrFile;
    return options;
}
