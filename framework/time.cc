#include "framework/time.h"

#include <cstdio>

namespace {

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// Days from 1970-01-01 to a proleptic Gregorian date, inverted; exact for any
// 64-bit second count that a file system can report.
Civil ToCivil(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{y, m, d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

void Append2(CString& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

int YearOfCentury(std::int64_t year) {
  const std::int64_t r = year % 100;
  return static_cast<int>(r < 0 ? r + 100 : r);
}

}  // namespace

CString CTime::Format(const char* format) const {
  if (!m_valid) return CString();
  const Civil c = ToCivil(m_time);
  CString out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    switch (*++p) {
      case 'c':
        Append2(out, c.month);
        out.push_back('/');
        Append2(out, c.day);
        out.push_back('/');
        Append2(out, YearOfCentury(c.year));
        out.push_back(' ');
        Append2(out, c.hour);
        out.push_back(':');
        Append2(out, c.minute);
        out.push_back(':');
        Append2(out, c.second);
        break;
      case 'm': Append2(out, c.month); break;
      case 'd': Append2(out, c.day); break;
      case 'y': Append2(out, YearOfCentury(c.year)); break;
      case 'Y': {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(c.year));
        out += buf;
        break;
      }
      case 'H': Append2(out, c.hour); break;
      case 'M': Append2(out, c.minute); break;
      case 'S': Append2(out, c.second); break;
      case '%': out.push_back('%'); break;
      default: return CString();
    }
  }
  return out;
}
