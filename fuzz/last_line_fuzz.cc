// Reading back the last record on any bytes: the parse of a line, and the
// backward scan for the start of the last line over a log holding the bytes.
#include <cstring>
#include <memory>
#include <string_view>

#include "framework/file.h"
#include "fuzz/fuzz_support.h"
#include "hitlog/hit_log.h"

namespace {

void CheckParse(const unsigned char* data, std::size_t size) {
  // A copy of exactly the bytes read, so that a look past them is caught.
  const auto line = std::make_unique<char[]>(size > 0 ? size : 1);
  if (size > 0) std::memcpy(line.get(), data, size);
  HitSummary summary;
  summary.nCount = 0;
  std::memset(summary.szLastHost, 'h', sizeof summary.szLastHost);
  std::strcpy(summary.szLastHost, "Unknown");
  std::strcpy(summary.szLastDate, "Unknown");
  std::strcpy(summary.szLastTime, "Unknown");
  std::int32_t count = 7;
  ParseLastLine(line.get(), size, count, summary);
  FUZZ_CHECK(strnlen(summary.szLastHost, 64) < 64);
  FUZZ_CHECK(std::strlen(summary.szLastDate) <= 8 || std::strcmp(summary.szLastDate, "Unknown") == 0);
  FUZZ_CHECK(std::strlen(summary.szLastTime) <= 8 || std::strcmp(summary.szLastTime, "Unknown") == 0);
  // A line without a number at its start gives no count.
  std::string_view text(line.get(), strnlen(line.get(), size));
  const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
  const bool digits = first != std::string_view::npos &&
                      ((text[first] >= '0' && text[first] <= '9') ||
                       ((text[first] == '-' || text[first] == '+') && first + 1 < text.size() &&
                        text[first + 1] >= '0' && text[first + 1] <= '9'));
  if (!digits) FUZZ_CHECK(count == 7);
}

// The last line starts just after the last LF at a position from 1 to L - 2,
// else at 0; whatever the size of the blocks read.
void CheckScan(const unsigned char* data, std::size_t size) {
  if (size == 0) return;
  static const std::string path = fuzz::ScratchPath("access.dat");
  fuzz::WriteBytes(path, data, size);
  std::uint64_t expected = 0;
  for (std::size_t pos = size >= 2 ? size - 2 : 0; pos >= 1; --pos) {
    if (data[pos] == '\n') {
      expected = pos + 1;
      break;
    }
  }
  CFile file;
  FUZZ_CHECK(file.Open(path.c_str(), CFile::modeReadWrite));
  for (unsigned blockSize : {1u, 2u, 3u, 7u, 64u, 512u, 4096u}) {
    const auto tail = std::make_unique<char[]>(blockSize);
    const LogTail found = FindLastLineStart(file, size, tail.get(), blockSize);
    FUZZ_CHECK(found.lineStart == expected);
    FUZZ_CHECK(found.tailStart + found.tailLength == size);
    FUZZ_CHECK(found.tailLength >= 1 && found.tailLength <= blockSize);
    FUZZ_CHECK(std::memcmp(tail.get(), data + found.tailStart, found.tailLength) == 0);
  }
  file.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  CheckParse(data, size);
  CheckScan(data, size);
  return 0;
}
