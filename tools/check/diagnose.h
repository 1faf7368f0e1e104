// The one cause of a request that failed, found with the checker's own
// steps and told in a line: the checker's report and the bridge's log line
// (tools/bridge) say the same thing of the same set-up. Nothing is written.
#pragma once

#include <string>
#include <string_view>

#include "config/document_directory.h"
#include "request/request_context.h"
#include "tools/check/check.h"

namespace check {

struct Cause {
  Problem code = kNone;
  std::string path;      // the file or directory at fault; may be empty
  std::string error;     // the system's text ("Permission denied"); may be empty
  std::string why;       // what makes it so: owner and mode, the user refused; may be empty
  std::string problem;   // the checker's whole sentence for it
  bool counted = false;  // the hit was recorded all the same
  bool held = false;     // no fault in the set-up: a file was held by another process
};

// The request that a server makes of the URL path scriptName (a program's
// path; its last component stands for the counter's file name) with the
// host name host, as the bridge writes it into a data file.
RequestContext RequestForUrl(std::string_view scriptName, std::string_view host);

// What the document directory's resolution left (trace, and the directory
// it made): no ServerRoot, or a directory too long for the file names.
Cause DocumentDirectoryCause(const DocumentDirectoryTrace& trace, const std::string& docDir);

// One step each: kNone when it finds nothing wrong. who names the user in
// a refusal's why: "the server" (the bridge runs as the server's user) or
// "the check". TemplateCause leaves the template's bytes in bytes.
Cause DirectoryCause(const std::string& dir);
// what names the log in the sentence: the hit log, or the crawlers' log
// beside it, which the checker reads the same way.
Cause LogCause(const std::string& logPath, const char* who, const char* what = "the hit log");
Cause TemplateCause(const std::string& templatePath, const char* who, std::string* bytes = nullptr);

// The first cause in the order of a request: registry, document directory,
// counter directory, hit log, template; then a log or a template held alone
// by another process this moment (held). kNone when everything is in order
// now. docDir gets the document directory where one was found.
Cause FindCause(const RequestContext& ctx, const char* who, std::string* docDir = nullptr);

// "path: error: why", the parts that are there; the checker's sentence where
// the cause has no path.
std::string CauseText(const Cause& cause);

}  // namespace check
