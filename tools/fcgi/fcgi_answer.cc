#include "tools/fcgi/fcgi_answer.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/document_directory.h"
#include "framework/file.h"
#include "page/counter_page.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "request/request_context.h"
#include "serve/request_stages.h"
#include "tools/web/served_request.h"

namespace fcgi {

namespace {

constexpr int kDefaultTimeoutSeconds = 10;
constexpr std::uint64_t kDefaultMaxBody = 64 * 1024;
// Templates kept: a site has a handful of counter directories; a template
// beyond the single limit is read each time, as the counter reads it.
constexpr std::size_t kMaxCachedTemplate = 4 << 20;
constexpr std::size_t kMaxCachedBytes = 32 << 20;
constexpr std::size_t kMaxCachedTemplates = 1024;

constexpr char kProgram[] = "lumeno-fcgi";

// An answer's response and log lines, kept until the answer is whole.
class AnswerOutput : public web::Output {
 public:
  explicit AnswerOutput(Answer& answer) : answer_(answer) {}
  bool Write(const char* bytes, std::size_t count) override {
    answer_.response.append(bytes, count);
    return true;
  }
  void Log(const std::string& line) override { answer_.logLines.push_back(line); }

 private:
  Answer& answer_;
};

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

}  // namespace

Shared::Shared(Environment processEnv) : processEnv_(std::move(processEnv)) { ReloadCrawlers(); }

std::shared_ptr<const web::CrawlerList> Shared::Crawlers() const {
  std::lock_guard<std::mutex> lock(crawlersMutex_);
  return crawlers_;
}

std::vector<std::string> Shared::ReloadCrawlers() {
  Answer lines;
  AnswerOutput output(lines);
  web::ServedRequest process(processEnv_, output, kProgram);
  auto list = std::make_shared<const web::CrawlerList>(process.LoadCrawlers(web::kInstalledCrawlerList));
  std::lock_guard<std::mutex> lock(crawlersMutex_);
  crawlers_ = std::move(list);
  return lines.logLines;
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

// In the bridge's order, by the same functions: HEAD, a crawler, the
// limits, a count, then the page.
Answer AnswerRequest(const Environment& env, const Body& body, Shared& shared) {
  Answer answer;
  AnswerOutput output(answer);
  web::ServedRequest request(env, output, kProgram);
  // The registry is the process's: one thread reads or refreshes it at a time.
  request.SetResolver([&shared](const RequestContext& context, char* szDocDir) {
    bool found = false;
    shared.WithRegistry([&] { found = ::ResolveDocumentDirectory(context, szDocDir); });
    return found;
  });
  const web::Answer asked = web::ParseAnswer(env("QUERY_STRING"));
  const bool countAnswer = asked.kind != web::AnswerKind::page;
  // A HEAD is a probe, not a visit: the answer's header, nothing counted.
  if (const char* method = env("REQUEST_METHOD"); method && std::string_view(method) == "HEAD") {
    answer.response = countAnswer ? web::CountHeader(asked.kind) : std::string(web::kCounterHeader);
    return answer;
  }
  if (request.MayBeCrawler()) {
    if (const std::string name = shared.Crawlers()->Name(env("HTTP_USER_AGENT")); !name.empty()) {
      request.ServeCrawler(asked, name);
      return answer;
    }
  }
  std::uint64_t announced = 0;
  if (!AnnouncedLength(env, announced)) {
    request.Log(std::string("CONTENT_LENGTH is not a number: ") + env("CONTENT_LENGTH"));
    request.Respond(400, "Bad Request", "The request's content length is not valid.");
    return answer;
  }
  const std::uint64_t maxBody = MaxBody(env);
  if (announced > maxBody) {
    request.Log("a request body of " + std::to_string(announced) + " bytes is over the limit of " +
                std::to_string(maxBody) + " (LUMENO_CGI_MAX_BODY)");
    request.Respond(413, "Payload Too Large", "The request's content is too large.");
    return answer;
  }
  if (countAnswer) {
    request.ServeCount(asked);
    return answer;
  }
  if (body.timedOut) {
    request.Log("the request body didn't arrive in time");
    request.Respond(408, "Request Timeout", "The request's content didn't arrive in time.");
    return answer;
  }

  web::Addresses addresses = web::ParseAddresses(env("LUMENO_CGI_ADDRESSES"));
  const RequestContext context = request.Context(request.Visitor(addresses));
  ResponderStages stages(shared);
  ServeRequest(stages, context, RequestAnswer());
  // As from the counter's output file: a header alone is a request that
  // failed, whichever stage stopped it. The cause is found as lumeno-check
  // finds it, which reads the registry.
  if (stages.output.size() == stages.headerSize) {
    shared.WithRegistry([&] { request.HeaderAlone(); });
    return answer;
  }
  answer.response = std::move(stages.output);
  return answer;
}

}  // namespace fcgi
