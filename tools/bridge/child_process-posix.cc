#include "tools/bridge/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

extern char** environ;

namespace cgi {

namespace {

volatile sig_atomic_t g_stop = 0;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnStop(int) { g_stop = 1; }
// Only there so that SIGCHLD interrupts the wait below.
void OnChild(int) {}

void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void InstallStopHandlers() {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnStop;
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns and sees the flag
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  sa.sa_handler = OnChild;
  sa.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = 0;
  sigaction(SIGPIPE, &sa, nullptr);
  // Beyond a file-size limit a write fails with EFBIG, which the bridge
  // answers, instead of ending it without a word.
  sigaction(SIGXFSZ, &sa, nullptr);
}

bool StopRequested() { return g_stop != 0; }

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args, long timeoutMs) {
  ChildResult result;
  if (g_stop) {
    result.end = ChildEnd::stopped;
    return result;
  }

  // Blocked until the wait, which unblocks them atomically: a child that
  // ends or a stop that comes in between is never missed.
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  for (int sig : kStopSignals) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, &saved);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  for (int sig : kStopSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // Its standard output is not the response: only the output file is.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    result.error = rc;
    result.call = "posix_spawn";
    return result;
  }

  sigset_t waiting = saved;
  sigdelset(&waiting, SIGCHLD);
  for (int sig : kStopSignals) sigdelset(&waiting, sig);
  const long long deadline = platform::MonotonicMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.end = ChildEnd::exited;
      if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) {  // not ours any more: nothing to wait for
      result.end = ChildEnd::exited;
      break;
    }
    if (g_stop) {
      KillAndReap(pid);
      result.end = ChildEnd::stopped;
      break;
    }
    const long long left = deadline - platform::MonotonicMs();
    if (left <= 0) {
      KillAndReap(pid);
      result.end = ChildEnd::timedOut;
      break;
    }
    timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    pselect(0, nullptr, nullptr, nullptr, &ts, &waiting);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return result;
}

}  // namespace cgi
