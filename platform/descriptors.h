// The process's descriptors: the standard streams are always open, and every
// descriptor the platform opens stands above them and is closed across exec.
#pragma once

#include <sys/types.h>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so that no
// disk or file opened later takes one of their numbers and receives console text.
// Called first thing in a run.
void HoldStandardStreams();

// open(2) with O_CLOEXEC added, whose descriptor is above 2: a lower one is moved up
// with F_DUPFD_CLOEXEC. -1 with errno set when the file cannot be opened.
int OpenDescriptor(const char* path, int flags, mode_t mode = 0);

// Whether descriptor is open in this process.
bool DescriptorOpen(int descriptor);
