#include "tools/web/crawlers.h"

#include "tools/web/crawlers_builtin.h"

namespace web {

namespace {

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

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

std::string CrawlerResponse() {
  return "Status: 200 OK\n"
         "Content-Type: text/html\n"
         "X-Robots-Tag: noindex\n\n"
         "<!DOCTYPE html><html><head><meta name=\"robots\" content=\"noindex\"><title>Counter</title></head>"
         "<body><p>This counter counts visitors, not crawlers.</p></body></html>\n";
}

}  // namespace web
