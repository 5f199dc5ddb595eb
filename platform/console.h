// The standard streams and a calling program's descriptors (Host().console).
#pragma once

#include "base/types.h"

// Why a descriptor cannot carry a calling program's lines.
enum class CallerRefusal {
    None,
    NotOpen,
    Disk,  // a block device, or the file or device of a DSKn:
    Folder,
    OwnFile,  // a file the run opens itself
};

// A calling program's descriptor: "pm:N" names one when N is no window of this
// program, and the run writes its progress lines there.
struct CallerDescriptor {
    int fd = -1;
};

class Console {
  public:
    virtual ~Console() = default;
    virtual void Write(const wchar_t* text) = 0;
    // Reads one line of at most count - 1 characters (the newline included when it
    // fits) into buffer and terminates it; false at the end of input.
    virtual bool ReadLine(wchar_t* buffer, int count) = 0;
    // One character, or -1 at the end of input.
    virtual int ReadChar() = 0;
    virtual void Debug(const wchar_t* text) = 0;
    // Standard error, for the error texts a calling program also receives.
    virtual void Error(const wchar_t* text) = 0;
    // One line of UTF-8 text to a calling program's descriptor. A caller that has
    // gone away is not an error.
    virtual void CallerLine(CallerDescriptor caller, const char* line) = 0;
    // Whether caller may carry a calling program's lines: it must be open, and not a
    // disk, a folder or one of the count files named in files.
    virtual CallerRefusal CheckCallerDescriptor(CallerDescriptor caller,
                                                const wchar_t* const* files, int count) = 0;
};
