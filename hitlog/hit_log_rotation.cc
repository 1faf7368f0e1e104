#include <string>

#include "hitlog/hit_log.h"

namespace {

constexpr unsigned kCopyBlock = 1u << 16;

std::string ReadRange(CFile& file, std::uint64_t start, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  file.Seek(static_cast<std::int64_t>(start), CFile::begin);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const unsigned want = bytes.size() - done < kCopyBlock ? unsigned(bytes.size() - done) : kCopyBlock;
    const unsigned n = file.Read(bytes.data() + done, want);
    if (n == 0) throw CFileException(CFileException::endOfFile);
    done += n;
  }
  return bytes;
}

void CopyRange(CFile& from, std::uint64_t length, CFile& to) {
  char block[kCopyBlock];
  from.Seek(0, CFile::begin);
  for (std::uint64_t done = 0; done < length;) {
    const unsigned want = length - done < kCopyBlock ? unsigned(length - done) : kCopyBlock;
    const unsigned n = from.Read(block, want);
    if (n == 0) throw CFileException(CFileException::endOfFile);
    to.Write(block, n);
    done += n;
  }
}

bool SameBytes(CFile& a, std::uint64_t aStart, CFile& b, std::uint64_t bStart, std::uint64_t length) {
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t n = length - done < kCopyBlock ? length - done : kCopyBlock;
    if (ReadRange(a, aStart + done, n) != ReadRange(b, bStart + done, n)) return false;
    done += n;
  }
  return true;
}

// The log's bytes replaced by `bytes` from its start: written over its
// beginning, then the rest cut off. The end of the file, which a request
// reads, holds the last record until the very last step.
void Replace(CFile& log, const std::string& bytes) {
  log.Seek(0, CFile::begin);
  log.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  log.SetLength(bytes.size());
  log.Flush();
}

// An earlier rotation's copy at partPath; true when it was dealt with here
// and the rotation is over, false when it was thrown away and a rotation is
// still to be done.
bool FinishInterrupted(CFile& log, const char* szPartPath, const std::function<std::string()>& nameCopy,
                       bool dryRun, RotationResult& result) {
  CFile part;
  CFileException why;
  if (!part.Open(szPartPath, CFile::modeRead, &why)) throw why;
  const std::uint64_t partLength = part.GetLength();
  const std::uint64_t logLength = log.GetLength();
  if (partLength == 0 || (logLength >= partLength && SameBytes(log, 0, part, 0, partLength))) {
    // The log was never cut: the copy, whole or not, holds nothing the log lacks.
    part.Close();
    if (!dryRun) CFile::Remove(szPartPath);
    return false;
  }
  const LastLine last = ReadLastLine(part, partLength);
  const std::uint64_t r = partLength - last.start;
  const std::string carried = ReadRange(part, last.start, r);
  if (logLength < r || ReadRange(log, 0, r) != carried) {
    part.Close();
    throw CFileException(CFileException::genericException);
  }
  std::string rest;
  if (logLength >= partLength && SameBytes(log, r, part, r, partLength - r)) {
    // Cut half way: the last line is in front, the old lines still behind it.
    rest = ReadRange(log, partLength, logLength - partLength);
    if (!dryRun) Replace(log, carried + rest);
  }
  part.Close();
  result.step = RotationStep::kFinishedInterrupted;
  result.copied = partLength;
  result.carried = carried;
  result.copyPath = nameCopy();
  if (!dryRun) CFile::Rename(szPartPath, result.copyPath.c_str());
  return true;
}

}  // namespace

RotationResult RotateHitLog(const char* szLogPath, const char* szPartPath,
                            const std::function<std::string()>& nameCopy, bool dryRun) {
  RotationResult result;
  CFile log;
  // Never created here: a log that isn't there has no count to keep. A log
  // held by a request is waited for as a request waits.
  CFileException why;
  if (!log.Open(szLogPath, CFile::modeReadWrite, &why)) throw why;
  CFileStatus status;
  if (CFile::GetStatus(szPartPath, status) && FinishInterrupted(log, szPartPath, nameCopy, dryRun, result)) {
    log.Close();
    return result;
  }

  const std::uint64_t length = log.GetLength();
  if (length == 0) {
    log.Close();
    return result;
  }
  const LastLine last = ReadLastLine(log, length);
  if (last.start == 0) {
    result.step = RotationStep::kOneLine;
    log.Close();
    return result;
  }
  result.step = RotationStep::kRotated;
  result.copied = length;
  result.carried = ReadRange(log, last.start, length - last.start);
  if (dryRun) {
    result.copyPath = nameCopy();
    log.Close();
    return result;
  }

  CFile part;
  why = CFileException();
  if (!part.Open(szPartPath, CFile::modeCreate | CFile::modeWrite, &why)) throw why;
  CopyRange(log, length, part);
  part.Flush();
  part.Close();

  Replace(log, result.carried);
  result.copyPath = nameCopy();
  CFile::Rename(szPartPath, result.copyPath.c_str());
  log.Close();
  return result;
}
