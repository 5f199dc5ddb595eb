// The operator's line that says why an image by URL could not be had.
#pragma once

#include "base/report.h"

// Reports why the URL name failed, when the host recorded a failure of it; nothing
// for a file name or a URL that did not fail. afterOpenLine: the text before it
// ended without a line end, which the console then gets first.
void ReportRemoteFailure(Reporter& reporter, const wchar_t* name, bool afterOpenLine = false);
