// Test support: running a program as a web server or an administrator
// would, with a time limit. The files around it: tools/testing/test.h.
#pragma once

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

}  // namespace testkit
