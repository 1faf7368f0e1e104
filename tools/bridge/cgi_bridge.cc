#include "tools/bridge/cgi_bridge.h"

#include <cstring>

#include "hitlog/names.h"
#include "tools/bridge/crawlers_builtin.h"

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

// Four decimal bytes, as a server writes an IPv4 address.
bool ParseIPv4(std::string_view text, unsigned char bytes[4]) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    bytes[i] = static_cast<unsigned char>(value);
  }
  return at == text.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The eight groups of an IPv6 address in any of its written forms: "::"
// once, an IPv4 address in the last 32 bits, a zone after '%' (dropped).
bool ParseIPv6(std::string_view text, unsigned groups[8]) {
  if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  unsigned head[8], tail[8];
  int heads = 0, tails = 0;
  bool gap = false;
  std::size_t at = 0;
  if (text.substr(0, 2) == "::") {
    gap = true;
    at = 2;
  }
  while (at < text.size()) {
    unsigned* into = gap ? tail : head;
    int& count = gap ? tails : heads;
    if (heads + tails >= 8) return false;
    // An IPv4 address ends the text and takes two groups.
    const std::size_t next = text.find(':', at);
    if (next == std::string_view::npos && text.find('.', at) != std::string_view::npos) {
      unsigned char v4[4];
      if (heads + tails > 6 || !ParseIPv4(text.substr(at), v4)) return false;
      into[count++] = (v4[0] << 8) | v4[1];
      into[count++] = (v4[2] << 8) | v4[3];
      at = text.size();
      break;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && HexDigit(text[at]) >= 0; ++at, ++digits) {
      if (digits == 4) return false;
      value = value * 16 + static_cast<unsigned>(HexDigit(text[at]));
    }
    if (digits == 0) return false;
    into[count++] = value;
    if (at == text.size()) break;
    if (text[at] != ':') return false;
    ++at;
    if (at < text.size() && text[at] == ':') {
      if (gap) return false;
      gap = true;
      ++at;
    } else if (at == text.size()) {
      return false;  // a lone ':' at the end
    }
  }
  if (gap ? heads + tails > 7 : heads != 8) return false;
  for (int i = 0; i < 8; ++i) groups[i] = 0;
  for (int i = 0; i < heads; ++i) groups[i] = head[i];
  for (int i = 0; i < tails; ++i) groups[8 - tails + i] = tail[i];
  return true;
}

std::string IPv4Network(const unsigned char bytes[4]) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + ".0";
}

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

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

Addresses ParseAddresses(const char* text) {
  return text != nullptr && std::strcmp(text, "full") == 0 ? Addresses::full : Addresses::masked;
}

std::string MaskAddress(std::string_view address) {
  unsigned char v4[4];
  if (ParseIPv4(address, v4)) return IPv4Network(v4);
  unsigned groups[8];
  if (!ParseIPv6(address, groups)) return std::string();
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xffff) {
    const unsigned char mapped[4] = {static_cast<unsigned char>(groups[6] >> 8),
                                     static_cast<unsigned char>(groups[6] & 0xff),
                                     static_cast<unsigned char>(groups[7] >> 8),
                                     static_cast<unsigned char>(groups[7] & 0xff)};
    return "::ffff:" + IPv4Network(mapped);
  }
  // The zeros that follow the third group are the longest run, so "::"
  // takes them all (the text form of RFC 5952).
  int kept = 3;
  while (kept > 0 && groups[kept - 1] == 0) --kept;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < kept; ++i) {
    if (i > 0) text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 15;
      if (digit != 0 || started || shift == 0) {
        text += kHex[digit];
        started = true;
      }
    }
  }
  return text + "::";
}

std::string ExecutablePathFor(std::string_view scriptName) {
  const std::size_t slash = scriptName.rfind('/');
  std::string path = slash == std::string_view::npos ? std::string("/") : std::string(scriptName.substr(0, slash + 1));
  return path + kProgramName;
}

std::string DataFileText(const Environment& env, const DataFileFields& fields) {
  auto get = [&env](const char* name) -> std::string_view {
    const char* value = env(name);
    return value ? value : "";
  };
  std::string text = "[CGI]\r\n";
  for (const Key& key : kCgiKeys) {
    if (key.variable && fields.addresses == Addresses::masked && std::strcmp(key.variable, "REMOTE_HOST") == 0) {
      AddLine(text, key.name, "");
    } else if (key.variable && fields.addresses == Addresses::masked &&
               std::strcmp(key.variable, "REMOTE_ADDR") == 0) {
      AddLine(text, key.name, MaskAddress(get(key.variable)));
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

std::string CrawlerResponse() {
  return "Status: 200 OK\n"
         "Content-Type: text/html\n"
         "X-Robots-Tag: noindex\n\n"
         "<!DOCTYPE html><html><head><meta name=\"robots\" content=\"noindex\"><title>Counter</title></head>"
         "<body><p>This counter counts visitors, not crawlers.</p></body></html>\n";
}

CrawlerList CrawlerList::BuiltIn() { return Parse(kBuiltInCrawlers); }

CrawlerList CrawlerList::Parse(std::string_view text) {
  CrawlerList list;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string pattern(line);
    for (char& c : pattern) c = FoldCase(c);
    list.patterns_.push_back(std::move(pattern));
  }
  return list;
}

bool CrawlerList::Matches(std::string_view userAgent) const {
  std::string agent(userAgent);
  for (char& c : agent) c = FoldCase(c);
  for (const std::string& pattern : patterns_) {
    if (agent.find(pattern) != std::string::npos) return true;
  }
  return false;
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
