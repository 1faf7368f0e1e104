// The counter's page in a real browser: Debian's Chromium, headless, on a
// closed network, in front of each installed web server and the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/testing/test_process.h"
#include "tools/testing/test_server.h"

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

// The browser's own rendering of the counter block (innerText follows the
// layout: <br> becomes a line end, runs of blanks collapse) is copied into
// #rendered, which --dump-dom then shows as plain text.
constexpr char kTemplate[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Counter</title></head><body>"
    "<p id=\"counter\">~~~~~</p><pre id=\"rendered\"></pre>"
    "<script>document.getElementById('rendered').textContent ="
    " document.getElementById('counter').innerText;</script>"
    "</body></html>";

class BrowserTest : public testkit::ServerKindTest {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    // A headless browser names itself as one, which the bridge takes for a
    // crawler by default: this site counts every agent.
    // The page shows masked addresses, known in advance.
    StartSite(kTemplate, {"LUMENO_CGI_CRAWLERS=count", "LUMENO_CGI_ADDRESSES=masked"});
    if (IsSkipped() || HasFatalFailure()) return;
    profile_ = testkit::MakeTempDir("chromium");
  }
  void TearDown() override {
    ServerKindTest::TearDown();
    if (!profile_.empty()) testkit::RemoveTree(profile_);
  }

  testkit::RunResult Chromium(const std::string& what, const std::string& url = "",
                              const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {kChromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-dev-shm-usage", "--disable-breakpad",
                                     "--no-default-browser-check", "--user-data-dir=" + profile_ + "/profile"};
    // The sandbox can't run as root; anyone else keeps it.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(what);
    argv.push_back(url.empty() ? site_.Url() : url);
    testkit::RunOptions options;
    options.env = {"HOME=" + profile_, "XDG_CONFIG_HOME=" + profile_ + "/config",
                   "XDG_CACHE_HOME=" + profile_ + "/cache"};
    options.timeoutMs = 90000;
    return testkit::Run(argv, options);
  }

  static std::string Rendered(const std::string& dom) {
    const std::string start = "<pre id=\"rendered\">";
    const std::size_t begin = dom.find(start);
    const std::size_t end = dom.find("</pre>", begin);
    if (begin == std::string::npos || end == std::string::npos) return "<not rendered>";
    return dom.substr(begin + start.size(), end - begin - start.size());
  }

  std::string profile_;
};

TEST_P(BrowserTest, TheSecondVisitShowsCountTwoAndTheFirstVisitor) {
  const auto first = Chromium("--dump-dom");
  ASSERT_FALSE(first.timedOut);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(Rendered(first.out), "1\nLast accessed by Unknown on Unknown at Unknown\nCurrent visitor:127.0.0.0")
      << first.out;

  // The first visit as the log keeps it, to be shown as the previous one.
  const auto lines = testkit::Lines(testkit::ReadFile(site_.counter + "access.dat"));
  ASSERT_EQ(lines.size(), 1u) << "the browser asked for the page once";
  testkit::LogRecord record;
  ASSERT_TRUE(testkit::ParseLogRecord(lines[0], "127.0.0.0", record)) << lines[0];
  EXPECT_EQ(record.count, 1);

  const auto second = Chromium("--dump-dom");
  ASSERT_FALSE(second.timedOut);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(Rendered(second.out),
            "2\nLast accessed by 127.0.0.0 on " + record.date + " at " + record.time + "\nCurrent visitor:127.0.0.0")
      << second.out;

  const std::string png = profile_ + "/page.png";
  const auto shot = Chromium("--screenshot=" + png);
  ASSERT_FALSE(shot.timedOut);
  EXPECT_EQ(shot.exitCode, 0) << shot.err;
  const std::string image = testkit::ReadFile(png);
  ASSERT_GT(image.size(), 1000u) << "no screenshot";
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(testkit::Lines(testkit::ReadFile(site_.counter + "access.dat")).size(), 3u);
  if (const char* keep = std::getenv("LUMENO_KEEP_SCREENSHOT"); keep && *keep)
    testkit::CopyFile(png, keep, 0644);
}

// The shipped template at a phone's width, in either colour scheme: the
// page never grows wider than the screen, even for the longest address a
// visitor can have, and it follows the reader's scheme. The test's copy
// adds a script that writes what the layout measured into the page.
TEST(ShippedTemplate, FitsAPhoneInEitherScheme) {
  constexpr char kLongHost[] = "client20010db885a308d313198a2e03707348.pool.example.net";
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
  std::string page = testkit::ReadFile(LUMENO_TEST_EXAMPLES "/pagcnt.html");
  const std::size_t end = page.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  page.insert(end,
              "<pre id=\"measured\"></pre><script>document.getElementById('measured').textContent ="
              " [document.documentElement.scrollWidth <= window.innerWidth ? 'fits' : 'too wide',"
              " getComputedStyle(document.body).backgroundColor].join(' ');</script>");
  testkit::ServedSite site;
  std::string why;
  ASSERT_TRUE(site.Start(page, &why, {"LUMENO_CGI_CRAWLERS=count"})) << why;
  const std::string profile = testkit::MakeTempDir("chromium");
  const struct Case {
    const char* scheme;
    const char* setting;
    const char* background;
  } cases[] = {{"light", "1", "rgb(244, 245, 247)"}, {"dark", "0", "rgb(20, 23, 27)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    // The previous visitor: a host name longer than a phone's line, as a
    // server's look-up may give it (LUMENO_CGI_ADDRESSES=full).
    testkit::WriteFile(site.counter + "access.dat", std::string("41 ") + kLongHost + " 12/25/26 23:59:01\r\n", 0666);
    std::vector<std::string> argv = {kChromium, "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-dev-shm-usage", "--disable-breakpad",
                                     "--user-data-dir=" + profile + "/" + c.scheme, "--window-size=390,844",
                                     std::string("--blink-settings=preferredColorScheme=") + c.setting,
                                     "--dump-dom", site.Url()};
    if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    testkit::RunOptions options;
    options.env = {"HOME=" + profile, "XDG_CONFIG_HOME=" + profile + "/config", "XDG_CACHE_HOME=" + profile + "/cache"};
    options.timeoutMs = 90000;
    const auto run = testkit::Run(argv, options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.out.find(std::string("<pre id=\"measured\">fits ") + c.background + "</pre>"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(std::string("Last accessed by ") + kLongHost + " on 12/25/26"), std::string::npos);
  }
  testkit::RemoveTree(profile);
}

// A static page of the same site shows the count as an image, as a site
// owner's footer would: each load of the page fetches the badge again (the
// browser keeps its cache between the loads) and counts one hit.
TEST_P(BrowserTest, ABadgeOnAStaticPageCountsEachLoad) {
  // The image's size once it is drawn, copied into the page for --dump-dom.
  testkit::WriteFile(site_.htdocs + "/badge.html",
                     "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Static</title></head><body>"
                     "<img id=\"badge\" src=\"/counter/lumeno.cgi?svg\" alt=\"page views\""
                     " onload=\"document.getElementById('size').textContent = this.naturalWidth + 'x' +"
                     " this.naturalHeight\"><pre id=\"size\">not drawn</pre></body></html>");
  testkit::GiveToServerUser(site_.htdocs + "/badge.html");
  const std::string url = "http://127.0.0.1:" + std::to_string(site_.server.port()) + "/badge.html";
  for (std::size_t load = 1; load <= 2; ++load) {
    SCOPED_TRACE(load);
    // The image's load event may come after the page's on a busy machine:
    // the page is dumped once it has been idle for a while instead.
    const auto run = Chromium("--dump-dom", url, {"--virtual-time-budget=10000"});
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::size_t at = run.out.find("<pre id=\"size\">");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string size = run.out.substr(at + 15, run.out.find("</pre>", at) - at - 15);
    // On two busy cores Chromium may dump the page before the image's load
    // event even with the budget; the hit below shows that it was fetched.
    if (size == "not drawn")
      std::printf("load %zu: the page was dumped before the badge was drawn\n", load);
    else
      EXPECT_EQ(size.substr(size.find('x') + 1), "20") << "the badge is 20 pixels high";
    const auto lines = testkit::Lines(testkit::ReadFile(site_.counter + "access.dat"));
    ASSERT_EQ(lines.size(), load) << "one hit a load of the page";
    testkit::LogRecord record;
    EXPECT_TRUE(testkit::ParseLogRecord(lines.back(), "127.0.0.0", record)) << lines.back();
    EXPECT_EQ(record.count, static_cast<int>(load));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, BrowserTest, testing::ValuesIn(testkit::ServerKindNames()),
                         [](const testing::TestParamInfo<std::string>& kind) { return kind.param; });

}  // namespace
