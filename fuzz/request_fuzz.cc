// A whole request in one process, from fuzzed bytes: the data file, the hit
// log as it was, and the template, split at "\n--8<--\n". The stages run as
// the request handler runs them, on files of a scratch directory; the output
// goes to a scratch file whatever the data file names.
#include <cstring>
#include <string>
#include <string_view>

#include "framework/file.h"
#include "fuzz/fuzz_support.h"
#include "hitlog/hit_log.h"
#include "page/counter_page.h"
#include "request/request_context.h"

namespace {

constexpr std::string_view kCut = "\n--8<--\n";

std::string_view NextPart(std::string_view& rest) {
  const std::size_t at = rest.find(kCut);
  std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + kCut.size());
  return part;
}

bool WholeRecord(std::string_view text, std::int32_t count, const char* host) {
  const std::string head = std::to_string(count) + " " + host + " ";
  if (text.size() != head.size() + 17 + 2 || text.substr(0, head.size()) != head) return false;
  const std::string_view stamp = text.substr(head.size(), 17);
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = stamp[i];
    const bool ok = i == 2 || i == 5 ? c == '/' : i == 8 ? c == ' ' : i == 11 || i == 14 ? c == ':' : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return text.substr(text.size() - 2) == "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string dataFile = fuzz::ScratchPath("request.ini");
  static const std::string logPath = fuzz::ScratchPath("access.dat");
  static const std::string templatePath = fuzz::ScratchPath("pagcnt.html");
  static const std::string outputPath = fuzz::ScratchPath("out.html");

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const bool hasLog = rest.find(kCut) != std::string_view::npos;
  const std::string_view dataBytes = NextPart(rest);
  const std::string_view logBytes = NextPart(rest);
  const std::string_view templateBytes = rest;

  // Stage 4: the request's values, each within its buffer.
  fuzz::WriteBytes(dataFile, dataBytes.data(), dataBytes.size());
  RequestContext context;
  std::memset(&context, 0x55, sizeof context);
  char szOutputFile[kOutputFileSize];
  std::memset(szOutputFile, 0x55, sizeof szOutputFile);
  ReadRequestContext(dataFile.c_str(), context, szOutputFile);
  FUZZ_CHECK(strnlen(szOutputFile, sizeof szOutputFile) <= 255);
  FUZZ_CHECK(strnlen(context.szServerName, sizeof context.szServerName) < sizeof context.szServerName);
  FUZZ_CHECK(strnlen(context.szExecutablePath, sizeof context.szExecutablePath) < sizeof context.szExecutablePath);
  FUZZ_CHECK(strnlen(context.szRemoteAddress, sizeof context.szRemoteAddress) < sizeof context.szRemoteAddress);
  FUZZ_CHECK(strnlen(context.szRemoteHost, sizeof context.szRemoteHost) < sizeof context.szRemoteHost);
  if (context.szRemoteHost[0] == '\0') FUZZ_CHECK(context.szRemoteAddress[0] == '\0');

  // Stage 8: whatever the log held stays, and one whole record follows it.
  if (hasLog) {
    fuzz::WriteBytes(logPath, logBytes.data(), logBytes.size());
  } else {
    ::unlink(logPath.c_str());
  }
  CFile fileLog;
  CFile fileOut;
  HitSummary summary;
  try {
    summary = UpdateHitLog(fileLog, logPath.c_str(), context.szRemoteHost);
  } catch (const CFileException& e) {
    std::fprintf(stderr, "the log refused a request: cause %d\n", static_cast<int>(e.m_cause));
    std::abort();
  }
  FUZZ_CHECK(!fileLog.IsOpen());
  // What a crash can leave behind the last record (zero bytes, a torn
  // record) is cut before the new record; such a tail never holds a line end,
  // and everything before it stays byte for byte.
  const std::string log = testkit::ReadFile(logPath);
  std::size_t kept = logBytes.size();
  bool lineEnd = !logBytes.empty() && logBytes.back() != '\n';
  if (!logBytes.empty()) {
    const LogEnd end = ReadLogEnd(logBytes.data(), logBytes.size());
    kept = static_cast<std::size_t>(end.appendAt);
    lineEnd = end.needsLineEnd;
  }
  FUZZ_CHECK(kept <= logBytes.size());
  FUZZ_CHECK(logBytes.find('\n', kept) == std::string::npos);
  FUZZ_CHECK(log.compare(0, kept, logBytes, 0, kept) == 0);
  std::size_t recordAt = kept;
  if (lineEnd) {
    FUZZ_CHECK(log.compare(recordAt, 2, "\r\n") == 0);
    recordAt += 2;
  }
  FUZZ_CHECK(WholeRecord(std::string_view(log).substr(recordAt), summary.nCount, context.szRemoteHost));
  FUZZ_CHECK(strnlen(summary.szLastHost, 64) < 64);
  FUZZ_CHECK(strnlen(summary.szLastDate, 64) < 64);
  FUZZ_CHECK(strnlen(summary.szLastTime, 64) < 64);

  // Stage 9: the page, to a file of our own.
  fuzz::WriteBytes(templatePath, templateBytes.data(), templateBytes.size());
  FUZZ_CHECK(fileOut.Open(outputPath.c_str(), CFile::modeCreate | CFile::modeWrite));
  try {
    RenderCounterPage(fileLog, fileOut, templatePath.c_str(), summary, context.szRemoteHost);
  } catch (const CException&) {
    std::fprintf(stderr, "the page failed on a readable template\n");
    std::abort();
  }
  FUZZ_CHECK(!fileLog.IsOpen() && !fileOut.IsOpen());
  FUZZ_CHECK(testkit::ReadFile(outputPath).find("<br>Current visitor:") != std::string::npos);

  // The next request counts on from this one, whatever the host was.
  const HitSummary next = UpdateHitLog(fileLog, logPath.c_str(), "next.example");
  FUZZ_CHECK(next.nCount == static_cast<std::int32_t>(static_cast<std::uint32_t>(summary.nCount) + 1u));
  return 0;
}
