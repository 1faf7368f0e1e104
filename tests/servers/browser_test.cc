// The counter's page in a real browser: Debian's Chromium, headless, on a
// closed network, in front of each installed web server and the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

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
    StartSite(kTemplate, {"LUMENO_CGI_CRAWLERS=count"});
    if (IsSkipped() || HasFatalFailure()) return;
    profile_ = testkit::MakeTempDir("chromium");
  }
  void TearDown() override {
    ServerKindTest::TearDown();
    if (!profile_.empty()) testkit::RemoveTree(profile_);
  }

  testkit::RunResult Chromium(const std::string& what) {
    std::vector<std::string> argv = {kChromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-dev-shm-usage", "--disable-breakpad",
                                     "--no-default-browser-check", "--user-data-dir=" + profile_ + "/profile"};
    // The sandbox can't run as root; anyone else keeps it.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back(what);
    argv.push_back(site_.Url());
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

INSTANTIATE_TEST_SUITE_P(Servers, BrowserTest, testing::ValuesIn(testkit::ServerKindNames()),
                         [](const testing::TestParamInfo<std::string>& kind) { return kind.param; });

}  // namespace
