// Running the counter for the bridge: no shell, a time limit, and a stop
// request from the server (on POSIX SIGTERM, SIGINT, SIGHUP) turned into a
// clean end.
#pragma once

#include <string>
#include <vector>

namespace cgi {

// From here on a stop request is only recorded (see StopRequested), and a
// write to a closed pipe or beyond a file-size limit fails instead of
// ending the process.
void InstallStopHandlers();
bool StopRequested();

enum class ChildEnd { exited, timedOut, stopped, notStarted };

struct ChildResult {
  ChildEnd end = ChildEnd::notStarted;
  int exitCode = 0;  // when exited on its own
  int signal = 0;    // when exited: the signal that ended it, else 0
  int error = 0;     // the system's error number when not started
  const char* call = "";  // the call that failed when not started
};

// Starts program with args (args[0] is its name) and the bridge's own
// environment, standard input and output on the null device, in a process
// group of its own; waits at most timeoutMs. On a time-out or a stop request
// the whole group is killed and reaped before this returns.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args, long timeoutMs);

}  // namespace cgi
