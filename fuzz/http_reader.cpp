// libFuzzer entry of the http_reader harness; the body is shared with the test that
// replays fuzz/corpus and fuzz/crashes (tests/support/fuzz_http.cpp).
#include <cstdlib>

#include "support/fuzz_targets.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Findings already reported have their fixtures; fuzzing goes on past them,
    // unless VODRA_FUZZ_ALL_FINDINGS is set (to minimize such a finding).
    FuzzPassOverReportedFindings(std::getenv("VODRA_FUZZ_ALL_FINDINGS") == nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (FuzzHttpReader(data, size) != 0)
        std::abort();
    return 0;
}
