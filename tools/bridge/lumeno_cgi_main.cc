// lumeno-cgi: a standard CGI program that serves one request through the
// counter's Windows CGI interface. The counter itself reports nothing; the
// bridge answers with a short plain-text status when the counter gave no
// response, and writes the details to standard error, the server's log.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tools/bridge/cgi_bridge.h"
#include "tools/bridge/child_process.h"
#include "tools/bridge/request_dir.h"

namespace {

constexpr int kDefaultTimeoutSeconds = 10;
constexpr std::size_t kHeadLimit = 65536;  // a header block must end within this

const char* Env(const char* name) { return std::getenv(name); }

void Log(const std::string& text) { std::fprintf(stderr, "lumeno-cgi: %s\n", text.c_str()); }

bool WriteAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR && !cgi::StopRequested()) continue;
      return false;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

int Respond(int status, const char* reason, const char* text) {
  const std::string response = cgi::ProblemResponse(status, reason, text);
  WriteAll(1, response.data(), response.size());
  return 0;
}

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Copy { done, stopped, timedOut, failed };

// Stores up to length bytes of the request body, unread, in the file fd.
Copy CopyBody(int fd, std::uint64_t length, long timeoutMs, std::uint64_t& stored) {
  stored = 0;
  const long long deadline = NowMs() + timeoutMs;
  char buffer[65536];
  while (stored < length) {
    if (cgi::StopRequested()) return Copy::stopped;
    const long long left = deadline - NowMs();
    if (left <= 0) return Copy::timedOut;
    pollfd pfd{0, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const std::uint64_t want = length - stored < sizeof buffer ? length - stored : sizeof buffer;
    const ssize_t n = ::read(0, buffer, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Copy::failed;
    }
    if (n == 0) break;  // the server had less than it announced: keep what came
    if (!WriteAll(fd, buffer, static_cast<std::size_t>(n))) return Copy::failed;
    stored += static_cast<std::uint64_t>(n);
  }
  return Copy::done;
}

bool WriteNewFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text.data(), text.size());
  return ::close(fd) == 0 && ok;
}

std::string ProgramPath() {
  if (const char* named = Env("LUMENO_PROGRAM"); named && *named) return named;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "lumeno";
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  return dir + "lumeno";
}

// Sends the counter's output file as the response, its header block as the
// counter wrote it.
int Relay(const std::string& outputFile) {
  const int fd = ::open(outputFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log("the counter left no output file (" + outputFile + ")");
    return Respond(502, "Bad Gateway", "The counter gave no response.");
  }
  std::string head;
  char buffer[65536];
  ssize_t n = 0;
  while (head.size() < kHeadLimit && !cgi::HasHeaderBlock(head)) {
    n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR && !cgi::StopRequested()) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0 || !cgi::HasHeaderBlock(head)) {
    ::close(fd);
    Log(n < 0 ? "can't read the counter's output file" : "the counter's output has no header block");
    return Respond(502, "Bad Gateway", "The counter gave no valid response.");
  }
  bool ok = WriteAll(1, head.data(), head.size());
  while (ok) {
    n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR && !cgi::StopRequested()) continue;
    if (n <= 0) break;
    ok = WriteAll(1, buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

int Serve() {
  cgi::InstallStopHandlers();
  const int timeoutSeconds = cgi::ParseTimeoutSeconds(Env("LUMENO_CGI_TIMEOUT"), kDefaultTimeoutSeconds);
  const long timeoutMs = timeoutSeconds * 1000L;

  cgi::RequestDirectory dir;
  const std::string root = cgi::TempRoot(Env("TMPDIR"));
  if (!dir.Create(root)) {
    Log("can't make a private directory under " + root + ": " + std::strerror(errno));
    return Respond(500, "Internal Server Error", "The counter could not be run.");
  }
  const std::string dataFile = dir.File(cgi::kDataFileName);
  const std::string contentFile = dir.File(cgi::kContentFileName);
  const std::string outputFile = dir.File(cgi::kOutputFileName);

  std::uint64_t announced = 0;
  if (const char* length = Env("CONTENT_LENGTH"); length && *length && !cgi::ParseContentLength(length, announced)) {
    Log(std::string("CONTENT_LENGTH is not a number: ") + cgi::OneLine(length));
    return Respond(400, "Bad Request", "The request's content length is not valid.");
  }
  const int contentFd = ::open(contentFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (contentFd < 0) {
    Log("can't create the content file: " + std::string(std::strerror(errno)));
    return Respond(500, "Internal Server Error", "The counter could not be run.");
  }
  std::uint64_t stored = 0;
  const Copy copied = CopyBody(contentFd, announced, timeoutMs, stored);
  const bool closed = ::close(contentFd) == 0;
  if (copied == Copy::stopped) return 0;
  if (copied == Copy::timedOut) {
    Log("the request body didn't arrive in time");
    return Respond(408, "Request Timeout", "The request's content didn't arrive in time.");
  }
  if (copied == Copy::failed || !closed) {
    Log("can't store the request body: " + std::string(std::strerror(errno)));
    return Respond(500, "Internal Server Error", "The counter could not be run.");
  }

  cgi::DataFileFields fields;
  fields.contentFile = contentFile;
  fields.outputFile = outputFile;
  fields.contentLength = stored;
  fields.gmtOffset = platform::LocalOffsetNow();
  if (!WriteNewFile(dataFile, cgi::DataFileText(Env, fields))) {
    Log("can't write the data file: " + std::string(std::strerror(errno)));
    return Respond(500, "Internal Server Error", "The counter could not be run.");
  }

  const std::string program = ProgramPath();
  std::vector<std::string> args = {program, dataFile, contentFile, outputFile};
  // Its own argument, as a Windows server passes it; never through a shell.
  if (const char* query = Env("QUERY_STRING"); query && *query) args.emplace_back(query);

  const cgi::ChildResult child = cgi::RunChild(program, args, timeoutMs);
  switch (child.end) {
    case cgi::ChildEnd::stopped:
      return 0;
    case cgi::ChildEnd::notStarted:
      Log("can't start " + program + ": " + std::strerror(child.error));
      return Respond(502, "Bad Gateway", "The counter could not be started.");
    case cgi::ChildEnd::timedOut:
      Log(program + " took longer than " + std::to_string(timeoutSeconds) + " s and was stopped");
      return Respond(504, "Gateway Timeout", "The counter took too long.");
    case cgi::ChildEnd::exited:
      break;
  }
  if (WIFSIGNALED(child.status)) Log(program + " ended by signal " + std::to_string(WTERMSIG(child.status)));
  return Relay(outputFile);
}

}  // namespace

// Serve's private directory is removed when it returns, on every path.
int main() { return Serve(); }
