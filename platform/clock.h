// The host's clock (Host().clock) and the local time it tells.
#pragma once

#include "base/types.h"

// The platform's date and time record, as the clock tells it and IMAGE.INI's stamp
// holds it. The clock leaves wMilliseconds 0.
struct SystemTime {
    u16 wYear = 0;
    u16 wMonth = 0;
    u16 wDayOfWeek = 0;
    u16 wDay = 0;
    u16 wHour = 0;
    u16 wMinute = 0;
    u16 wSecond = 0;
    u16 wMilliseconds = 0;
};

// A wrapping millisecond tick count, the local clock, and a plain sleep.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual u32 Tick() = 0;
    virtual SystemTime Now() = 0;
    virtual void Sleep(u32 milliseconds) = 0;
};
