/*
 * Reads the header block at the start of an image, classifies it, and turns the class into a
 * message and a result for the caller.
 */
#include "restore/image_probe.h"

#include "format/image_header.h"

ProbeResult ProbeImageHeader(File& file, Reporter& reporter, u8* bytes) {
    if (file.Read(bytes, 1, IMAGE_HEADER_SIZE) != IMAGE_HEADER_SIZE) {
        reporter.Error(TextId::HeaderReadFailed);
        return ProbeResult::ReadFailed;
    }
    const HeaderClass header = ClassifyImageHeader(bytes);
    if (header == HeaderClass::NoHeader) {
        reporter.Status(TextId::HeaderSignatureMissing);
        return ProbeResult::NoHeader;
    }
    reporter.Status(TextId::HeaderValidating);
    if (header == HeaderClass::Invalid) {
        reporter.Error(TextId::InvalidImageFile);
        return ProbeResult::Invalid;
    }
    // Noted only for a valid header, as in other contents this byte need not be a kind.
    if (RunFacts* facts = reporter.Facts(); facts != nullptr)
        facts->image.kind = bytes[IH_IMAGE_KIND];
    return ProbeResult::Valid;
}
