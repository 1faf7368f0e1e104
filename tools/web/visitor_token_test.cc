#include "tools/web/visitor_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tools/testing/test.h"

namespace web {
namespace {

using testkit::ListDir;

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

VisitorKey CountingKey() {
  VisitorKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 1);
  return key;
}

// Known answers, computed apart from this code: the library's HMAC and the
// token's input and alphabet, as the Windows twin must give them too.
TEST(VisitorToken, KnownAnswers) {
  const auto mac = HmacSha256(CountingKey(), "lumeno visitor test");
  EXPECT_EQ(Hex(mac.data(), mac.size()), "01e839489d08ebb2ce4350b157bc135ba4dc93b4b17fdb7f1eeb4f2751218693");
  EXPECT_EQ(VisitorToken(CountingKey(), "198.51.100.7", "Mozilla/5.0 (X11)", "www.example.org"), "v3m7lwuu7rwi2");
}

TEST(VisitorToken, EachPartOfTheVisitorMakesItsOwnToken) {
  const VisitorKey key = CountingKey();
  VisitorKey other = key;
  other[31] ^= 1;
  const std::string base = VisitorToken(key, "198.51.100.7", "Firefox", "www.example.org");
  const std::string tokens[] = {
      base,
      VisitorToken(key, "198.51.100.8", "Firefox", "www.example.org"),
      VisitorToken(key, "198.51.100.7", "Chrome", "www.example.org"),
      VisitorToken(key, "198.51.100.7", "Firefox", "shop.example.org"),
      // The parts' boundaries count: no two triples give one input.
      VisitorToken(key, "198.51.100.7F", "irefox", "www.example.org"),
      VisitorToken(other, "198.51.100.7", "Firefox", "www.example.org"),
  };
  EXPECT_EQ(std::set<std::string>(std::begin(tokens), std::end(tokens)).size(), std::size(tokens));
  for (const std::string& token : tokens) {
    ASSERT_EQ(token.size(), kTokenLength) << token;
    EXPECT_EQ(token[0], 'v');
    EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 1), std::string::npos) << token;
  }
  EXPECT_EQ(VisitorToken(key, "198.51.100.7", "Firefox", "www.example.org"), base);
}

TEST(KeyDays, NamesAndWhichKeysMayGo) {
  EXPECT_EQ(KeyFileName({2026, 3, 7}), "key-2026-03-07");
  EXPECT_EQ(KeyFileName(AddDays({2026, 12, 31}, 1)), "key-2027-01-01");
  EXPECT_EQ(KeyFileName(AddDays({2024, 3, 1}, -1)), "key-2024-02-29");
  EXPECT_EQ(KeyFileName(AddDays({2025, 3, 1}, -1)), "key-2025-02-28");
  const Day today{2027, 1, 1};
  const std::pair<const char*, bool> cases[] = {
      {"key-2027-01-01", false},  // today
      {"key-2026-12-31", false},  // yesterday: kept through today
      {"key-2026-12-30", true},  {"key-1999-05-17", true},   {"key-2027-01-02", false},  // tomorrow: a clock put back
                                                                                         // keeps it
      {"key-2026-13-01", false},                                                         // not a key's name: left alone
      {"key-2026-12-3x", false}, {"key-2026-12-300", false}, {"tmp-2026-12-30", false}, {"access.dat", false},
  };
  for (const auto& [name, expired] : cases) EXPECT_EQ(KeyExpired(name, today), expired) << name;
  EXPECT_TRUE(IsKeyTemporary("tmp-0123456789abcdef"));
  EXPECT_FALSE(IsKeyTemporary("key-2027-01-01"));
  EXPECT_EQ(StateDirectory(nullptr), "/var/lib/lumeno");
  EXPECT_EQ(StateDirectory("relative"), "/var/lib/lumeno");
  EXPECT_EQ(StateDirectory("/srv/lumeno"), "/srv/lumeno");
}

TEST(DayKey, OneKeyADayAndOnlyTheKeysStay) {
  const testkit::TempDir state("state");
  const std::string dir = state.path();
  const Day day1{2026, 12, 30}, day2 = AddDays(day1, 1), day3 = AddDays(day1, 2);
  VisitorKey a{}, b{}, c{}, d{};
  KeyProblem problem;
  ASSERT_TRUE(DayKey(dir, day1, a, problem)) << problem.what << " " << problem.path << " " << problem.error;
  ASSERT_TRUE(DayKey(dir, day1, b, problem)) << problem.what;
  EXPECT_EQ(a, b);  // the same visitor, the same token all day
  struct stat st;
  ASSERT_EQ(::stat(state.Path("key-2026-12-30").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kKeyBytes));
  ASSERT_TRUE(DayKey(dir, day2, c, problem)) << problem.what;
  EXPECT_NE(a, c);
  EXPECT_NE(VisitorToken(a, "198.51.100.7", "Firefox", "example.org"),
            VisitorToken(c, "198.51.100.7", "Firefox", "example.org"));
  EXPECT_EQ(Sorted(ListDir(dir)), (std::vector<std::string>{"key-2026-12-30", "key-2026-12-31"}));
  // Once its day and the next are over, a key is gone.
  ASSERT_TRUE(DayKey(dir, day3, d, problem)) << problem.what;
  EXPECT_EQ(Sorted(ListDir(dir)), (std::vector<std::string>{"key-2026-12-31", "key-2027-01-01"}));
}

TEST(DayKey, SixteenAtOnceOnANewDayShareOneKey) {
  const testkit::TempDir state("state");
  const testkit::TempDir out("keys");
  const Day day{2027, 2, 14};
  const auto children = testkit::ForkTogether(16, [&](int i) {
    VisitorKey key{};
    KeyProblem problem;
    if (!DayKey(state.path(), day, key, problem)) return 1;
    testkit::WriteFile(out.Path(std::to_string(i)), Hex(key.data(), key.size()));
    return 0;
  });
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) keys.insert(testkit::ReadFile(out.Path(std::to_string(i))));
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->size(), 2 * kKeyBytes);
  // No loser's temporary, no lock file.
  EXPECT_EQ(ListDir(state.path()), std::vector<std::string>{"key-2027-02-14"});
}

TEST(DayKey, TheNewDaysWriterClearsWhatADeadWriterLeft) {
  const testkit::TempDir state("state");
  testkit::WriteFile(state.Path("tmp-0000000000000001"), "dead writer");
  testkit::WriteFile(state.Path("tmp-0000000000000002"), "still writing");
  testkit::WriteFile(state.Path("notes.txt"), "the owner's");
  const utimbuf old{std::time(nullptr) - 7200, std::time(nullptr) - 7200};
  ASSERT_EQ(::utime(state.Path("tmp-0000000000000001").c_str(), &old), 0);
  VisitorKey key{};
  KeyProblem problem;
  ASSERT_TRUE(DayKey(state.path(), {2027, 3, 1}, key, problem)) << problem.what;
  EXPECT_EQ(Sorted(ListDir(state.path())),
            (std::vector<std::string>{"key-2027-03-01", "notes.txt", "tmp-0000000000000002"}));
}

TEST(DayKey, WhatCantBeTrustedIsRefusedAndLeftAsItIs) {
  const Day day{2027, 4, 1};
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    const char* what;
  } cases[] = {
      {"a short key", [](const std::string& d) { testkit::WriteFile(d + "key-2027-04-01", "short"); },
       "the visitor key is not a regular file of 32 bytes; remove it"},
      {"a long key", [](const std::string& d) { testkit::WriteFile(d + "key-2027-04-01", std::string(33, 'k')); },
       "the visitor key is not a regular file of 32 bytes; remove it"},
      {"a link for a key",
       [](const std::string& d) {
         testkit::WriteFile(d + "elsewhere", std::string(32, 'k'));
         ASSERT_EQ(::symlink((d + "elsewhere").c_str(), (d + "key-2027-04-01").c_str()), 0);
       },
       "can't open the visitor key"},
      {"a directory for a key",
       [](const std::string& d) { ASSERT_EQ(::mkdir((d + "key-2027-04-01").c_str(), 0700), 0); },
       "the visitor key is not a regular file of 32 bytes; remove it"},
      {"a directory others may write", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0777), 0); },
       "the state directory may be written by others than its owner (it should be mode 0700)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::TempDir state("state");
    c.make(state.path());
    const auto before = Sorted(ListDir(state.path()));
    VisitorKey key{};
    KeyProblem problem;
    EXPECT_FALSE(DayKey(state.path(), day, key, problem));
    EXPECT_EQ(problem.what, c.what);
    EXPECT_EQ(Sorted(ListDir(state.path())), before);
  }
  VisitorKey key{};
  KeyProblem problem;
  EXPECT_FALSE(DayKey("/nonexistent/lumeno-state", day, key, problem));
  EXPECT_EQ(problem.what, "can't open the state directory");
  EXPECT_EQ(problem.error, ENOENT);
}

}  // namespace
}  // namespace web
