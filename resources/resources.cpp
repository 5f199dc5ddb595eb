#include "resources/resources.h"

// Generated during the build from the assembled resources/mbr.asm.
extern const u8 kMbrTemplateData[];
extern const u32 kMbrTemplateSize;

namespace {

struct BinaryResource {
    int id;
    const u8* pData;
    const u32* pSize;
};

// The size is read through a pointer because the generated definition lives in
// another translation unit and is not a constant expression here.
const BinaryResource kBinaryResources[] = {
    {IDR_MBR_TEMPLATE, kMbrTemplateData, &kMbrTemplateSize},
};

}  // namespace

const u8* LoadBinaryResource(int id, u32* size) {
    for (const BinaryResource& resource : kBinaryResources) {
        if (resource.id == id) {
            if (size != nullptr)
                *size = *resource.pSize;
            return resource.pData;
        }
    }
    if (size != nullptr)
        *size = 0;
    return nullptr;
}
