// Interruption by a signal (Host().interrupts).
#pragma once

// Interruption (SIGINT, SIGTERM, SIGHUP on a host). While deferred, an interrupt is
// only recorded, so that a job can put the disk back before the run ends; otherwise
// it ends the process at once.
class Interrupts {
  public:
    virtual ~Interrupts() = default;
    virtual void Defer(bool defer) = 0;
    // The recorded interrupt's signal number, 0 when none arrived.
    virtual int Signal() = 0;
};
