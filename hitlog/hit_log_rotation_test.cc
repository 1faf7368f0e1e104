// Rotation as an operation of the log: what it leaves in every state an
// interrupted rotation can leave, and that the count goes on afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "hitlog/hit_log.h"
#include "tools/testing/test.h"

namespace {

const std::string kOld = "1 a 03/01/26 10:00:00\r\n2 b 03/01/26 10:00:01\r\n";
const std::string kLast = "3 c 03/01/26 10:00:02\r\n";
const std::string kNew = "4 d 03/02/26 09:00:00\r\n";

class RotationTest : public testing::Test {
 protected:
  std::string Log() const { return dir_.path() + "access.dat"; }
  std::string Part() const { return dir_.path() + ".access.dat.rotating"; }
  std::string Copy() const { return dir_.path() + "access.dat.2026-03-02"; }
  RotationResult Rotate(bool dryRun = false) {
    return RotateHitLog(Log().c_str(), Part().c_str(), [this] { return Copy(); }, dryRun);
  }
  std::int32_t NextCount() {
    CFile file;
    return UpdateHitLog(file, Log().c_str(), "e").nCount;
  }

  testkit::TempDir dir_{"rotation"};
};

TEST_F(RotationTest, TheCopyHoldsTheWholeLogAndTheLogItsLastLine) {
  testkit::WriteFile(Log(), kOld + kLast);
  const RotationResult dry = Rotate(true);
  EXPECT_EQ(dry.step, RotationStep::kRotated);
  EXPECT_EQ(dry.copyPath, Copy());
  EXPECT_EQ(testkit::ReadFile(Log()), kOld + kLast) << "a dry run changes nothing";
  EXPECT_FALSE(testkit::Exists(Copy()));

  const RotationResult r = Rotate();
  EXPECT_EQ(r.step, RotationStep::kRotated);
  EXPECT_EQ(r.carried, kLast);
  EXPECT_EQ(testkit::ReadFile(Copy()), kOld + kLast);
  EXPECT_EQ(testkit::ReadFile(Log()), kLast);
  EXPECT_FALSE(testkit::Exists(Part()));
  EXPECT_EQ(NextCount(), 4);
}

// Also a log with less before its last record than the record itself: its
// front, written over the log's start, would overwrite the start of that
// record, and a death before the cut would leave a last line that reads as
// another count (here "3/01/26 10:00:01" gives 3 for 10).
TEST_F(RotationTest, LogsWithNothingBeforeTheirLastLineAreLeftAlone) {
  struct Case {
    std::string bytes;
    RotationStep step;
  } cases[] = {{"", RotationStep::kEmpty},
               {kLast, RotationStep::kOneLine},
               {"3 c 03/01/26 10:00:02", RotationStep::kOneLine},
               {"9 a 03/01/26 10:00:00\r\n10 www.example.org 03/01/26 10:00:01\r\n", RotationStep::kTooShort}};
  for (const Case& c : cases) {
    testkit::WriteFile(Log(), c.bytes);
    EXPECT_EQ(Rotate().step, c.step) << c.bytes;
    EXPECT_EQ(testkit::ReadFile(Log()), c.bytes);
    EXPECT_FALSE(testkit::Exists(Copy()));
  }
}

TEST_F(RotationTest, ALastLineWithoutItsLineEndIsCarriedAsItIs) {
  testkit::WriteFile(Log(), kOld + "3 c 03/01/26 10:00:02");
  Rotate();
  EXPECT_EQ(testkit::ReadFile(Log()), "3 c 03/01/26 10:00:02");
  EXPECT_EQ(NextCount(), 4);
}

TEST_F(RotationTest, NoLogNoRotationAndNoLogCreated) {
  try {
    Rotate();
    FAIL() << "no exception";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::fileNotFound);
  }
  EXPECT_FALSE(testkit::Exists(Log()));
}

TEST_F(RotationTest, ALogHeldByARequestIsNotTouched) {
  testkit::WriteFile(Log(), kOld + kLast);
  CFile request;
  ASSERT_TRUE(request.Open(Log().c_str(), CFile::modeReadWrite));
  EXPECT_THROW(Rotate(), CFileException);
  request.Close();
  EXPECT_EQ(testkit::ReadFile(Log()), kOld + kLast);
  EXPECT_FALSE(testkit::Exists(Part()));
}

// Every state that a rotation which died leaves, and what the next one makes
// of it: never a restarted count, never a record under two log names.
TEST_F(RotationTest, TheNextRotationFinishesOneThatDied) {
  struct Case {
    const char* when;
    std::string part, log;  // as the rotation left them, requests after it included
    RotationStep step;
    std::string copy, logAfter;
  } cases[] = {
      {"while copying", kOld.substr(0, 10), kOld + kLast + kNew, RotationStep::kRotated, kOld + kLast + kNew, kNew},
      {"before the cut", kOld + kLast, kOld + kLast + kNew, RotationStep::kRotated, kOld + kLast + kNew, kNew},
      {"half way through the cut", kOld + kLast, kLast + (kOld + kLast).substr(kLast.size()) + kNew,
       RotationStep::kFinishedInterrupted, kOld + kLast, kLast + kNew},
      {"before the copy was named", kOld + kLast, kLast + kNew, RotationStep::kFinishedInterrupted, kOld + kLast,
       kLast + kNew},
      // A power loss before the copy reached the disk: its size there, its
      // data zero bytes in part or whole.
      {"the copy's data lost", std::string((kOld + kLast).size(), '\0'), kOld + kLast + kNew, RotationStep::kRotated,
       kOld + kLast + kNew, kNew},
      {"the copy's data lost after its first bytes", kOld.substr(0, 10) + std::string(kOld.size() - 10, '\0'),
       kOld + kLast + kNew, RotationStep::kRotated, kOld + kLast + kNew, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    testkit::WriteFile(Part(), c.part);
    testkit::WriteFile(Log(), c.log);
    ::unlink(Copy().c_str());
    const RotationResult r = Rotate();
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(testkit::ReadFile(Copy()), c.copy);
    EXPECT_EQ(testkit::ReadFile(Log()), c.logAfter);
    EXPECT_FALSE(testkit::Exists(Part()));
    EXPECT_EQ(NextCount(), 5);
  }
}

// What a crash left behind the last whole record (ReadLogEnd) is carried
// into the copy alone: the cut log holds the record the next hit follows on
// from, and a view of it shows that record's count.
TEST_F(RotationTest, WhatACrashLeftBehindTheLastRecordGoesIntoTheCopyAlone) {
  const std::string zeros(4096, '\0');
  struct Case {
    const char* what;
    std::string tail;
  } cases[] = {
      {"a torn record", "4 d 03/0"},
      {"a torn record and a lone CR", "4 d 03/02/26 09:0\r"},
      {"zero bytes", zeros},
      {"a torn record, then zero bytes", "4 d" + zeros},
      {"a broken record", "2 h9 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Copy().c_str());
    testkit::WriteFile(Log(), kOld + kLast + c.tail);
    const RotationResult r = Rotate();
    EXPECT_EQ(r.step, RotationStep::kRotated);
    EXPECT_EQ(r.carried, kLast);
    EXPECT_EQ(testkit::ReadFile(Copy()), kOld + kLast + c.tail);
    EXPECT_EQ(testkit::ReadFile(Log()), kLast);
    CFile view;
    EXPECT_EQ(ReadHitLog(view, Log().c_str()).nCount, 3);
    EXPECT_EQ(NextCount(), 4);
  }
  // Nothing in front of the record: left for the next request to cut.
  ::unlink(Copy().c_str());
  testkit::WriteFile(Log(), kLast + "4 d 03/0");
  EXPECT_EQ(Rotate().step, RotationStep::kOneLine);
  EXPECT_EQ(testkit::ReadFile(Log()), kLast + "4 d 03/0");
  EXPECT_FALSE(testkit::Exists(Copy()));
  EXPECT_EQ(NextCount(), 4);
}

TEST_F(RotationTest, ACopyThatMatchesTheLogInNoKnownWayIsLeftAlone) {
  testkit::WriteFile(Part(), kOld + kLast);
  testkit::WriteFile(Log(), "9 z 03/05/26 10:00:00\r\n");
  EXPECT_THROW(Rotate(), CFileException);
  EXPECT_EQ(testkit::ReadFile(Part()), kOld + kLast);
  EXPECT_EQ(testkit::ReadFile(Log()), "9 z 03/05/26 10:00:00\r\n");
}

// What stands in the log's or the part's place must be a file of the
// directory: a link is refused, never followed, and so is a pipe.
TEST_F(RotationTest, ALinkOrAPipeInPlaceOfAFileIsRefused) {
  const std::string elsewhere = dir_.path() + "elsewhere";
  struct Case {
    const char* what;
    std::string place;
    bool fifo;
    CFileException::Cause cause;
  } cases[] = {
      {"a link as the log", Log(), false, CFileException::badPath},
      {"a link as the part", Part(), false, CFileException::badPath},
      {"a pipe as the log", Log(), true, CFileException::notRegularFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Log().c_str());
    ::unlink(Part().c_str());
    testkit::WriteFile(elsewhere, kOld + kLast);
    if (c.place != Log()) testkit::WriteFile(Log(), kOld + kLast);
    ASSERT_EQ(c.fifo ? ::mkfifo(c.place.c_str(), 0644) : ::symlink(elsewhere.c_str(), c.place.c_str()), 0);
    try {
      Rotate();
      ADD_FAILURE() << "rotated";
    } catch (const CFileException& e) {
      EXPECT_EQ(e.m_cause, c.cause);
    }
    EXPECT_EQ(testkit::ReadFile(elsewhere), kOld + kLast);
    EXPECT_FALSE(testkit::Exists(Copy()));
  }
}

// A journal of the cut that is not one the rotation wrote, or one without
// its copy beside it: nothing is guessed, and all is left as it was.
TEST_F(RotationTest, AJournalThatMakesNoSenseIsLeftAlone) {
  const std::string journal = Part() + ".cut";
  struct Case {
    const char* what;
    bool part;
    std::string journal;
  } cases[] = {
      {"no copy beside it", false, "lumeno cut 1\n46 23 0 0\n" + kLast},
      {"not a journal", true, "hello\n"},
      {"cut short", true, "lumeno cut 1\n46 23 0 0\n3 c"},
      {"a front longer than the log was", true, "lumeno cut 1\n10 23 0 0\n" + kLast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::WriteFile(Log(), kOld + kLast);
    ::unlink(Part().c_str());
    if (c.part) testkit::WriteFile(Part(), kOld + kLast);
    testkit::WriteFile(journal, c.journal);
    EXPECT_THROW(Rotate(), CFileException);
    EXPECT_EQ(testkit::ReadFile(Log()), kOld + kLast);
    EXPECT_EQ(testkit::ReadFile(journal), c.journal);
    EXPECT_FALSE(testkit::Exists(Copy()));
  }
}

// A disk that fills while the copy is written: the rotation fails, the log
// keeps every record, and the next rotation goes through.
TEST_F(RotationTest, ACopyThatMeetsAFullDiskLeavesTheLogWhole) {
  std::string log;
  for (int i = 1; i <= 2000; ++i) log += std::to_string(i) + " host 03/01/26 10:00:00\r\n";
  testkit::WriteFile(Log(), log);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{20000, 20000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      Rotate();
    } catch (const CFileException&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rotation didn't fail";
  EXPECT_EQ(testkit::ReadFile(Log()), log);
  EXPECT_FALSE(testkit::Exists(Copy()));

  EXPECT_EQ(Rotate().step, RotationStep::kRotated);
  EXPECT_EQ(testkit::ReadFile(Copy()), log);
  EXPECT_EQ(testkit::ReadFile(Log()), "2000 host 03/01/26 10:00:00\r\n");
  EXPECT_EQ(NextCount(), 2001);
}

}  // namespace
