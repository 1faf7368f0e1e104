#include "tools/web/crawlers.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/testing/test.h"

namespace web {
namespace {

TEST(CrawlerList, PatternsMatchAnywhereWhateverTheCase) {
  const CrawlerList list = CrawlerList::Parse(
      "# a comment\r\n"
      "\n"
      "  ExampleBot  \r\n"
      "monitor/\n"
      "   # indented comment\n"
      "last-without-line-end");
  EXPECT_EQ(list.size(), 3u);
  const std::pair<const char*, bool> cases[] = {
      {"Mozilla/5.0 (compatible; examplebot/1.0)", true},
      {"EXAMPLEBOT", true},
      {"Site Monitor/2", true},
      {"x LAST-WITHOUT-LINE-END y", true},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0", false},
      {"a comment", false},
      {"", false},
  };
  for (const auto& [agent, crawler] : cases) EXPECT_EQ(list.Matches(agent), crawler) << agent;
  EXPECT_FALSE(CrawlerList::Parse("").Matches("Googlebot"));
  // The built-in list is the shipped file, read the same way.
  EXPECT_EQ(CrawlerList::BuiltIn().size(),
            CrawlerList::Parse(testkit::ReadFile(LUMENO_TEST_EXAMPLES "/crawlers.txt")).size());
  EXPECT_GT(CrawlerList::BuiltIn().size(), 50u);
  EXPECT_EQ(CrawlerResponse().rfind("Status: 200 OK\nContent-Type: text/html\nX-Robots-Tag: noindex\n\n", 0), 0u);
}

}  // namespace
}  // namespace web
