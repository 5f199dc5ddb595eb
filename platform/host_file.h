// A host file behind the File interface, buffered for the way the jobs move data:
// long runs of records read or written in order, with seeks between runs.
#pragma once

#include <memory>

#include "platform/file.h"
#include "platform/files.h"

// Takes ownership of fd. Writes are gathered into runs of up to a megabyte, each put
// in the file by a thread of its own while the next one gathers, and reads are
// served from a buffer of the same size; a write error may show at a later Write,
// at Flush or at Close, which every writer checks.
std::unique_ptr<File> MakeHostFile(int fd, bool writable);

// Takes ownership of fd, a pipe, a terminal or a file, for writing in order from its
// start: no seek, no read. Flush puts a file on its medium; a pipe or terminal has
// none, and its flush only checks that every write went through.
std::unique_ptr<File> MakeStreamFile(int fd);

// Standard input, or another descriptor read once in order, shared by every File
// opened on it. Each File opened starts at byte 0; the stream keeps its first
// HEAD_BYTES bytes, so a File may read them again, and otherwise seeks only forward
// (the bytes passed over are read and dropped). The descriptor is not closed.
class InputStream;
std::shared_ptr<InputStream> MakeInputStream(int fd);
std::unique_ptr<File> OpenInputStream(const std::shared_ptr<InputStream>& stream);

// Copies stream from where it stands to its end, a megabyte at a time, into a new file
// in folder that no name leads to (O_TMPFILE; where the folder's file system refuses
// it, or tryTmpFile is false, a file made there and unlinked at once), and returns it
// for reading from its start. nullptr with *failure set when that fails; nothing stays
// in folder either way.
std::unique_ptr<File> KeepStreamInFolder(File& stream, const char* folder,
                                         StreamKeepFailure* failure, bool tryTmpFile = true);
