// The server's side of Windows CGI, played for one standard CGI request:
// the data file made from the CGI environment, and the texts around it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/web/count_request.h"
#include "tools/web/visitor_address.h"

namespace cgi {

// The header block that the counter writes first, whatever follows.
inline constexpr char kCounterHeader[] = "Content-Type: text/html\n\n";

// The names of the request's files inside its private directory.
inline constexpr char kDataFileName[] = "request.ini";
inline constexpr char kContentFileName[] = "content.bin";
inline constexpr char kOutputFileName[] = "output.html";

// A value as one line of the data file: CR, LF and NUL each become a blank,
// so no value can end its line and start a key or a section of its own.
std::string OneLine(std::string_view value);

using web::ExecutablePathFor;

// Looks up a CGI variable; nullptr when it isn't set.
using Environment = std::function<const char*(const char*)>;

struct DataFileFields {
  std::string contentFile;
  std::string outputFile;
  std::uint64_t contentLength = 0;  // bytes actually stored in the content file
  std::int64_t gmtOffset = 0;       // seconds to add to UTC for local time
  web::Addresses addresses = web::Addresses::masked;
  std::string token;  // the visitor's token, for Addresses::token
};

// The data file's text, sections [CGI] and [System], lines ending in CR LF.
// Tokens and masked addresses leave Remote Host empty, so that the counter
// takes the token or the masked Remote Address for its visitor.
std::string DataFileText(const Environment& env, const DataFileFields& fields);

// CONTENT_LENGTH: decimal digits only; false for anything else.
bool ParseContentLength(const char* text, std::uint64_t& length);

// LUMENO_CGI_TIMEOUT: whole seconds from 1 to 3600; else the default.
int ParseTimeoutSeconds(const char* text, int defaultSeconds);

// LUMENO_CGI_MAX_BODY: a number of bytes, decimal digits only; else the
// default.
std::uint64_t ParseByteLimit(const char* text, std::uint64_t defaultBytes);

// Where the private directory goes: TMPDIR when it is an absolute path that
// the counter can take from its command line (no blanks) and that leaves
// room for the file names (the counter keeps 255 characters of the output
// file's path); /tmp otherwise. Never ends in '/'.
std::string TempRoot(const char* tmpdir);

// A Windows command line that hands a program args (args[0] is its path)
// as its C run-time splits them: the program's path always in double
// quotes, every other argument in quotes only where it needs them (blanks,
// tabs, quotes, or empty), with backslashes doubled before a quote. A path
// without blanks stays bare, as the counter takes its data file's path.
std::string WindowsCommandLine(const std::vector<std::string>& args);

// True when the bytes hold the blank line that ends a CGI header block.
bool HasHeaderBlock(std::string_view head);

// Where what follows the header block begins; npos without one.
std::size_t BodyStart(std::string_view head);

// A whole CGI response of the bridge's own: status line and a plain text.
std::string ProblemResponse(int status, std::string_view reason, std::string_view text);

// One line of the bridge's log, of the same shape on every system: what
// went wrong, the call that failed with the path it was given, the
// system's text for the error and its number.
struct LogLine {
  std::string what;
  const char* call = nullptr;  // nullptr: no call failed
  std::string path;            // what the call was given; may be empty
  int osError = 0;             // 0: no system error
  std::string errorText;       // the system's text for osError
};

// "lumeno-cgi: what: call("path"): text (error N)", the parts that are
// there. Control bytes, quotes and backslashes come out as \xNN, \" and
// \\, so the line stays one line whatever a path or value holds.
std::string LogLineText(const LogLine& line);

}  // namespace cgi
