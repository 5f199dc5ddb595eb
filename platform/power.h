// Suspend and reset (Host().power).
#pragma once

class Power {
  public:
    virtual ~Power() = default;
    virtual void PreventSuspend() = 0;
    virtual void AllowSuspend() = 0;
    // Puts every disk's data on its medium and restarts the machine, as configured.
    virtual void Reset() = 0;
};
