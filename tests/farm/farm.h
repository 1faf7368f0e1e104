// Test support: a small web farm on one machine. A file server namespace
// runs glusterd with its state, sockets and logs in the test's directory and
// holds a bridge; each web server is a namespace of its own on that bridge,
// with its own FUSE mounts of the volumes and its own lighttpd in front of
// the bridge and the counter. Clients reach the servers over the bridge from
// a client namespace. Nothing is added to the machine's own namespaces.
//
// Every namespace is held by one process whose death ends everything that
// was started inside it (its PID namespace goes with it, and with that its
// mounts); the holders die with the test process too.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/testing/test_process.h"
#include "tools/testing/test_server.h"

namespace farm {

// Empty when a farm can be built here, else why not (not root, no
// /dev/fuse, a package missing, no network namespaces).
std::string MissingPart();

// New network, mount and PID namespaces, held by a process of the test's.
class Namespace {
 public:
  Namespace() = default;
  ~Namespace() { Destroy(); }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool Create(std::string* why);
  // Kills the namespace's first process, and with it every process in it,
  // then reaps what the test started. Safe to call twice.
  void Destroy();

  // A command run inside, waited for (with the time limit of options).
  // networkOnly: in the network namespace alone, where the machine's
  // process numbers still hold (for moving a link into another namespace).
  testkit::RunResult Run(const std::vector<std::string>& argv, bool networkOnly = false) const;
  // A command started inside and left running, its output appended to
  // logPath. Returns the process as this namespace sees it from outside
  // (not the launcher), or -1.
  pid_t Start(const std::vector<std::string>& argv, const std::string& logPath);
  // A path as processes inside see it (through their mount namespace).
  std::string Path(const std::string& path) const;
  // Process 1 inside, as the machine numbers it.
  pid_t first() const { return first_; }
  // Moves the calling thread (only it) into the network namespace.
  bool EnterNetwork() const;

 private:
  std::vector<std::string> Inside(const std::vector<std::string>& argv, bool networkOnly = false) const;
  pid_t holder_ = -1;  // unshare
  pid_t first_ = -1;   // its child, process 1 inside

  std::vector<pid_t> launched_;
};

// A whole response to one GET, or ok == false.
using Response = testkit::HttpResponse;

// One GET of target on the web server `to` from the source address `from`, on a socket of
// the calling thread's network namespace; 30 s at most.
Response Get(const std::string& from, const std::string& to, const std::string& target);

class Farm {
 public:
  // The site on each volume: htdocs/counter/ on the safe volume, and
  // htdocs/cached/ leading to the volume with GlusterFS's default caching.
  static constexpr const char* kSafe = "/counter/lumeno.cgi";
  static constexpr const char* kCached = "/cached/lumeno.cgi";

  Farm() = default;
  ~Farm() { Stop(); }
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Brings up the file server with both volumes, `servers` web servers each
  // with both mounts and lighttpd, and the client namespace; templateText is
  // the page template of both counters.
  bool Start(int servers, const std::string& templateText, std::string* why);
  // Servers first, then the file server, then the directory.
  void Stop();

  int servers() const { return static_cast<int>(servers_.size()); }
  // The web server's address on the bridge.
  static std::string ServerAddress(int server);
  // The address of client number `client` (0 .. 99) in the client namespace.
  static std::string ClientAddress(int client);
  const Namespace& clients() const { return clientNs_; }

  // A file of the counter for `target`, read through server 0's mount.
  std::string ReadCounterFile(const char* target, const std::string& name) const;
  // The volume's FUSE client on that server, killed with SIGKILL.
  bool KillMount(int server, bool safe);
  // The brick's count of lock calls on the safe volume since the last call:
  // each open of the counter takes its lock with one call, and each refusal
  // that is tried again costs one more.
  bool LockCalls(long* locks, std::string* why);
  // A command run on that web server, in all its namespaces.
  testkit::RunResult RunOnServer(int server, const std::vector<std::string>& argv) const {
    return servers_[server]->ns.Run(argv);
  }
  // What the logs say, for a failure's report.
  std::string Logs() const;

  std::string dir;

 private:
  struct Server {
    Namespace ns;
    pid_t safeMount = -1;
    pid_t cachedMount = -1;
    pid_t lighttpd = -1;
  };
  bool StartFileServer(std::string* why);
  bool StartServer(int index, std::string* why);
  bool Mount(Server& server, int index, const char* volume, bool safe, pid_t* client, std::string* why);
  testkit::RunResult Gluster(const std::vector<std::string>& arguments);

  Namespace fileServer_;
  Namespace clientNs_;
  std::vector<std::unique_ptr<Server>> servers_;
};

}  // namespace farm
