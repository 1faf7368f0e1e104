// Times whole-process runs of several commands, interleaved round by round
// so that every command sees the same machine: a busy neighbour or a change
// of clock speed lands on all of them alike, and the ratios stay fair. The
// order within a round is drawn afresh each time, since a run pays in part
// for the one before it (its exit's deferred work, the caches it evicted).
//
//   harness RUNS WARMUP -- [name=LABEL] [reset=PATH:SIZE]... [remove=PATH]... [empty=PATH]... PROGRAM ARGS... [-- ...]
//   harness peak PROGRAM ARGS...
//
// Before each run, untimed: reset= cuts or extends PATH to SIZE bytes, so
// that every run of a command sees the same file; remove= deletes PATH, as
// a server removes the output file that it has sent; empty= makes PATH a
// new empty file (not an emptied one: ext4 would flush an emptied file at
// its next close, a cost of the harness and not of the program). Prints one line per
// command: label, median, first and third quartile of the wall time in
// microseconds, and the median of the per-round ratios to the first command.
//
// The resident figure that wait4 reports is no use for a program this
// small: the kernel keeps in it the peak of the image that called exec, the
// harness's own. "peak" instead stops the program on its way out, while its
// memory is still mapped, and prints its own peak (VmHWM) in KiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Reset {
  std::string path;
  off_t size;
};

struct Command {
  std::string label;
  std::vector<Reset> resets;
  std::vector<std::string> removals;
  std::vector<std::string> empties;
  std::vector<char*> argv;
  std::vector<double> micros;
  std::vector<double> ratios;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <typename T>
T Quantile(std::vector<T> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return static_cast<T>(v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo)));
}

[[noreturn]] void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "harness: %s: %s\n", what, detail);
  std::exit(2);
}

// One whole-process run, from spawn to reaped exit.
void RunOnce(Command& c, posix_spawn_file_actions_t* actions, bool record) {
  for (const Reset& r : c.resets)
    if (::truncate(r.path.c_str(), r.size) != 0) Fail("truncate", r.path.c_str());
  for (const std::string& path : c.removals)
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail("unlink", path.c_str());
  for (const std::string& path : c.empties) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail("unlink", path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create", path.c_str());
    ::close(fd);
  }
  pid_t pid;
  const double start = Now();
  const int rc = ::posix_spawn(&pid, c.argv[0], actions, nullptr, c.argv.data(), environ);
  if (rc != 0) Fail("spawn", std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) Fail("waitpid", std::strerror(errno));
  const double elapsed = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("command failed", c.argv[0]);
  if (record) {
    c.micros.push_back(elapsed);
  }
}

// The program's own peak resident memory, read at its exit stop.
long PeakResidentKiB(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork", std::strerror(errno));
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  long peak = -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) Fail("exec stop", argv[0]);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
      if (std::FILE* f = std::fopen(path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
          if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
        std::fclose(f);
      }
    } else if (WIFSTOPPED(status)) {
      signal = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("command failed", argv[0]);
  if (peak < 0) Fail("no peak read", argv[0]);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "peak") == 0) {
    std::printf("%ld\n", PeakResidentKiB(argv + 2));
    return 0;
  }
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: harness RUNS WARMUP -- [name=L] [reset=PATH:SIZE]... [remove=PATH]... [empty=PATH]... PROGRAM ARGS... [-- ...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  if (runs < 1 || warmup < 0) Fail("bad count", argv[1]);

  std::vector<Command> commands;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
      continue;
    }
    Command& c = commands.back();
    if (c.argv.empty() && std::strncmp(argv[i], "name=", 5) == 0) {
      c.label = argv[i] + 5;
    } else if (c.argv.empty() && std::strncmp(argv[i], "reset=", 6) == 0) {
      const char* const arg = argv[i];
      const char* colon = std::strrchr(arg, ':');
      if (colon == nullptr) Fail("bad reset", argv[i]);
      c.resets.push_back(Reset{std::string(arg + 6, colon), static_cast<off_t>(std::atoll(colon + 1))});
    } else if (c.argv.empty() && std::strncmp(argv[i], "remove=", 7) == 0) {
      c.removals.emplace_back(argv[i] + 7);
    } else if (c.argv.empty() && std::strncmp(argv[i], "empty=", 6) == 0) {
      c.empties.emplace_back(argv[i] + 6);
    } else {
      c.argv.push_back(argv[i]);
    }
  }
  for (Command& c : commands) {
    if (c.argv.empty()) Fail("empty command", c.label.c_str());
    if (c.label.empty()) c.label = c.argv[0];
    c.argv.push_back(nullptr);
  }

  // The programs under test are quiet; anything they print would only add
  // terminal time to their figures.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::size_t> order(commands.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(20020105);
  for (int round = 0; round < warmup + runs; ++round) {
    const bool record = round >= warmup;
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i : order) RunOnce(commands[i], &actions, record);
    if (record)
      for (Command& c : commands) c.ratios.push_back(c.micros.back() / commands.front().micros.back());
  }
  posix_spawn_file_actions_destroy(&actions);

  std::printf("label\tmedian_us\tq1_us\tq3_us\tratio_to_first\n");
  for (const Command& c : commands) {
    std::printf("%s\t%.1f\t%.1f\t%.1f\t%.3f\n", c.label.c_str(), Quantile(c.micros, 0.5), Quantile(c.micros, 0.25),
                Quantile(c.micros, 0.75), Quantile(c.ratios, 0.5));
  }
  return 0;
}
