// The local clock and the offset in force now, from the system's own idea
// of the time zone.
#include "platform/clock.h"
#include "platform/win_types.h"

namespace platform {

namespace {
LocalClockSource testSource = nullptr;
}  // namespace

void SetLocalClockSourceForTest(LocalClockSource source) { testSource = source; }

LocalTime ReadLocalClock() {
  if (testSource != nullptr) return testSource();
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

std::int64_t LocalOffsetNow() {
  TIME_ZONE_INFORMATION tz{};
  const DWORD zone = ::GetTimeZoneInformation(&tz);
  if (zone == TIME_ZONE_ID_INVALID) return 0;
  LONG bias = tz.Bias;  // minutes to add to local time to get UTC
  if (zone == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
  else if (zone == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
  return -static_cast<std::int64_t>(bias) * 60;
}

std::int64_t MonotonicMs() { return static_cast<std::int64_t>(::GetTickCount64()); }

}  // namespace platform
