// Test support: running a program as a web server or an administrator
// would, with a time limit. The files around it: tools/testing/test.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/testing/test.h"

namespace testkit {

struct RunOptions {
  std::vector<std::string> env;    // NAME=value, replacing any of the same name
  std::vector<std::string> unset;  // names taken out of the environment
  std::string input;               // standard input
  long timeoutMs = 30000;          // then the process group is killed
};

struct RunResult {
  int exitCode = -1;  // 128 + signal when killed by one
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, no shell) in a process group of its own.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv[0] (a path, no shell) in a process group of its own and leaves
// it running: standard input /dev/null, standard output and error appended
// to logPath (made with mode). Its pid, also its group's id, for the caller
// to wait for; -1 when it can't start, with the reason's errno in *error.
pid_t SpawnToLog(const std::vector<std::string>& argv, const std::string& logPath, unsigned mode = 0644,
                 int* error = nullptr);

}  // namespace testkit
