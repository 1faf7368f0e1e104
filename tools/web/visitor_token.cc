#include "tools/web/visitor_token.h"

#include <cstdio>

#include "platform/clock.h"

namespace web {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Day CivilFromDays(long z) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  Day day;
  day.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  day.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  day.year = static_cast<int>(yoe + era * 400 + (day.month <= 2));
  return day;
}

bool Digits(std::string_view text, int& value) {
  value = 0;
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

void AppendField(std::string& message, std::string_view field) {
  const std::size_t n = field.size();
  for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((n >> shift) & 0xff);
  message += field;
}

}  // namespace

Day LocalToday() {
  const platform::LocalTime now = platform::ReadLocalClock();
  return Day{now.year, now.month, now.day};
}

Day AddDays(const Day& day, int n) { return CivilFromDays(DaysFromCivil(day.year, day.month, day.day) + n); }

std::string KeyFileName(const Day& day) {
  char name[32];
  std::snprintf(name, sizeof name, "key-%04d-%02d-%02d", day.year, day.month, day.day);
  return name;
}

bool KeyExpired(std::string_view name, const Day& today) {
  int y = 0, m = 0, d = 0;
  if (name.size() != 14 || name.substr(0, 4) != "key-" || name[8] != '-' || name[11] != '-') return false;
  if (!Digits(name.substr(4, 4), y) || !Digits(name.substr(9, 2), m) || !Digits(name.substr(12, 2), d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  return DaysFromCivil(y, m, d) < DaysFromCivil(today.year, today.month, today.day) - 1;
}

bool IsKeyTemporary(std::string_view name) { return name.size() > 4 && name.substr(0, 4) == "tmp-"; }

std::string VisitorToken(const VisitorKey& key, std::string_view address, std::string_view userAgent,
                         std::string_view serverName) {
  std::string message = "lumeno visitor 1";
  AppendField(message, address);
  AppendField(message, userAgent);
  AppendField(message, serverName);
  const auto mac = HmacSha256(key, message);
  static const char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string token = "v";
  // 12 characters of 5 bits: the first 60 bits of the MAC.
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | mac[i];
  for (int i = 0; i < 12; ++i) token += kBase32[(bits >> (59 - 5 * i)) & 31];
  return token;
}

}  // namespace web
