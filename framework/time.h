// CTime: a wall-clock time, in seconds from 1970-01-01 00:00:00 of the same
// clock. A file's status gives it already in local time; Format never applies
// a time zone of its own, so the text shows exactly the time it holds.
#pragma once

#include <cstdint>
#include <string>

using CString = std::string;

class CTime {
 public:
  CTime() = default;
  explicit CTime(std::int64_t seconds) : m_time(seconds) {}

  std::int64_t GetTime() const { return m_time; }

  // Supports %c (always the 17 characters MM/DD/YY HH:MM:SS), %m %d %y %Y
  // %H %M %S and %%. Any other conversion makes the formatting fail: the
  // empty text.
  CString Format(const char* format) const;

 private:
  std::int64_t m_time = 0;
};
