// Test support: a program killed at each of its system calls in turn, to
// show that whatever a kill leaves is recovered. One clean run under strace
// records the calls in order; each kill point then runs the program again
// from the same state, under strace with `-e inject=NAME:signal=KILL:when=K`
// (strace counts each call by its name), so that it dies on entering that
// call, before the call has any effect. For a program of one process: the
// calls of its children, if any, are left out of the count. A sanitizer
// build's leak check, which refuses to run under a tracer, is turned off.
// The files around it: tools/testing/test.h, test_process.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/testing/test_process.h"

namespace testkit {

// The k-th call (from 1) of that name in a run, and its line in the trace.
struct SystemCall {
  std::string name;
  int occurrence = 0;
  std::string line;
};

// "" when strace can kill a program at a call here, else why not (for
// GTEST_SKIP: strace missing, or no ptrace in this container).
std::string KillPointsUnavailable();

// The calls that one run of argv makes, in order; empty when strace could
// not run it (result then says why in err).
std::vector<SystemCall> TraceSystemCalls(const std::vector<std::string>& argv, RunResult* result = nullptr,
                                         const RunOptions& options = {});

// argv run again and killed on entering the call `at`. killed tells whether
// it died there (false: it took another path and ended by itself).
struct KilledRun {
  RunResult run;
  bool killed = false;
};
KilledRun RunKilledAt(const std::vector<std::string>& argv, const SystemCall& at, const RunOptions& options = {});

// The files of a directory (not below it), name to mode and bytes: the
// state a kill left, to restore before each run and to tell states apart.
struct FileState {
  unsigned mode = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
  auto operator<=>(const FileState&) const = default;
};
using DirectoryState = std::map<std::string, FileState>;
DirectoryState TakeDirectoryState(const std::string& dir);  // dir ends with '/'
void RestoreDirectoryState(const std::string& dir, const DirectoryState& state);

// The whole table: argv traced once from the state `dir` holds now (the
// clean run must exit 0), then, for each of its calls, dir restored to
// that state, argv killed there, and after(call, index) run on what it
// left, once per distinct state left (a state already followed gives the
// same answer again). after may use gtest assertions; a fatal one ends the
// table. The counts, to print. from: the kills start at the first call
// after the program's own start (its execve) whose line in the trace holds
// that text, such as the directory's path: the loader's and the runtime's
// calls before it can't leave anything but the start. "" kills at all.
struct KillPointCounts {
  std::size_t calls = 0;   // the calls of the clean run
  std::size_t first = 0;   // the first call killed at (from 1)
  std::size_t killed = 0;  // of them, the kills that landed (the others took another path)
  std::size_t states = 0;  // the distinct states that the kills left, each followed
};
KillPointCounts KillAtEveryCall(const std::vector<std::string>& argv, const std::string& dir,
                                const std::function<void(const SystemCall&, std::size_t)>& after,
                                const std::string& from = "", const RunOptions& options = {});

}  // namespace testkit
