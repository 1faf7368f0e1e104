#include "tools/web/crawlers.h"

#include "tools/web/crawlers_builtin.h"

namespace web {

namespace {

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The '=' that stands apart: blanks or a line's end on either side.
std::size_t NameSeparator(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '=' && (at == 0 || blank(line[at - 1])) && (at + 1 == line.size() || blank(line[at + 1])))
      return at;
  }
  return std::string_view::npos;
}

// A name as one field of a log record, never empty.
std::string SafeName(std::string_view text) {
  std::string name(text.substr(0, CrawlerList::kNameLimit));
  for (char& c : name) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!safe) c = '-';
  }
  return name;
}

}  // namespace

CrawlerList CrawlerList::BuiltIn() { return Parse(kBuiltInCrawlers); }

CrawlerList CrawlerList::Parse(std::string_view text) {
  CrawlerList list;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view name = line;
    if (const std::size_t eq = NameSeparator(line); eq != std::string_view::npos) {
      name = Trim(line.substr(eq + 1));
      line = Trim(line.substr(0, eq));
      if (line.empty()) continue;
      if (name.empty()) name = line;
    }
    Pattern pattern{std::string(line), SafeName(name)};
    for (char& c : pattern.text) c = FoldCase(c);
    list.patterns_.push_back(std::move(pattern));
  }
  return list;
}

std::string CrawlerList::Name(std::string_view userAgent) const {
  std::string agent(userAgent);
  for (char& c : agent) c = FoldCase(c);
  const Pattern* best = nullptr;
  for (const Pattern& pattern : patterns_) {
    if ((best == nullptr || pattern.text.size() > best->text.size()) && agent.find(pattern.text) != std::string::npos)
      best = &pattern;
  }
  return best ? best->name : std::string();
}

std::string CrawlerResponse() {
  return "Status: 200 OK\n"
         "Content-Type: text/html\n"
         "X-Robots-Tag: noindex\n\n"
         "<!DOCTYPE html><html><head><meta name=\"robots\" content=\"noindex\"><title>Counter</title></head>"
         "<body><p>This counter counts visitors, not crawlers.</p></body></html>\n";
}

}  // namespace web
