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

// The seconds from 1970-01-01 00:00 to t, t counted as UTC; 0 for a time before it.
inline u64 UnixSecondsOf(const SystemTime& t) {
    // Days from the civil date, with March the first month of the year.
    const i64 year = static_cast<i64>(t.wYear) - (t.wMonth <= 2 ? 1 : 0);
    const i64 era = (year >= 0 ? year : year - 399) / 400;
    const i64 yearOfEra = year - era * 400;
    const i64 month = t.wMonth > 2 ? t.wMonth - 3 : t.wMonth + 9;
    const i64 dayOfYear = (153 * month + 2) / 5 + t.wDay - 1;
    const i64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const i64 days = era * 146097 + dayOfEra - 719468;
    const i64 seconds = days * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
    return seconds < 0 ? 0 : static_cast<u64>(seconds);
}

// A wrapping millisecond tick count, the local clock, and a plain sleep.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual u32 Tick() = 0;
    virtual SystemTime Now() = 0;
    // Seconds since 1970-01-01 00:00 UTC. A clock that knows no time zone counts its
    // local time as UTC.
    virtual u64 UnixSeconds() { return UnixSecondsOf(Now()); }
    virtual void Sleep(u32 milliseconds) = 0;
};
