// The host's clock (Host().clock) and the local time it tells.
#pragma once

#include "base/types.h"

struct LocalTime {
    u16 wYear;
    u16 wMonth;
    u16 wDay;
    u16 wHour;
    u16 wMinute;
    u16 wSecond;
};

// A wrapping millisecond tick count, the local clock, and a plain sleep.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual u32 Tick() = 0;
    virtual LocalTime Now() = 0;
    virtual void Sleep(u32 milliseconds) = 0;
};
