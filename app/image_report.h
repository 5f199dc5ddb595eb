// The report of -inspect: an image's header, volume, file tree and verdict, as text
// lines or as one JSON document on standard output.
#pragma once

#include "base/job_options.h"

class RunRecord;

// Inspects options.imageFile and prints the report; 0 when the image is restorable,
// -1 otherwise. record (nullptr: none) learns the image's facts and the refusal.
int RunInspection(const JobOptions& options, bool json, RunRecord* record = nullptr);
