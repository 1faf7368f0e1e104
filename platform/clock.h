// The local clock, and the offset that turns a UTC time into local time.
#pragma once

#include <cstdint>

namespace platform {

struct LocalTime {
  int year;    // full year, e.g. 2002
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};

// One reading of the local clock (TZ is respected on POSIX).
LocalTime ReadLocalClock();

// Seconds to add to a UTC time to get the local time in force at this moment,
// daylight-saving time included.
std::int64_t LocalOffsetNow();

// Milliseconds of a clock that only moves forward, from an unspecified
// start: for time limits, never for dates.
std::int64_t MonotonicMs();

}  // namespace platform
