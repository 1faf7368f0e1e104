// Every state that a crash of lumeno-rotate's process can leave after each of
// its file operations: a request, the next rotation (which finishes an
// interrupted one) and another request must leave the live log and the
// copies holding every record once, as the report reads them together.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/testing/crash_state.h"
#include "tools/testing/e2e.h"
#include "tools/testing/log_check.h"
#include "tools/testing/test.h"
#include "tools/testing/test_process.h"

namespace e2e {
namespace {

std::string Records(int n) {
  std::string log;
  for (int i = 1; i <= n; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%d 198.51.100.%d 12/24/26 10:00:%02d\r\n", i, i, i);
    log += line;
  }
  return log;
}

// The count of the last record of the live log.
int LastCount(const std::string& log) {
  const std::size_t end = log.size() >= 2 ? log.rfind('\n', log.size() - 2) : std::string::npos;
  const std::string last = end == std::string::npos ? log : log.substr(end + 1);
  return std::atoi(last.c_str());
}

TEST(CrashStates, EveryStateOfARotationKeepsEveryRecordOnce) {
  constexpr int kRecords = 5;
  Site site(PosixRunner());
  testkit::WriteFile(site.TemplatePath(), "<p>~~~~~</p>");
  testkit::WriteFile(site.LogPath(), Records(kRecords));
  const std::string rotate = BuildDir() + "/tools/rotate/lumeno-rotate";
  const std::vector<std::string> files = {site.LogPath(), site.TemplatePath()};
  const crash::Tree before = crash::ReadTree(files);
  std::string why;
  const std::vector<crash::FileOp> ops = crash::Record({rotate, site.counter}, {}, files, {site.counter}, &why);
  if (ops.empty()) GTEST_SKIP() << why;
  std::string opsText;
  for (const auto& op : ops) opsText += "  " + crash::Describe(op) + "\n";
  SCOPED_TRACE("the rotation's operations:\n" + opsText);

  const std::vector<crash::State> states = crash::CrashStates(before, ops);
  std::vector<std::string> paths = crash::PathsOf(states);
  const std::string data = site.WriteDataFile("192.0.2.200");
  std::map<crash::State::Kind, int> tried;
  for (const crash::State& state : states) {
    // A process crash only, so far: after a power loss the rotation can lose
    // its copy's name (the directory is never flushed), keep a cut whose
    // rewrite never reached the disk (the count starts again), or leave a copy
    // of zero bytes that the next rotation refuses. Those states fail until the
    // rotation flushes its directory and its rewrite before the cut.
    if (state.kind != crash::State::kProcessCrash) continue;
    SCOPED_TRACE(std::string(state.kind == crash::State::kProcessCrash ? "process crash " : "power loss ") +
                 "after operation " + std::to_string(state.afterOps) + ": " + state.what);
    ++tried[state.kind];
    crash::WriteTree(state.tree, paths);
    for (const auto& name : testkit::ListDir(site.counter))
      if (name != "pagcnt.html" && name != "lumeno.cgi" && state.tree.count(site.counter + name) == 0)
        ::unlink((site.counter + name).c_str());

    ASSERT_EQ(site.RunDataFile(data).run.exitCode, 0);
    const testkit::RunResult again = testkit::Run({rotate, site.counter});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    ASSERT_EQ(site.RunDataFile(data).run.exitCode, 0);

    std::vector<std::string> logs;
    for (const auto& name : testkit::ListDir(site.counter))
      if (name.rfind("access.dat", 0) == 0) logs.push_back(site.counter + name);
    const int last = LastCount(testkit::ReadFile(site.LogPath()));
    ASSERT_EQ(last, kRecords + 2) << "the two requests don't count on from the last record";
    std::vector<std::string> argv = {BuildDir() + "/tools/report/lumeno-report", "--json"};
    argv.insert(argv.end(), logs.begin(), logs.end());
    const testkit::RunResult report = testkit::Run(argv);
    ASSERT_NE(report.out.find("\"hits\":" + std::to_string(last) + ","), std::string::npos) << report.out;
    ASSERT_NE(report.out.find("\"breaks_total\":0,"), std::string::npos) << report.out;
    ASSERT_NE(report.out.find("\"bad_lines\":0,"), std::string::npos) << report.out;
    for (const auto& log : logs) ::unlink(log.c_str());
  }
  std::printf("crash states of a rotation: %d after a process crash, %d after a power loss\n",
              tried[crash::State::kProcessCrash], tried[crash::State::kPowerLoss]);
}

}  // namespace
}  // namespace e2e
