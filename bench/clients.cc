// Many requests at once, the way a server starts them: CLIENTS processes
// of this harness, each starting PROGRAM with its own data file, one request
// after the other, REQUESTS in all per client. After each request the
// client reads its output file back and checks that the page is whole (it
// ends with MARK).
//
//   clients CLIENTS REQUESTS MARK PROGRAM DATAFILE...
//
// One data file per client (DATAFILE... has CLIENTS entries), each naming
// an output file of its own. Prints: clients, requests, seconds, requests
// per second, median and 99th-percentile latency in milliseconds, and how
// many pages were whole.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "clients: %s: %s\n", what, detail);
  std::exit(1);
}

// The output file named in a data file's "Output File=" line.
std::string OutputFileOf(const char* dataFile) {
  std::FILE* f = std::fopen(dataFile, "rb");
  if (f == nullptr) Fail("can't read", dataFile);
  char line[1024];
  std::string out;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Output File=", 12) == 0) {
      out = line + 12;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    }
  }
  std::fclose(f);
  if (out.empty()) Fail("no output file in", dataFile);
  return out;
}

bool EndsWith(const std::string& path, const std::string& mark) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::string bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes.size() >= mark.size() && bytes.compare(bytes.size() - mark.size(), mark.size(), mark) == 0;
}

struct Slot {
  long whole;
  double micros[1];  // REQUESTS of them
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: clients CLIENTS REQUESTS MARK PROGRAM DATAFILE...\n");
    return 2;
  }
  const int clients = std::atoi(argv[1]);
  const int requests = std::atoi(argv[2]);
  const std::string mark = argv[3];
  char* const program = argv[4];
  if (clients < 1 || requests < 1 || argc != 5 + clients) Fail("bad arguments", "one data file per client");

  // Each client writes its figures into a slot of one shared mapping.
  const std::size_t slotSize = sizeof(Slot) + sizeof(double) * static_cast<std::size_t>(requests);
  void* shared = ::mmap(nullptr, slotSize * static_cast<std::size_t>(clients), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Fail("mmap", std::strerror(errno));
  auto slot = [&](int c) { return reinterpret_cast<Slot*>(static_cast<char*>(shared) + slotSize * c); };

  // The clients wait on one pipe and start together when it closes.
  int gate[2];
  if (::pipe(gate) != 0) Fail("pipe", std::strerror(errno));
  std::vector<pid_t> children;
  for (int c = 0; c < clients; ++c) {
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork", std::strerror(errno));
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      char* const dataFile = argv[5 + c];
      const std::string output = OutputFileOf(dataFile);
      char* child[] = {program, dataFile, nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      Slot* mine = slot(c);
      for (int r = 0; r < requests; ++r) {
        ::unlink(output.c_str());  // as a server removes the page it has sent
        const auto start = std::chrono::steady_clock::now();
        pid_t run;
        int status = 0;
        if (::posix_spawn(&run, program, &actions, nullptr, child, environ) != 0 || ::waitpid(run, &status, 0) != run)
          ::_exit(3);
        mine->micros[r] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (EndsWith(output, mark)) ++mine->whole;
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  const auto start = std::chrono::steady_clock::now();
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Fail("a client failed", program);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<double> all;
  long whole = 0;
  for (int c = 0; c < clients; ++c) {
    whole += slot(c)->whole;
    all.insert(all.end(), slot(c)->micros, slot(c)->micros + requests);
  }
  std::sort(all.begin(), all.end());
  const auto quantile = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
  const long total = static_cast<long>(all.size());
  std::printf("%d\t%ld\t%.2f\t%.0f\t%.2f\t%.2f\t%ld\n", clients, total, seconds, static_cast<double>(total) / seconds,
              quantile(0.5) / 1000, quantile(0.99) / 1000, whole);
  return 0;
}
