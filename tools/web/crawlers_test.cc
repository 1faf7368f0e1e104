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
      "monitor/ = Site Monitor\n"
      "   # indented comment\n"
      "bot/ = Other\n"
      " = Nameless\n"
      "bare = \n"
      "example = Ex<ample>\n"
      "last-without-line-end");
  EXPECT_EQ(list.size(), 6u);
  const std::pair<const char*, const char*> cases[] = {
      {"Mozilla/5.0 (compatible; examplebot/1.0)", "ExampleBot"},  // an old line: named after itself
      {"EXAMPLEBOT", "ExampleBot"},
      {"Site Monitor/2", "Site-Monitor"},  // a name holds no blank
      {"x LAST-WITHOUT-LINE-END y", "last-without-line-end"},
      {"somebot/3", "Other"},
      {"an example", "Ex-ample-"},
      {"bare", "bare"},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0", ""},
      {"a comment", ""},
      {"Nameless", ""},
      {"", ""},
  };
  for (const auto& [agent, name] : cases) {
    EXPECT_EQ(list.Name(agent), name) << agent;
    EXPECT_EQ(list.Matches(agent), *name != '\0') << agent;
  }
  EXPECT_FALSE(CrawlerList::Parse("").Matches("Googlebot"));
  const std::string longName(100, 'n');
  EXPECT_EQ(CrawlerList::Parse("x = " + longName).Name("x"), longName.substr(0, CrawlerList::kNameLimit));
  // The built-in list is the shipped file, read the same way.
  EXPECT_EQ(CrawlerList::BuiltIn().size(),
            CrawlerList::Parse(testkit::ReadFile(LUMENO_TEST_EXAMPLES "/crawlers.txt")).size());
  EXPECT_GT(CrawlerList::BuiltIn().size(), 100u);
  EXPECT_EQ(CrawlerResponse().rfind("Status: 200 OK\nContent-Type: text/html\nX-Robots-Tag: noindex\n\n", 0), 0u);
}

// Agents as they arrive, and what the shipped list makes of them: the named
// crawler, not the generic pattern that also matches; browsers untouched.
TEST(CrawlerList, TheShippedListNamesRealAgents) {
  const std::pair<const char*, const char*> cases[] = {
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; +https://openai.com/gptbot)",
       "GPTBot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; ChatGPT-User/1.0; +https://openai.com/bot",
       "ChatGPT-User"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; OAI-SearchBot/1.0; "
       "+https://openai.com/searchbot",
       "OAI-SearchBot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; +claudebot@anthropic.com)",
       "ClaudeBot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Claude-User/1.0; +Claude-User@anthropic.com)",
       "Claude-User"},
      {"CCBot/2.0 (https://commoncrawl.org/faq/)", "CCBot"},
      {"Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 (compatible; "
       "Bytespider; spider-feedback@bytedance.com)",
       "Bytespider"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; PerplexityBot/1.0; "
       "+https://perplexity.ai/perplexitybot)",
       "PerplexityBot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Perplexity-User/1.0; "
       "+https://perplexity.ai/perplexity-user)",
       "Perplexity-User"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.1.1 "
       "Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)",
       "Applebot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Amazonbot/0.1; "
       "+https://developer.amazon.com/support/amazonbot) Chrome/119.0.6045.214 Safari/537.36",
       "Amazonbot"},
      {"meta-externalagent/1.1 (+https://developers.facebook.com/docs/sharing/webmasters/crawler)",
       "meta-externalagent"},
      {"Mozilla/5.0 (compatible; Diffbot/3.0; +http://www.diffbot.com)", "Diffbot"},
      {"Mozilla/5.0 (compatible; YouBot (+http://www.you.com))", "YouBot"},
      {"DuckAssistBot/1.2; (+http://duckduckgo.com/duckassistbot.html)", "DuckAssistBot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; +http://www.google.com/bot.html) "
       "Chrome/131.0.6778.204 Safari/537.36",
       "Googlebot"},
      {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", "bingbot"},
      {"Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)", "YandexBot"},
      {"DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)", "DuckDuckBot"},
      {"Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", "Slackbot"},
      {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", "facebookexternalhit"},
      {"Twitterbot/1.0", "Twitterbot"},
      {"Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)", "Discordbot"},
      {"Mozilla/5.0 (compatible; SomeNewBot/0.1; +https://example.com/bot)", "Other"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 "
       "Safari/537.36",
       "HeadlessChrome"},
      // Browsers.
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36",
       ""},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", ""},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/18.1 Mobile/15E148 Safari/604.1",
       ""},
      {"Mozilla/5.0 (Linux; Android 13; Cubot KingKong 9) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
       "Mobile Safari/537.36",
       ""},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36 Edg/131.0.0.0",
       ""},
  };
  const CrawlerList list = CrawlerList::BuiltIn();
  for (const auto& [agent, name] : cases) EXPECT_EQ(list.Name(agent), name) << agent;
}

}  // namespace
}  // namespace web
