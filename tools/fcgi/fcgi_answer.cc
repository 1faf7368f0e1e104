#include "tools/fcgi/fcgi_answer.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/document_directory.h"
#include "framework/file.h"
#include "page/counter_page.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "request/request_context.h"
#include "serve/request_stages.h"

namespace fcgi {

namespace {

constexpr int kDefaultTimeoutSeconds = 10;
constexpr std::uint64_t kDefaultMaxBody = 64 * 1024;
constexpr std::size_t kMaxCrawlerList = 1 << 20;
// Templates kept: a site has a handful of counter directories; a template
// beyond the single limit is read each time, as the counter reads it.
constexpr std::size_t kMaxCachedTemplate = 4 << 20;
constexpr std::size_t kMaxCachedBytes = 32 << 20;
constexpr std::size_t kMaxCachedTemplates = 1024;

// The bridge's line with the responder's name in front.
std::string ResponderLine(const web::LogLine& line) {
  std::string text = web::LogLineText(line);
  constexpr std::string_view kBridge = "lumeno-cgi: ";
  if (text.compare(0, kBridge.size(), kBridge) == 0) text.replace(0, kBridge.size(), "lumeno-fcgi: ");
  return text;
}

std::string Line(const std::string& what, const char* call = nullptr, const std::string& path = "", int error = 0) {
  web::LogLine line;
  line.what = what;
  line.call = call;
  line.path = path;
  line.osError = error;
  if (error != 0) line.errorText = web::OsErrorText(error);
  return ResponderLine(line);
}

bool IsSetting(const char* name) { return std::strncmp(name, "LUMENO_", 7) == 0; }

// The stages of one request with the answer in memory and the templates
// kept by the process.
class ResponderStages : public CRequestStages {
 public:
  explicit ResponderStages(Shared& shared) : shared_(shared) {}

  bool ResolveDocumentDirectory(const RequestContext& context, char* szDocDir) override {
    bool found = false;
    shared_.WithRegistry([&] { found = ::ResolveDocumentDirectory(context, szDocDir); });
    return found;
  }
  bool CreateOutputFile(const char* szHeader) override {
    output += szHeader;
    headerSize = output.size();
    return true;
  }
  void WriteOutput(const char* bytes, std::size_t count) override { output.append(bytes, count); }
  void CloseOutput() override {}
  void RenderCounterPage(const char* szTemplatePath, const HitSummary& summary, const char* szRemoteHost) override {
    const std::shared_ptr<const Shared::Template> text = shared_.LoadTemplate(szTemplatePath);
    RenderTemplate(text->bytes.data(), text->bytes.size(), text->timeText.c_str(), summary, szRemoteHost, Append,
                   &output);
  }

  std::string output;
  std::size_t headerSize = 0;

 private:
  static void Append(void* context, const char* bytes, std::size_t count) {
    static_cast<std::string*>(context)->append(bytes, count);
  }
  Shared& shared_;
};

bool FromCrawler(const Environment& env, Shared& shared) {
  const char* agent = env("HTTP_USER_AGENT");
  const char* setting = env("LUMENO_CGI_CRAWLERS");
  if (agent == nullptr || *agent == '\0') return false;
  if (setting != nullptr && std::string_view(setting) == "count") return false;
  return shared.Crawlers()->Matches(agent);
}

Answer Problem(Answer answer, int status, const char* reason, const char* text) {
  answer.response = web::ProblemResponse(status, reason, text);
  return answer;
}

}  // namespace

Shared::Shared(Environment processEnv) : processEnv_(std::move(processEnv)) { ReloadCrawlers(); }

std::shared_ptr<const web::CrawlerList> Shared::Crawlers() const {
  std::lock_guard<std::mutex> lock(crawlersMutex_);
  return crawlers_;
}

// As the bridge chooses its list: the file LUMENO_CGI_CRAWLERS names when it
// is an absolute path, else the installed list, else the built-in one.
std::vector<std::string> Shared::ReloadCrawlers() {
  std::vector<std::string> lines;
  const char* setting = processEnv_("LUMENO_CGI_CRAWLERS");
  const bool named = setting != nullptr && web::IsAbsolutePath(setting);
  const std::string path = named ? setting : web::InstalledCrawlerList();
  std::string text;
  int error = 0;
  auto list = std::make_shared<web::CrawlerList>(web::CrawlerList::BuiltIn());
  if (web::ReadSmallFile(path, kMaxCrawlerList, text, error)) {
    *list = web::CrawlerList::Parse(text);
  } else if (named || !web::IsNoSuchFile(error)) {
    lines.push_back(Line(error ? "can't read the crawler list; the built-in one is used"
                               : "the crawler list is not a regular file of at most 1 MiB; the built-in one is used",
                         "open", path, error));
  }
  std::lock_guard<std::mutex> lock(crawlersMutex_);
  crawlers_ = std::move(list);
  return lines;
}

std::shared_ptr<const Shared::Template> Shared::LoadTemplate(const char* path) {
  // One stat a request: the identity taken before the read, so that a change
  // during the read is seen by the next request.
  platform::FileIdentity identity;
  const bool there = platform::StatFileIdentity(path, identity);
  if (there) {
    std::lock_guard<std::mutex> lock(templatesMutex_);
    const auto it = templates_.find(path);
    if (it != templates_.end() && it->second.identity == identity) return it->second.text;
  }
  auto text = std::make_shared<Template>();
  CFile file;
  ReadCounterTemplate(file, path, text->bytes, text->timeText);
  if (!there || text->bytes.size() > kMaxCachedTemplate) return text;
  std::lock_guard<std::mutex> lock(templatesMutex_);
  auto it = templates_.find(path);
  if (it != templates_.end()) {
    cachedBytes_ -= it->second.text->bytes.size();
    templates_.erase(it);
  }
  if (cachedBytes_ + text->bytes.size() > kMaxCachedBytes || templates_.size() >= kMaxCachedTemplates) {
    templates_.clear();
    cachedBytes_ = 0;
  }
  templates_.emplace(path, CachedTemplate{identity, text});
  cachedBytes_ += text->bytes.size();
  return text;
}

void Shared::WithRegistry(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  platform::RefreshRegistry(platform::MonotonicMs());
  fn();
}

bool AnnouncedLength(const Environment& params, std::uint64_t& length) {
  length = 0;
  const char* text = params("CONTENT_LENGTH");
  return !(text && *text && !web::ParseContentLength(text, length));
}

int TimeoutSeconds(const Environment& env) {
  return web::ParseTimeoutSeconds(env("LUMENO_CGI_TIMEOUT"), kDefaultTimeoutSeconds);
}

std::uint64_t MaxBody(const Environment& env) {
  return web::ParseByteLimit(env("LUMENO_CGI_MAX_BODY"), kDefaultMaxBody);
}

Environment RequestEnvironment(const Environment& params, const Environment& processEnv) {
  return [params, processEnv](const char* name) -> const char* {
    if (const char* value = params(name)) return value;
    return IsSetting(name) ? processEnv(name) : nullptr;
  };
}

Answer AnswerRequest(const Environment& env, const Body& body, Shared& shared) {
  Answer answer;
  // A HEAD is a probe, not a visit: the counter's header, nothing counted.
  if (const char* method = env("REQUEST_METHOD"); method && std::string_view(method) == "HEAD") {
    answer.response = web::kCounterHeader;
    return answer;
  }
  if (FromCrawler(env, shared)) {
    // The visitors' branch records it in crawlers.dat (AnswerKind::kCrawler).
    answer.response = web::CrawlerResponse();
    return answer;
  }
  std::uint64_t announced = 0;
  if (!AnnouncedLength(env, announced)) {
    answer.logLines.push_back(Line(std::string("CONTENT_LENGTH is not a number: ") + env("CONTENT_LENGTH")));
    return Problem(std::move(answer), 400, "Bad Request", "The request's content length is not valid.");
  }
  const std::uint64_t maxBody = MaxBody(env);
  if (announced > maxBody) {
    answer.logLines.push_back(Line("a request body of " + std::to_string(announced) + " bytes is over the limit of " +
                                   std::to_string(maxBody) + " (LUMENO_CGI_MAX_BODY)"));
    return Problem(std::move(answer), 413, "Payload Too Large", "The request's content is too large.");
  }
  if (body.timedOut) {
    answer.logLines.push_back(Line("the request body didn't arrive in time"));
    return Problem(std::move(answer), 408, "Request Timeout", "The request's content didn't arrive in time.");
  }

  // The request's context by the very rules of the data file that the
  // bridge writes for the counter.
  web::DataFileFields fields;
  fields.contentLength = body.stored < announced ? body.stored : announced;
  fields.gmtOffset = platform::LocalOffsetNow();
  fields.addresses = web::ParseAddresses(env("LUMENO_CGI_ADDRESSES"));  // tokens: tools/web/
  const std::string text = web::DataFileText(env, fields);
  const platform::ProfileFile dataFile(text.data(), text.size());
  RequestContext context;
  char szOutputFile[kOutputFileSize];
  ReadRequestContext(dataFile, context, szOutputFile);

  ResponderStages stages(shared);
  // The page; the query's other answers (?svg, ?json, ?txt, view) are
  // another RequestAnswer chosen here, with tools/web/'s renderers.
  const StageResult result = ServeRequest(stages, context, RequestAnswer());
  answer.counted = result.bCounted;
  // As from the counter's output file: a header alone is a request that
  // failed, whichever stage stopped it.
  if (stages.output.size() == stages.headerSize) {
    answer.logLines.push_back(
        Line("the counter wrote its header and no page: its hit log was busy, or its document directory or template "
             "is missing or refused; lumeno-check on a data file of this request tells which"));
    return Problem(std::move(answer), 502, "Bad Gateway", "The counter could not count this visit.");
  }
  answer.response = std::move(stages.output);
  return answer;
}

}  // namespace fcgi
