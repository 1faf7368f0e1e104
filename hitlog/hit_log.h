// The hit log: one line per counted hit, "count host MM/DD/YY HH:MM:SS" CR LF.
// Only its last line is ever read back; a request appends one line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/file.h"

struct HitSummary {
  std::int32_t nCount;  // the count of the record just appended
  char szLastHost[64];  // the previous hit's host, date and time;
  char szLastDate[64];  // "Unknown" where the log supplied none
  char szLastTime[64];
};

constexpr unsigned kLineBufferSize = 512;

// Reads the previous record back and appends the new one; closes fileLog.
// Raises CFileException when the log can't be opened (with the open's own
// cause: held by another process past the wait, missing directory, no right,
// not a file, ...), read or written; a record that can't be written whole
// is taken back first.
HitSummary UpdateHitLog(CFile& fileLog, const char* szLogPath, const char* szRemoteHost);

// Parses the bytes of a last line as "%d %s %8s %8s" would, into the count
// (which stays as given when none can be read) and the summary's fields
// (which keep what they hold when the line ends before them). A host longer
// than 63 characters is kept as its first 63; date and time follow the whole
// host. A NUL byte ends the line.
void ParseLastLine(const char* bytes, std::size_t length, std::int32_t& previousCount, HitSummary& summary);

// Where the last line of an open log of the given length starts: just after
// the last LF that stands before the final byte and after the first, else 0.
// Reads a block of blockSize bytes (1 to 4096) at a time, from the end
// backwards, and leaves the position anywhere. tail, of blockSize bytes at
// least, receives the block that ends the file, so that the caller needs no
// further read when the line lies within it.
struct LogTail {
  std::uint64_t lineStart;
  std::uint64_t tailStart;  // file position of tail[0]
  unsigned tailLength;      // bytes of tail, ending at the end of the file
  std::uint64_t position;   // the file's position after the scan
};
LogTail FindLastLineStart(CFile& file, std::uint64_t length, char* tail, unsigned blockSize);

// The last line of an open log of the given length (more than 0) as a
// request reads it back: its first kLineBufferSize bytes at most.
struct LastLine {
  std::uint64_t start;     // where the line starts in the file
  unsigned length;         // bytes of it in `bytes`
  bool endsWithLf;         // the log's last byte is LF
  std::uint64_t position;  // the file's position afterwards
  char bytes[kLineBufferSize];
};
LastLine ReadLastLine(CFile& file, std::uint64_t length);

// A summary for a log that holds no record: count 0, every field "Unknown".
HitSummary NoPreviousHit();
