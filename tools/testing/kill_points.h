// Test support: a program killed at each of its system calls in turn, to
// show that whatever a kill leaves is recovered. One clean run under strace
// records the calls in order; each kill point then runs the program again
// from the same state, under strace with `-e inject=NAME:signal=KILL:when=K`
// (strace counts each call by its name), so that it dies on entering that
// call, before the call has any effect. For a program of one process: the
// calls of its children, if any, are left out of the count.
// The files around it: tools/testing/test.h, test_process.h.
#pragma once

#include <string>
#include <vector>

#include "tools/testing/test_process.h"

namespace testkit {

// The k-th call (from 1) of that name in a run.
struct SystemCall {
  std::string name;
  int occurrence = 0;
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

}  // namespace testkit
