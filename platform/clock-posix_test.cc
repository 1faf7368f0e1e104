#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/testing/test.h"

namespace {

constexpr char kZones[] = "/usr/share/zoneinfo";

// What the C library says for that zone file at t.
long LibraryOffset(const std::string& zoneFile, std::int64_t t) {
  const testkit::ScopedTz zone(":" + zoneFile);
  return testkit::LocalOffsetAt(t);
}

class ZoneFileTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::is_directory(kZones)) GTEST_SKIP() << "no zone files in " << kZones << " (Debian: tzdata)";
  }
};

// Every zone file that tzdata ships, at moments before, inside and after
// its table and at the edges of each span found: whenever the file is read
// without the C library, the offset is the C library's.
TEST_F(ZoneFileTest, EveryZoneGivesTheCLibrarysOffset) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t moments[] = {now, 0, 1000000000, 1700000000, 2100000000, 4000000000, -1000000000};
  int files = 0;
  int known = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kZones)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".tab" || entry.path().extension() == ".zi") continue;
    const std::string path = entry.path().string();
    ++files;
    for (std::int64_t t : moments) {
      platform::ZoneSpan span{};
      if (!platform::ZoneFileOffset(path.c_str(), t, span)) continue;
      ++known;
      SCOPED_TRACE(path + " at " + std::to_string(t));
      ASSERT_LE(span.from, t);
      ASSERT_LT(t, span.until);
      EXPECT_EQ(span.offset, LibraryOffset(path, t));
      // The edges, where the C library's time_t reaches.
      if (span.from > INT32_MIN * 4LL) {
        EXPECT_EQ(span.offset, LibraryOffset(path, span.from));
      }
      if (span.until < INT32_MAX * 4LL) {
        EXPECT_EQ(span.offset, LibraryOffset(path, span.until - 1));
      }
    }
  }
  EXPECT_GT(files, 100);
  EXPECT_GT(known, files) << "most zones should be told without the C library";
}

TEST_F(ZoneFileTest, ThePlainZonesAreToldWithoutTheCLibrary) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // UTC has no table; Tokyo's footer has no daylight-saving time; Berlin's
  // table runs to 2037.
  for (const char* zone : {"Etc/UTC", "Asia/Tokyo", "Europe/Berlin"}) {
    const std::string path = std::string(kZones) + "/" + zone;
    if (!std::filesystem::exists(path)) continue;
    platform::ZoneSpan span{};
    EXPECT_TRUE(platform::ZoneFileOffset(path.c_str(), now, span)) << zone;
    EXPECT_EQ(span.offset, LibraryOffset(path, now)) << zone;
  }
  platform::ZoneSpan span{};
  EXPECT_FALSE(platform::ZoneFileOffset("/nonexistent/zone", 0, span));
  EXPECT_FALSE(platform::ZoneFileOffset(kZones, 0, span)) << "a directory";
}

// The zone file's span is kept for the process, but a TZ set later wins,
// as it does with the C library; unset again, the span answers again.
TEST_F(ZoneFileTest, ATimeZoneSetAfterTheFirstReadingIsObeyed) {
  const testkit::ScopedTz unset(nullptr);
  const std::int64_t fromFile = platform::LocalOffsetNow();
  {
    const testkit::ScopedTz east("XYZ-5:30");  // 5 h 30 min east of UTC, whatever the machine's zone
    EXPECT_EQ(platform::LocalOffsetNow(), 5 * 3600 + 30 * 60);
  }
  EXPECT_EQ(platform::LocalOffsetNow(), fromFile);
}

// The clock's date and time are those of localtime_r for the same second
// (read again when the second turned between the two readings).
TEST(ClockTest, TheLocalClockReadsAsTheCLibrary) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const platform::LocalTime local = platform::ReadLocalClock();
    const std::int64_t offset = platform::LocalOffsetNow();
    if (std::time(nullptr) != before) continue;
    std::tm tm{};
    ::localtime_r(&before, &tm);
    EXPECT_EQ(local.year, tm.tm_year + 1900);
    EXPECT_EQ(local.month, tm.tm_mon + 1);
    EXPECT_EQ(local.day, tm.tm_mday);
    EXPECT_EQ(local.hour, tm.tm_hour);
    EXPECT_EQ(local.minute, tm.tm_min);
    EXPECT_EQ(local.second, tm.tm_sec);
    EXPECT_EQ(offset, tm.tm_gmtoff);
    return;
  }
  FAIL() << "the second turned in every attempt";
}

}  // namespace
