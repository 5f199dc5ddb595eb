// The check of an image against the checksum file beside it, before a job writes
// anything from the image.
#pragma once

#include "base/report.h"
#include "platform/file.h"

// When "<imageFile>.sha256" stands beside the image, hashes the whole of image (the
// open file of imageFile) with the status text and progress of a copy, and compares
// the hash with the file's. True when there is no checksum file or the image matches
// it; false after the refusal's error text when it does not, when the checksum file
// cannot be read or is not one line of sha256sum, or when the image cannot be read
// (the cause goes to the debug output) or the run is interrupted. image is left at the
// position it had.
bool ImageMatchesChecksum(Reporter& reporter, const wchar_t* imageFile, File& image);
