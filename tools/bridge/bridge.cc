#include "tools/bridge/bridge.h"

#include <cerrno>
#include <string>
#include <vector>

#include "hitlog/names.h"
#include "platform/clock.h"
#include "tools/bridge/bridge_io.h"
#include "tools/bridge/child_process.h"
#include "tools/bridge/request_dir.h"
#include "tools/web/served_request.h"

namespace cgi {

namespace {

constexpr int kDefaultTimeoutSeconds = 10;
constexpr std::size_t kHeadLimit = 65536;  // a header block must end within this
constexpr std::size_t kBufferSize = 65536;
constexpr std::uint64_t kDefaultMaxBody = 64 * 1024;
constexpr std::uint64_t kMostDiscarded = 1 << 20;  // beyond it the server may cut the connection

class Request : public web::ServedRequest {
 public:
  Request(const Environment& env, BridgeOutput& output)
      : web::ServedRequest(env, output, "lumeno-cgi"), buffer_(kBufferSize) {}
  int Serve();

 private:
  enum class Copy { done, stopped, timedOut, failed };

  Copy CopyBody(OsFile& file, std::uint64_t length, long timeoutMs, std::uint64_t& stored, int& error);
  int Relay(const std::string& outputFile);
  // The crawler's name from the list in force (empty: not a crawler, or
  // LUMENO_CGI_CRAWLERS=count).
  std::string CrawlerName() {
    return MayBeCrawler() ? LoadCrawlers(InstalledCrawlerList()).Name(Env("HTTP_USER_AGENT")) : "";
  }
  void DiscardBody(std::uint64_t length, long timeoutMs);

  std::vector<char> buffer_;
};

// Stores up to length bytes of the request body, unread, in file.
Request::Copy Request::CopyBody(OsFile& file, std::uint64_t length, long timeoutMs, std::uint64_t& stored,
                                int& error) {
  stored = 0;
  const long long deadline = platform::MonotonicMs() + timeoutMs;
  while (stored < length) {
    const long long left = deadline - platform::MonotonicMs();
    if (left <= 0) return Copy::timedOut;
    const std::size_t want = length - stored < buffer_.size() ? static_cast<std::size_t>(length - stored)
                                                              : buffer_.size();
    std::size_t got = 0;
    switch (ReadInput(buffer_.data(), want, static_cast<long>(left), got, error)) {
      case InputRead::stopped:
        return Copy::stopped;
      case InputRead::timedOut:
        return Copy::timedOut;
      case InputRead::failed:
        return Copy::failed;
      case InputRead::end:
        return Copy::done;  // the server had less than it announced: keep what came
      case InputRead::data:
        break;
    }
    if (!file.Write(buffer_.data(), got)) {
      error = file.error();
      return Copy::failed;
    }
    stored += got;
  }
  return Copy::done;
}

// Sends the counter's output file as the response, its header block as the
// counter wrote it.
int Request::Relay(const std::string& outputFile) {
  OsFile file;
  if (!file.OpenRead(outputFile)) {
    Log("the counter left no output file", file.call(), outputFile, file.error());
    return Respond(502, "Bad Gateway", "The counter gave no response.");
  }
  std::string head;
  long n = 0;
  while (head.size() < kHeadLimit && !HasHeaderBlock(head)) {
    n = file.Read(buffer_.data(), buffer_.size());
    if (n <= 0) break;
    head.append(buffer_.data(), static_cast<std::size_t>(n));
  }
  const bool headerOnly = n > 0 && BodyStart(head) == head.size();
  if (headerOnly) {
    // Whether anything follows decides between a page and a failure.
    n = file.Read(buffer_.data(), buffer_.size());
    if (n > 0) head.append(buffer_.data(), static_cast<std::size_t>(n));
  }
  if (n < 0) {
    Log("can't read the counter's output file", file.call(), outputFile, file.error());
    return Respond(502, "Bad Gateway", "The counter gave no valid response.");
  }
  if (!HasHeaderBlock(head)) {
    Log("the counter's output has no header block");
    return Respond(502, "Bad Gateway", "The counter gave no valid response.");
  }
  if (BodyStart(head) == head.size()) return HeaderAlone();
  bool ok = output_.Write(head.data(), head.size());
  while (ok) {
    n = file.Read(buffer_.data(), buffer_.size());
    if (n <= 0) break;
    ok = output_.Write(buffer_.data(), static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads a body that no answer uses. A CGI program that answers without
// reading what the server still has to send stalls Apache's cgid until its
// time-out and cuts the answer, and fcgiwrap replaces it with a 502.
void Request::DiscardBody(std::uint64_t length, long timeoutMs) {
  const long long deadline = platform::MonotonicMs() + timeoutMs;
  for (std::uint64_t read = 0; read < length && read < kMostDiscarded;) {
    const long long left = deadline - platform::MonotonicMs();
    if (left <= 0) return;
    const std::uint64_t rest = length - read;
    std::size_t got = 0;
    int error = 0;
    const std::size_t want = rest < buffer_.size() ? static_cast<std::size_t>(rest) : buffer_.size();
    if (ReadInput(buffer_.data(), want, static_cast<long>(left), got, error) != InputRead::data) return;
    read += got;
  }
}

int Request::Serve() {
  InstallStopHandlers();
  const int timeoutSeconds = ParseTimeoutSeconds(Env("LUMENO_CGI_TIMEOUT"), kDefaultTimeoutSeconds);
  const long timeoutMs = timeoutSeconds * 1000L;

  const web::Answer answer = web::ParseAnswer(Env("QUERY_STRING"));
  const bool countAnswer = answer.kind != web::AnswerKind::page;
  // A HEAD is a probe, not a visit: the answer's header, nothing counted.
  if (const char* method = Env("REQUEST_METHOD"); method && std::string_view(method) == "HEAD") {
    const std::string header = countAnswer ? web::CountHeader(answer.kind) : std::string(kCounterHeader);
    output_.Write(header.data(), header.size());
    return 0;
  }
  std::uint64_t announced = 0;
  const char* length = Env("CONTENT_LENGTH");
  const bool lengthValid = !(length && *length) || ParseContentLength(length, announced);
  if (const std::string crawler = CrawlerName(); !crawler.empty()) {
    DiscardBody(announced, timeoutMs);
    return ServeCrawler(answer, crawler);
  }
  if (!lengthValid) {
    Log(std::string("CONTENT_LENGTH is not a number: ") + length);
    return Respond(400, "Bad Request", "The request's content length is not valid.");
  }
  // Refused before anything is stored: the counter never reads a body.
  const std::uint64_t maxBody = ParseByteLimit(Env("LUMENO_CGI_MAX_BODY"), kDefaultMaxBody);
  if (announced > maxBody) {
    Log("a request body of " + std::to_string(announced) + " bytes is over the limit of " +
        std::to_string(maxBody) + " (LUMENO_CGI_MAX_BODY)");
    DiscardBody(announced, timeoutMs);
    return Respond(413, "Payload Too Large", "The request's content is too large.");
  }
  if (countAnswer) {
    DiscardBody(announced, timeoutMs);
    return ServeCount(answer);
  }

  RequestDirectory dir;
  const std::string root = RequestDirectory::RootFor(env_);
  if (!dir.Create(root)) {
    Log("can't make a private directory under " + root, dir.call(), root + "/lumeno-cgi.XXXXXX", dir.error());
    return Respond(500, "Internal Server Error", "The counter could not be run.");
  }
  const std::string dataFile = dir.File(kDataFileName);
  const std::string contentFile = dir.File(kContentFileName);
  const std::string outputFile = dir.File(kOutputFileName);

  OsFile content;
  if (!content.CreateNew(contentFile)) {
    Log("can't create the content file", content.call(), contentFile, content.error());
    return Respond(500, "Internal Server Error", "The counter could not be run.");
  }
  std::uint64_t stored = 0;
  int copyError = 0;
  const Copy copied = CopyBody(content, announced, timeoutMs, stored, copyError);
  const bool closed = content.Close();
  if (copied == Copy::stopped) return 0;
  if (copied == Copy::timedOut) {
    Log("the request body didn't arrive in time");
    return Respond(408, "Request Timeout", "The request's content didn't arrive in time.");
  }
  if (copied == Copy::failed || !closed) {
    const bool readFailed = copied == Copy::failed && content.error() == 0;
    Log("can't store the request body", readFailed ? "read" : content.call(), readFailed ? "" : contentFile,
        copied == Copy::failed ? copyError : content.error());
    return Respond(500, "Internal Server Error", "The counter could not be run.");
  }

  DataFileFields fields;
  fields.contentFile = contentFile;
  fields.outputFile = outputFile;
  fields.contentLength = stored;
  fields.gmtOffset = platform::LocalOffsetNow();
  fields.addresses = web::ParseAddresses(Env("LUMENO_CGI_ADDRESSES"));
  if (fields.addresses == web::Addresses::token) fields.token = Visitor(fields.addresses).address;
  const std::string text = DataFileText(env_, fields);
  OsFile data;
  if (!data.CreateNew(dataFile) || !data.Write(text.data(), text.size()) || !data.Close()) {
    Log("can't write the data file", data.call(), dataFile, data.error());
    return Respond(500, "Internal Server Error", "The counter could not be run.");
  }

  const char* named = Env("LUMENO_PROGRAM");
  const std::string program = named && *named ? std::string(named) : CounterBesideBridge();
  std::vector<std::string> args = {program, dataFile, contentFile, outputFile};
  // Its own argument, as a Windows server passes it; never through a shell.
  if (const char* query = Env("QUERY_STRING"); query && *query) args.emplace_back(query);

  const ChildResult child = RunChild(program, args, timeoutMs);
  switch (child.end) {
    case ChildEnd::stopped:
      return 0;
    case ChildEnd::notStarted:
      Log("can't start the counter", child.call, program, child.error);
      return Respond(502, "Bad Gateway", "The counter could not be started.");
    case ChildEnd::timedOut:
      Log(program + " took longer than " + std::to_string(timeoutSeconds) + " s and was stopped");
      return Respond(504, "Gateway Timeout", "The counter took too long.");
    case ChildEnd::exited:
      break;
  }
  if (child.signal != 0) Log(program + " ended by signal " + std::to_string(child.signal));
  return Relay(outputFile);
}

}  // namespace

int RunBridge(const Environment& env, BridgeOutput& output) { return Request(env, output).Serve(); }

}  // namespace cgi
