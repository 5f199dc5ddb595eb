#include <string>

#include "capture/captures.h"
#include "capture/image_output.h"
#include "digest/sha256_file.h"
#include "platform/files.h"
#include "platform/host.h"

namespace {

// The debug text of a refusal; false for none.
bool RefusalText(OutputRefusal refusal, TextId* text) {
    switch (refusal) {
        case OutputRefusal::None:
            return false;
        case OutputRefusal::Disk:
            *text = TextId::OutputIsDisk;
            return true;
        case OutputRefusal::DeviceNode:
            *text = TextId::OutputIsDevice;
            return true;
        case OutputRefusal::Fifo:
            *text = TextId::OutputIsFifo;
            return true;
        case OutputRefusal::Socket:
            *text = TextId::OutputIsSocket;
            return true;
        case OutputRefusal::Folder:
            *text = TextId::OutputIsFolder;
            return true;
        case OutputRefusal::NotWritable:
            *text = TextId::OutputNotWritable;
            return true;
    }
    return false;
}

bool NameRefused(Reporter& reporter, const wchar_t* name) {
    TextId text = TextId::OutputIsDisk;
    if (!RefusalText(Host().files.CheckOutputFile(name), &text))
        return false;
    reporter.Debug(1, text, name);
    return true;
}

}  // namespace

bool OutputNameRefused(Reporter& reporter, const wchar_t* imageFile, bool signing) {
    // Standard output is no name on the host: it takes the bytes alone.
    if (IsStandardOutputName(imageFile))
        return false;
    // The image grows under a second name that is truncated and then renamed over
    // the first: either one naming a disk would destroy it.
    const std::wstring partial = PartialImageName(imageFile);
    const std::wstring checksum = ChecksumFileName(imageFile);
    const std::wstring partialChecksum = PartialChecksumName(imageFile);
    if (NameRefused(reporter, imageFile) || NameRefused(reporter, partial.c_str()) ||
        NameRefused(reporter, checksum.c_str()) || NameRefused(reporter, partialChecksum.c_str())) {
        return true;
    }
    if (!signing)
        return false;
    const std::wstring signature = SignatureFileName(imageFile);
    const std::wstring partialSignature = PartialSignatureName(imageFile);
    return NameRefused(reporter, signature.c_str()) ||
           NameRefused(reporter, partialSignature.c_str());
}
