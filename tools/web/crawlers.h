// The crawler list: which User-Agents are crawlers, for every program that
// serves the counter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// User-Agent patterns of crawlers: one pattern a line, matched anywhere in
// the agent without regard to case; blank lines and lines that begin with
// '#' are ignored, as are blanks around a pattern. Parsing never fails.
class CrawlerList {
 public:
  // The list that ships with the counter (its examples' crawlers.txt).
  static CrawlerList BuiltIn();
  static CrawlerList Parse(std::string_view text);

  bool Matches(std::string_view userAgent) const;
  std::size_t size() const { return patterns_.size(); }

 private:
  std::vector<std::string> patterns_;  // folded to lower case
};

// The answer to a crawler, in place of a counted page: status 200, kept
// out of search indexes.
std::string CrawlerResponse();

}  // namespace web
