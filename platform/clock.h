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

// Tests only: ReadLocalClock answers from source until it is given nullptr
// again, so that a test can place a reading at a moment of its choice (a
// second before midnight). A request pays one test of a pointer for it.
using LocalClockSource = LocalTime (*)();
void SetLocalClockSourceForTest(LocalClockSource source);

// Seconds to add to a UTC time to get the local time in force at this moment,
// daylight-saving time included.
std::int64_t LocalOffsetNow();

#ifndef _WIN32
// The offset (seconds east of UTC) that a TZif zone file gives for the
// moment now, and the span of moments [from, until) that it holds for, when
// that can be told without the C library: version 2 or later, at most
// 4 KiB, no leap seconds, and now within the transition table or after it
// under a footer without daylight-saving time. False for anything else,
// which the C library's localtime_r then answers. With TZ unset the clock
// reads /etc/localtime this way.
struct ZoneSpan {
  std::int64_t offset;
  std::int64_t from;
  std::int64_t until;
};
bool ZoneFileOffset(const char* path, std::int64_t now, ZoneSpan& span);
#endif

// Milliseconds of a clock that only moves forward, from an unspecified
// start: for time limits, never for dates.
std::int64_t MonotonicMs();

}  // namespace platform
