#include "tests/e2e.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/test_support.h"

extern char** environ;

namespace e2e {

std::string BuildDir() {
  const char* dir = std::getenv("LUMENO_BUILD_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("LUMENO_BUILD_DIR is not set");
  return dir;
}

std::string MakeTempDir() {
  char templ[] = "/tmp/lumeno-test-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(templ, 0755);  // the unprivileged runs must reach into it
  return std::string(templ) + "/";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("can't write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string bytes;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

// Runs argv with the environment given, capturing both output streams.
RunResult Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunResult result;
  char outTempl[] = "/tmp/lumeno-out-XXXXXX";
  char errTempl[] = "/tmp/lumeno-err-XXXXXX";
  const int outFd = ::mkstemp(outTempl);
  const int errFd = ::mkstemp(errTempl);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& e : env) envStrings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(outFd);
  ::close(errFd);
  result.out = ReadFile(outTempl);
  result.err = ReadFile(errTempl);
  ::unlink(outTempl);
  ::unlink(errTempl);
  if (rc != 0) throw std::runtime_error("can't start " + argv[0] + ": " + std::strerror(rc));
  return result;
}

// Splits a command-line tail as the POSIX shell would hand it over for
// plain words: at blanks and tabs.
std::vector<std::string> Words(const std::string& tail) {
  std::vector<std::string> words;
  std::string word;
  bool any = false;
  for (char c : tail) {
    if (c == ' ' || c == '\t') {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

class FlockHolder : public Holder {
 public:
  explicit FlockHolder(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("can't hold " + path);
  }
  ~FlockHolder() override { ::close(fd_); }

 private:
  int fd_ = -1;
};

class PosixRunnerImpl : public Runner {
 public:
  std::string Name() const override { return "posix"; }
  bool Available(std::string*) override { return true; }
  std::string ProgramPath(const std::string& hostPath) const override { return hostPath; }
  char Separator() const override { return '/'; }
  void UseRegistry(const std::string& regFile) override { registry_ = regFile; }

  RunResult Run(const std::string& commandTail, const RunOptions& options) override {
    std::vector<std::string> argv;
    if (options.unprivileged && ::geteuid() == 0) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    argv.push_back(BuildDir() + "/app/lumeno");
    for (auto& w : Words(commandTail)) argv.push_back(w);
    std::vector<std::string> env = {"LUMENO_REGISTRY=" + registry_};
    env.insert(env.end(), options.env.begin(), options.env.end());
    return Spawn(argv, env);
  }

  std::unique_ptr<Holder> HoldOpen(const std::string& hostPath) override {
    return std::make_unique<FlockHolder>(hostPath);
  }

 private:
  std::string registry_ = "/nonexistent/registry.reg";
};

}  // namespace

Runner& PosixRunner() {
  static PosixRunnerImpl runner;
  return runner;
}

std::vector<std::string> RunnerNames() { return {"posix", "wine"}; }

Runner& GetRunner(const std::string& name) { return name == "wine" ? WineRunner() : PosixRunner(); }

Site::Site(Runner& r) : runner(r) {
  root = MakeTempDir();
  counter = root + "htdocs/counter/";
  std::filesystem::create_directories(counter);
  registry = root + "registry.reg";
  SetRegistry(StandardRegistry());
}

Site::~Site() { RemoveTree(root); }

std::string Site::StandardRegistry() const {
  const std::string sep(1, runner.Separator());
  std::string rootText = runner.ProgramPath(root);
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"
         "\"ServerRoot\"=" + testsupport::RegQuoted(rootText) + "\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"
         "\"/\"=" + testsupport::RegQuoted("htdocs" + sep) + "\r\n";
}

void Site::SetRegistry(const std::string& regText) {
  WriteFile(registry, regText);
  runner.UseRegistry(registry);
}

std::string Site::WriteDataFile(const std::string& remoteHost, const std::string& extraCgi,
                                const std::string& name) const {
  const std::string path = root + name;
  std::string text = "[CGI]\r\nRequest Protocol=HTTP/1.0\r\nRequest Method=GET\r\n"
                     "Executable Path=/counter/lumeno.exe\r\nServer Name=www.example.org\r\n"
                     "Remote Address=" + remoteHost + "\r\n" + extraCgi +
                     "[System]\r\nGMT Offset=0\r\nOutput File=" + runner.ProgramPath(OutputPath()) + "\r\n";
  WriteFile(path, text);
  return path;
}

Site::Response Site::RunDataFile(const std::string& dataFile, const RunOptions& options) {
  Response response;
  response.run = runner.Run(runner.ProgramPath(dataFile), options);
  response.exists = Exists(OutputPath());
  response.bytes = ReadFile(OutputPath());
  return response;
}

Site::Response Site::Request(const std::string& remoteHost, const RunOptions& options) {
  ::unlink(OutputPath().c_str());
  return RunDataFile(WriteDataFile(remoteHost), options);
}

}  // namespace e2e
