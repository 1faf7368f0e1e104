// Test support: running a program as a web server or an administrator
// would, with a time limit, and the files around it.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e.h"

namespace tooltest {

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

using e2e::Exists;
using e2e::ReadFile;
using e2e::RemoveTree;

std::string MakeTempDir(const char* tag);  // ends without '/'
void WriteFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::vector<std::string> ListDir(const std::string& path);  // names, without . and ..
bool CopyFile(const std::string& from, const std::string& to, unsigned mode);

// The lines of a text, split at LF; a CR before the LF stays with its line.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tooltest
