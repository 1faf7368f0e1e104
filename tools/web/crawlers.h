// The crawler list: which User-Agents are crawlers, for every program that
// serves the counter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// User-Agent patterns of crawlers, each with the crawler's name: one
// "pattern = Name" a line, the pattern matched anywhere in the agent without
// regard to case; blank lines and lines that begin with '#' are ignored, as
// are blanks around pattern and name. A line without " = " (a list of older
// releases) is a pattern named after itself. A name is what a log's host
// field can hold: letters, digits and ". _ -", at most kNameLimit of them;
// any other character becomes '-'. Parsing never fails.
class CrawlerList {
 public:
  static constexpr std::size_t kNameLimit = 63;

  // The list that ships with the counter (its examples' crawlers.txt).
  static CrawlerList BuiltIn();
  static CrawlerList Parse(std::string_view text);

  // The name of the crawler that the agent is, of the longest pattern that
  // matches it (the first of them on a tie), so that a named crawler wins
  // over a generic pattern; empty for an agent that matches none.
  std::string Name(std::string_view userAgent) const;
  bool Matches(std::string_view userAgent) const { return !Name(userAgent).empty(); }
  std::size_t size() const { return patterns_.size(); }

 private:
  struct Pattern {
    std::string text;  // folded to lower case
    std::string name;
  };
  std::vector<Pattern> patterns_;
};

// The answer to a crawler, in place of a counted page: status 200, kept
// out of search indexes.
std::string CrawlerResponse();

}  // namespace web
