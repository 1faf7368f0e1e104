// The hit log as requests leave it: one record appended per counted hit,
// the previous visitor shown, and a log that can't be used left untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "tools/testing/e2e_test_support.h"

namespace e2e {
namespace {

const char kExample[] = "41 192.0.2.7 01/05/02 09:30:12\r\n";

// The counter block of a template that is "~~~~~" alone.
std::string CounterPage(const std::string& count, const std::string& host, const std::string& date,
                        const std::string& time, const std::string& visitor) {
  return std::string(kHeader) + std::string(count.size() < 10 ? 10 - count.size() : 0, ' ') + count +
         "<br>Last accessed by " + host + " on " + date + " at " + time + "<br>Current visitor:" + visitor;
}

// Runs a request with the clock in the given zone and tells the span of
// wall-clock seconds within which it ran.
struct Timed {
  Site::Response response;
  std::time_t before, after;
};
Timed TimedRequest(Site& site, const std::string& host, const std::string& tz = "UTC", bool unprivileged = false) {
  RunOptions options;
  options.env = {"TZ=" + tz};
  options.unprivileged = unprivileged;
  Timed t;
  t.before = std::time(nullptr);
  t.response = site.Request(host, options);
  t.after = std::time(nullptr);
  return t;
}

// Checks that line is the record of count and host, dated by a reading of
// the clock between before and after, shifted by offset seconds from UTC.
void ExpectRecord(const std::string& line, const std::string& count, const std::string& host, std::time_t before,
                  std::time_t after, long offset = 0) {
  static const std::regex form(R"(^(-?[0-9]+) (.*) ([0-9]{2}/[0-9]{2}/[0-9]{2}) ([0-9]{2}:[0-9]{2}:[0-9]{2})\r\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, form)) << "not a record: [" << line << "]";
  EXPECT_EQ(m[1], count);
  EXPECT_EQ(m[2], host);
  std::set<std::string> dates, times;
  // Windows reads the time of day from a tick of about 16 ms, so a record
  // may carry the second just before the test's own first reading.
  for (std::time_t t = before - 1; t <= after; ++t) {
    const std::time_t local = t + offset;
    std::tm tm{};
    ::gmtime_r(&local, &tm);
    char date[16], time[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    dates.insert(date);
    times.insert(time);
  }
  EXPECT_TRUE(dates.count(m[3])) << "date " << m[3] << " is not the local date of now";
  EXPECT_TRUE(times.count(m[4])) << "time " << m[4] << " is not the local time of now";
}

using HitLogTest = BuildTest;

TEST_P(HitLogTest, TheFirstRequestCreatesTheLogWithCountOne) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  ASSERT_FALSE(testkit::Exists(site_->LogPath()));
  const Timed t = TimedRequest(*site_, "198.51.100.4");
  ExpectQuiet(t.response.run);
  EXPECT_EQ(t.response.bytes, CounterPage("1", "Unknown", "Unknown", "Unknown", "198.51.100.4"));
  ExpectRecord(testkit::ReadFile(site_->LogPath()), "1", "198.51.100.4", t.before, t.after);
}

TEST_P(HitLogTest, TheWorkedExample) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  const std::string before = std::string("40 192.0.2.5 01/05/02 09:29:59\r\n") + kExample;
  testkit::WriteFile(site_->LogPath(), before);
  const Timed t = TimedRequest(*site_, "198.51.100.23");
  ExpectQuiet(t.response.run);
  EXPECT_EQ(t.response.bytes, CounterPage("42", "192.0.2.7", "01/05/02", "09:30:12", "198.51.100.23"));
  const std::string log = testkit::ReadFile(site_->LogPath());
  ASSERT_EQ(log.size(), before.size() + 36);
  EXPECT_EQ(log.substr(0, before.size()), before);
  ExpectRecord(log.substr(before.size()), "42", "198.51.100.23", t.before, t.after);

  // The next request reads back the record just written.
  const std::string record = log.substr(before.size());
  const Timed next = TimedRequest(*site_, "203.0.113.9");
  EXPECT_EQ(next.response.bytes,
            CounterPage("43", "198.51.100.23", record.substr(17, 8), record.substr(26, 8), "203.0.113.9"));
  EXPECT_EQ(testkit::ReadFile(site_->LogPath()).substr(0, log.size()), log);
}

// The record carries the local date and time of the zone in force, not UTC.
TEST_P(HitLogTest, RecordsAreDatedInLocalTime) {
  struct Zone {
    const char* tz;
    long offset;
  } zones[] = {{"UTC", 0}, {"LUM-14", 14 * 3600}, {"LUM+11:30", -(11 * 3600 + 1800)}};
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    testkit::RemoveTree(site_->LogPath());
    const Timed t = TimedRequest(*site_, "192.0.2.1", z.tz);
    ExpectQuiet(t.response.run);
    ExpectRecord(testkit::ReadFile(site_->LogPath()), "1", "192.0.2.1", t.before, t.after, z.offset);
  }
}

// A request that can't open the log counts nothing, changes nothing and
// sends the header alone. As root no file permission stops an open, so the
// cases that rest on permissions run as an unprivileged user.
TEST_P(HitLogTest, ALogThatCanNotBeUsedIsLeftAsItWas) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  // The output file is written by whichever user runs the request.
  ASSERT_EQ(::chmod(site_->root.c_str(), 0777), 0);
  struct Case {
    const char* name;
    bool unprivileged;
    std::function<void()> prepare;
    bool counted;
  } cases[] = {
      {"missing document directory", false, [&] { testkit::RemoveTree(site_->counter); }, false},
      {"directory named access.dat", false, [&] { std::filesystem::create_directory(site_->LogPath()); }, false},
      {"read-only log", true,
       [&] {
         testkit::WriteFile(site_->LogPath(), kExample);
         ::chmod(site_->LogPath().c_str(), 0444);
       },
       false},
      {"no right to create the log", true, [&] {}, false},
      // The same user can count on a log it may write: the refusals above are
      // the log's, not the request's.
      {"writable log, unprivileged", true,
       [&] {
         testkit::WriteFile(site_->LogPath(), kExample);
         ::chmod(site_->LogPath().c_str(), 0666);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RemoveTree(site_->LogPath());
    std::filesystem::create_directories(site_->counter);
    testkit::WriteFile(site_->TemplatePath(), "~~~~~");
    c.prepare();
    const bool wasThere = testkit::Exists(site_->LogPath());
    const bool wasDirectory = std::filesystem::is_directory(site_->LogPath());
    const std::string before = testkit::ReadFile(site_->LogPath());

    const Timed t = TimedRequest(*site_, "198.51.100.23", "UTC", c.unprivileged);
    ExpectQuiet(t.response.run);
    ASSERT_TRUE(t.response.exists);
    if (c.counted) {
      EXPECT_EQ(t.response.bytes, CounterPage("42", "192.0.2.7", "01/05/02", "09:30:12", "198.51.100.23"));
      EXPECT_EQ(testkit::ReadFile(site_->LogPath()).size(), before.size() + 36);
      continue;
    }
    EXPECT_EQ(t.response.bytes, kHeader);
    EXPECT_EQ(testkit::Exists(site_->LogPath()), wasThere);
    EXPECT_EQ(std::filesystem::is_directory(site_->LogPath()), wasDirectory);
    EXPECT_EQ(testkit::ReadFile(site_->LogPath()), before);
  }
}

// While another request holds the log past the wait, a request gives up
// (it returns while the log is still held), and only the holder's record is
// in the log.
TEST_P(HitLogTest, ALogHeldByAnotherRequestCountsOnce) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  testkit::WriteFile(site_->LogPath(), kExample);
  const std::string holdersRecord = "42 192.0.2.8 01/05/02 09:30:13\r\n";
  {
    auto hold = runner_->HoldOpen(site_->LogPath());
    // The holder's own record, as the request that holds the log writes it.
    std::FILE* f = std::fopen(site_->LogPath().c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(holdersRecord.c_str(), f);
    std::fclose(f);

    const Timed t = TimedRequest(*site_, "198.51.100.23");
    ExpectQuiet(t.response.run);
    EXPECT_EQ(t.response.bytes, kHeader);
    EXPECT_EQ(testkit::ReadFile(site_->LogPath()), kExample + holdersRecord);
  }
  const Timed t = TimedRequest(*site_, "198.51.100.23");
  ExpectQuiet(t.response.run);
  EXPECT_EQ(t.response.bytes, CounterPage("43", "192.0.2.8", "01/05/02", "09:30:13", "198.51.100.23"));
  const std::string log = testkit::ReadFile(site_->LogPath());
  const std::string kept = kExample + holdersRecord;
  ASSERT_GT(log.size(), kept.size());
  EXPECT_EQ(log.substr(0, kept.size()), kept);
  ExpectRecord(log.substr(kept.size()), "43", "198.51.100.23", t.before, t.after);
}

// Logs edited by hand or cut short: every record still starts a line of
// its own, and the count carries on from the last line's number.
TEST_P(HitLogTest, LastLinesNotWrittenByTheProgram) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  struct Case {
    const char* name;
    std::string log;
    std::string lineEnd;  // what the request puts before its record
    std::string page;     // count, host, date, time shown
  } cases[] = {
      {"LF-only lines", "1 a 01/01/02 00:00:01\n2 b 01/01/02 00:00:02\n", "", "3 b 01/01/02 00:00:02"},
      {"no LF at the end", "41 192.0.2.7 01/05/02 09:30:12", "\r\n", "42 192.0.2.7 01/05/02 09:30:12"},
      {"1 byte", "7", "\r\n", "8 Unknown Unknown Unknown"},
      {"empty last line", std::string(kExample) + "\r\n", "", "1 Unknown Unknown Unknown"},
      {"count 2147483647", "2147483647 h 01/05/02 09:30:12\r\n", "", "-2147483648 h 01/05/02 09:30:12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(site_->LogPath(), c.log);
    const Timed t = TimedRequest(*site_, "198.51.100.23");
    ExpectQuiet(t.response.run);
    std::istringstream shown(c.page);
    std::string count, host, date, time;
    shown >> count >> host >> date >> time;
    EXPECT_EQ(t.response.bytes, CounterPage(count, host, date, time, "198.51.100.23"));
    const std::string log = testkit::ReadFile(site_->LogPath());
    const std::string kept = c.log + c.lineEnd;
    ASSERT_GT(log.size(), kept.size());
    EXPECT_EQ(log.substr(0, kept.size()), kept);
    ExpectRecord(log.substr(kept.size()), count, "198.51.100.23", t.before, t.after);
  }
}

// What a crash leaves behind the last record is skipped on both builds, and
// LUMENO_SYNC=1 (fsync, FlushFileBuffers) changes nothing in what is written.
TEST_P(HitLogTest, WhatACrashLeftBehindTheLastRecordIsSkipped) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  const auto records = [](int n) {
    std::string log;
    for (int i = 1; i <= n; ++i) log += std::to_string(i) + " h" + std::to_string(i) + " 12/24/26 10:00:00\r\n";
    return log;
  };
  struct Case {
    const char* name;
    std::string log, kept, count, host;
  } cases[] = {
      {"4,096 zero bytes", records(5) + std::string(4096, '\0'), records(5), "6", "h5"},
      {"a torn record", records(5) + "6 198.51.1", records(5), "6", "h5"},
      {"a fragment of a smaller count", records(28) + "2 h9 1\r\n", records(28) + "2 h9 1\r\n", "29", "h28"},
  };
  for (const bool sync : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sync ? ", LUMENO_SYNC=1" : ""));
      testkit::WriteFile(site_->LogPath(), c.log);
      RunOptions options;
      options.env = {"TZ=UTC"};
      if (sync) options.env.push_back("LUMENO_SYNC=1");
      const std::time_t before = std::time(nullptr);
      const Site::Response response = site_->Request("198.51.100.23", options);
      const std::time_t after = std::time(nullptr);
      ExpectQuiet(response.run);
      EXPECT_EQ(response.bytes, CounterPage(c.count, c.host, "12/24/26", "10:00:00", "198.51.100.23"));
      const std::string log = testkit::ReadFile(site_->LogPath());
      ASSERT_GT(log.size(), c.kept.size());
      EXPECT_EQ(log.substr(0, c.kept.size()), c.kept);
      ExpectRecord(log.substr(c.kept.size()), c.count, "198.51.100.23", before, after);
    }
  }
}

// The two paths are formed in 512-byte buffers: a document directory that
// leaves no room for "pagcnt.html" fails the request before the log is
// touched, rather than count on a log whose page can't be found.
TEST_P(HitLogTest, ADocumentDirectoryTooLongForItsPaths) {
  if (runner_->Separator() != '/') GTEST_SKIP() << "lengths are counted on POSIX paths";
  // The document directory is htdocs followed by the executable's URL
  // directory; deep directories under counter/ give it the length wanted.
  const std::string base = site_->root + "htdocs";  // the URL path follows directly
  for (std::size_t length : {500u, 501u, 502u}) {
    SCOPED_TRACE(length);
    std::string url = "/counter/";
    for (std::size_t rest = length - base.size() - url.size(); rest > 0;) {
      const std::size_t n = rest > 250 ? 200 : rest - 1;  // a name and its "/"
      url += std::string(n, 'd') + "/";
      rest -= n + 1;
    }
    ASSERT_EQ(base.size() + url.size(), length);
    const std::string docDir = base + url;
    std::filesystem::create_directories(docDir);
    testkit::WriteFile(docDir + "pagcnt.html", "~~~~~");
    const std::string data = site_->root + "long.ini";
    testkit::WriteFile(data, "[CGI]\r\nExecutable Path=" + url + "lumeno.exe\r\nServer Name=www.example.org\r\n"
                    "Remote Address=192.0.2.1\r\n[System]\r\nOutput File=" + runner_->ProgramPath(site_->OutputPath()) +
                    "\r\n");
    ::unlink(site_->OutputPath().c_str());
    const auto response = site_->RunDataFile(data, RunOptions{{"TZ=UTC"}});
    ExpectQuiet(response.run);
    if (length <= 500) {
      EXPECT_EQ(response.bytes, CounterPage("1", "Unknown", "Unknown", "Unknown", "192.0.2.1"));
      EXPECT_TRUE(testkit::Exists(docDir + "access.dat"));
    } else {
      EXPECT_EQ(response.bytes, kHeader);
      EXPECT_FALSE(testkit::Exists(docDir + "access.dat"));
    }
    testkit::RemoveTree(base + "/counter/" + url.substr(9, url.find('/', 9) - 9));
  }
}

LUMENO_FOR_EVERY_BUILD(HitLogTest);

}  // namespace
}  // namespace e2e
