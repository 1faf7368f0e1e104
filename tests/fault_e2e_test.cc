// Faults of the machine and bad entries in the site: every request still ends
// quietly with exit code 0, and the hit log stays whole, every line a record
// and the counts consecutive.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "tools/testing/e2e_test_support.h"

extern char** environ;

namespace e2e {
namespace {

constexpr long kPage = 4096;

// The lines of a log, each a whole record, with the counts 1 to n.
void ExpectWholeLog(const std::string& log, long n) {
  static const std::regex record(R"(^-?\d+ \S+ \d\d/\d\d/\d\d \d\d:\d\d:\d\d\r$)");
  long count = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t lf = log.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "the log ends inside a line: [" << log.substr(start) << "]";
    const std::string line = log.substr(start, lf - start);
    start = lf + 1;
    ASSERT_TRUE(std::regex_match(line, record)) << "not a whole record: [" << line << "]";
    EXPECT_EQ(std::stol(line), ++count) << "[" << line << "]";
  }
  EXPECT_EQ(count, n);
}

// Compares a log with what it held before; on a difference shows where.
void ExpectUnchanged(const std::string& log, const std::string& before) {
  if (log == before) return;
  std::size_t same = 0;
  while (same < log.size() && same < before.size() && log[same] == before[same]) ++same;
  const std::size_t from = same > 40 ? same - 40 : 0;
  ADD_FAILURE() << "the log changed after byte " << same << " of " << before.size() << ": now "
                << testing::PrintToString(log.substr(from, 120)) << ", was "
                << testing::PrintToString(before.substr(from, 120));
}

std::string Record(long count, const std::string& host) { return std::to_string(count) + " " + host + " 01/05/02 09:30:12\r\n"; }

// A log of whole records of exactly `size` bytes; without its last line end
// when lastLineEnd is false. Returns the last count.
long MakeLog(const std::string& path, std::size_t size, bool lastLineEnd, std::string* bytes) {
  std::string log;
  long count = 0;
  while (size - log.size() > 100) {
    ++count;
    log += Record(count, "192.0.2." + std::to_string(count % 250));
  }
  // The last host takes up the rest.
  const std::size_t rest = size - log.size() + (lastLineEnd ? 0 : 2);
  const std::string shortest = Record(++count, "");
  std::string last = Record(count, std::string(rest - shortest.size(), 'h'));
  if (!lastLineEnd) last.resize(last.size() - 2);
  log += last;
  testkit::WriteFile(path, log);
  *bytes = log;
  return count;
}

// A small tmpfs of our own: a disk that really fills up.
class Tmpfs {
 public:
  Tmpfs(std::string dir, long pages) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(pages * kPage) + ",mode=0777";
    mounted_ = ::mount("lumeno-test", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::string("can't mount a tmpfs here (") + std::strerror(errno) + "); run as root";
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted(std::string* why) const {
    *why = why_;
    return mounted_;
  }
  // Fills every page of the disk, then gives pagesLeft of them back.
  void FillLeaving(long pagesLeft) {
    const std::string filler = dir_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(kPage, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    const long pages = (st.st_size + kPage - 1) / kPage;
    ASSERT_GE(pages, pagesLeft);
    ASSERT_EQ(::ftruncate(fd, (pages - pagesLeft) * kPage), 0);
    ::close(fd);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
    ASSERT_EQ(static_cast<long>(vfs.f_bavail * vfs.f_frsize), pagesLeft * kPage) << "the disk isn't as full as meant";
  }
  void MakeRoom() { ::unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

std::string DataFile(const Runner& runner, const std::string& host, const std::string& output) {
  return "[CGI]\r\nRequest Method=GET\r\nExecutable Path=/counter/lumeno.exe\r\nServer Name=www.example.org\r\n"
         "Remote Address=" + host + "\r\n[System]\r\nGMT Offset=0\r\nOutput File=" + runner.ProgramPath(output) +
         "\r\n";
}

using FaultTest = BuildTest;

// The record meets a full disk: the part of it that fitted is taken back, and
// so is the line end put in front of it. With room again, counting goes on.
TEST_P(FaultTest, ARecordThatMeetsAFullDiskIsTakenBackWhole) {
  struct Case {
    const char* what;
    bool lastLineEnd;
    std::size_t tailInPage;  // bytes of the log in its last page
  } cases[] = {
      {"the record crosses into a page the disk doesn't have", true, kPage - 7},
      {"the line end in front of the record fits, the record doesn't", false, kPage - 1},
      {"the log fills its last page exactly", true, kPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site site(*runner_);
    Tmpfs disk(site.counter, 16);
    std::string why;
    if (!disk.Mounted(&why)) GTEST_SKIP() << why;
    testkit::WriteFile(site.TemplatePath(), "<p>~~~~~</p>");
    std::string before;
    const long last = MakeLog(site.LogPath(), kPage + c.tailInPage, c.lastLineEnd, &before);
    ASSERT_NO_FATAL_FAILURE(disk.FillLeaving(0));

    const auto refused = site.Request("192.0.2.200");
    ExpectQuiet(refused.run);
    EXPECT_EQ(refused.bytes, kHeader);
    ExpectUnchanged(testkit::ReadFile(site.LogPath()), before);

    disk.MakeRoom();
    const auto counted = site.Request("192.0.2.201");
    ExpectQuiet(counted.run);
    EXPECT_NE(counted.bytes.find(std::to_string(last + 1) + "<br>"), std::string::npos) << counted.bytes;
    const std::string after = testkit::ReadFile(site.LogPath());
    // A hand-cut last line gets its line end now, and only once.
    ExpectUnchanged(after.substr(0, before.size()), before);
    ExpectWholeLog(after, last + 1);
  }
}

std::string ThreeRecords() { return Record(1, "192.0.2.1") + Record(2, "192.0.2.2") + Record(3, "192.0.2.3"); }

// The response meets a full disk: for its header (nothing counted), or in
// the middle of the page (counted; the response keeps what was written).
TEST_P(FaultTest, AResponseThatMeetsAFullDisk) {
  {
    SCOPED_TRACE("the header");
    Site site(*runner_);
    Tmpfs disk(site.root + "full", 16);
    std::string why;
    if (!disk.Mounted(&why)) GTEST_SKIP() << why;
    testkit::WriteFile(site.TemplatePath(), "<p>~~~~~</p>");
    testkit::WriteFile(site.LogPath(), ThreeRecords());
    ASSERT_NO_FATAL_FAILURE(disk.FillLeaving(0));
    const std::string output = site.root + "full/out.html";
    testkit::WriteFile(site.root + "full.ini", DataFile(*runner_, "192.0.2.50", output));
    ExpectQuiet(runner_->Run(runner_->ProgramPath(site.root + "full.ini")));
    EXPECT_TRUE(testkit::Exists(output));
    EXPECT_EQ(testkit::ReadFile(output), "");
    EXPECT_EQ(testkit::ReadFile(site.LogPath()), ThreeRecords());
  }
  {
    SCOPED_TRACE("the page");
    Site site(*runner_);
    Tmpfs disk(site.root + "full", 16);
    std::string why;
    if (!disk.Mounted(&why)) GTEST_SKIP() << why;
    const std::string body(3 * kPage, 'x');
    testkit::WriteFile(site.TemplatePath(), body + "~~~~~");
    testkit::WriteFile(site.LogPath(), ThreeRecords());
    ASSERT_NO_FATAL_FAILURE(disk.FillLeaving(1));
    const std::string output = site.root + "full/out.html";
    testkit::WriteFile(site.root + "full.ini", DataFile(*runner_, "192.0.2.50", output));
    ExpectQuiet(runner_->Run(runner_->ProgramPath(site.root + "full.ini")));
    const std::string bytes = testkit::ReadFile(output);
    ASSERT_EQ(bytes.substr(0, sizeof kHeader - 1), kHeader);
    const std::string page = bytes.substr(sizeof kHeader - 1);
    EXPECT_GT(page.size(), 0u);
    EXPECT_LT(page.size(), body.size());
    EXPECT_EQ(page, body.substr(0, page.size())) << "the response isn't what was written before the failure";
    ExpectWholeLog(testkit::ReadFile(site.LogPath()), 4);
  }
}

// Without a disk to fill, the device that is always full.
// A file-size limit (RLIMIT_FSIZE) stops the record part way, as a full
// disk does: the write fails instead of ending the process, the part that
// fitted is taken back, and the run ends quietly.
TEST_P(FaultTest, AFileSizeLimitLeavesTheLogWhole) {
  if (runner_->Name() != "posix") GTEST_SKIP() << "a file-size limit is a POSIX matter";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (Debian package util-linux)";
  testkit::WriteFile(site_->TemplatePath(), "<p>~~~~~</p>");
  const std::string before = ThreeRecords();
  const std::string record = Record(4, "198.51.100.4");
  const struct {
    const char* name;
    std::size_t room;  // bytes the limit leaves after the log
  } cases[] = {
      {"no room at all", 0},
      {"one byte of the record fits", 1},
      {"all but its line end fits", record.size() - 2},
      {"all but its last byte fits", record.size() - 1},
  };
  auto limited = [&](std::size_t room) {
    RunOptions options;
    options.limits = {"--fsize=" + std::to_string(before.size() + room)};
    return options;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(site_->LogPath(), before);
    const auto run = site_->Request("198.51.100.4", limited(c.room));
    ExpectQuiet(run.run);
    ExpectUnchanged(testkit::ReadFile(site_->LogPath()), before);
    EXPECT_EQ(run.bytes, kHeader);
  }
  // With room for the record, it is counted.
  const auto counted = site_->Request("198.51.100.4", limited(4096));
  ExpectQuiet(counted.run);
  ExpectWholeLog(testkit::ReadFile(site_->LogPath()), 4);
}

// Memory that runs out while the registry is read is the framework's
// memory exception: the request ends quietly, nothing counted, instead of
// the process ending on an exception nobody catches.
TEST_P(FaultTest, MemoryThatRunsOutInTheRegistryEndsTheRequestQuietly) {
  if (runner_->Name() != "posix") GTEST_SKIP() << "an address-space limit is a POSIX matter";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (Debian package util-linux)";
  testkit::WriteFile(site_->TemplatePath(), "<p>~~~~~</p>");
  RunOptions limited;
  limited.limits = {"--as=" + std::to_string(64 << 20)};
  // Within the limit the counter runs as ever.
  const auto counted = site_->Request("198.51.100.4", limited);
  ExpectQuiet(counted.run);
  ExpectWholeLog(testkit::ReadFile(site_->LogPath()), 1);

  // The registry is held twice while it is taken in (the file's block and
  // the text kept): 40 MiB of it can be read within the limit, but not kept.
  site_->SetRegistry(site_->StandardRegistry() + "\"Big\"=\"" + std::string(40 << 20, 'a') + "\"\r\n");
  const auto refused = site_->Request("198.51.100.4", limited);
  ExpectQuiet(refused.run);
  EXPECT_FALSE(refused.exists);
  ExpectWholeLog(testkit::ReadFile(site_->LogPath()), 1);
}

TEST_P(FaultTest, TheAlwaysFullDevice) {
  if (!testkit::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  {
    SCOPED_TRACE("the hit log is a link to it");
    testkit::WriteFile(site_->TemplatePath(), "<p>~~~~~</p>");
    ASSERT_EQ(::symlink("/dev/full", site_->LogPath().c_str()), 0);
    const auto response = site_->Request("192.0.2.60");
    ExpectQuiet(response.run);
    EXPECT_EQ(response.bytes, kHeader);
    EXPECT_TRUE(std::filesystem::is_symlink(site_->LogPath()));
    ::unlink(site_->LogPath().c_str());
  }
  {
    // Whether the device can be opened as an output file or not, nothing is
    // counted: the header comes first.
    SCOPED_TRACE("the output file is a link to it");
    testkit::WriteFile(site_->LogPath(), ThreeRecords());
    ::unlink(site_->OutputPath().c_str());
    ASSERT_EQ(::symlink("/dev/full", site_->OutputPath().c_str()), 0);
    ExpectQuiet(runner_->Run(runner_->ProgramPath(site_->WriteDataFile("192.0.2.61"))));
    EXPECT_EQ(testkit::ReadFile(site_->LogPath()), ThreeRecords());
  }
}

// Runs argv with the site's registry, waiting for nothing.
pid_t Start(const std::vector<std::string>& argv, const std::string& registry, const std::string& outFile,
            const std::string& errFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("LUMENO_REGISTRY=" + registry);
  // A sanitizer build's leak check refuses to run under a tracer.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The template goes away after it was read and before its status is asked:
// a tracer holds every status query on the template's path for a second, and
// the test removes the template the moment the program has closed it.
TEST_P(FaultTest, ATemplateRemovedBetweenItsReadAndItsStatusQuery) {
  if (runner_->Name() != "posix") GTEST_SKIP() << "the tracer holds the POSIX program only";
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "needs strace";
  testkit::WriteFile(site_->TemplatePath(), "<p>^</p><p>~~~~~</p>");
  const std::string data = site_->WriteDataFile("192.0.2.70");
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, site_->TemplatePath().c_str(), IN_CLOSE_NOWRITE), 0);

  const std::string outFile = site_->root + "stdout", errFile = site_->root + "stderr";
  const pid_t pid = Start({strace, "-qq", "-o", "/dev/null", "-P", site_->TemplatePath(), "-e", "trace=%stat,%fstat",
                           "-e", "inject=%stat,%fstat:delay_enter=1000000", "--", BuildDir() + "/app/lumeno", data},
                          site_->registry, outFile, errFile);
  ASSERT_GT(pid, 0);
  pollfd ready{watch, POLLIN, 0};
  const bool closed = ::poll(&ready, 1, 20000) == 1;
  if (closed) ::unlink(site_->TemplatePath().c_str());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(watch);
  const std::string err = testkit::ReadFile(errFile);
  if (err.find("ptrace") != std::string::npos) GTEST_SKIP() << "can't trace here: " << err;
  ASSERT_TRUE(closed) << "the program never closed the template";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testkit::ReadFile(outFile), "");
  EXPECT_EQ(err, "");
  // No time to show: the marker gives the empty text, the rest is whole.
  EXPECT_EQ(testkit::ReadFile(site_->OutputPath()),
            std::string(kHeader) +
                "<p></p><p>         1<br>Last accessed by Unknown on Unknown at Unknown<br>Current visitor:192.0.2.70</p>");
  ExpectWholeLog(testkit::ReadFile(site_->LogPath()), 1);
}

// Entries of the site that are not what the program expects.
enum class Entry { dataFile, registry, templ, log, output };
enum class Kind { directory, unreadable, danglingLink, namedPipe };

const char* Name(Entry e) {
  switch (e) {
    case Entry::dataFile: return "data file";
    case Entry::registry: return "registry file";
    case Entry::templ: return "template";
    case Entry::log: return "hit log";
    case Entry::output: return "output file";
  }
  return "";
}
const char* Name(Kind k) {
  switch (k) {
    case Kind::directory: return "a directory";
    case Kind::unreadable: return "unreadable (unwritable)";
    case Kind::danglingLink: return "a dangling link";
    case Kind::namedPipe: return "a named pipe";
  }
  return "";
}

struct Bad {
  Entry entry;
  Kind kind;
};

// What a request leaves behind when one entry is bad. The site holds a
// template and a log of three records; the request comes from 192.0.2.99.
void RunBadEntry(Runner& runner, Bad bad) {
  SCOPED_TRACE(std::string(Name(bad.entry)) + " that is " + Name(bad.kind));
  Site site(runner);
  const std::string data = site.WriteDataFile("192.0.2.99");
  testkit::WriteFile(site.TemplatePath(), "<p>~~~~~</p>");
  testkit::WriteFile(site.LogPath(), ThreeRecords());
  testkit::WriteFile(site.OutputPath(), "an earlier response");
  if (bad.entry != Entry::output) ::unlink(site.OutputPath().c_str());
  const std::string path = bad.entry == Entry::dataFile   ? data
                           : bad.entry == Entry::registry ? site.registry
                           : bad.entry == Entry::templ    ? site.TemplatePath()
                           : bad.entry == Entry::log      ? site.LogPath()
                                                          : site.OutputPath();
  RunOptions options;
  switch (bad.kind) {
    case Kind::directory:
      ::unlink(path.c_str());
      std::filesystem::create_directory(path);
      break;
    case Kind::unreadable:
      ::chmod(path.c_str(), bad.entry == Entry::output ? 0444 : 0);
      // Everything else stays usable to the unprivileged run.
      ::chmod(site.root.c_str(), 0777);
      ::chmod(site.counter.c_str(), 0777);
      if (bad.entry != Entry::log) ::chmod(site.LogPath().c_str(), 0666);
      options.unprivileged = true;
      break;
    case Kind::danglingLink:
      ::unlink(path.c_str());
      ASSERT_EQ(::symlink((site.root + "gone/nothing").c_str(), path.c_str()), 0);
      break;
    case Kind::namedPipe:
      ::unlink(path.c_str());
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
  }
  const bool noRootCounter = !testkit::Exists("/counter");

  // A request that waits in an open of a pipe is let go after a while, so
  // that the test can tell and end.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false, released = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (bad.kind != Kind::namedPipe || ended.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
    released = true;
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  });
  const RunResult run = runner.Run(runner.ProgramPath(data), options);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
  EXPECT_FALSE(released) << "the request waited on the pipe";
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // A bad entry ahead of the hit log counts nothing; a bad template comes
  // after it, so the hit is counted and the page missing.
  const std::string log =
      bad.entry == Entry::log && bad.kind == Kind::namedPipe ? "" : testkit::ReadFile(site.LogPath());
  // Never read from a pipe: nothing would write to it.
  const std::string output = std::filesystem::is_fifo(site.OutputPath()) ? "" : testkit::ReadFile(site.OutputPath());
  if (bad.entry == Entry::templ) {
    ExpectWholeLog(log, 4);
  } else if (bad.entry != Entry::log || bad.kind == Kind::unreadable) {
    EXPECT_EQ(log, ThreeRecords());
  }
  if (bad.entry == Entry::dataFile) {
    EXPECT_FALSE(testkit::Exists(site.OutputPath())) << "no output file is named, none may appear";
  } else if (bad.entry != Entry::output) {
    EXPECT_EQ(output, kHeader);
  } else if (bad.kind == Kind::unreadable) {
    EXPECT_EQ(output, "an earlier response");
  }
  // The bad entry itself is left as it was.
  if (bad.kind == Kind::directory) {
    EXPECT_TRUE(std::filesystem::is_directory(path));
  }
  if (bad.kind == Kind::namedPipe) {
    EXPECT_TRUE(std::filesystem::is_fifo(path));
  }
  if (bad.kind == Kind::danglingLink) {
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_FALSE(testkit::Exists(site.root + "gone")) << "something was created behind the link";
  }
  // Without the registry there is no document directory: nothing may
  // appear at the file system's root.
  if (noRootCounter) {
    EXPECT_FALSE(testkit::Exists("/counter"));
  }
}

TEST_P(FaultTest, DirectoriesAndDanglingLinksInPlaceOfFiles) {
  for (Kind kind : {Kind::directory, Kind::danglingLink}) {
    for (Entry entry : {Entry::dataFile, Entry::registry, Entry::templ, Entry::log, Entry::output}) {
      // Only the POSIX build keeps its registry in a file.
      if (entry == Entry::registry && runner_->Name() != "posix") continue;
      RunBadEntry(*runner_, {entry, kind});
    }
  }
}

// A request must never wait: a pipe in place of a file is no file. A pipe
// in place of the hit log would take every record and keep none: refused,
// so the request counts nothing and sends the header alone.
TEST_P(FaultTest, NamedPipesInPlaceOfFiles) {
  for (Entry entry : {Entry::dataFile, Entry::registry, Entry::templ, Entry::log, Entry::output}) {
    // Only the POSIX build keeps its registry in a file.
    if (entry == Entry::registry && runner_->Name() != "posix") continue;
    RunBadEntry(*runner_, {entry, Kind::namedPipe});
  }
}

TEST_P(FaultTest, FilesThatTheServerMayNotReadOrWrite) {
  // The control: unprivileged, with nothing bad, the request is served.
  {
    Site site(*runner_);
    testkit::WriteFile(site.TemplatePath(), "<p>~~~~~</p>");
    testkit::WriteFile(site.LogPath(), ThreeRecords());
    ::chmod(site.root.c_str(), 0777);
    ::chmod(site.LogPath().c_str(), 0666);
    RunOptions options;
    options.unprivileged = true;
    const auto response = site.Request("192.0.2.99", options);
    ExpectQuiet(response.run);
    EXPECT_NE(response.bytes.find("4<br>Last accessed by 192.0.2.3"), std::string::npos) << response.bytes;
  }
  for (Entry entry : {Entry::dataFile, Entry::registry, Entry::templ, Entry::log, Entry::output})
    RunBadEntry(*runner_, {entry, Kind::unreadable});
}

LUMENO_FOR_EVERY_BUILD(FaultTest);

}  // namespace
}  // namespace e2e
