#include "tests/farm/farm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "tools/testing/test.h"
#include "tools/testing/test_server.h"

namespace farm {

namespace {

constexpr char kSafeVolume[] = "farm";
constexpr char kCachedVolume[] = "farm-cached";
constexpr char kFileServer[] = "10.211.0.1";
constexpr int kPort = 8080;  // a port that nobody may bind

using Clock = std::chrono::steady_clock;

// The first child of a process, or -1.
pid_t ChildOf(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::istringstream children(testkit::ReadFile("/proc/" + p + "/task/" + p + "/children"));
  pid_t child = -1;
  children >> child;
  return children ? child : -1;
}

// Reaps a child of the test within a bound, killing it when it lingers.
void Reap(pid_t pid) {
  int status;
  if (testkit::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 5000)) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string Tail(const std::string& path) {
  const std::string text = testkit::ReadFile(path);
  return "--- " + path + "\n" + (text.size() > 3000 ? text.substr(text.size() - 3000) : text);
}

}  // namespace

std::string MissingPart() {
  if (::geteuid() != 0) return "network namespaces and FUSE mounts need root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
  const struct {
    const char* path;
    const char* package;
  } programs[] = {
      {"/usr/sbin/glusterd", "glusterfs-server"},  {"/usr/sbin/gluster", "glusterfs-server"},
      {"/usr/sbin/glusterfs", "glusterfs-client"}, {"/usr/sbin/ip", "iproute2"},
      {"/usr/bin/nsenter", "util-linux"},          {"/usr/bin/unshare", "util-linux"},
      {"/usr/bin/setpriv", "util-linux"},          {"/usr/bin/sleep", "coreutils"},
  };
  for (const auto& p : programs) {
    if (::access(p.path, X_OK) != 0) return std::string(p.path) + " is missing (Debian package " + p.package + ")";
  }
  std::string why;
  if (!testkit::Lighttpd::Available(&why)) return why;
  for (const char* d : {"/var/lib/glusterd", "/var/log/glusterfs"}) {
    struct stat st;
    if (::stat(d, &st) != 0 || !S_ISDIR(st.st_mode))
      return std::string(d) + " is missing (Debian package glusterfs-server)";
  }
  const auto run = testkit::Run({"/usr/bin/unshare", "--net", "--mount", "--pid", "--fork", "/usr/bin/true"});
  if (run.exitCode != 0) return "no new namespaces here: " + run.err;
  return "";
}

// --- Namespace ---------------------------------------------------------------

bool Namespace::Create(std::string* why) {
  // The holder dies with the test (PDEATHSIG), its child with the holder
  // (--kill-child), and everything inside with that child (process 1).
  holder_ = testkit::SpawnToLog(
      {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/unshare", "--fork", "--kill-child", "--pid",
       "--mount-proc", "--net", "--mount", "--propagation", "private", "--", "/usr/bin/sleep", "infinity"},
      "/dev/null");
  if (holder_ < 0) {
    *why = "can't start unshare";
    return false;
  }
  const bool up = testkit::WaitUntil(
      [&] {
        first_ = ChildOf(holder_);
        return first_ > 0 && testkit::ReadFile("/proc/" + std::to_string(first_) + "/comm") == "sleep\n";
      },
      5000);
  if (!up) {
    *why = "the namespaces weren't made within 5 s";
    Destroy();
    return false;
  }
  return Run({"/usr/sbin/ip", "link", "set", "lo", "up"}).exitCode == 0 || (*why = "no loopback inside", false);
}

void Namespace::Destroy() {
  if (first_ > 0) ::kill(first_, SIGKILL);
  first_ = -1;
  if (holder_ > 0) Reap(holder_);
  holder_ = -1;
  for (pid_t pid : launched_) Reap(pid);
  launched_.clear();
}

std::vector<std::string> Namespace::Inside(const std::vector<std::string>& argv, bool networkOnly) const {
  std::vector<std::string> all = {"/usr/bin/nsenter", "-t", std::to_string(first_), "--net"};
  if (!networkOnly) {
    all.push_back("--mount");
    all.push_back("--pid");
  }
  all.push_back("--");
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

testkit::RunResult Namespace::Run(const std::vector<std::string>& argv, bool networkOnly) const {
  return testkit::Run(Inside(argv, networkOnly));
}

pid_t Namespace::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  const pid_t launcher = testkit::SpawnToLog(Inside(argv), logPath, 0600);
  if (launcher < 0) return -1;
  launched_.push_back(launcher);
  pid_t child = -1;
  testkit::WaitUntil([&] { return (child = ChildOf(launcher)) > 0; }, 5000);
  return child;
}

std::string Namespace::Path(const std::string& path) const {
  return "/proc/" + std::to_string(first_) + "/root" + path;
}

bool Namespace::EnterNetwork() const {
  const int fd = ::open(("/proc/" + std::to_string(first_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// --- HTTP ----------------------------------------------------------------------

Response Get(const std::string& from, const std::string& to, const std::string& target) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in source{}, server{};
  source.sin_family = server.sin_family = AF_INET;
  server.sin_port = htons(kPort);
  if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      ::inet_pton(AF_INET, to.c_str(), &server.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(s);
    return {};
  }
  return testkit::HttpExchange(s, "GET " + target + " HTTP/1.0\r\nHost: " + to + "\r\nConnection: close\r\n\r\n");
}

// --- Farm ----------------------------------------------------------------------

std::string Farm::ServerAddress(int server) { return "10.211.0." + std::to_string(10 + server); }
std::string Farm::ClientAddress(int client) { return "10.211.1." + std::to_string(10 + client); }

testkit::RunResult Farm::Gluster(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/sbin/gluster", "--mode=script"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return fileServer_.Run(argv);
}

bool Farm::Start(int servers, const std::string& templateText, std::string* why) {
  dir = testkit::MakeTempDir("farm");
  ::chmod(dir.c_str(), 0755);
  for (const char* d : {"/gluster", "/gluster/lib", "/gluster/log", "/gluster/run", "/gluster/run/gluster", "/bricks",
                        "/bricks/safe", "/bricks/cached", "/mnt", "/mnt/safe", "/mnt/cached", "/bin"})
    ::mkdir((dir + d).c_str(), 0755);
  if (!testkit::CopyFile(LUMENO_TEST_BRIDGE, dir + "/bin/lumeno-cgi", 0755) ||
      !testkit::CopyFile(LUMENO_TEST_PROGRAM, dir + "/bin/lumeno", 0755)) {
    *why = "can't copy the programs";
    return false;
  }
  if (!StartFileServer(why) || !clientNs_.Create(why)) return false;

  // The clients' link to the bridge, with one address for each client so
  // that every line of the log names the client that made it.
  std::string clientSetup = "ip addr add 10.211.1.1/16 dev eth0 && ip link set eth0 up";
  for (int c = 0; c < 100; ++c) clientSetup += " && ip addr add " + ClientAddress(c) + "/16 dev eth0";
  if (fileServer_
              .Run({"/usr/sbin/ip", "link", "add", "c0", "type", "veth", "peer", "name", "eth0", "netns",
                    std::to_string(clientNs_.first())},
                   true)
              .exitCode != 0 ||
      fileServer_.Run({"/bin/sh", "-c", "ip link set c0 master br0 && ip link set c0 up"}).exitCode != 0 ||
      clientNs_.Run({"/bin/sh", "-c", clientSetup}).exitCode != 0) {
    *why = "can't link the clients to the bridge";
    return false;
  }

  testkit::WriteFile(dir + "/registry.reg", testkit::CounterRegistry(dir + "/mnt/safe/"));
  for (int i = 0; i < servers; ++i) {
    servers_.push_back(std::make_unique<Server>());
    if (!StartServer(i, why)) return false;
    if (i == 0) {
      // The site, written once through the first server's mounts.
      const Namespace& ns = servers_[0]->ns;
      const std::string safe = ns.Path(dir + "/mnt/safe"), cached = ns.Path(dir + "/mnt/cached");
      ::mkdir((safe + "/htdocs").c_str(), 0755);
      for (const std::string& counter : {safe + "/htdocs/counter", cached + "/counter"}) {
        ::mkdir(counter.c_str(), 0755);
        testkit::WriteFile(counter + "/lumeno.cgi", "");
        testkit::WriteFile(counter + "/pagcnt.html", templateText);
      }
      if (::symlink((dir + "/mnt/cached/counter").c_str(), (safe + "/htdocs/cached").c_str()) != 0) {
        *why = std::string("can't link the cached site: ") + std::strerror(errno);
        return false;
      }
      testkit::GiveToServerUser(safe + "/htdocs");
      testkit::GiveToServerUser(cached + "/counter");
    }
  }
  for (int i = 0; i < servers; ++i) {
    Server& server = *servers_[i];
    const std::string own = dir + "/s" + std::to_string(i);
    std::string config;
    // Whole addresses in the log, so that each line names the client that made it.
    if (!testkit::LighttpdConfig({own,
                                  dir + "/mnt/safe/htdocs",
                                  dir + "/bin/lumeno-cgi",
                                  dir + "/registry.reg",
                                  own + "/tmp",
                                  {"LUMENO_CGI_ADDRESSES=full"}},
                                 ServerAddress(i), kPort, &config, why))
      return false;
    testkit::WriteFile(own + "/lighttpd.conf", config);
    // As nobody, as a server's worker would be.
    testkit::GiveToServerUser(own);
    server.lighttpd = server.ns.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                       testkit::Lighttpd::kProgram, "-D", "-f", own + "/lighttpd.conf"},
                                      own + "/lighttpd.out");
    if (server.lighttpd < 0) {
      *why = "can't start lighttpd";
      return false;
    }
  }
  // Every server answers over the bridge.
  bool listening = false;
  std::thread([&] {
    if (!clientNs_.EnterNetwork()) return;
    listening = testkit::WaitUntil(
        [&] {
          for (int i = 0; i < servers; ++i) {
            if (!Get(ClientAddress(0), ServerAddress(i), "/").ok) return false;
          }
          return true;
        },
        10000, 50);
  }).join();
  if (!listening) *why = "the web servers didn't answer within 10 s\n" + Logs();
  return listening;
}

bool Farm::StartFileServer(std::string* why) {
  if (!fileServer_.Create(why)) return false;
  // glusterd's state, sockets and logs go to the test's directory.
  const std::string g = dir + "/gluster";
  if (fileServer_
          .Run({"/bin/sh", "-c",
                "mount --bind " + g + "/lib /var/lib/glusterd && mount --bind " + g +
                    "/log /var/log/glusterfs && mount --bind " + g + "/run /run && " +
                    "ip link add br0 type bridge && ip addr add " + kFileServer + "/16 dev br0 && ip link set br0 up"})
          .exitCode != 0) {
    *why = "can't prepare the file server's namespace";
    return false;
  }
  if (fileServer_.Start({"/usr/sbin/glusterd", "-N", "--log-file=" + g + "/log/glusterd.log"}, g + "/glusterd.out") <
      0) {
    *why = "can't start glusterd";
    return false;
  }
  if (!testkit::WaitUntil([&] { return Gluster({"volume", "list"}).exitCode == 0; }, 20000, 50)) {
    *why = "glusterd didn't answer within 20 s\n" + Tail(g + "/log/glusterd.log");
    return false;
  }
  // The volume as the web farm's documentation asks, and one as it comes.
  const std::vector<std::vector<std::string>> steps = {
      {"volume", "create", kSafeVolume, std::string(kFileServer) + ":" + dir + "/bricks/safe", "force"},
      {"volume", "set", kSafeVolume, "performance.quick-read", "off"},
      {"volume", "set", kSafeVolume, "performance.stat-prefetch", "off"},
      {"volume", "set", kSafeVolume, "performance.write-behind", "off"},
      {"volume", "start", kSafeVolume},
      {"volume", "profile", kSafeVolume, "start"},
      {"volume", "create", kCachedVolume, std::string(kFileServer) + ":" + dir + "/bricks/cached", "force"},
      {"volume", "start", kCachedVolume},
  };
  for (const auto& step : steps) {
    const auto run = Gluster(step);
    if (run.exitCode != 0) {
      *why = "gluster " + step[0] + " " + step[1] + " " + step[2] + " failed: " + run.out + run.err;
      return false;
    }
  }
  return true;
}

bool Farm::StartServer(int index, std::string* why) {
  Server& server = *servers_[index];
  if (!server.ns.Create(why)) return false;
  const std::string own = dir + "/s" + std::to_string(index);
  for (const char* d : {"", "/tmp", "/run", "/log"}) ::mkdir((own + d).c_str(), 0755);
  const std::string link = "s" + std::to_string(index);
  if (fileServer_
              .Run({"/usr/sbin/ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns",
                    std::to_string(server.ns.first())},
                   true)
              .exitCode != 0 ||
      fileServer_.Run({"/bin/sh", "-c", "ip link set " + link + " master br0 && ip link set " + link + " up"})
              .exitCode != 0 ||
      server.ns
              .Run({"/bin/sh", "-c",
                    "ip addr add " + ServerAddress(index) + "/16 dev eth0 && ip link set eth0 up && mount --bind " +
                        own + "/run /run && mount --bind " + own + "/log /var/log/glusterfs"})
              .exitCode != 0) {
    *why = "can't link web server " + std::to_string(index) + " to the bridge";
    return false;
  }
  return Mount(server, index, kSafeVolume, true, &server.safeMount, why) &&
         Mount(server, index, kCachedVolume, false, &server.cachedMount, why);
}

bool Farm::Mount(Server& server, int index, const char* volume, bool safe, pid_t* client, std::string* why) {
  const std::string own = dir + "/s" + std::to_string(index);
  const std::string point = dir + (safe ? "/mnt/safe" : "/mnt/cached");
  std::vector<std::string> argv = {"/usr/sbin/glusterfs", "-N", std::string("--volfile-server=") + kFileServer,
                                   std::string("--volfile-id=") + volume, "--log-file=" + own + "/" + volume + ".log"};
  if (safe) {
    // The kernel asks the volume every time instead of trusting what it saw.
    argv.push_back("--attribute-timeout=0");
    argv.push_back("--entry-timeout=0");
  }
  argv.push_back(point);
  *client = server.ns.Start(argv, own + "/" + volume + ".out");
  const std::string mounts = "/proc/" + std::to_string(server.ns.first()) + "/mounts";
  const std::string entry = " " + point + " fuse.glusterfs ";
  if (*client < 0 ||
      !testkit::WaitUntil([&] { return testkit::ReadFile(mounts).find(entry) != std::string::npos; }, 20000)) {
    *why = std::string("web server ") + std::to_string(index) + " didn't mount " + volume + " within 20 s\n" +
           Tail(own + "/" + volume + ".log");
    return false;
  }
  return true;
}

void Farm::Stop() {
  for (auto& server : servers_) server->ns.Destroy();
  servers_.clear();
  clientNs_.Destroy();
  fileServer_.Destroy();
  if (!dir.empty()) testkit::RemoveTree(dir);
  dir.clear();
}

std::string Farm::ReadCounterFile(const char* target, const std::string& name) const {
  const std::string site = std::string(target) == kSafe ? "/mnt/safe/htdocs/counter/" : "/mnt/cached/counter/";
  return testkit::ReadFile(servers_[0]->ns.Path(dir + site + name));
}

bool Farm::KillMount(int server, bool safe) {
  const pid_t pid = safe ? servers_[server]->safeMount : servers_[server]->cachedMount;
  if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
  // Its launcher reaps it.
  return testkit::WaitUntil([&] { return ::kill(pid, 0) != 0; }, 5000);
}

bool Farm::LockCalls(long* locks, std::string* why) {
  const auto run = Gluster({"volume", "profile", kSafeVolume, "info", "incremental"});
  if (run.exitCode != 0) {
    *why = "gluster volume profile failed: " + run.out + run.err;
    return false;
  }
  // Lines such as "  22.20  151685.76 ns  14127.00 ns  3151873.00 ns  119  LK":
  // the number of calls, then the operation.
  *locks = 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 2) continue;
    const std::string& fop = w.back();
    const long calls = std::atol(w[w.size() - 2].c_str());
    if (fop == "LK") *locks += calls;
  }
  return true;
}

std::string Farm::Logs() const {
  std::string all = Tail(dir + "/gluster/log/glusterd.log");
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const std::string own = dir + "/s" + std::to_string(i);
    all += Tail(own + "/error.log") + Tail(own + "/lighttpd.out") + Tail(own + "/" + kSafeVolume + ".log");
  }
  return all;
}

}  // namespace farm
