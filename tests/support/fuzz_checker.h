// How a fuzz harness body counts and tells its broken expectations (shared by the
// bodies of tests/support/fuzz_*.cpp).
#pragma once

#include <cstdio>
#include <cstdlib>

// Set by FuzzSetUpHarness (support/fuzz_targets.h).
extern bool g_fuzzPassOverReported;

// VODRA_FUZZ_VERBOSE=1 tells on standard error how far each input went.
inline bool Verbose() {
    static const bool verbose = std::getenv("VODRA_FUZZ_VERBOSE") != nullptr;
    return verbose;
}

class Checker {
  public:
    explicit Checker(const char* harness) : harness_(harness) {}
    void Expect(bool ok, const char* what, int line) {
        if (ok)
            return;
        ++failures_;
        std::fprintf(stderr, "%s: broken expectation (line %d): %s\n", harness_, line, what);
    }
    // An expectation that a reported finding breaks; finding names its fixture in
    // fuzz/crashes/<harness>/.
    void ExpectReported(bool ok, const char* what, const char* finding, int line) {
        if (ok)
            return;
        if (g_fuzzPassOverReported) {
            if (Verbose())
                std::fprintf(stderr, "%s: reported finding %s\n", harness_, finding);
            return;
        }
        ++failures_;
        std::fprintf(stderr, "%s: broken expectation (line %d, finding %s): %s\n", harness_, line,
                     finding, what);
    }
    int Failures() const { return failures_; }

  private:
    const char* harness_;
    int failures_ = 0;
};

#define FUZZ_EXPECT(checker, condition) (checker).Expect((condition), #condition, __LINE__)
#define FUZZ_EXPECT_REPORTED(checker, condition, finding) \
    (checker).ExpectReported((condition), #condition, (finding), __LINE__)
