// What lumeno-report tells about a set of hit logs, computed once and then
// rendered as text, JSON, CSV or HTML (render.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace report {

// A local time as the log has it, the year in full.
struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t Key() const {
    return ((((std::int64_t(year) * 100 + month) * 100 + day) * 100 + hour) * 100 + minute) * 100 + second;
  }
};

struct Place {
  std::string file;
  std::uint64_t line = 0;  // counted from 1
};

// Where the count doesn't rise by one from the record before: a restart, a
// gap or a repeat.
struct Break {
  std::string file;
  std::uint64_t line = 0;
  std::int32_t count = 0;
  std::int32_t previous = 0;
};

struct DayHits {
  int year = 0, month = 0, day = 0;
  std::uint64_t hits = 0;
  std::uint64_t hosts = 0;  // distinct hosts of that day
};

struct HostHits {
  std::string host;
  std::uint64_t hits = 0;
};

struct LogFile {
  std::string file;
  std::uint64_t records = 0;  // counted, the carried-over one not among them
  bool carriedOver = false;   // its first record repeats the previous log's last
};

struct Summary {
  std::uint64_t hits = 0;
  std::uint64_t hosts = 0;
  bool anyHit = false;
  Stamp first, last;
  std::vector<DayHits> days;  // by date
  std::array<std::uint64_t, 24> hours{};
  std::vector<HostHits> topHosts;  // most hits first, then by name
  std::vector<Break> breaks;       // the first kMaxBreaks, in reading order
  std::uint64_t breakCount = 0;
  std::uint64_t badLines = 0;
  std::vector<Place> badExamples;  // the first kMaxBadExamples
  std::vector<LogFile> logs;       // in the order read
};

inline constexpr std::size_t kTopHosts = 20;
inline constexpr std::size_t kMaxBadExamples = 10;
inline constexpr std::size_t kMaxBreaks = 1000;

class LogBytes;

struct NamedLog {
  std::string file;
  const LogBytes* bytes;
};

// Reads the logs in the order of their first record's time (ties: its
// count; logs without a record last, as given), each in parallel pieces on up
// to `threads` threads. progress, when given, grows to the total of bytes
// as they are read.
Summary Summarize(const std::vector<NamedLog>& logs, unsigned threads, std::atomic<std::uint64_t>* progress = nullptr);

}  // namespace report
