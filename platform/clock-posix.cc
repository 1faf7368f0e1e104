#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

namespace platform {
namespace {

constexpr char kZoneFile[] = "/etc/localtime";  // the C library's, for TZ unset
constexpr std::size_t kZoneFileMax = 4096;      // all but a handful of the zones Debian ships

std::int64_t Big(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  // Sign-extend from n bytes.
  const int shift = 64 - 8 * n;
  return static_cast<std::int64_t>(v << shift) >> shift;
}

// A footer without daylight-saving time: a name ("UTC", "<+07>") and an
// offset west of UTC ("0", "-9", "+3:30"), nothing after. Gives the offset east.
bool FixedFooter(const char* s, const char* end, std::int64_t& east) {
  if (s < end && *s == '<') {
    while (s < end && *s != '>') ++s;
    if (s == end) return false;
    ++s;
  } else {
    const char* name = s;
    while (s < end && ((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z'))) ++s;
    if (s - name < 3) return false;
  }
  int sign = 1;
  if (s < end && (*s == '+' || *s == '-')) sign = *s++ == '-' ? -1 : 1;
  std::int64_t seconds = 0;
  for (std::int64_t unit = 3600; unit >= 1; unit /= 60) {
    if (s == end || *s < '0' || *s > '9') return false;
    std::int64_t n = 0;
    for (int digits = 0; s < end && *s >= '0' && *s <= '9' && digits < 3; ++digits) n = n * 10 + (*s++ - '0');
    seconds += n * unit;
    if (s == end || *s != ':' || unit == 1) break;
    ++s;
  }
  if (s != end) return false;  // a daylight-saving part, or something unknown
  east = -sign * seconds;
  return true;
}

// The first "count" records of "size" bytes at p, if they are within end.
bool Take(const unsigned char*& p, const unsigned char* end, std::size_t count, std::size_t size,
          const unsigned char*& records) {
  if (static_cast<std::size_t>(end - p) / size < count) return false;
  records = p;
  p += count * size;
  return true;
}

}  // namespace

bool ZoneFileOffset(const char* path, std::int64_t now, ZoneSpan& span) {
  unsigned char file[kZoneFileMax];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  // One read: a regular file reads short only at its end, and anything
  // that fills the buffer may be longer, which is not a plain case.
  ssize_t n;
  do {
    n = ::read(fd, file, sizeof file);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof file) return false;
  const std::size_t size = static_cast<std::size_t>(n);

  // RFC 8536: a version 1 header and block, then (version 2 on) a second
  // header, the block with 64-bit times, and the footer.
  const unsigned char* const end = file + size;
  const auto header = [&](const unsigned char* h, std::uint32_t counts[6]) {
    if (end - h < 44 || std::memcmp(h, "TZif", 4) != 0) return false;
    for (int i = 0; i < 6; ++i) counts[i] = static_cast<std::uint32_t>(Big(h + 20 + 4 * i, 4) & 0xFFFFFFFF);
    return true;
  };
  std::uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(file, c) || file[4] < '2') return false;
  const std::size_t v1 = std::size_t{c[3]} * 5 + std::size_t{c[4]} * 6 + c[5] + std::size_t{c[2]} * 8 + c[1] + c[0];
  if (static_cast<std::size_t>(end - file) < 44 + v1) return false;
  const unsigned char* p = file + 44 + v1;
  if (!header(p, c)) return false;
  p += 44;
  const std::uint32_t leaps = c[2], times = c[3], types = c[4];
  if (leaps != 0 || types == 0) return false;  // leap seconds: the C library's business
  const unsigned char *when, *which, *info, *skip;
  if (!Take(p, end, times, 8, when) || !Take(p, end, times, 1, which) || !Take(p, end, types, 6, info) ||
      !Take(p, end, std::size_t{c[5]} + std::size_t{leaps} * 12 + c[1] + c[0], 1, skip))
    return false;
  const auto offsetOf = [&](unsigned type) { return Big(info + 6 * type, 4); };

  if (times == 0) {
    // Before any transition the C library takes the first type without
    // daylight-saving time; with a single type there is no choice to make.
    if (types != 1) return false;
    span = ZoneSpan{offsetOf(0), INT64_MIN, INT64_MAX};
    return true;
  }
  const auto at = [&](std::uint32_t i) { return Big(when + 8 * std::size_t{i}, 8); };
  if (now < at(0)) return false;
  if (now < at(times - 1)) {
    std::uint32_t lo = 0, hi = times - 1;  // at(lo) <= now < at(hi)
    while (hi - lo > 1) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      (at(mid) <= now ? lo : hi) = mid;
    }
    if (which[lo] >= types) return false;
    span = ZoneSpan{offsetOf(which[lo]), at(lo), at(hi)};
    return true;
  }
  // After the table: the footer's rule, if it has one.
  if (p >= end || *p != '\n') return false;
  const unsigned char* const footerEnd = static_cast<const unsigned char*>(std::memchr(p + 1, '\n', end - p - 1));
  if (footerEnd == nullptr) return false;
  std::int64_t east = 0;
  if (footerEnd == p + 1) {
    if (which[times - 1] >= types) return false;
    east = offsetOf(which[times - 1]);  // no footer: the last type stays
  } else if (!FixedFooter(reinterpret_cast<const char*>(p + 1), reinterpret_cast<const char*>(footerEnd), east)) {
    return false;
  }
  span = ZoneSpan{east, at(times - 1), INT64_MAX};
  return true;
}

namespace {

// The offset in force at now. With TZ unset the zone file is read once,
// by ZoneFileOffset, for the span of time it gives; anything it can't tell
// is asked of the C library (which reads the file through stdio).
std::int64_t OffsetAt(std::time_t now) {
  static bool tried = false;
  static bool known = false;
  static ZoneSpan span{};
  // TZ is looked at on every call, as the C library looks at it: once it is
  // set, the zone file's span no longer answers.
  if (std::getenv("TZ") == nullptr) {
    if (!tried) {
      tried = true;
      known = ZoneFileOffset(kZoneFile, now, span);
    }
    if (known && now >= span.from && now < span.until) return span.offset;
  }
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return static_cast<std::int64_t>(tm.tm_gmtoff);
}

// The calendar date and time of a count of seconds since 1970 (proleptic
// Gregorian, as the C library counts).
LocalTime Civil(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return LocalTime{static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                   static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

}  // namespace

namespace {
LocalClockSource testSource = nullptr;
}  // namespace

void SetLocalClockSourceForTest(LocalClockSource source) { testSource = source; }

LocalTime ReadLocalClock() {
  if (testSource != nullptr) return testSource();
  const std::time_t now = std::time(nullptr);
  return Civil(static_cast<std::int64_t>(now) + OffsetAt(now));
}

std::int64_t LocalOffsetNow() { return OffsetAt(std::time(nullptr)); }

std::int64_t MonotonicMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace platform
