// libFuzzer entry of the minisign harness; the body is shared with the test that
// replays fuzz/corpus and fuzz/crashes (tests/support/fuzz_minisign.cpp).
#include <cstdlib>

#include "support/fuzz_targets.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    FuzzSetUpHarness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (FuzzMinisign(data, size) != 0)
        std::abort();
    return 0;
}
