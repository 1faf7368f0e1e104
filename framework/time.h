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
  // A time that the clock's range can't hold (a file time plus the local
  // offset beyond 64 bits): it formats as the empty text.
  static CTime OutOfRange() {
    CTime t;
    t.m_valid = false;
    return t;
  }

  std::int64_t GetTime() const { return m_time; }
  bool IsValid() const { return m_valid; }

  // Supports %c (always the 17 characters MM/DD/YY HH:MM:SS), %m %d %y %Y
  // %H %M %S and %%. Any other conversion makes the formatting fail: the
  // empty text, as does a time out of range.
  CString Format(const char* format) const;

 private:
  std::int64_t m_time = 0;
  bool m_valid = true;
};
