/*
 * Reads the header bytes and turns their class into a ProbeResult with a text for the user; a
 * missing signature is only a warning.
 */
#include "restore/image_probe.h"

#include "app/messages.h"
#include "format/image_header.h"

ProbeResult ProbeImageHeader(File& file, WindowHandle window, u8* bytes) {
    // The read moves the file position, and it is not moved back, even for NoHeader.
    if (file.Read(bytes, 1, IMAGE_HEADER_SIZE) != IMAGE_HEADER_SIZE) {
        ShowError(window, L"***ERROR*** read failed while testing for header!\n");
        return ProbeResult::ReadFailed;
    }
    const HeaderClass header = ClassifyImageHeader(bytes);
    if (header == HeaderClass::NoHeader) {
        ShowStatus(window, L"WARNING: Header signature not present, assuming NOHEADER!");
        return ProbeResult::NoHeader;
    }
    ShowStatus(window, L"Validating the image header...");
    if (header == HeaderClass::Invalid) {
        ShowError(window, L"***ERROR*** Invalid image file!\n");
        return ProbeResult::Invalid;
    }
    return ProbeResult::Valid;
}
