// The counter on a real web server: Debian's lighttpd with mod_cgi, the
// shipped example configuration, and the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/testing/test_process.h"
#include "tools/testing/test_server.h"

namespace {

using testkit::Lines;
using testkit::ReadFile;

constexpr char kTemplate[] = "<html><body><p id=\"c\">~~~~~</p></body></html>";

// The count of a whole page, or 0 for a page without one.
int ShownCount(const std::string& body) {
  const std::string start = "<p id=\"c\">";
  std::size_t p = body.find(start);
  if (p == std::string::npos) return 0;
  p += start.size();
  while (p < body.size() && body[p] == ' ') ++p;
  const std::size_t digits = p;
  while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p;
  if (p == digits || body.compare(p, 21, "<br>Last accessed by ") != 0) return 0;
  return std::stoi(body.substr(digits, p - digits));
}

class LighttpdTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testkit::Lighttpd::Available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(site_.Start(kTemplate, &why)) << why;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "lighttpd's error log:\n" << site_.server.ErrorLog();
    // The bridge removed its directory after every request.
    if (!site_.tmp.empty()) {
      EXPECT_EQ(testkit::ListDir(site_.tmp), std::vector<std::string>{});
    }
  }
  std::vector<std::string> LogLines() { return Lines(ReadFile(site_.counter + "access.dat")); }
  testkit::ServedSite site_;
};

TEST_F(LighttpdTest, CurlSeesThePageAndTheCountRisesByOne) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed (Debian package curl)";
  std::string previous = "Unknown on Unknown at Unknown";
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const auto run = testkit::Run({"/usr/bin/curl", "-s", "-i", "--max-time", "20", site_.Url()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << run.out;
    char count[16];
    std::snprintf(count, sizeof count, "%10d", n);
    const std::string body = std::string("<html><body><p id=\"c\">") + count + "<br>Last accessed by " + previous +
                             "<br>Current visitor:127.0.0.1</p></body></html>";
    EXPECT_EQ(run.out.substr(run.out.find("\r\n\r\n") + 4), body);

    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
    testkit::LogRecord record;
    ASSERT_TRUE(testkit::ParseLogRecord(lines.back(), "127.0.0.1", record)) << lines.back();
    EXPECT_EQ(record.count, n);
    previous = "127.0.0.1 on " + record.date + " at " + record.time;
  }
}

// Requests that meet the log held by another are refused by design (their
// page is the header alone); a request can also be counted and still meet
// the template held, so a log line may have no page. Never the other way.
TEST_F(LighttpdTest, FiftyAtOnceLeaveAWellFormedLog) {
  constexpr int kRequests = 50;
  std::vector<testkit::HttpResponse> responses(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] { responses[i] = testkit::HttpRequest(site_.server.port(), "GET", site_.Target()); });
  for (auto& t : threads) t.join();

  std::multiset<int> shown;
  for (const auto& r : responses) {
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200) << r.headers << r.body;
    if (const int count = ShownCount(r.body); count != 0) {
      shown.insert(count);
    } else {
      EXPECT_EQ(r.body, "") << "a page is either whole or the header alone";
    }
  }

  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 1u);
  ASSERT_LE(lines.size(), static_cast<std::size_t>(kRequests));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    testkit::LogRecord record;
    ASSERT_TRUE(testkit::ParseLogRecord(lines[i], "127.0.0.1", record)) << "line " << i + 1 << ": " << lines[i];
    EXPECT_EQ(record.count, static_cast<int>(i + 1)) << "the counts run on without a gap or a repeat";
  }
  EXPECT_EQ(ReadFile(site_.counter + "access.dat").back(), '\n');
  EXPECT_GE(lines.size(), shown.size());
  for (int count : shown) {
    EXPECT_EQ(shown.count(count), 1u) << "count " << count << " shown twice";
    EXPECT_LE(count, static_cast<int>(lines.size())) << "count " << count << " shown but not in the log";
  }
  std::cout << shown.size() << " of " << kRequests << " pages carried a count; the log has " << lines.size()
            << " lines\n";
}

TEST_F(LighttpdTest, APostWithAQueryIsCountedLikeAGet) {
  const auto r = testkit::HttpRequest(site_.server.port(), "POST", site_.Target() + "?from=form",
                                       "Content-Type: application/x-www-form-urlencoded\r\n", "name=value&x=1");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("         1<br>Last accessed by Unknown"), std::string::npos) << r.body;
  EXPECT_EQ(LogLines().size(), 1u);
}

}  // namespace
