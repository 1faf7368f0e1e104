#include "tools/testing/kill_points.h"

#include <signal.h>
#include <unistd.h>

#include <map>

namespace testkit {

namespace {

constexpr char kStrace[] = "/usr/bin/strace";

std::vector<std::string> Under(std::vector<std::string> strace, const std::vector<std::string>& argv) {
  strace.push_back("--");
  strace.insert(strace.end(), argv.begin(), argv.end());
  return strace;
}

}  // namespace

std::string KillPointsUnavailable() {
  if (::access(kStrace, X_OK) != 0) return "strace is not installed (Debian: strace)";
  const RunResult r =
      Run({kStrace, "-qq", "-o", "/dev/null", "-e", "inject=exit_group:signal=KILL:when=1", "--", "/bin/true"});
  if (r.exitCode != 128 + SIGKILL) return "strace can't kill a program at a call here: " + r.err;
  return "";
}

std::vector<SystemCall> TraceSystemCalls(const std::vector<std::string>& argv, RunResult* result,
                                         const RunOptions& options) {
  TempDir temp("trace");
  const std::string log = temp.Path("calls");
  const RunResult r = Run(Under({kStrace, "-qq", "-o", log}, argv), options);
  if (result != nullptr) *result = r;
  std::vector<SystemCall> calls;
  std::map<std::string, int> seen;
  for (const std::string& line : Lines(ReadFile(log))) {
    // NAME(ARGUMENTS) = RESULT; signals and the exit are shown as --- and +++.
    const std::size_t open = line.find('(');
    if (line.empty() || line[0] == '-' || line[0] == '+' || open == std::string::npos ||
        line.find("resumed>") != std::string::npos)
      continue;
    const std::string name = line.substr(0, open);
    calls.push_back({name, ++seen[name]});
  }
  return calls;
}

KilledRun RunKilledAt(const std::vector<std::string>& argv, const SystemCall& at, const RunOptions& options) {
  KilledRun k;
  k.run = Run(Under({kStrace, "-qq", "-o", "/dev/null", "-e",
                     "inject=" + at.name + ":signal=KILL:when=" + std::to_string(at.occurrence)},
                    argv),
              options);
  // strace ends itself with the signal that ended the program.
  k.killed = k.run.exitCode == 128 + SIGKILL;
  return k;
}

}  // namespace testkit
