#include "tools/bridge/bridge.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "hitlog/names.h"
#include "platform/clock.h"
#include "tools/bridge/bridge_io.h"
#include "tools/bridge/child_process.h"
#include "tools/bridge/request_dir.h"
#include "tools/check/diagnose.h"
#include "tools/web/count_request.h"
#include "tools/web/crawlers.h"
#include "tools/web/visitor_token.h"

namespace cgi {

namespace {

constexpr int kDefaultTimeoutSeconds = 10;
constexpr std::size_t kHeadLimit = 65536;  // a header block must end within this
constexpr std::size_t kBufferSize = 65536;
constexpr std::uint64_t kDefaultMaxBody = 64 * 1024;
constexpr std::uint64_t kMostDiscarded = 1 << 20;  // beyond it the server may cut the connection
constexpr std::size_t kMaxCrawlerList = 1 << 20;

class Request {
 public:
  Request(const Environment& env, BridgeOutput& output) : env_(env), output_(output), buffer_(kBufferSize) {}
  int Serve();

 private:
  enum class Copy { done, stopped, timedOut, failed };

  const char* Env(const char* name) const { return env_(name); }
  void Log(const std::string& what) {
    LogLine line;
    line.what = what;
    Emit(line);
  }
  void Log(const std::string& what, const char* call, const std::string& path, int error) {
    LogLine line;
    line.what = what;
    line.call = call;
    line.path = path;
    line.osError = error;
    if (error != 0) line.errorText = OsErrorText(error);
    Emit(line);
  }
  // Always timed: lighttpd's breakage log and Apache's cgid pass the line as
  // it is; where the server times it too (nginx), the time is there twice.
  void Emit(const LogLine& line) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", std::gmtime(&now));
    output_.Log(stamp + LogLineText(line));
  }
  int Respond(int status, const char* reason, const char* text) {
    const std::string response = ProblemResponse(status, reason, text);
    output_.Write(response.data(), response.size());
    return 0;
  }
  Copy CopyBody(OsFile& file, std::uint64_t length, long timeoutMs, std::uint64_t& stored, int& error);
  int Relay(const std::string& outputFile);
  std::string CrawlerName();
  int ServeCrawler(const web::Answer& answer, const std::string& name);
  int ServeCount(const web::Answer& answer);
  web::LoggedVisitor Visitor(web::Addresses& addresses);
  RequestContext Context(const web::LoggedVisitor& visitor) const {
    return web::ContextFor(Env("SERVER_NAME"), Env("SCRIPT_NAME"), visitor);
  }
  int HeaderAlone();
  void DiscardBody(std::uint64_t length, long timeoutMs);

  const Environment& env_;
  BridgeOutput& output_;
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

// The crawler's name from the list in force (empty: not a crawler, or
// LUMENO_CGI_CRAWLERS=count): the file it names when it is an absolute
// path, else the installed list, else the built-in one.
std::string Request::CrawlerName() {
  const char* agent = Env("HTTP_USER_AGENT");
  const char* setting = Env("LUMENO_CGI_CRAWLERS");
  if (agent == nullptr || *agent == '\0') return "";
  if (setting != nullptr && std::string_view(setting) == "count") return "";
  const bool named = setting != nullptr && IsAbsolutePath(setting);
  const std::string path = named ? setting : InstalledCrawlerList();
  std::string text;
  int error = 0;
  if (ReadSmallFile(path, kMaxCrawlerList, text, error)) return web::CrawlerList::Parse(text).Name(agent);
  if (named || !IsNoSuchFile(error)) {
    Log(error ? "can't read the crawler list; the built-in one is used"
              : "the crawler list is not a regular file of at most 1 MiB; the built-in one is used",
        "open", path, error);
  }
  return web::CrawlerList::BuiltIn().Name(agent);
}

// A crawler gets the fixed page (a count answer: the count, not counted),
// and its request goes to crawlers.dat under its name unless
// LUMENO_CGI_CRAWLERS=drop.
int Request::ServeCrawler(const web::Answer& answer, const std::string& name) {
  const char* setting = Env("LUMENO_CGI_CRAWLERS");
  const std::string page = web::CrawlerResponse();
  if (setting == nullptr || std::string_view(setting) != "drop") {
    const web::CountOutcome recorded = web::RecordCrawler(Context({name, ""}), name, page);
    if (recorded.stages.outcome != StageOutcome::kServed) {
      Log("the crawler " + name + " was not recorded: " + web::StageProblem(recorded.stages, kCrawlerLogName), nullptr,
          "", static_cast<int>(recorded.stages.lOsError > 0 ? recorded.stages.lOsError : 0));
    }
  }
  if (answer.kind == web::AnswerKind::page) {
    output_.Write(page.data(), page.size());
    return 0;
  }
  web::Answer view = answer;
  view.view = true;
  return ServeCount(view);
}

// The visitor as the log gets it; a token that can't be had is a masked
// address (addresses says so then), with the reason in the server's log.
web::LoggedVisitor Request::Visitor(web::Addresses& addresses) {
  std::string token;
  if (addresses == web::Addresses::token) {
    web::VisitorKey key;
    web::KeyProblem problem;
    if (web::DayKey(web::StateDirectory(Env("LUMENO_STATE_DIR")), web::LocalToday(), key, problem)) {
      const char* address = Env("REMOTE_ADDR");
      const char* agent = Env("HTTP_USER_AGENT");
      const char* server = Env("SERVER_NAME");
      token = web::VisitorToken(key, address ? address : "", agent ? agent : "", server ? server : "");
    } else {
      // Without a call the line would not show the path: it goes in the text.
      const bool call = *problem.call != '\0';
      Log(problem.what + (call || problem.path.empty() ? "" : " (" + problem.path + ")") +
              "; the visitor's address is masked instead",
          call ? problem.call : nullptr, problem.path, problem.error);
      addresses = web::Addresses::masked;
    }
  }
  return web::VisitorFor(addresses, Env("REMOTE_ADDR"), Env("REMOTE_HOST"), token);
}

// A count answer from the bridge itself, without the counter: the same
// stages, the same log, the same lock.
int Request::ServeCount(const web::Answer& answer) {
  web::Addresses addresses = web::ParseAddresses(Env("LUMENO_CGI_ADDRESSES"));
  const web::LoggedVisitor visitor = answer.view ? web::LoggedVisitor{} : Visitor(addresses);
  const auto readFile = [this](const std::string& path, std::size_t limit, std::string& text) {
    int error = 0;
    if (ReadSmallFile(path, limit, text, error)) return true;
    if (!IsNoSuchFile(error)) Log("can't read the badge's look; the default is used", "open", path, error);
    return false;
  };
  const web::CountOutcome outcome = web::ServeCount(Context(visitor), answer, readFile);
  for (const std::string& problem : outcome.lookProblems) Log(problem);
  if (outcome.stages.outcome == StageOutcome::kServed) {
    output_.Write(outcome.response.data(), outcome.response.size());
    return 0;
  }
  Log(web::StageProblem(outcome.stages, kLogName), nullptr, "",
      static_cast<int>(outcome.stages.lOsError > 0 ? outcome.stages.lOsError : 0));
  const bool busy =
      outcome.stages.cause == CFileException::sharingViolation || outcome.stages.cause == CFileException::lockViolation;
  if (busy) return Respond(503, "Service Unavailable", "The counter is busy; try again.");
  return Respond(500, "Internal Server Error",
                 answer.view ? "The count could not be read." : "The counter could not count this visit.");
}

// A run that succeeds always writes the counter block after the header, so
// a header alone is a request that failed. What is wrong now, found as
// lumeno-check finds it, tells where, and whether the hit was counted (it
// was when only the template failed).
int Request::HeaderAlone() {
  const char* script = Env("SCRIPT_NAME");
  const char* host = Env("SERVER_NAME");
  const check::Cause cause =
      check::FindCause(check::RequestForUrl(script ? script : "", OneLine(host ? host : "")), "the server");
  std::string what = std::string(script ? script : "") + ": ";
  if (cause.held)
    what += check::CauseText(cause);
  else if (cause.code != check::kNone)
    what += check::CauseText(cause) + (cause.counted ? " (the hit was counted, no page shown)" : " (nothing counted)");
  else
    what +=
        "the counter wrote its header and no page, and nothing is wrong now: a file was held for a moment, or "
        "the fault has passed; lumeno-check --url " +
        std::string(script ? script : "") + " tells more";
  Log(what);
  if (cause.counted && !cause.held)
    return Respond(502, "Bad Gateway", "This visit was counted, but its page can't be shown.");
  // A holder seen now may not be the one that the request met.
  if (cause.code != check::kNone && !cause.held)
    return Respond(502, "Bad Gateway", "The counter could not count this visit.");
  return Respond(502, "Bad Gateway", "The counter could not show its page; this visit may not have been counted.");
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
