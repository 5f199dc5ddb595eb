// A host file behind the File interface, buffered for the way the jobs move data:
// long runs of records read or written in order, with seeks between runs.
#pragma once

#include <memory>

#include "platform/file.h"

// Takes ownership of fd. Writes are gathered into runs of up to a megabyte and
// reads are served from a buffer of the same size; a write error may show at a
// later Write, at Flush or at Close, which every writer checks.
std::unique_ptr<File> MakeHostFile(int fd, bool writable);
