/*
 * Waits at a named moment by polling, in 20 ms steps, a flag that the SIGCONT handler sets and the
 * host's interrupt signal. PrepareHold has to come first, since without its handler SIGCONT sets
 * no flag.
 */
#include "app/hold_point.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/types.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/interrupts.h"

namespace {

constexpr u32 HOLD_POLL_MS = 20;

// Not cleared again, so one release ends later waits too.
volatile std::sig_atomic_t g_released = 0;

void OnRelease(int /*signo*/) {
    g_released = 1;
}

const char* MomentName(HoldMoment moment) {
    switch (moment) {
        case HoldMoment::JobDone:
            return "job-done";
    }
    return "";
}

const char* HeldMoment() {
    const char* moment = std::getenv("VODRA_HOLD_AT");
    return moment != nullptr ? moment : "";
}

}  // namespace

void PrepareHold() {
    if (HeldMoment()[0] != 0)
        std::signal(SIGCONT, OnRelease);
}

void HoldAt(HoldMoment moment) {
    if (std::strcmp(HeldMoment(), MomentName(moment)) != 0)
        return;
    while (g_released == 0 && Host().interrupts.Signal() == 0) Host().clock.Sleep(HOLD_POLL_MS);
}
