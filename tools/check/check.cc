#include "tools/check/check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/document_directory.h"
#include "framework/file.h"
#include "hitlog/hit_log.h"
#include "hitlog/names.h"
#include "page/counter_page.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "request/request_context.h"

namespace check {

namespace {

constexpr std::size_t kLongestDocDir = 500;

// A text as the report shows it: in quotes, control and 8-bit bytes as \xNN,
// so that nothing in a file can move the terminal's cursor.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Error(int err) { return std::strerror(err); }

std::string FileError(const CFileException& e) {
  char text[256];
  e.GetErrorMessage(text, sizeof text);
  return text;
}

bool ReadWholeFile(const std::string& path, std::string& bytes, int& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    err = errno;
    return false;
  }
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string ValueText(const platform::RegistryValue& value) {
  const auto& d = value.data;
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    const char* text = reinterpret_cast<const char*>(d.data());
    return Quoted(std::string_view(text, strnlen(text, d.size())));
  }
  char buf[16];
  if (value.type == REG_DWORD && d.size() == 4) {
    std::snprintf(buf, sizeof buf, "dword:%08x", d[0] | d[1] << 8 | d[2] << 16 | unsigned(d[3]) << 24);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "hex(%u):", static_cast<unsigned>(value.type));
  std::string out = buf;
  for (std::size_t i = 0; i < d.size() && i < 64; ++i) {
    std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", d[i]);
    out += buf;
  }
  if (d.size() > 64) out += ",...";
  return out;
}

// The lines of a file by number, for showing the ones that were skipped.
std::string LineOf(const std::string& bytes, int number) {
  std::size_t start = 0;
  for (int n = 1; n < number; ++n) {
    start = bytes.find('\n', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  std::size_t end = bytes.find('\n', start);
  if (end == std::string::npos) end = bytes.size();
  if (end > start && bytes[end - 1] == '\r') --end;
  return bytes.substr(start, end - start);
}

class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  std::ostream& Line() { return out_; }
  void Problem(Problem code, const std::string& text) {
    out_ << "PROBLEM: " << text << "\n";
    if (first_ == kNone) first_ = code;
    ++count_;
  }
  int Finish() {
    if (count_ == 0)
      out_ << "No problem found.\n";
    else
      out_ << count_ << (count_ == 1 ? " problem" : " problems") << " found.\n";
    return first_;
  }

 private:
  std::ostream& out_;
  int first_ = kNone;
  int count_ = 0;
};

void ShowUser(Report& r) {
  const uid_t uid = ::geteuid();
  const passwd* pw = ::getpwuid(uid);
  r.Line() << "Checked as user " << (pw ? pw->pw_name : "?") << " (uid " << uid << ").\n";
  // Root may write where the server's user may not.
  if (uid == 0)
    r.Line() << "  The counter runs as the web server's user, whose rights may differ: run this check as that\n"
             << "  user (for example: sudo -u www-data lumeno-check FILE).\n";
}

void ShowDataFile(Report& r, const char* dataFile, const RequestContext& ctx, const char* szOutputFile) {
  r.Line() << "Data file: " << dataFile << "\n";
  std::string bytes;
  int err = 0;
  if (!ReadWholeFile(dataFile, bytes, err)) {
    r.Problem(kDataFile, std::string("the data file ") + dataFile + " can't be read: " + Error(err));
    return;
  }
  r.Line() << "  [CGI] Server Name: " << Quoted(ctx.szServerName) << "\n"
           << "  [CGI] Executable Path: " << Quoted(ctx.szExecutablePath) << "\n"
           << "  [CGI] Remote Address: " << Quoted(ctx.szRemoteAddress) << "\n"
           << "  [CGI] Remote Host (the visitor as counted): " << Quoted(ctx.szRemoteHost) << "\n"
           << "  [System] Output File: " << Quoted(szOutputFile) << "\n";
  const std::string_view path = ctx.szExecutablePath;
  if (!path.ends_with(kProgramName))
    r.Line() << "  note: the Executable Path doesn't end in " << kProgramName << "; its last " << kProgramNameLength
             << " characters are dropped all the same.\n";
}

void ShowRegistry(Report& r) {
  const char* path = platform::RegistryFilePath();
  const char* fromEnv = std::getenv("LUMENO_REGISTRY");
  r.Line() << "Registry file: " << path
           << (fromEnv && *fromEnv ? " (named by LUMENO_REGISTRY)" : " (the default; LUMENO_REGISTRY names another)")
           << "\n";
  std::string bytes;
  int err = 0;
  if (!ReadWholeFile(path, bytes, err)) {
    r.Problem(kNoRegistry, std::string("no registry file: ") + path + " can't be read: " + Error(err));
    return;
  }
  const platform::RegistryFile file = platform::ParseRegistryFile(bytes);
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
    r.Problem(kRegistryLines, std::string(path) +
                                  " begins with a UTF-8 byte-order mark, which the registry editor doesn't import: "
                                  "nothing in it is used (save it as UTF-16LE, \"Unicode\", or as 8-bit text)");
  else if (!file.header_ok)
    r.Problem(kRegistryLines, std::string(path) +
                                  " doesn't begin with \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\": "
                                  "nothing in it is used");
  if (!file.bad_lines.empty()) {
    std::string numbers;
    for (int n : file.bad_lines) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
    r.Problem(kRegistryLines, std::string(file.bad_lines.size() == 1 ? "line " : "lines ") + numbers + " of " +
                                  path + " can't be read and " + (file.bad_lines.size() == 1 ? "is" : "are") +
                                  " skipped");
    for (int n : file.bad_lines) r.Line() << "  line " << n << ": " << Quoted(LineOf(bytes, n)) << "\n";
  }
  if (file.keys.empty()) r.Line() << "  (no keys)\n";
  for (const auto& key : file.keys) {
    r.Line() << "  [" << key.path << "]\n";
    for (const auto& value : key.values)
      r.Line() << "    " << (value.name.empty() ? std::string("@") : Quoted(value.name)) << " = " << ValueText(value)
               << "\n";
  }
}

void ShowResolution(Report& r, const RequestContext& ctx, const DocumentDirectoryTrace& t) {
  if (t.serverRootResult == 0)
    r.Line() << "ServerRoot: " << Quoted(t.szServerRoot) << "\n";
  else
    r.Line() << "ServerRoot: can't be read (error " << t.serverRootResult << ")\n";

  const bool replaces = std::strlen(t.szDocMap) >= 2 && t.szDocMap[1] == ':';
  if (t.docMapResult == 0)
    r.Line() << "DocMap \"/\": " << Quoted(t.szDocMap);
  else
    r.Line() << "DocMap \"/\": can't be read (error " << t.docMapResult << "); the ServerRoot text " << Quoted(t.szDocMap)
             << " stands in for it";
  r.Line() << (replaces ? ", which replaces" : ", appended to") << " the ServerRoot text; then its last character is dropped\n";

  if (!t.hostNameKeyOpened) {
    r.Line() << "Multi-homing: no HostName key; no URL prefix\n";
  } else if (!t.matched) {
    r.Line() << "Multi-homing: no HostName value's data equal the Server Name " << Quoted(ctx.szServerName)
             << " (letter case counts); no URL prefix\n";
  } else if (t.urlPrefixResult != 0) {
    r.Line() << "Multi-homing: HostName value " << Quoted(t.szMatchedValue) << " matches " << Quoted(ctx.szServerName)
             << ", but URLPrefix has no value of that name (error " << t.urlPrefixResult << "); no URL prefix\n";
  } else {
    r.Line() << "Multi-homing: HostName value " << Quoted(t.szMatchedValue) << " matches " << Quoted(ctx.szServerName)
             << "; URL prefix " << Quoted(t.szUrlPrefix) << "\n";
  }
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void ShowLogRecord(Report& r, const std::string& logPath, std::uint64_t size) {
  // The counter's own open: it takes the log's lock for a moment, as any
  // request does, so that what is read is a whole record.
  CFile file;
  CFileException error;
  if (!file.Open(logPath.c_str(), CFile::modeRead, &error)) {
    if (error.m_cause == CFileException::sharingViolation || error.m_cause == CFileException::lockViolation)
      r.Line() << "  note: another process has held the hit log open for longer than a request waits (a request "
                  "now would count nothing); try again\n";
    else
      r.Line() << "  note: the hit log can't be opened to read it back (" << FileError(error) << ")\n";
    return;
  }
  try {
    const std::uint64_t length = file.GetLength();
    if (length == 0) {
      r.Line() << "  empty; the next hit is number 1\n";
      return;
    }
    const LastLine line = ReadLastLine(file, length);
    file.Close();

    HitSummary summary = NoPreviousHit();
    std::int32_t previous = 0;
    ParseLastLine(line.bytes, line.length, previous, summary);
    std::string_view raw(line.bytes, line.length);
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    r.Line() << "  last record, from byte " << line.start << ": " << Quoted(raw) << "\n"
             << "  as read: count " << previous << ", host " << Quoted(summary.szLastHost) << ", date "
             << Quoted(summary.szLastDate) << ", time " << Quoted(summary.szLastTime) << "\n"
             << "  the next hit is number " << static_cast<std::int32_t>(static_cast<std::uint32_t>(previous) + 1u)
             << "\n";
    if (size != length) r.Line() << "  note: the log changed while it was checked\n";
    if (!line.endsWithLf) r.Line() << "  note: the log doesn't end with a line end; the next record gets one first\n";
  } catch (const CFileException& e) {
    r.Line() << "  note: the hit log can't be read back (" << FileError(e) << ")\n";
  }
}

void ShowLog(Report& r, const std::string& logPath) {
  r.Line() << "Hit log: " << logPath << "\n";
  struct stat st;
  if (::stat(logPath.c_str(), &st) != 0) {
    const std::string dir = DirectoryOf(logPath);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
      r.Problem(kLogNotWritable, "the hit log " + logPath + " doesn't exist and can't be created in " + dir + ": " +
                                     Error(errno));
    else
      r.Line() << "  absent; the first hit creates it, with number 1\n";
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    r.Problem(kLogNotWritable, "the hit log " + logPath + " is a directory: it can't be opened for writing");
    return;
  }
  // Opened as the counter opens it, for reading and writing, and closed
  // again without a write: nothing is changed, no lock is taken.
  const int fd = ::open(logPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    r.Problem(kLogNotWritable, "the hit log " + logPath + " can't be opened for writing: " + Error(errno));
    return;
  }
  ::close(fd);
  r.Line() << "  present, " << st.st_size << " bytes\n";
  ShowLogRecord(r, logPath, static_cast<std::uint64_t>(st.st_size));
}

void ShowTemplate(Report& r, const std::string& templatePath) {
  r.Line() << "Template: " << templatePath << "\n";
  struct stat st;
  if (::stat(templatePath.c_str(), &st) != 0) {
    r.Problem(kNoTemplate, "no template " + templatePath + " (" + Error(errno) +
                               "): every page is the header alone, though hits are counted");
    return;
  }
  std::string bytes;
  int err = 0;
  if (S_ISDIR(st.st_mode) || !ReadWholeFile(templatePath, bytes, err)) {
    r.Problem(kNoTemplate, "the template " + templatePath + " can't be read (" +
                               (S_ISDIR(st.st_mode) ? std::string("a directory") : Error(err)) +
                               "): every page is the header alone, though hits are counted");
    return;
  }
  const TemplateMarkers markers = FindMarkers(bytes.data(), bytes.size());
  r.Line() << "  present, " << bytes.size() << " bytes\n";
  if (markers.time != TemplateMarkers::npos)
    r.Line() << "  time marker \"^\" at byte " << markers.time << "; the template's own modification time goes there\n";
  else
    r.Line() << "  no time marker \"^\"; no modification time is shown\n";
  if (markers.counter != TemplateMarkers::npos) {
    r.Line() << "  counter marker \"~~~~~\" at byte " << markers.counter << "\n";
    return;
  }
  const bool onlyBefore = markers.time != TemplateMarkers::npos &&
                          bytes.substr(0, markers.time).find("~~~~~") != std::string::npos;
  r.Problem(kNoCounterMarker, std::string("the template has no counter marker \"~~~~~\"") +
                                  (onlyBefore ? " after its first \"^\" (the one before it doesn't count)" : "") +
                                  ": the count goes at the end of the page");
}

}  // namespace

int RunCheck(const char* dataFile, std::ostream& out) {
  Report r(out);
  ShowUser(r);

  RequestContext ctx;
  char szOutputFile[kOutputFileSize];
  ReadRequestContext(dataFile, ctx, szOutputFile);
  ShowDataFile(r, dataFile, ctx, szOutputFile);

  ShowRegistry(r);
  char szDocDir[kDocDirSize];
  DocumentDirectoryTrace trace;
  ResolveDocumentDirectory(ctx, szDocDir, &trace);
  ShowResolution(r, ctx, trace);
  if (trace.noServerRoot) {
    r.Problem(kNoDirectory, "ServerRoot can't be read and the DocMap text " + Quoted(trace.szDocMap) +
                                " has no drive letter to replace it: every request ends after the header and "
                                "counts nothing");
    return r.Finish();
  }

  const std::string docDir = szDocDir;
  r.Line() << "Document directory: " << Quoted(docDir) << "\n";
  if (trace.truncated || docDir.size() > kLongestDocDir) {
    r.Problem(kNoDirectory, "the document directory is longer than " + std::to_string(kLongestDocDir) +
                                " characters: the file names don't fit behind it, so nothing is counted");
    return r.Finish();
  }
  const std::string logPath = docDir + kLogName;
  const std::string templatePath = docDir + kTemplateName;
  if (!docDir.empty() && docDir.back() != '/')
    r.Line() << "  note: it doesn't end in \"/\"; the file names are put right behind it\n";
  const std::string dir = DirectoryOf(logPath);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    r.Problem(kNoDirectory, "no such directory: " + dir);
    return r.Finish();
  }

  ShowLog(r, logPath);
  ShowTemplate(r, templatePath);
  return r.Finish();
}

}  // namespace check
