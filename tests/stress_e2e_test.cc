// Many requests at once on one site. The hit log is held by one request at
// a time, and the others wait for it; the template is read by many at once.
// Every request must be counted and served: the log whole and consecutive,
// every page whole, showing the record that its own request wrote.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tools/testing/e2e_test_support.h"

namespace e2e {
namespace {

constexpr int kProcesses = 16;

// Wine starts slowly; the same pattern of contention with fewer requests.
int RequestsPerProcess(const Runner& runner) { return runner.Name() == "posix" ? 300 : 25; }

std::string HostOf(int process, int request) {
  char host[64];
  std::snprintf(host, sizeof host, "p%02d-r%04d.example", process, request);
  return host;
}

struct Outcome {
  int exitCode = -1;
  bool quiet = false;
};

// One client: its requests one after the other, each with its own data file
// and output file. Runs in a child process; what it saw goes to a file.
int RunClient(Runner& runner, const Site& site, int process, int requests, const std::string& resultFile) {
  std::string results;
  for (int r = 0; r < requests; ++r) {
    const std::string host = HostOf(process, r);
    const std::string dataFile = site.root + "req/" + host + ".ini";
    const std::string output = site.root + "out/" + host + ".html";
    testkit::WriteFile(dataFile,
                       "[CGI]\r\nRequest Method=GET\r\nExecutable Path=/counter/lumeno.exe\r\n"
                       "Server Name=www.example.org\r\nRemote Address=192.0.2.1\r\nRemote Host=" +
                           host + "\r\n[System]\r\nGMT Offset=0\r\nOutput File=" + runner.ProgramPath(output) + "\r\n");
    const RunResult run = runner.Run(runner.ProgramPath(dataFile));
    results += host + " " + std::to_string(run.exitCode) + " " + (run.out.empty() && run.err.empty() ? "1" : "0") +
               "\n";
  }
  testkit::WriteFile(resultFile, results);
  return 0;
}

struct LogLine {
  std::string host, date, time;
};

using StressTest = BuildTest;

TEST_P(StressTest, SixteenClientsAtOnceLeaveAWholeConsecutiveLog) {
  const int requests = RequestsPerProcess(*runner_);
  std::printf("[ stress   ] %s: %d processes x %d requests%s\n", runner_->Name().c_str(), kProcesses, requests,
              runner_->Name() == "posix" ? "" : " (fewer: this build starts slowly)");
  const std::string tmpl = "<p>^</p>\r\n<p>~~~~~</p>\r\n";
  testkit::WriteFile(site_->TemplatePath(), tmpl);
  std::filesystem::create_directories(site_->root + "req");
  std::filesystem::create_directories(site_->root + "out");

  const std::vector<pid_t> children = testkit::ForkTogether(kProcesses, [&](int p) {
    return RunClient(*runner_, *site_, p, requests, site_->root + "result-" + std::to_string(p));
  });
  const auto started = std::chrono::steady_clock::now();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client process " << pid << " failed";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Every request ended quietly with exit code 0.
  std::map<std::string, Outcome> outcomes;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream in(testkit::ReadFile(site_->root + "result-" + std::to_string(p)));
    std::string host;
    Outcome o;
    int quiet = 0;
    while (in >> host >> o.exitCode >> quiet) {
      o.quiet = quiet == 1;
      outcomes[host] = o;
    }
  }
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kProcesses * requests));
  for (const auto& [host, o] : outcomes) {
    EXPECT_EQ(o.exitCode, 0) << host;
    EXPECT_TRUE(o.quiet) << host << " printed something";
  }

  // The log: whole records, counts 1, 2, 3 ..., every host once, every host
  // one of ours.
  const std::string log = testkit::ReadFile(site_->LogPath());
  const std::regex record(R"(^-?\d+ \S+ \d\d/\d\d/\d\d \d\d:\d\d:\d\d\r$)");
  std::vector<LogLine> lines(1);  // lines[c] is the record with count c
  std::map<std::string, long> lineOfHost;
  ASSERT_TRUE(log.empty() || log.back() == '\n') << "the log doesn't end with a line end";
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t lf = log.find('\n', start);
    const std::string line = log.substr(start, lf - start);
    start = lf + 1;
    ASSERT_TRUE(std::regex_match(line, record)) << "line " << lines.size() << ": [" << line << "]";
    std::istringstream fields(line);
    long count = 0;
    LogLine l;
    fields >> count >> l.host >> l.date >> l.time;
    ASSERT_EQ(count, static_cast<long>(lines.size())) << "the counts jump or repeat at [" << line << "]";
    ASSERT_TRUE(outcomes.count(l.host)) << "a host that made no request: " << l.host;
    ASSERT_TRUE(lineOfHost.emplace(l.host, count).second) << "host counted twice: " << l.host;
    lines.push_back(l);
  }

  // Every response: the whole page that shows its own record, or the header
  // alone. A page of count c shows the host of line c as the current visitor
  // and line c - 1 as the previous one.
  const std::regex page(std::string(kHeader) +
                        R"(<p>\d\d/\d\d/\d\d \d\d:\d\d:\d\d</p>\r\n<p> *(-?\d+)<br>Last accessed by (\S+) on (\S+) at (\S+)<br>Current visitor:(\S+)</p>\r\n)");
  int refusedAtLog = 0, refusedAtTemplate = 0, served = 0;
  for (const auto& [host, o] : outcomes) {
    const std::string output = site_->root + "out/" + host + ".html";
    ASSERT_TRUE(testkit::Exists(output)) << host << ": no output file";
    const std::string bytes = testkit::ReadFile(output);
    const bool counted = lineOfHost.count(host) > 0;
    if (bytes == kHeader) {
      ++(counted ? refusedAtTemplate : refusedAtLog);
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(bytes, m, page)) << host << ": neither a whole page nor the header alone:\n" << bytes;
    ASSERT_TRUE(counted) << host << ": a page without a record";
    const long c = std::stol(m[1]);
    EXPECT_EQ(c, lineOfHost[host]) << host;
    EXPECT_EQ(m[5], host);
    if (c == 1) {
      EXPECT_EQ(m[2], "Unknown");
      EXPECT_EQ(m[3], "Unknown");
      EXPECT_EQ(m[4], "Unknown");
    } else if (c > 1 && c < static_cast<long>(lines.size())) {
      EXPECT_EQ(m[2], lines[c - 1].host) << host << " shows the wrong previous visitor";
      EXPECT_EQ(m[3], lines[c - 1].date);
      EXPECT_EQ(m[4], lines[c - 1].time);
    }
    ++served;
  }
  std::printf("[ stress   ] %d requests in %.1f s: %d served, %d refused at the log, %d refused at the template\n",
              kProcesses * requests, seconds, served, refusedAtLog, refusedAtTemplate);
  EXPECT_EQ(served + refusedAtTemplate, static_cast<int>(lines.size()) - 1);
  // A busy log or template is waited for: nothing is lost.
  EXPECT_EQ(static_cast<int>(lines.size()) - 1, kProcesses * requests) << "requests not counted";
  EXPECT_EQ(refusedAtLog, 0);
  EXPECT_EQ(refusedAtTemplate, 0);
  EXPECT_EQ(served, kProcesses * requests);
}

LUMENO_FOR_EVERY_BUILD(StressTest);

}  // namespace
}  // namespace e2e
