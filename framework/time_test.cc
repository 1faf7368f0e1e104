#include "framework/time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "framework/file.h"
#include "tools/testing/test.h"

namespace {

TEST(CTimeFormatTest, Examples) {
  const struct {
    std::int64_t time;
    const char* text;
  } cases[] = {
      {testkit::Utc(1995, 8, 9, 14, 5, 7), "08/09/95 14:05:07"},
      {testkit::Utc(2001, 1, 3, 9, 4, 5), "01/03/01 09:04:05"},
      {testkit::Utc(1999, 12, 31, 23, 59, 59), "12/31/99 23:59:59"},
      {0, "01/01/70 00:00:00"},
      {-1, "12/31/69 23:59:59"},
      {testkit::Utc(2000, 2, 29, 12, 0, 0), "02/29/00 12:00:00"},
      {testkit::Utc(1900, 3, 1, 0, 0, 0), "03/01/00 00:00:00"},
      {testkit::Utc(2038, 1, 19, 3, 14, 8), "01/19/38 03:14:08"},
      {testkit::Utc(2100, 12, 31, 23, 59, 59), "12/31/00 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CTime(c.time).Format("%c"), c.text);
  }
}

// Every format of the sweep is exactly MM/DD/YY HH:MM:SS, as the library has it.
TEST(CTimeFormatTest, AgreesWithTheLibraryAcrossTwoCenturies) {
  const std::int64_t from = testkit::Utc(1901, 1, 1, 0, 0, 0);
  const std::int64_t to = testkit::Utc(2200, 1, 1, 0, 0, 0);
  for (std::int64_t t = from; t < to; t += 86413 * 7 + 3607) {
    const CString text = CTime(t).Format("%c");
    ASSERT_EQ(text, testkit::WallClockText(t)) << t;
  }
}

TEST(CTimeFormatTest, OtherConversions) {
  const CTime t(testkit::Utc(1995, 8, 9, 14, 5, 7));
  EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S 100%%"), "1995-08-09 14:05:07 100%");
  EXPECT_EQ(t.Format("%y"), "95");
  EXPECT_EQ(t.Format("no conversion"), "no conversion");
  EXPECT_EQ(t.Format(""), "");
  EXPECT_EQ(CTime(testkit::Utc(1969, 7, 20, 20, 17, 40)).Format("%Y %c"), "1969 07/20/69 20:17:40");
  // A conversion it doesn't know makes the whole formatting fail.
  EXPECT_EQ(t.Format("%c %Z"), "");
  EXPECT_EQ(t.Format("%a"), "");
  EXPECT_EQ(t.Format("%c%"), "");
}

// The time text of a file: its last write, in local time by the offset in
// force now.
class FileTimeTextTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/lumeno-time-XXXXXX";
    const int fd = ::mkstemp(templ);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = templ;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  // False when the file system can't hold that time.
  bool SetMtime(std::int64_t utc) {
    const timeval times[2] = {{static_cast<time_t>(utc), 0}, {static_cast<time_t>(utc), 0}};
    struct stat st;
    return ::utimes(path_.c_str(), times) == 0 && ::stat(path_.c_str(), &st) == 0 && st.st_mtime == utc;
  }
  CString TimeText() {
    CFileStatus status;
    EXPECT_TRUE(CFile::GetStatus(path_.c_str(), status));
    return status.m_mtime.Format("%c");
  }

  std::string path_;
};

TEST_F(FileTimeTextTest, FixedZones) {
  const struct {
    const char* tz;
    std::int64_t mtime;
    const char* text;
  } cases[] = {
      {"UTC0", testkit::Utc(1995, 8, 9, 14, 5, 7), "08/09/95 14:05:07"},
      {"<-03>3", testkit::Utc(1995, 8, 9, 17, 5, 7), "08/09/95 14:05:07"},
      {"<+0530>-5:30", testkit::Utc(2001, 1, 3, 3, 34, 5), "01/03/01 09:04:05"},
      // The local day differs from the UTC day.
      {"<+14>-14", testkit::Utc(1999, 12, 31, 9, 59, 59), "12/31/99 23:59:59"},
      {"<-11>11", testkit::Utc(2000, 1, 1, 10, 59, 59), "12/31/99 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    testkit::ScopedTz tz(c.tz);
    ASSERT_TRUE(SetMtime(c.mtime));
    EXPECT_EQ(TimeText(), c.text);
  }
}

// A file written in one season and shown in the other: the offset in force
// at the moment of showing counts, not the one of the write.
TEST_F(FileTimeTextTest, OffsetInForceNowNotAtTheWrite) {
  const struct {
    const char* zone;
    const char* posix;
  } zones[] = {
      {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
      {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
  };
  for (const auto& z : zones) {
    const std::string name = std::string("/usr/share/zoneinfo/") + z.zone;
    const std::string tzValue = ::access(name.c_str(), R_OK) == 0 ? z.zone : z.posix;
    SCOPED_TRACE(tzValue);
    testkit::ScopedTz tz(tzValue);
    const long now = testkit::LocalOffsetAt(static_cast<std::int64_t>(std::time(nullptr)));
    // Mid-January or mid-July, whichever has the other offset.
    std::int64_t mtime = testkit::Utc(2024, 1, 15, 11, 30, 0);
    if (testkit::LocalOffsetAt(mtime) == now) mtime = testkit::Utc(2024, 7, 15, 11, 30, 0);
    ASSERT_NE(testkit::LocalOffsetAt(mtime), now);
    ASSERT_TRUE(SetMtime(mtime));
    const CString text = TimeText();
    // A change of offset between the two readings of the clock: look again.
    if (testkit::LocalOffsetAt(static_cast<std::int64_t>(std::time(nullptr))) != now) continue;
    EXPECT_EQ(text, testkit::WallClockText(mtime + now));
    EXPECT_NE(text, testkit::WallClockText(mtime + testkit::LocalOffsetAt(mtime)));
  }
}

// No last-write time is refused for its year.
TEST_F(FileTimeTextTest, TimesOutsideThe32BitRange) {
  testkit::ScopedTz tz("UTC0");
  const struct {
    std::int64_t mtime;
    const char* text;
  } cases[] = {
      {-1, "12/31/69 23:59:59"},
      {testkit::Utc(1950, 6, 1, 8, 0, 0), "06/01/50 08:00:00"},
      {testkit::Utc(2038, 1, 19, 3, 14, 8), "01/19/38 03:14:08"},
      {testkit::Utc(2250, 3, 4, 5, 6, 7), "03/04/50 05:06:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!SetMtime(c.mtime)) {
      ADD_FAILURE() << "the file system here can't hold this time";
      continue;
    }
    EXPECT_EQ(TimeText(), c.text);
  }
}

}  // namespace
