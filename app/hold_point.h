// A hold for the tests that look at a running program: VODRA_HOLD_AT names a moment
// of the run sequence at which the run waits, its window still up, until it receives
// SIGCONT or an interrupt.
#pragma once

enum class HoldMoment {
    JobDone,  // "job-done": the job has returned; its window shows how it ended
};

// Reads VODRA_HOLD_AT and, when it names a moment, readies the release; before any
// thread is started, so that SIGCONT finds its handler whichever thread takes it.
void PrepareHold();

// Waits at moment when VODRA_HOLD_AT names it, until SIGCONT or an interrupt comes
// (one that came before counts too); returns at once otherwise.
void HoldAt(HoldMoment moment);
