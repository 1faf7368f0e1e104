// Running the counter for the bridge: no shell, a time limit, and a stop
// request from the server (SIGTERM, SIGINT, SIGHUP) turned into a clean end.
#pragma once

#include <string>
#include <vector>

namespace cgi {

// From here on the stop signals are only recorded (see StopRequested), and
// a write to a closed pipe fails with EPIPE instead of ending the process.
void InstallStopHandlers();
bool StopRequested();

enum class ChildEnd { exited, timedOut, stopped, notStarted };

struct ChildResult {
  ChildEnd end = ChildEnd::notStarted;
  int status = 0;  // waitpid's status when exited
  int error = 0;   // errno when not started
};

// Starts program with args (args[0] is its name) and the bridge's own
// environment, standard input and output on /dev/null, in a process group
// of its own; waits at most timeoutMs. On a time-out or a stop request the
// whole group is killed and reaped before this returns.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args, long timeoutMs);

}  // namespace cgi
