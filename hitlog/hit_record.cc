#include "hitlog/hit_record.h"

#include <cstring>

#include "framework/text_buffer.h"

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void SkipSpace(const char*& p, const char* end) {
  while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
}

// The next run of non-blank characters, at most limit of them.
bool TakeRun(const char*& p, const char* end, std::size_t limit, std::string_view& out) {
  SkipSpace(p, end);
  if (p == end) return false;
  const char* start = p;
  while (p < end && !IsSpace(static_cast<unsigned char>(*p)) && static_cast<std::size_t>(p - start) < limit) ++p;
  out = std::string_view(start, static_cast<std::size_t>(p - start));
  return true;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }
int Two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Three two-digit numbers joined by sep, each no more than its limit.
bool ReadTriple(std::string_view run, char sep, int lowFirst, int highFirst, int lowSecond, int highSecond,
                int highThird, int out[3]) {
  if (run.size() != 8) return false;
  const char* r = run.data();
  if (r[2] != sep || r[5] != sep || !Digit(r[0]) || !Digit(r[1]) || !Digit(r[3]) || !Digit(r[4]) || !Digit(r[6]) ||
      !Digit(r[7]))
    return false;
  out[0] = Two(r);
  out[1] = Two(r + 3);
  out[2] = Two(r + 6);
  return out[0] >= lowFirst && out[0] <= highFirst && out[1] >= lowSecond && out[1] <= highSecond &&
         out[2] <= highThird;
}

// The run ends where the line's text does or at white space: a date of more
// than 8 characters would otherwise pass as one whose rest is the time.
bool WholeRun(std::string_view run, const char* end) {
  const char* after = run.data() + run.size();
  return after == end || IsSpace(static_cast<unsigned char>(*after));
}

}  // namespace

unsigned FormatHitRecord(char* out, std::size_t size, std::int32_t count, const char* host,
                         const platform::LocalTime& when, bool lineEndFirst) {
  CTextBuffer text(out, size);
  if (lineEndFirst) text.Bytes("\r\n", 2);
  text.Number(count);
  text.Bytes(" ", 1);
  text.Text(host);
  text.Bytes(" ", 1);
  text.TwoDigits(when.month);
  text.Bytes("/", 1);
  text.TwoDigits(when.day);
  text.Bytes("/", 1);
  text.TwoDigits(when.year % 100);
  text.Bytes(" ", 1);
  text.TwoDigits(when.hour);
  text.Bytes(":", 1);
  text.TwoDigits(when.minute);
  text.Bytes(":", 1);
  text.TwoDigits(when.second);
  text.Bytes("\r\n", 2);
  return static_cast<unsigned>(text.size());
}

RecordFields ReadRecordFields(const char* bytes, std::size_t length) {
  RecordFields r;
  const char* p = bytes;
  const char* end = bytes + strnlen(bytes, length);

  SkipSpace(p, end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::uint32_t value = 0;
  const char* digits = p;
  // Wraps modulo 2^32 like the 32-bit count it reads back.
  while (p < end && Digit(*p)) value = value * 10u + static_cast<std::uint32_t>(*p++ - '0');
  if (p == digits) return r;
  r.count = static_cast<std::int32_t>(negative ? 0u - value : value);
  r.fields = 1;
  r.end = static_cast<std::size_t>(p - bytes);

  std::string_view* const runs[] = {&r.host, &r.date, &r.time};
  const std::size_t limits[] = {static_cast<std::size_t>(-1), 8, 8};
  for (int i = 0; i < 3; ++i) {
    if (!TakeRun(p, end, limits[i], *runs[i])) return r;
    ++r.fields;
    r.end = static_cast<std::size_t>(p - bytes);
  }
  return r;
}

namespace {

unsigned Digits2(const char* p) {
  return static_cast<unsigned>(static_cast<unsigned char>(p[0]) - '0') * 10u +
         static_cast<unsigned>(static_cast<unsigned char>(p[1]) - '0');
}
bool Digit2(const char* p) {
  return static_cast<unsigned>(static_cast<unsigned char>(p[0]) - '0') <= 9u &&
         static_cast<unsigned>(static_cast<unsigned char>(p[1]) - '0') <= 9u;
}

// "MM/DD/YY HH:MM:SS" at p, with the limits of ReadTriple, in one go.
bool ReadStamp(const char* p, int d[3], int t[3]) {
  if (p[2] != '/' || p[5] != '/' || p[8] != ' ' || p[11] != ':' || p[14] != ':') return false;
  if (!Digit2(p) || !Digit2(p + 3) || !Digit2(p + 6) || !Digit2(p + 9) || !Digit2(p + 12) || !Digit2(p + 15))
    return false;
  const unsigned month = Digits2(p), day = Digits2(p + 3), hour = Digits2(p + 9), minute = Digits2(p + 12),
                 second = Digits2(p + 15);
  if (month - 1u > 11u || day - 1u > 30u || hour > 23u || minute > 59u || second > 60u) return false;
  d[0] = static_cast<int>(month);
  d[1] = static_cast<int>(day);
  d[2] = static_cast<int>(Digits2(p + 6));
  t[0] = static_cast<int>(hour);
  t[1] = static_cast<int>(minute);
  t[2] = static_cast<int>(second);
  return true;
}

// The record of the fields read, d and t as ReadTriple gives them.
HitRecord Record(std::int32_t count, std::string_view host, const int d[3], const int t[3]) {
  return HitRecord{count, host, FullYear(d[2]), d[0], d[1], t[0], t[1], t[2]};
}

}  // namespace

bool ReadRecordAsWritten(const char* bytes, std::size_t length, HitRecord& record) {
  constexpr std::size_t kStamp = 17;  // "MM/DD/YY HH:MM:SS"
  if (length < kStamp + 4 || bytes[length - kStamp - 1] != ' ' || bytes[length - 9] != ' ') return false;
  const char* p = bytes;
  const char* hostEnd = bytes + length - kStamp - 1;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint32_t value = 0;
  const char* digits = p;
  while (p < hostEnd && Digit(*p)) value = value * 10u + static_cast<std::uint32_t>(*p++ - '0');
  if (p == digits || p >= hostEnd || *p != ' ') return false;
  const char* host = ++p;
  if (host == hostEnd) return false;
  // White space and NUL (which ends a line's text) are all at or below the
  // blank; the count and the stamp hold none, being digits and separators.
  const char* q = host;
  // Eight bytes at a time while none is at or below the blank.
  for (; hostEnd - q >= 8; q += 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (((w - 0x2121212121212121ull) & ~w & 0x8080808080808080ull) != 0) break;
  }
  for (; q < hostEnd; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c <= ' ' && (c == '\0' || IsSpace(c))) return false;
  }
  int d[3], t[3];
  if (!ReadStamp(hostEnd + 1, d, t)) return false;
  record = Record(static_cast<std::int32_t>(negative ? 0u - value : value),
                  std::string_view(host, static_cast<std::size_t>(hostEnd - host)), d, t);
  return true;
}

bool ReadHitRecord(const char* bytes, std::size_t length, HitRecord& record) {
  return ReadRecordAsWritten(bytes, length, record) || ReadHitRecordByFields(bytes, length, record);
}

bool ReadHitRecordByFields(const char* bytes, std::size_t length, HitRecord& record) {
  const RecordFields f = ReadRecordFields(bytes, length);
  const char* end = bytes + strnlen(bytes, length);
  std::string_view host = f.host, date = f.date, time = f.time;
  std::size_t after = f.end;
  if (f.fields == 3) {
    // "count  MM/DD/YY HH:MM:SS": the host was empty.
    host = std::string_view(f.host.data(), 0);
    date = f.host;
    time = f.date;
  } else if (f.fields != 4) {
    return false;
  }
  int d[3], t[3];
  if (!WholeRun(date, end) || !WholeRun(time, end)) return false;
  if (!ReadTriple(date, '/', 1, 12, 1, 31, 99, d) || !ReadTriple(time, ':', 0, 23, 0, 59, 60, t)) return false;
  for (const char* p = bytes + after; p < end; ++p)
    if (!IsSpace(static_cast<unsigned char>(*p))) return false;
  record = Record(f.count, host, d, t);
  return true;
}

bool IsWholeRecord(const char* bytes, std::size_t length) {
  std::size_t n = length;
  if (n > 0 && bytes[n - 1] == '\n') --n;
  if (n > 0 && bytes[n - 1] == '\r') --n;
  HitRecord record;
  if (ReadRecordAsWritten(bytes, n, record) || ReadHitRecordByFields(bytes, length, record)) return true;
  // The counter's own form with a host that the field rules split: a count,
  // one blank, the host, one blank, the stamp.
  constexpr std::size_t kStamp = 17;
  if (n < kStamp + 3 || bytes[n - kStamp - 1] != ' ') return false;
  int d[3], t[3];
  if (!ReadStamp(bytes + n - kStamp, d, t)) return false;
  const char* p = bytes;
  const char* hostEnd = bytes + n - kStamp - 1;
  if (*p == '-') ++p;
  const char* digits = p;
  while (p < hostEnd && Digit(*p)) ++p;
  if (p == digits || p >= hostEnd || *p != ' ') return false;
  for (const char* q = p + 1; q < hostEnd; ++q)
    if (*q == '\n' || *q == '\0') return false;
  return true;
}
