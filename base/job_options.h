// What the entry routine hands a job besides its reporter.
#pragma once

#include "base/types.h"

struct JobOptions {
    // n of the block device DSKn: the job works on.
    i32 deviceNumber = 1;
    const wchar_t* imageFile = L"FLASH.IMG";
    // Boot code files for the restored disk; nullptr when not given.
    const wchar_t* mbrFile = nullptr;
    const wchar_t* pbrFile = nullptr;
    // The host folder an extraction creates; nullptr when not given.
    const wchar_t* extractFolder = nullptr;
    // Extra diagnostic lines ("-d").
    bool debug = false;
    // Read back what a restore or flat write wrote and compare it ("-verify").
    bool verify = false;
    // Read each run of the target before it is written and write only the sectors
    // whose contents change ("-delta").
    bool delta = false;
};
