// Small helpers that unit and end-to-end tests share: registry text, clock
// instants and the time zone of a test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport {

// A text as a quoted string of a .reg file, its \ and " escaped.
inline std::string RegQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Seconds since 1970 of a UTC date and time.
inline std::int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The C library's MM/DD/YY HH:MM:SS of wall-clock seconds, no zone applied:
// the oracle for the page's time text.
inline std::string WallClockText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%m/%d/%y %H:%M:%S", &tm);
  return text;
}

// TZ for the scope of one test; localtime_r only rereads it after tzset.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace testsupport
