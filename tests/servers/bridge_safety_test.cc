// The bridge on a real lighttpd with the shipped configuration, met as the
// open internet meets it: visitors, probes, crawlers, oversized posts. What
// is counted, what is answered without the counter, and what the page and
// the log keep of a visitor.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/testing/test_process.h"
#include "tools/testing/test_server.h"

namespace {

using testkit::Lines;
using testkit::ReadFile;

constexpr char kTemplate[] = "<p>~~~~~</p>";

// Agents of real browsers, desktop and phone, which must be counted.
constexpr const char* kBrowsers[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36 Edg/120.0.2210.91",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0.6099.119 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 "
    "Chrome/115.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
    "Safari/537.36",
    "Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0",
    "Mozilla/5.0 (Linux; Android 11; CUBOT X30) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 Mobile "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 "
    "YaBrowser/23.11.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36 OPR/106.0.0.0",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 "
    "Vivaldi/6.5.3206.48",
    "Mozilla/5.0 (Linux; U; Android 10; en-US; RMX2020 Build/QP1A.190711.020) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Version/4.0 Chrome/78.0.3904.108 UCBrowser/13.4.0.1306 Mobile Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 "
    "Brave/120",
    "Lynx/2.9.0dev.10 libwww-FM/2.14 SSL-MM/1.4.1 GNUTLS/3.7.8",
};

// Agents of search engines, SEO tools, link previews, monitors and
// headless browsers, none of which may be counted.
constexpr const char* kCrawlers[] = {
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm) "
    "Chrome/116.0.1938.76 Safari/537.36",
    "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
    "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
    "DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)",
    "Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)",
    "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
    "Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)",
    "Mozilla/5.0 (compatible; MJ12bot/v1.4.8; http://mj12bot.com/)",
    "Screaming Frog SEO Spider/19.4",
    "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
    "Twitterbot/1.0",
    "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.0; +https://openai.com/gptbot)",
    "Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 (compatible; "
    "Bytespider; spider-feedback@bytedance.com)",
    "Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)",
    "Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)",
    "Mozilla/5.0 (compatible; StatusCake)",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.6099.109 "
    "Safari/537.36",
    "Mozilla/5.0 (Unknown; Linux x86_64) AppleWebKit/538.1 (KHTML, like Gecko) PhantomJS/2.1.1 Safari/538.1",
    "Mozilla/5.0 (Linux; Android 11; moto g power (2022)) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/119.0.0.0 Mobile Safari/537.36 Chrome-Lighthouse",
};

// Names made in dir by another process while it is watched.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreationWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // What was created until now. The bridge has ended when its response is
  // complete, and the kernel queues each event as the call happens.
  std::vector<std::string> Created() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

class BridgeSafetyTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testkit::Lighttpd::Available(&why)) GTEST_SKIP() << why;
  }
  void Start(const std::vector<std::string>& env = {}) {
    std::string why;
    ASSERT_TRUE(site_.Start(kTemplate, &why, env)) << why;
  }
  void TearDown() override {
    if (HasFailure() && !site_.dir.empty()) std::cerr << "lighttpd's error log:\n" << site_.server.ErrorLog();
    if (!site_.tmp.empty()) {
      EXPECT_EQ(site_.LeftInTmp(), std::vector<std::string>{});
    }
  }
  std::vector<std::string> LogLines() { return Lines(ReadFile(site_.counter + "access.dat")); }
  testkit::HttpResponse Get(const std::string& userAgent) {
    return testkit::HttpRequest(site_.server.port(), "GET", site_.Target(), "User-Agent: " + userAgent + "\r\n");
  }

  testkit::ServedSite site_;
};

TEST_F(BridgeSafetyTest, WhatIsCountedAndWhatIsAnsweredWithoutTheCounter) {
  Start();
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const struct Case {
    const char* name;
    const char* method;
    std::string headers;
    std::string body;
    int status;
    bool counted;
    bool stored;         // the bridge made its private directory
    const char* header;  // a header line the response must carry
    const char* page;    // the whole body, or nullptr: a counted page
  } cases[] = {
      {"a visit", "GET", "", "", 200, true, true, "Content-Type: text/html\r\n", nullptr},
      {"a probe with HEAD", "HEAD", "", "", 200, false, false, "Content-Type: text/html\r\n", ""},
      {"a search engine", "GET", "User-Agent: Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)\r\n",
       "", 200, false, false, "X-Robots-Tag: noindex\r\n", nullptr},
      {"a form's post", "POST", form, "name=value", 200, true, true, "Content-Type: text/html\r\n", nullptr},
      {"a post of the limit", "POST", form, std::string(65536, 'x'), 200, true, true, "Content-Type: text/html\r\n",
       nullptr},
      {"a post over the limit", "POST", form, std::string(65537, 'x'), 413, false, false,
       "Content-Type: text/plain\r\n", "The request's content is too large.\n"},
  };
  std::size_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreationWatch watch(site_.tmp);
    ASSERT_TRUE(watch.ok());
    const auto r = testkit::HttpRequest(site_.server.port(), c.method, site_.Target(), c.headers, c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.headers << r.body;
    EXPECT_NE(r.headers.find(c.header), std::string::npos) << r.headers;
    if (c.counted) ++counted;
    EXPECT_EQ(LogLines().size(), counted);
    if (c.page != nullptr) {
      EXPECT_EQ(r.body, c.page);
    } else if (c.counted) {
      EXPECT_NE(r.body.find(std::to_string(counted) + "<br>Last accessed by "), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body.find("Last accessed"), std::string::npos) << r.body;
    }
    EXPECT_EQ(!watch.Created().empty(), c.stored);
  }
}

TEST_F(BridgeSafetyTest, BrowsersAreCountedAndCrawlersAreNot) {
  Start();
  std::size_t counted = 0;
  for (const char* agent : kBrowsers) {
    SCOPED_TRACE(agent);
    const auto r = Get(agent);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.find("X-Robots-Tag"), std::string::npos) << r.headers;
    EXPECT_EQ(LogLines().size(), ++counted);
  }
  for (const char* agent : kCrawlers) {
    SCOPED_TRACE(agent);
    const auto r = Get(agent);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("\r\nX-Robots-Tag: noindex\r\n"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body.find("Last accessed"), std::string::npos) << r.body;
    EXPECT_EQ(LogLines().size(), counted);
  }
}

// The administrator's switches: another list, or every agent counted.
TEST_F(BridgeSafetyTest, TheCrawlerListCanBeReplacedOrTurnedOff) {
  const std::string dir = testkit::MakeTempDir("crawlers");
  testkit::WriteFile(dir + "/crawlers.txt", "# ours only\nExampleFetcher\n");
  testkit::GiveToServerUser(dir);
  Start({"LUMENO_CGI_CRAWLERS=" + dir + "/crawlers.txt"});
  EXPECT_NE(Get("ExampleFetcher/1.0").headers.find("\r\nX-Robots-Tag: noindex\r\n"), std::string::npos);
  EXPECT_EQ(LogLines().size(), 0u);
  EXPECT_EQ(Get(kCrawlers[0]).headers.find("X-Robots-Tag"), std::string::npos);
  EXPECT_EQ(LogLines().size(), 1u);
  testkit::RemoveTree(dir);

  testkit::ServedSite counting;
  std::string why;
  ASSERT_TRUE(counting.Start(kTemplate, &why, {"LUMENO_CGI_CRAWLERS=count"})) << why;
  for (const char* agent : kCrawlers) {
    const auto r = testkit::HttpRequest(counting.server.port(), "GET", counting.Target(),
                                         std::string("User-Agent: ") + agent + "\r\n");
    EXPECT_EQ(r.headers.find("X-Robots-Tag"), std::string::npos) << agent;
  }
  EXPECT_EQ(Lines(ReadFile(counting.counter + "access.dat")).size(), std::size(kCrawlers));
}

// The page shows the previous visitor to everyone, and the log keeps every
// visitor: masked, both hold the network, not the visitor.
TEST_F(BridgeSafetyTest, TheAddressIsMaskedOnThePageAndInTheLogUnlessFull) {
  const struct {
    std::vector<std::string> env;
    const char* shown;
  } cases[] = {
      {{"LUMENO_CGI_ADDRESSES=masked"}, "127.0.0.0"},
      {{"LUMENO_CGI_ADDRESSES=full"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    testkit::ServedSite site;
    std::string why;
    ASSERT_TRUE(site.Start(kTemplate, &why, c.env)) << why;
    testkit::HttpRequest(site.server.port(), "GET", site.Target());
    const auto second = testkit::HttpRequest(site.server.port(), "GET", site.Target());
    ASSERT_TRUE(second.ok);
    const auto lines = Lines(ReadFile(site.counter + "access.dat"));
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      testkit::LogRecord record;
      EXPECT_TRUE(testkit::ParseLogRecord(line, c.shown, record)) << line;
    }
    EXPECT_NE(second.body.find(std::string("<br>Last accessed by ") + c.shown + " on "), std::string::npos)
        << second.body;
    EXPECT_NE(second.body.find(std::string("<br>Current visitor:") + c.shown + "</p>"), std::string::npos)
        << second.body;
    const std::string log = ReadFile(site.counter + "access.dat");
    if (std::string(c.shown) != "127.0.0.1") {
      EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
    }
  }
}

// A counter that leaves its header alone failed: the visitor gets a short
// 502 that says the visit was counted, and the server's log a line that
// names the missing template.
TEST_F(BridgeSafetyTest, AMissingTemplateIsABadGatewayWithALogLine) {
  Start();
  ASSERT_EQ(::unlink((site_.counter + "pagcnt.html").c_str()), 0);
  const auto r = testkit::HttpRequest(site_.server.port(), "GET", site_.Target());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 502) << r.headers << r.body;
  EXPECT_EQ(r.body, "This visit was counted, but its page can't be shown.\n");
  EXPECT_EQ(LogLines().size(), 1u) << "the hit was recorded before the template was opened";
  // The shipped example sends the bridge's standard error to the breakage
  // log, which lighttpd may write after the response went out: wait for it.
  std::string log;
  testkit::WaitUntil(
      [&] { return (log = ReadFile(site_.dir + "/breakage.log")).find("pagcnt.html") != std::string::npos; });
  EXPECT_NE(log.find("Z lumeno-cgi: " + site_.Target() + ": " + site_.counter +
                     "pagcnt.html: No such file or directory (the hit was counted, no page shown)"),
            std::string::npos)
      << log;
}

}  // namespace
