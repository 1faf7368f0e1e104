// lumeno-rotate: names, compression, keeping N, and the count kept whole
// while requests keep coming.
#include "tools/rotate/rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tools/testing/e2e.h"
#include "tools/testing/test_process.h"

namespace {

const std::string kLog = "1 a 03/01/26 10:00:00\r\n2 b 03/01/26 10:00:01\r\n3 c 03/01/26 10:00:02\r\n";

struct Outputs {
  int code;
  std::string out, err;
};

Outputs Rotate(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = rotate::RunRotate(args, out, err);
  return {code, out.str(), err.str()};
}

std::string Today() {
  const platform::LocalTime t = platform::ReadLocalClock();
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.year, t.month, t.day);
  return date;
}

std::set<std::string> Names(const std::string& dir) {
  const auto names = testkit::ListDir(dir);
  return std::set<std::string>(names.begin(), names.end());
}

class RotateToolTest : public testing::Test {
 protected:
  testkit::TempDir dir_{"rotate"};
};

TEST_F(RotateToolTest, ANameThatIsTakenGetsTheNextNumber) {
  const std::string d = dir_.path();
  EXPECT_EQ(rotate::RotatedName(d, 2026, 3, 1), d + "access.dat.2026-03-01");
  testkit::WriteFile(d + "access.dat.2026-03-01", "");
  testkit::WriteFile(d + "access.dat.2026-03-01.1.gz", "");
  EXPECT_EQ(rotate::RotatedName(d, 2026, 3, 1), d + "access.dat.2026-03-01.2");
  // The first of the day removed by --keep: the next copy still sorts last.
  ::unlink((d + "access.dat.2026-03-01").c_str());
  EXPECT_EQ(rotate::RotatedName(d, 2026, 3, 1), d + "access.dat.2026-03-01.2");
  EXPECT_EQ(rotate::RotatedName(d, 2026, 3, 2), d + "access.dat.2026-03-02");
}

// A file named like a copy but with a number no copy has (anyone who may
// write in the directory can put one there) is not taken for one: the
// rotation and --keep go on past it.
TEST_F(RotateToolTest, ANumberTooBigForACopyIsPassedOver) {
  const std::string d = dir_.path();
  const std::string huge = "access.dat." + Today() + ".99999999999999999999999";
  testkit::WriteFile(d + huge, "");
  testkit::WriteFile(d + "access.dat", kLog);
  const Outputs o = Rotate({"--keep", "1", d});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Names(d), (std::set<std::string>{"access.dat", "access.dat." + Today(), huge})) << o.out;
}

TEST_F(RotateToolTest, CompressedCopiesAreLogsTheReportReadsAndNOfThemAreKept) {
  const std::string d = dir_.path();
  const std::string today = Today();
  testkit::WriteFile(d + "access.dat.2020-01-01.gz", "old");
  testkit::WriteFile(d + "access.dat.2020-02-01", "old");
  testkit::WriteFile(d + "unrelated.txt", "mine");
  testkit::WriteFile(d + "access.dat", kLog, 0640);

  const Outputs first = Rotate({"--compress", "--keep", "2", d});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(Names(d), (std::set<std::string>{"access.dat", std::string("access.dat.") + today + ".gz",
                                             "access.dat.2020-02-01", "unrelated.txt"}))
      << first.out;
  EXPECT_EQ(testkit::ReadFile(d + "access.dat"), "3 c 03/01/26 10:00:02\r\n");
  struct stat st;
  ASSERT_EQ(::stat((d + "access.dat." + today + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the copy is as readable as the log, no more";

  testkit::WriteFile(d + "access.dat", "3 c 03/01/26 10:00:02\r\n4 d 03/02/26 10:00:00\r\n");
  const Outputs second = Rotate({"--compress", "--keep", "2", d});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(Names(d), (std::set<std::string>{"access.dat", std::string("access.dat.") + today + ".gz",
                                             std::string("access.dat.") + today + ".1.gz", "unrelated.txt"}))
      << second.out;

  // Read together, the copies and the log are the four hits, none twice.
  const auto report = testkit::Run({LUMENO_TEST_REPORT, "--json", d + std::string("access.dat.") + today + ".1.gz",
                                    d + "access.dat", d + "access.dat." + today + ".gz"});
  EXPECT_EQ(report.exitCode, 0) << report.err;
  EXPECT_NE(report.out.find("{\"hits\":4,\"hosts\":4,"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("\"breaks\":[]"), std::string::npos) << report.out;
}

TEST_F(RotateToolTest, ADryRunTellsAndChangesNothing) {
  const std::string d = dir_.path();
  testkit::WriteFile(d + "access.dat", kLog);
  testkit::WriteFile(d + "access.dat.2020-01-01", "old");
  const Outputs dry = Rotate({"--dry-run", "--compress", "--keep", "1", d});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("would be rotated to " + d + "access.dat." + Today()), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("access.dat.2020-01-01: would be removed"), std::string::npos) << dry.out;
  EXPECT_EQ(Names(d), (std::set<std::string>{"access.dat", "access.dat.2020-01-01"}));
  EXPECT_EQ(testkit::ReadFile(d + "access.dat"), kLog);
}

TEST_F(RotateToolTest, AnInterruptedCompressionIsFinishedOrDoneAgain) {
  const std::string d = dir_.path();
  testkit::WriteFile(d + "access.dat", "9 z 03/05/26 10:00:00\r\n");
  // Died after it removed the plain copy: the part is named.
  testkit::WriteFile(d + ".access.dat.2026-03-01.gz.part", "gzip bytes");
  // Died before: the plain copy stays, the part goes.
  testkit::WriteFile(d + "access.dat.2026-03-02", "plain");
  testkit::WriteFile(d + ".access.dat.2026-03-02.gz.part", "half");
  const Outputs o = Rotate({d});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Names(d), (std::set<std::string>{"access.dat", "access.dat.2026-03-01.gz", "access.dat.2026-03-02"}));
  EXPECT_EQ(testkit::ReadFile(d + "access.dat.2026-03-01.gz"), "gzip bytes");
}

TEST_F(RotateToolTest, UsageAndDirectoriesThatCantBeRotated) {
  const std::string d = dir_.path();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{}, rotate::kUsage, "", "no directory named"},
      {{"--keep", "0", d}, rotate::kUsage, "", "--keep takes a number"},
      {{"--keep", "x", d}, rotate::kUsage, "", "--keep takes a number"},
      {{"--bogus", d}, rotate::kUsage, "", "unknown option"},
      {{d + "missing"}, rotate::kFailed, "", "not a directory"},
      {{d}, rotate::kOk, "there is no hit log", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outputs o = Rotate(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  EXPECT_FALSE(testkit::Exists(d + "access.dat")) << "a rotation never creates the log";
}

// Root in a directory that another user may write: a link put in place of
// the log would have the rotation copy and cut the file it names.
TEST_F(RotateToolTest, RootRefusesADirectoryThatAnotherUserMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root is refused";
  const std::string d = dir_.path();
  testkit::WriteFile(d + "elsewhere", kLog);
  ASSERT_EQ(::symlink((d + "elsewhere").c_str(), (d + "access.dat").c_str()), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  const Outputs o = Rotate({d});
  EXPECT_EQ(o.code, rotate::kFailed);
  EXPECT_NE(o.err.find("another user than root may write in it; root does not rotate it"), std::string::npos) << o.err;
  EXPECT_EQ(testkit::ReadFile(d + "elsewhere"), kLog);
  EXPECT_EQ(Names(d), (std::set<std::string>{"access.dat", "elsewhere"}));
}

// Sixteen clients make requests while the log is rotated again and again:
// read together, the logs hold every counted request once, the counts
// rising by one from the first to the last across the files.
TEST(RotateUnderLoadTest, EveryRequestCountedOnceAcrossTheRotatedLogs) {
  e2e::Runner& runner = e2e::PosixRunner();
  std::string why;
  if (!runner.Available(&why)) GTEST_SKIP() << why;
  e2e::Site site(runner);
  testkit::WriteFile(site.TemplatePath(), "<p>~~~~~</p>");
  std::filesystem::create_directories(site.root + "req");
  std::filesystem::create_directories(site.root + "out");
  constexpr int kClients = 16, kRequests = 60;

  std::vector<pid_t> clients = testkit::ForkTogether(kClients, [&](int p) {
    for (int r = 0; r < kRequests; ++r) {
      char host[64];
      std::snprintf(host, sizeof host, "p%02d-r%03d.example", p, r);
      const std::string dataFile = site.root + "req/" + host + ".ini";
      testkit::WriteFile(dataFile, std::string("[CGI]\r\nExecutable Path=/counter/lumeno.exe\r\n") +
                                       "Server Name=www.example.org\r\nRemote Address=192.0.2.1\r\nRemote Host=" +
                                       host + "\r\n[System]\r\nOutput File=" + site.root + "out/" + host + "\r\n");
      runner.Run(dataFile);
    }
    return 0;
  });

  // Rotations until the clients are done, then one more.
  int rotations = 0, refused = 0;
  auto allDone = [&] {
    for (pid_t& pid : clients) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
    }
    return std::all_of(clients.begin(), clients.end(), [](pid_t pid) { return pid < 0; });
  };
  for (bool done = false; !done;) {
    done = allDone();
    const auto r = testkit::Run({LUMENO_TEST_ROTATE, site.counter});
    if (r.exitCode == 0 && r.out.find("rotated to") != std::string::npos)
      ++rotations;
    else if (r.err.find("another process held the hit log") != std::string::npos)
      ++refused;
    else
      ASSERT_TRUE(r.exitCode == 0) << r.out << r.err;
    ::usleep(20000);
  }
  std::printf("[ rotate   ] %d rotations during the load, %d refused while a request held the log\n", rotations,
              refused);
  ASSERT_GE(rotations, 3) << "too few rotations to show anything";
  EXPECT_FALSE(testkit::Exists(site.counter + ".access.dat.rotating"));

  std::vector<std::string> logs = {LUMENO_TEST_REPORT, "--json"};
  for (const std::string& name : testkit::ListDir(site.counter))
    if (name.rfind("access.dat", 0) == 0) logs.push_back(site.counter + name);
  const auto report = testkit::Run(logs);
  ASSERT_EQ(report.exitCode, 0) << report.err;
  EXPECT_EQ(report.err, "") << "no progress line where standard error is no terminal";

  // The requests that were counted, by the count their page showed.
  const std::regex shown(R"(<p> *(\d+)<br>)");
  std::map<long, std::string> counted;
  for (const std::string& host : testkit::ListDir(site.root + "out")) {
    const std::string page = testkit::ReadFile(site.root + "out/" + host);
    std::smatch m;
    if (std::regex_search(page, m, shown)) {
      EXPECT_TRUE(counted.emplace(std::stol(m[1].str()), host).second) << "two pages show count " << m[1];
    }
  }
  ASSERT_FALSE(counted.empty());
  EXPECT_EQ(counted.begin()->first, 1);
  EXPECT_EQ(counted.rbegin()->first, static_cast<long>(counted.size())) << "a count was skipped";

  const std::string hits = std::to_string(counted.size());
  EXPECT_NE(report.out.find("{\"hits\":" + hits + ",\"hosts\":" + hits + ","), std::string::npos)
      << "every counted request once, each its own host: " << report.out.substr(0, 300);
  EXPECT_NE(report.out.find("\"breaks\":[],\"breaks_total\":0,\"bad_lines\":0,"), std::string::npos)
      << report.out.substr(report.out.find("\"breaks\""), 600);
  const std::string carried = "\"carried_over\":true";
  std::size_t files = 0, carriedOver = 0;
  for (std::size_t at = 0; (at = report.out.find("\"file\":", at)) != std::string::npos; ++at) ++files;
  for (std::size_t at = 0; (at = report.out.find(carried, at)) != std::string::npos; ++at) ++carriedOver;
  EXPECT_EQ(files, static_cast<std::size_t>(rotations) + 1);
  EXPECT_EQ(carriedOver, static_cast<std::size_t>(rotations))
      << "every log after the first begins with the record before";
}

}  // namespace
