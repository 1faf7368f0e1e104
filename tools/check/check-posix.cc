// The checker's system calls on POSIX: the registry is a file here.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/registry_file.h"
#include "tools/check/check_system.h"

namespace check {

namespace {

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

}  // namespace

namespace sys {

std::string ErrorText(long error) {
  if (error == kNotRegularFile) return "not a regular file";
  if (error == kTooBig) return "bigger than the " + std::to_string(kMaxRead >> 20) + " MiB the checker reads";
  return std::strerror(static_cast<int>(error));
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool EndsInSeparator(std::string_view path) { return !path.empty() && path.back() == '/'; }

FileInfo Stat(const std::string& path) {
  FileInfo info;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    info.error = errno;
    return info;
  }
  info.exists = true;
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

bool ReadWholeFile(const std::string& path, std::string& bytes, long& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRead) {
    err = !S_ISREG(st.st_mode) ? kNotRegularFile : kTooBig;
    ::close(fd);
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
    if (bytes.size() > kMaxRead) {  // grew while being read
      err = kTooBig;
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool CanCreateIn(const std::string& dir, long& error) {
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return true;
  error = errno;
  return false;
}

bool CanOpenForWriting(const std::string& path, long& error) {
  // Opened as the counter opens it, for reading and writing, and closed
  // again without a write.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return false;
  }
  ::close(fd);
  return true;
}

bool BecomeUser(const std::string& name, std::string& why) {
  errno = 0;
  const passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) {
    why = errno != 0 ? std::strerror(errno) : "no such user";
    return false;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  if (::geteuid() != 0) {
    if (uid == ::geteuid()) return true;
    why = "only root can check with another user's rights";
    return false;
  }
  // Groups first: once the user is set, nothing else may be changed.
  if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (uid != 0 && ::setuid(0) == 0) {
    why = "root's rights are still there after the change";
    return false;
  }
  return true;
}

void ShowUser(Report& r, bool chosen) {
  const uid_t uid = ::geteuid();
  const passwd* pw = ::getpwuid(uid);
  r.Line() << "Checked as user " << (pw ? Quoted(pw->pw_name) : std::string("?")) << " (uid " << uid << ").\n";
  // Root may write where the server's user may not: "no problem" would
  // then say nothing of the server.
  if (uid == 0 && !chosen)
    r.Line() << "WARNING: checked as root, who may read and write where the web server's user may not; check\n"
             << "  with that user's rights: lumeno-check --user www-data FILE\n";
}

void ShowRegistry(Report& r) {
  const char* path = platform::RegistryFilePath();
  const char* fromEnv = std::getenv("LUMENO_REGISTRY");
  r.Line() << "Registry file: " << QuotedPath(path)
           << (fromEnv && *fromEnv ? " (named by LUMENO_REGISTRY)" : " (the default; LUMENO_REGISTRY names another)")
           << "\n";
  std::string bytes;
  long err = 0;
  if (!ReadWholeFile(path, bytes, err)) {
    r.Problem(kNoRegistry, "no registry file: " + QuotedPath(path) + " can't be read: " + ErrorText(err));
    return;
  }
  const platform::RegistryFile file = platform::ParseRegistryFile(bytes);
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
    r.Problem(kRegistryLines, QuotedPath(path) +
                                  " begins with a UTF-8 byte-order mark, which the registry editor doesn't import: "
                                  "nothing in it is used (save it as UTF-16LE, \"Unicode\", or as 8-bit text)");
  else if (!file.header_ok)
    r.Problem(kRegistryLines, QuotedPath(path) +
                                  " doesn't begin with \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\": "
                                  "nothing in it is used");
  if (!file.bad_lines.empty()) {
    std::string numbers;
    for (int n : file.bad_lines) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
    r.Problem(kRegistryLines, std::string(file.bad_lines.size() == 1 ? "line " : "lines ") + numbers + " of " +
                                  QuotedPath(path) + " can't be read and " + (file.bad_lines.size() == 1 ? "is" : "are") +
                                  " skipped");
    for (int n : file.bad_lines) r.Line() << "  line " << n << ": " << Quoted(LineOf(bytes, n)) << "\n";
  }
  if (file.keys.empty()) r.Line() << "  (no keys)\n";
  for (const auto& key : file.keys) {
    r.Line() << "  [" << Printable(key.path) << "]\n";
    for (const auto& value : key.values)
      r.Line() << "    " << (value.name.empty() ? std::string("@") : Quoted(value.name)) << " = " << ValueText(value)
               << "\n";
  }
}

}  // namespace sys
}  // namespace check
