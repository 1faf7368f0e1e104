// One request of the resident responder: the server's parameters in, the
// CGI response and the server's log lines out, with the counter's stages
// run in this process (serve/request_stages.h). The answers are those of
// lumeno-cgi, by the same rules and with the same log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/whole_file.h"
#include "tools/web/crawlers.h"

namespace fcgi {

// Looks a setting or a CGI variable up; nullptr when it isn't set.
using Environment = std::function<const char*(const char*)>;

// What the requests of one process share. Every member is safe to use from
// several threads at once.
class Shared {
 public:
  // processEnv: the responder's own environment (LUMENO_* settings).
  explicit Shared(Environment processEnv);

  // The crawler list of the process's settings, read again by ReloadCrawlers
  // (SIGHUP); timed lines for the log when it couldn't be read as named.
  std::shared_ptr<const web::CrawlerList> Crawlers() const;
  std::vector<std::string> ReloadCrawlers();

  // The template's bytes and the text of its time marker, as the counter
  // reads them; kept while the file's identity stays the same. Raises as
  // ReadCounterTemplate does.
  struct Template {
    std::string bytes;
    std::string timeText;
  };
  std::shared_ptr<const Template> LoadTemplate(const char* path);

  // Runs fn with the registry for this thread alone, read again first when
  // its file changed.
  void WithRegistry(const std::function<void()>& fn);

  const Environment& ProcessEnv() const { return processEnv_; }

 private:
  struct CachedTemplate {
    platform::FileIdentity identity;
    std::shared_ptr<const Template> text;
  };

  Environment processEnv_;
  mutable std::mutex crawlersMutex_;
  std::shared_ptr<const web::CrawlerList> crawlers_;
  std::mutex templatesMutex_;
  std::unordered_map<std::string, CachedTemplate> templates_;
  std::size_t cachedBytes_ = 0;
  std::mutex registryMutex_;
};

struct Answer {
  std::string response;               // a whole CGI response: header block, then the body
  std::vector<std::string> logLines;  // for the server's log, without line ends
};

// The request's body as the connection received it.
struct Body {
  std::uint64_t stored = 0;  // bytes received
  bool complete = true;      // all that CONTENT_LENGTH announced, or the stream's end
  bool timedOut = false;     // the time limit passed before that
};

// The parameters' CONTENT_LENGTH, as the limits see it; false when there is
// one that is not a number.
bool AnnouncedLength(const Environment& params, std::uint64_t& length);
// LUMENO_CGI_TIMEOUT and LUMENO_CGI_MAX_BODY for a request.
int TimeoutSeconds(const Environment& env);
std::uint64_t MaxBody(const Environment& env);

// The responder's view of one request: its parameters first, then, for the
// LUMENO_* settings only, the process's environment.
Environment RequestEnvironment(const Environment& params, const Environment& processEnv);

// Answers the request of env: what lumeno-cgi answers, after a body that
// has arrived (or not, as body says).
Answer AnswerRequest(const Environment& env, const Body& body, Shared& shared);

}  // namespace fcgi
