// Writing files with holes: runs of zeros are sought over instead of written, so
// that the host's file system keeps no space for them.
#pragma once

#include "base/types.h"
#include "platform/file.h"

// Writes the bytes of data at the file's position, unit bytes at a time: every unit
// that holds only zeros is sought over instead of written. The position ends behind
// the bytes. The units sought over read as zeros only where the file held nothing
// before (a file just created); ExtendTo gives a file ending in such units its
// length. bytes is a whole number of units; false when a write or a seek fails.
bool WriteSkippingZeroUnits(File& file, const u8* data, size_t bytes, size_t unit);
