// The counter page through the built program: the template with its time
// text and counter block, after the header.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tools/testing/e2e_test_support.h"
#include "tools/testing/test.h"

namespace e2e {
namespace {

using namespace std::string_literals;

void SetMtime(const std::string& path, std::int64_t utc) {
  const timeval times[2] = {{static_cast<time_t>(utc), 0}, {static_cast<time_t>(utc), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::string Block(int count, const std::string& host, const std::string& date, const std::string& time,
                  const std::string& visitor) {
  char field[16];
  std::snprintf(field, sizeof field, "%10d", count);
  return field + ("<br>Last accessed by " + host + " on " + date + " at " + time + "<br>Current visitor:" + visitor);
}

// The fields of the hit log's last record: count, host, date, time.
std::vector<std::string> LastRecord(const std::string& log) {
  if (log.size() < 2 || log.substr(log.size() - 2) != "\r\n") {
    ADD_FAILURE() << "no complete record in the hit log: " << log;
    return std::vector<std::string>(4);
  }
  const std::size_t start = log.rfind('\n', log.size() - 3);
  std::vector<std::string> fields;
  std::string field;
  for (char c : log.substr(start == std::string::npos ? 0 : start + 1)) {
    if (c == ' ' || c == '\r' || c == '\n') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  EXPECT_EQ(fields.size(), 4u) << log;
  fields.resize(4);
  return fields;
}

using PageTest = BuildTest;

// Three hours behind UTC all year: 14:05:07 local is 17:05:07 UTC.
TEST_P(PageTest, WorkedExampleByteForByte) {
  testkit::WriteFile(site_->TemplatePath(), "A^B~~~~~C");
  SetMtime(site_->TemplatePath(), testkit::Utc(1995, 8, 9, 17, 5, 7));
  testkit::WriteFile(site_->LogPath(), "40 192.0.2.6 08/08/95 23:58:00\r\n41 192.0.2.7 08/08/95 23:59:01\r\n");
  const auto response = site_->Request("198.51.100.4", {.env = {"TZ=<-03>3"}});
  ExpectQuiet(response.run);
  EXPECT_EQ(response.bytes,
            std::string(kHeader) +
                "A08/09/95 14:05:07B        42<br>Last accessed by 192.0.2.7 on 08/08/95 at 23:59:01"
                "<br>Current visitor:198.51.100.4C");
  EXPECT_EQ(LastRecord(testkit::ReadFile(site_->LogPath()))[0], "42");
}

// Offsets from UTC in a zone, at a moment and now, as the C library has them.
struct ZoneOffsets {
  long atMtime, now;
};
ZoneOffsets OffsetsIn(const std::string& zone, std::int64_t mtime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  std::tm tm{};
  const std::time_t at = static_cast<std::time_t>(mtime), now = std::time(nullptr);
  ZoneOffsets offsets{};
  ::localtime_r(&at, &tm);
  offsets.atMtime = tm.tm_gmtoff;
  ::localtime_r(&now, &tm);
  offsets.now = tm.tm_gmtoff;
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  return offsets;
}

// The program takes the offset of its own moment of rendering: a template
// written in the other season shows one hour off its local time of writing.
TEST_P(PageTest, TimeTextUsesTheOffsetInForceNow) {
  const std::string zone = ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0 ? "Europe/Berlin"
                                                                                     : "CET-1CEST,M3.5.0,M10.5.0/3";
  std::int64_t mtime = testkit::Utc(2024, 1, 15, 10, 0, 0);
  ZoneOffsets offsets = OffsetsIn(zone, mtime);
  if (offsets.atMtime == offsets.now) {
    mtime = testkit::Utc(2024, 7, 15, 10, 0, 0);
    offsets = OffsetsIn(zone, mtime);
  }
  ASSERT_NE(offsets.atMtime, offsets.now);
  testkit::WriteFile(site_->TemplatePath(), "<p>written ^</p>~~~~~");
  SetMtime(site_->TemplatePath(), mtime);
  const auto response = site_->Request("192.0.2.1", {.env = {"TZ=" + zone}});
  ExpectQuiet(response.run);
  if (OffsetsIn(zone, mtime).now != offsets.now) GTEST_SKIP() << "the offset changed during the request";
  EXPECT_EQ(response.bytes.substr(0, sizeof kHeader - 1 + 32),
            std::string(kHeader) + "<p>written " + testkit::WallClockText(mtime + offsets.now) + "</p>");
  EXPECT_NE(testkit::WallClockText(mtime + offsets.now), testkit::WallClockText(mtime + offsets.atMtime));
}

TEST_P(PageTest, TwoRequestsInARow) {
  const std::string templ = "<html><body><p>Updated ^</p>\r\n<p>~~~~~</p></body></html>\r\n";
  testkit::WriteFile(site_->TemplatePath(), templ);
  SetMtime(site_->TemplatePath(), testkit::Utc(2001, 1, 3, 9, 4, 5));
  const RunOptions utc{.env = {"TZ=UTC0"}};

  const auto first = site_->Request("192.0.2.10", utc);
  ExpectQuiet(first.run);
  EXPECT_EQ(first.bytes, std::string(kHeader) + "<html><body><p>Updated 01/03/01 09:04:05</p>\r\n<p>" +
                             Block(1, "Unknown", "Unknown", "Unknown", "192.0.2.10") + "</p></body></html>\r\n");
  const auto record = LastRecord(testkit::ReadFile(site_->LogPath()));
  EXPECT_EQ(record[0], "1");
  EXPECT_EQ(record[1], "192.0.2.10");

  const auto second = site_->Request("198.51.100.20", utc);
  ExpectQuiet(second.run);
  EXPECT_EQ(second.bytes, std::string(kHeader) + "<html><body><p>Updated 01/03/01 09:04:05</p>\r\n<p>" +
                              Block(2, "192.0.2.10", record[2], record[3], "198.51.100.20") +
                              "</p></body></html>\r\n");
  EXPECT_EQ(testkit::ReadFile(site_->TemplatePath()), templ);
}

// A host name holding markup is stored as it came but never served as markup.
TEST_P(PageTest, VisitorMarkupIsEscapedInThePageOnly) {
  testkit::WriteFile(site_->TemplatePath(), "<b>~~~~~</b>");
  const std::string host = "<script>alert('x&y')</script>";
  const std::string escaped = "&lt;script&gt;alert(&#39;x&amp;y&#39;)&lt;/script&gt;";
  auto first = site_->RunDataFile(site_->WriteDataFile("192.0.2.1", "Remote Host=" + host + "\r\n"));
  ExpectQuiet(first.run);
  EXPECT_EQ(first.bytes, std::string(kHeader) + "<b>" + Block(1, "Unknown", "Unknown", "Unknown", escaped) + "</b>");
  const auto record = LastRecord(testkit::ReadFile(site_->LogPath()));
  EXPECT_EQ(record[1], host);

  const auto second = site_->Request("192.0.2.2");
  ExpectQuiet(second.run);
  EXPECT_EQ(second.bytes,
            std::string(kHeader) + "<b>" + Block(2, escaped, record[2], record[3], "192.0.2.2") + "</b>");
}

// A large template with NUL bytes and no counter marker arrives whole, the
// counter block behind it.
TEST_P(PageTest, LargeTemplateArrivesWhole) {
  std::string templ;
  for (int i = 0; templ.size() < 1 << 20; ++i) templ += "<p>line " + std::to_string(i) + "\r\n~~~~\0\xE9"s;
  testkit::WriteFile(site_->TemplatePath(), templ);
  const auto response = site_->Request("192.0.2.3");
  ExpectQuiet(response.run);
  EXPECT_EQ(response.bytes, std::string(kHeader) + templ + Block(1, "Unknown", "Unknown", "Unknown", "192.0.2.3"));
}

// A file system that keeps any 64-bit time (tmpfs does) can hold a template
// time that the local offset pushes beyond the clock's range: the page then
// has the empty time text, and the hit still counts.
TEST_P(PageTest, ATemplateTimeBeyondTheClocksRangeShowsNoTime) {
  // Wine hands the Windows build a time within Windows's own range.
  if (runner_->Name() != "posix") GTEST_SKIP() << "a file time beyond Windows's range is a POSIX matter";
  constexpr long kTmpfsMagic = 0x01021994;
  struct statfs fs;
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != kTmpfsMagic) GTEST_SKIP() << "no tmpfs at /dev/shm";
  std::string shm = "/dev/shm/lumeno-page-XXXXXX";
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  struct Removal {
    std::string path;
    ~Removal() { testkit::RemoveTree(path); }
  } removal{shm};
  // The counter's directory lives there, the site keeps its path.
  std::filesystem::remove_all(site_->counter);
  std::filesystem::create_directory_symlink(shm, site_->counter.substr(0, site_->counter.size() - 1));
  const struct {
    const char* name;
    std::int64_t mtime;
    const char* zone;
  } cases[] = {
      {"near the end, nine hours ahead", std::numeric_limits<std::int64_t>::max() - 100, "TZ=<+09>-9"},
      {"near the start, five hours behind", std::numeric_limits<std::int64_t>::min() + 100, "TZ=<-05>5"},
  };
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(site_->TemplatePath(), "<p>^</p>~~~~~");
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, site_->TemplatePath().c_str(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat(site_->TemplatePath().c_str(), &st), 0);
    if (st.st_mtime != c.mtime) GTEST_SKIP() << "this tmpfs keeps no such time";
    const auto response = site_->Request("192.0.2.8", {.env = {c.zone}});
    ExpectQuiet(response.run);
    ++count;
    EXPECT_EQ(response.bytes.substr(0, sizeof kHeader - 1 + 7), std::string(kHeader) + "<p></p>") << response.bytes;
    EXPECT_EQ(LastRecord(testkit::ReadFile(site_->LogPath()))[0], std::to_string(count));
  }
}

TEST_P(PageTest, MissingTemplateGivesTheHeaderAloneAndCounts) {
  const auto response = site_->Request("192.0.2.4");
  ExpectQuiet(response.run);
  EXPECT_EQ(response.bytes, kHeader);
  const auto record = LastRecord(testkit::ReadFile(site_->LogPath()));
  EXPECT_EQ(record[0], "1");
  EXPECT_EQ(record[1], "192.0.2.4");
}

TEST_P(PageTest, HeldTemplateGivesTheHeaderAlone) {
  testkit::WriteFile(site_->TemplatePath(), "^~~~~~");
  {
    auto hold = runner_->HoldOpen(site_->TemplatePath());
    const auto response = site_->Request("192.0.2.5");
    ExpectQuiet(response.run);
    EXPECT_EQ(response.bytes, kHeader);
  }
  EXPECT_EQ(LastRecord(testkit::ReadFile(site_->LogPath()))[0], "1");
  // Released, the template serves again, and the held request was counted.
  const auto response = site_->Request("192.0.2.6");
  ExpectQuiet(response.run);
  EXPECT_NE(response.bytes.find("         2<br>Last accessed by 192.0.2.5 on "), std::string::npos);
}

LUMENO_FOR_EVERY_BUILD(PageTest);

}  // namespace
}  // namespace e2e
