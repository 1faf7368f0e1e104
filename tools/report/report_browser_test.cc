// The HTML report in a real browser: Debian's Chromium, headless, on a page
// of a month of traffic; on screen and in print.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tools/report/report.h"
#include "tools/testing/test_process.h"

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

class ReportBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    dir_ = testkit::MakeTempDir("report-browser");
  }
  void TearDown() override {
    if (!dir_.empty()) testkit::RemoveTree(dir_);
  }

  testkit::RunResult Chromium(const std::vector<std::string>& what, const std::string& url) {
    std::vector<std::string> argv = {kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--disable-breakpad",
                                     "--no-default-browser-check",
                                     "--user-data-dir=" + dir_ + "/profile"};
    // The sandbox can't run as root; anyone else keeps it.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back(url);
    testkit::RunOptions options;
    options.env = {"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_CACHE_HOME=" + dir_ + "/cache"};
    options.timeoutMs = 90000;
    return testkit::Run(argv, options);
  }

  std::string dir_;
};

// A month of a small site: weekdays busier than weekends, the afternoon
// busier than the night, a restart after a lost log on the 20th.
std::string AMonth() {
  std::string log;
  int count = 0;
  for (int day = 1; day <= 30; ++day) {
    if (day == 20) count = 0;
    const int hits = (day % 7 == 0 || day % 7 == 6 ? 20 : 45) + (day * 37) % 23;
    for (int i = 0; i < hits; ++i) {
      const int hour = (i * 7 + day) % 24 < 8 ? (i * 5) % 24 : 9 + (i * 3 + day) % 12;
      char line[96];
      std::snprintf(line, sizeof line, "%d 192.0.2.%d 11/%02d/26 %02d:%02d:%02d\r\n", ++count,
                    1 + (i * 7 + day * 3) % (8 + day % 17), day, hour, (i * 13) % 60, (i * 29) % 60);
      log += line;
    }
  }
  return log + "garbage line\r\n";
}

TEST_F(ReportBrowserTest, TheMonthReadsOnScreenAndInPrint) {
  const std::string log = dir_ + "/access.dat.2026-11-30";
  testkit::WriteFile(log, AMonth());
  const std::string page = dir_ + "/report.html";
  std::ostringstream out, err;
  report::ReportOutput io{out, err, false};
  ASSERT_EQ(report::RunReport({"--html", page, log}, io), 0) << err.str();
  const std::string html = testkit::ReadFile(page);

  // Self-contained: nothing that runs, nothing fetched.
  for (const char* outside : {"<script", "http:", "https:", "src=", "url(", "@import", "<link", "on load"})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;

  const auto dom = Chromium({"--dump-dom"}, "file://" + page);
  ASSERT_FALSE(dom.timedOut);
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  // The browser built both charts: a bar per day and per hour, the hosts' line.
  std::size_t bars = 0;
  for (std::size_t at = 0; (at = dom.out.find("<rect class=\"hits\"", at)) != std::string::npos; ++at) ++bars;
  EXPECT_EQ(bars, 30u + 24u);
  EXPECT_NE(dom.out.find("<polyline class=\"hosts\""), std::string::npos);
  EXPECT_NE(dom.out.find("<title>2026-11-20: "), std::string::npos);
  EXPECT_NE(dom.out.find("Breaks in the count"), std::string::npos);

  const std::string png = dir_ + "/report.png";
  const auto shot = Chromium({"--window-size=1000,2200", "--hide-scrollbars", "--screenshot=" + png}, "file://" + page);
  ASSERT_FALSE(shot.timedOut);
  EXPECT_EQ(shot.exitCode, 0) << shot.err;
  const std::string image = testkit::ReadFile(png);
  ASSERT_GT(image.size(), 10000u) << "no screenshot, or a blank one";
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  const std::string pdf = dir_ + "/report.pdf";
  const auto print = Chromium({"--no-pdf-header-footer", "--print-to-pdf=" + pdf}, "file://" + page);
  ASSERT_FALSE(print.timedOut);
  EXPECT_EQ(print.exitCode, 0) << print.err;
  EXPECT_EQ(testkit::ReadFile(pdf).substr(0, 5), "%PDF-");

  if (const char* keep = std::getenv("LUMENO_KEEP_REPORT_SCREENSHOT"); keep && *keep) {
    testkit::CopyFile(png, keep, 0644);
    testkit::CopyFile(pdf, std::string(keep) + ".pdf", 0644);
    testkit::CopyFile(page, std::string(keep) + ".html", 0644);
  }
}

}  // namespace
