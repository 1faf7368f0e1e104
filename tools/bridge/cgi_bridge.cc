#include "tools/bridge/cgi_bridge.h"

#include <cstring>

#include "hitlog/names.h"

namespace cgi {

namespace {

constexpr std::size_t kMaxTempRoot = 200;  // + "/lumeno-cgi.XXXXXX/output.html" stays below 256

struct Key {
  const char* name;
  const char* variable;  // nullptr: filled by the bridge
};

// In the order a Windows server writes them.
constexpr Key kCgiKeys[] = {
    {"Request Protocol", "SERVER_PROTOCOL"},
    {"Request Method", "REQUEST_METHOD"},
    {"Executable Path", nullptr},
    {"Logical Path", "PATH_INFO"},
    {"Physical Path", "PATH_TRANSLATED"},
    {"Query String", "QUERY_STRING"},
    {"Server Software", "SERVER_SOFTWARE"},
    {"Server Name", "SERVER_NAME"},
    {"Server Port", "SERVER_PORT"},
    {"Remote Host", "REMOTE_HOST"},
    {"Remote Address", "REMOTE_ADDR"},
    {"Referer", "HTTP_REFERER"},
    {"User Agent", "HTTP_USER_AGENT"},
    {"Content Type", "CONTENT_TYPE"},
    {"Content Length", nullptr},
};

void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  static const char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else if (quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
}

void AddLine(std::string& text, const char* key, std::string_view value) {
  text += key;
  text += '=';
  text += OneLine(value);
  text += "\r\n";
}

}  // namespace

std::string OneLine(std::string_view value) {
  std::string line(value);
  for (char& c : line) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return line;
}

std::string DataFileText(const Environment& env, const DataFileFields& fields) {
  auto get = [&env](const char* name) -> std::string_view {
    const char* value = env(name);
    return value ? value : "";
  };
  const web::LoggedVisitor visitor =
      web::VisitorFor(fields.addresses, env("REMOTE_ADDR"), env("REMOTE_HOST"), fields.token);
  std::string text = "[CGI]\r\n";
  for (const Key& key : kCgiKeys) {
    if (key.variable && std::strcmp(key.variable, "REMOTE_HOST") == 0) {
      AddLine(text, key.name, visitor.host);
    } else if (key.variable && std::strcmp(key.variable, "REMOTE_ADDR") == 0) {
      AddLine(text, key.name, visitor.address);
    } else if (key.variable) {
      AddLine(text, key.name, get(key.variable));
    } else if (std::strcmp(key.name, "Executable Path") == 0) {
      AddLine(text, key.name, ExecutablePathFor(get("SCRIPT_NAME")));
    } else {
      AddLine(text, key.name, std::to_string(fields.contentLength));
    }
  }
  text += "[System]\r\n";
  AddLine(text, "Output File", fields.outputFile);
  AddLine(text, "Content File", fields.contentFile);
  AddLine(text, "GMT Offset", std::to_string(fields.gmtOffset));
  return text;
}

bool ParseContentLength(const char* text, std::uint64_t& length) {
  if (text == nullptr || *text == '\0') return false;
  std::uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  length = value;
  return true;
}

int ParseTimeoutSeconds(const char* text, int defaultSeconds) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 4) return defaultSeconds;
  int value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return defaultSeconds;
    value = value * 10 + (*p - '0');
  }
  return value >= 1 && value <= 3600 ? value : defaultSeconds;
}

std::uint64_t ParseByteLimit(const char* text, std::uint64_t defaultBytes) {
  std::uint64_t value = 0;
  return ParseContentLength(text, value) ? value : defaultBytes;
}

std::string TempRoot(const char* tmpdir) {
  std::string root = tmpdir ? tmpdir : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  bool usable = !root.empty() && root[0] == '/' && root.size() <= kMaxTempRoot;
  for (char c : root) {
    // The counter takes its data file's path as the first run of
    // non-blank characters of its command line.
    if (c == ' ' || (c >= '\t' && c <= '\r')) usable = false;
  }
  if (root == "/") usable = false;
  return usable ? root : std::string("/tmp");
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) line += ' ';
    // The program's path: a file name holds no quote, so none to escape.
    if (i == 0) {
      line += '"' + arg + '"';
      continue;
    }
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only in front of a quote: there each is doubled.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

bool HasHeaderBlock(std::string_view head) {
  return head.find("\n\n") != std::string_view::npos || head.find("\n\r\n") != std::string_view::npos;
}

std::size_t BodyStart(std::string_view head) {
  const std::size_t lf = head.find("\n\n"), crlf = head.find("\n\r\n");
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return std::string_view::npos;
  if (crlf == std::string_view::npos || (lf != std::string_view::npos && lf < crlf)) return lf + 2;
  return crlf + 3;
}

std::string ProblemResponse(int status, std::string_view reason, std::string_view text) {
  std::string response = "Status: " + std::to_string(status) + " " + std::string(reason) + "\n";
  response += "Content-Type: text/plain\n\n";
  response += text;
  response += "\n";
  return response;
}

std::string LogLineText(const LogLine& line) {
  std::string text = "lumeno-cgi: ";
  AppendEscaped(text, line.what, false);
  if (line.call) {
    text += ": ";
    text += line.call;
    text += "(";
    if (!line.path.empty()) {
      text += '"';
      AppendEscaped(text, line.path, true);
      text += '"';
    }
    text += ")";
  }
  if (line.osError != 0) {
    text += ": ";
    AppendEscaped(text, line.errorText, false);
    text += " (error " + std::to_string(line.osError) + ")";
  }
  return text;
}

}  // namespace cgi
