#include "hitlog/hit_log.h"

#include <cstring>

#include "hitlog/hit_record.h"
#include "platform/clock.h"

namespace {

constexpr unsigned kBlockSize = 4096;
constexpr char kUnknown[] = "Unknown";

// A field read back into a summary's buffer, cut to what it holds.
void Store(std::string_view field, char* out, std::size_t limit) {
  const std::size_t n = field.size() < limit ? field.size() : limit;
  std::memcpy(out, field.data(), n);
  out[n] = '\0';
}

}  // namespace

void ParseLastLine(const char* bytes, std::size_t length, std::int32_t& previousCount, HitSummary& summary) {
  const RecordFields f = ReadRecordFields(bytes, length);
  if (f.fields >= 1) previousCount = f.count;
  if (f.fields >= 2) Store(f.host, summary.szLastHost, sizeof summary.szLastHost - 1);
  if (f.fields >= 3) Store(f.date, summary.szLastDate, 8);
  if (f.fields >= 4) Store(f.time, summary.szLastTime, 8);
}

LogTail FindLastLineStart(CFile& file, std::uint64_t length, char* tail, unsigned blockSize) {
  // The blocks go through a buffer of kBlockSize; a block size of 0 would
  // never move.
  if (blockSize == 0) blockSize = 1;
  if (blockSize > kBlockSize) blockSize = kBlockSize;
  LogTail result{0, length, 0, 0};
  // The last byte is taken to end the last record and never examined, and
  // neither is the first: a line start is only ever after an LF at 1..L-2.
  std::uint64_t blockEnd = length;
  bool first = true;
  while (blockEnd > 0) {
    const std::uint64_t blockStart = blockEnd > blockSize ? blockEnd - blockSize : 0;
    const unsigned n = static_cast<unsigned>(blockEnd - blockStart);
    char scratch[kBlockSize];
    char* block = first ? tail : scratch;
    file.Seek(static_cast<std::int64_t>(blockStart), CFile::begin);
    if (file.Read(block, n) != n) throw CFileException(CFileException::endOfFile);
    result.position = blockEnd;
    if (first) {
      result.tailStart = blockStart;
      result.tailLength = n;
      first = false;
    }
    const std::uint64_t highest = length >= 2 ? length - 2 : 0;
    for (std::uint64_t pos = blockEnd; pos-- > blockStart;) {
      if (pos > highest || pos == 0) continue;
      if (block[pos - blockStart] == '\n') {
        result.lineStart = pos + 1;
        return result;
      }
    }
    blockEnd = blockStart;
  }
  return result;
}

LastLine ReadLastLine(CFile& file, std::uint64_t length) {
  static_assert(kBlockSize >= kLineBufferSize, "the tail block must hold a whole line buffer");
  char tail[kBlockSize];
  const LogTail found = FindLastLineStart(file, length, tail, kBlockSize);
  LastLine line;
  line.start = found.lineStart;
  line.endsWithLf = tail[found.tailLength - 1] == '\n';
  line.position = found.position;
  if (found.lineStart >= found.tailStart) {
    const std::uint64_t offset = found.lineStart - found.tailStart;
    line.length = static_cast<unsigned>(found.tailLength - offset);
    if (line.length > kLineBufferSize) line.length = kLineBufferSize;
    std::memcpy(line.bytes, tail + offset, line.length);
  } else {
    file.Seek(static_cast<std::int64_t>(found.lineStart), CFile::begin);
    line.length = file.Read(line.bytes, kLineBufferSize);
    line.position = found.lineStart + line.length;
  }
  return line;
}

HitSummary NoPreviousHit() {
  HitSummary summary;
  summary.nCount = 0;
  std::strcpy(summary.szLastHost, kUnknown);
  std::strcpy(summary.szLastDate, kUnknown);
  std::strcpy(summary.szLastTime, kUnknown);
  return summary;
}

HitSummary UpdateHitLog(CFile& fileLog, const char* szLogPath, const char* szRemoteHost) {
  HitSummary summary = NoPreviousHit();

  // Held alone from the read-back to the append, so that no two requests
  // take the same count. A request holds no other shared file meanwhile (the
  // template is opened only after this close), so waiting for the log can't
  // close a circle of waits.
  CFileStatus status;
  CFileException error;
  if (!CFile::GetStatus(szLogPath, status)) {
    // Another request may create the log between the test and this open:
    // never empty it, carry on as for a log that was there.
    if (!fileLog.Open(szLogPath, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite, &error))
      throw error;
  } else if (!fileLog.Open(szLogPath, CFile::modeReadWrite, &error)) {
    throw error;
  }

  std::int32_t previousCount = 0;
  const std::uint64_t length = fileLog.GetLength();
  bool needsLineEnd = false;
  std::uint64_t position = 0;
  if (length > 0) {
    const LastLine line = ReadLastLine(fileLog, length);
    needsLineEnd = !line.endsWithLf;
    position = line.position;
    ParseLastLine(line.bytes, line.length, previousCount, summary);
  }

  summary.nCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(previousCount) + 1u);

  const platform::LocalTime time = platform::ReadLocalClock();
  const platform::LocalTime date = platform::ReadLocalClock();
  char szRecord[kLineBufferSize];
  // A log whose last line lacks its LF would get the record joined to that
  // line, and the next request would read the earlier count again.
  const unsigned recordLength =
      FormatHitRecord(szRecord, sizeof szRecord, summary.nCount, szRemoteHost, date, time, needsLineEnd);

  // The scan may have left the position before the end (a line start found
  // in an earlier block than the one read last, or a line over 512 bytes).
  if (position != length) fileLog.Seek(0, CFile::end);
  const std::uint64_t end = length;
  try {
    fileLog.Write(szRecord, recordLength);
  } catch (const CFileException&) {
    // A record written in part would break the line the next request reads:
    // take it back, then fail as before.
    try {
      fileLog.SetLength(end);
    } catch (const CFileException&) {
    }
    throw;
  }
  fileLog.Close();
  return summary;
}

HitSummary ReadHitLog(CFile& fileLog, const char* szLogPath) {
  HitSummary summary = NoPreviousHit();
  // Readers share the log with each other and wait, as an update does, for
  // the one that appends: what they read is always a whole record.
  CFileException error;
  if (!fileLog.Open(szLogPath, CFile::modeRead | CFile::shareDenyWrite, &error)) {
    if (error.m_cause == CFileException::fileNotFound) return summary;
    throw error;
  }
  std::int32_t count = 0;
  const std::uint64_t length = fileLog.GetLength();
  if (length > 0) {
    const LastLine line = ReadLastLine(fileLog, length);
    ParseLastLine(line.bytes, line.length, count, summary);
  }
  summary.nCount = count;
  fileLog.Close();
  return summary;
}
