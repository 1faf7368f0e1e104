#include "tools/testing/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/testing/test_process.h"

namespace testkit {

int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kSetpriv[] = "/usr/bin/setpriv";

int Connect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool ConnectsToUnixSocket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(s);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// The bridge's extra environment as nginx's fastcgi_param lines.
std::string FastcgiParams(const std::vector<std::string>& env) {
  std::string lines;
  for (const std::string& pair : env) {
    const std::size_t eq = pair.find('=');
    lines += "\n    fastcgi_param " + pair.substr(0, eq) + " \"" + pair.substr(eq + 1) + "\";";
  }
  return lines;
}

// The examples' lines that a site owner uncomments to choose the state
// directory.
constexpr char kApacheStateLine[] = "#SetEnv LUMENO_STATE_DIR /path/to/state";
constexpr char kNginxStateLine[] = "#fastcgi_param LUMENO_STATE_DIR /path/to/state;";

// The shipped example at LUMENO_TEST_EXAMPLES/name with each text replaced;
// false, with the reason, when one of them isn't there any more.

bool ExampleWith(const std::string& name, const std::vector<std::pair<std::string, std::string>>& replacements,
                 std::string* text, std::string* why) {
  *text = ReadFile(LUMENO_TEST_EXAMPLES "/" + name);
  for (const auto& [from, to] : replacements) {
    const std::size_t at = text->find(from);
    if (at == std::string::npos) {
      *why = "the example " + name + " no longer holds " + from;
      return false;
    }
    text->replace(at, from.size(), to);
  }
  return true;
}

}  // namespace

bool Daemon::Spawn(const std::vector<std::string>& argv, const std::string& logPath, bool unprivileged,
                   std::string* why) {
  Stop();
  name_ = argv.at(0);
  log_ = logPath;
  std::vector<std::string> full;
  if (unprivileged && ::geteuid() == 0 && Executable(kSetpriv))
    full = {kSetpriv, "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups",
            "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  int error = 0;
  pid_ = SpawnToLog(full, logPath, 0644, &error);
  if (pid_ < 0) {
    *why = "can't start " + name_ + ": " + std::strerror(error);
    return false;
  }
  return true;
}

bool Daemon::WaitListening(int port, const std::string& unixSocket, std::string* why) {
  for (int i = 0; i < 1000; ++i) {  // 10 s
    if (pid_ <= 0 || LeaderEnded()) {
      Stop();
      *why = name_ + " ended at start: " + ReadFile(log_);
      return false;
    }
    if (unixSocket.empty()) {
      const int s = Connect(port);
      if (s >= 0) {
        ::close(s);
        return true;
      }
    } else if (ConnectsToUnixSocket(unixSocket)) {
      return true;
    }
    ::usleep(10000);
  }
  *why = name_ + " didn't listen within 10 s: " + ReadFile(log_);
  Stop();
  return false;
}

// Without reaping it: until it is reaped, its id can't be taken by another
// process, so its group's id is still the daemon's.
bool Daemon::LeaderEnded() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// The whole group, since a server's parent may end and leave its workers
// running: fcgiwrap's does on TERM.
void Daemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 500 && !LeaderEnded(); ++i) ::usleep(10000);  // 5 s
  ::kill(-pid_, SIGKILL);  // what is left of the group, the leader too if it is still there
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void GiveToServerUser(const std::string& path) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) return;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return;
}

bool Lighttpd::Available(std::string* why) {
  if (::access(kProgram, X_OK) != 0) {
    *why = "lighttpd is not installed (Debian package lighttpd)";
    return false;
  }
  struct stat st;
  if (::stat("/usr/lib/lighttpd/mod_cgi.so", &st) != 0) {
    *why = "lighttpd's mod_cgi is not installed (/usr/lib/lighttpd/mod_cgi.so)";
    return false;
  }
  return true;
}

namespace {
std::string LighttpdBase(const std::string& documentRoot, const std::string& address, int port,
                         const std::string& dir) {
  return "server.document-root = \"" + documentRoot + "\"\n" + "server.bind = \"" + address + "\"\n" +
         "server.port = " + std::to_string(port) + "\n" + "server.errorlog = \"" + dir + "/error.log\"\n" +
         "mimetype.assign = ( \".html\" => \"text/html\", \".png\" => \"image/png\" )\n";
}
}  // namespace

bool Lighttpd::Start(const std::string& dir, const std::string& documentRoot, const std::string& extraConfig,
                     std::string* why) {
  dir_ = dir;
  // Another process may take the port between the look-up and the bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      *why = "no free loopback port";
      return false;
    }
    const std::string config = LighttpdBase(documentRoot, "127.0.0.1", port_, dir) + extraConfig + "\n";
    if (TryStart(config, why)) return true;
  }
  return false;
}

bool Lighttpd::TryStart(const std::string& config, std::string* why) {
  const std::string configPath = dir_ + "/lighttpd.conf";
  WriteFile(configPath, config);
  if (daemon_.Spawn({kProgram, "-D", "-f", configPath}, dir_ + "/lighttpd.out", unprivileged_, why) &&
      daemon_.WaitListening(port_, "", why))
    return true;
  *why += ErrorLog();
  return false;
}

void Lighttpd::Stop() { daemon_.Stop(); }

std::string Lighttpd::ErrorLog() const { return ReadFile(dir_ + "/error.log"); }

namespace {

// The shipped example, written to site.dir, and the lines that include it.
bool LighttpdSiteLines(const SiteFiles& site, std::string* lines, std::string* why) {
  std::string example;
  if (!ExampleWith("lighttpd/90-lumeno.conf.in",
                   {{"@LUMENO_CGI_PATH@", site.bridge},
                    // The bridge's standard error goes to this test's own directory.
                    {"\"/var/log/lighttpd/breakage.log\"", "\"" + site.dir + "/breakage.log\""}},
                   &example, why))
    return false;
  WriteFile(site.dir + "/90-lumeno.conf", example);
  *lines = "server.modules = ( \"mod_setenv\" )\n"
           "include \"" + site.dir + "/90-lumeno.conf\"\n"
           "setenv.add-environment = ( \"LUMENO_REGISTRY\" => \"" + site.registry + "\", "
           "\"TZ\" => \"UTC\", \"TMPDIR\" => \"" + site.tmp + "\"";
  if (!site.state.empty()) *lines += ", \"LUMENO_STATE_DIR\" => \"" + site.state + "\"";
  for (const std::string& pair : site.env) {
    const std::size_t eq = pair.find('=');
    *lines += ", \"" + pair.substr(0, eq) + "\" => \"" + pair.substr(eq + 1) + "\"";
  }
  *lines += " )\n";
  return true;
}

// lighttpd with mod_cgi, the shipped example included. lighttpd hands its CGI
// programs none of its own environment.
class LighttpdServer : public WebServer {
 public:
  bool Start(const SiteFiles& site, std::string* why) override {
    std::string extra;
    if (!LighttpdSiteLines(site, &extra, why)) return false;
    dir_ = site.dir;
    server_.set_unprivileged(true);
    return server_.Start(site.dir, site.htdocs, extra, why);
  }
  void Stop() override { server_.Stop(); }
  int port() const override { return server_.port(); }
  std::string ErrorLog() const override {
    return server_.ErrorLog() + ReadFile(dir_ + "/breakage.log");
  }

 private:
  Lighttpd server_;
  std::string dir_;
};

// Debian's apache2 with its own ServerRoot and only the modules it needs
// (the event MPM runs CGI programs through mod_cgid, as a2enmod cgi
// chooses), the shipped example included.
class ApacheServer : public WebServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/apache2";
  static constexpr const char* kModules = "/usr/lib/apache2/modules";
  static std::vector<std::string> Modules() {
    return {"mpm_event", "authz_core", "alias", "cgid", "env", "mime"};
  }
  static bool Available(std::string* why) {
    if (!Executable(kProgram)) {
      *why = "Apache is not installed (Debian package apache2)";
      return false;
    }
    for (const std::string& module : Modules()) {
      if (!Exists(std::string(kModules) + "/mod_" + module + ".so")) {
        *why = "Apache's mod_" + module + " is not installed (" + kModules + ")";
        return false;
      }
    }
    return true;
  }

  bool Start(const SiteFiles& site, std::string* why) override {
    std::string example;
    if (!ExampleWith("apache2/lumeno.conf.in",
                     {{"@LUMENO_CGI_PATH@", site.bridge},
                      {"@LUMENO_PROGRAM_FULL_DIR@", site.bridge.substr(0, site.bridge.rfind('/'))},
                      {kApacheStateLine, site.state.empty() ? std::string(kApacheStateLine)
                                                            : "SetEnv LUMENO_STATE_DIR \"" + site.state + "\""}},
                     &example, why))
      return false;
    WriteFile(site.dir + "/apache-lumeno.conf", example);
    dir_ = site.dir;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreeLoopbackPort();
      if (port_ == 0) {
        *why = "no free loopback port";
        return false;
      }
      std::string config = "ServerRoot \"" + site.dir + "\"\n"
                           "ServerName 127.0.0.1\n"
                           "Listen 127.0.0.1:" + std::to_string(port_) + "\n"
                           "PidFile \"" + site.dir + "/apache.pid\"\n"
                           "DefaultRuntimeDir \"" + site.dir + "\"\n"
                           "ErrorLog \"" + site.dir + "/error.log\"\n"
                           "LogLevel warn\n";
      for (const std::string& module : Modules())
        config += "LoadModule " + module + "_module " + kModules + "/mod_" + module + ".so\n";
      config += "ScriptSock \"" + site.dir + "/cgid.sock\"\n"
                "TypesConfig /etc/mime.types\n"
                "DocumentRoot \"" + site.htdocs + "\"\n"
                "<Directory \"" + site.htdocs + "\">\n    Require all granted\n</Directory>\n"
                "Include \"" + site.dir + "/apache-lumeno.conf\"\n"
                "SetEnv LUMENO_REGISTRY \"" + site.registry + "\"\n"
                "SetEnv TZ UTC\n"
                "SetEnv TMPDIR \"" + site.tmp + "\"\n";
      for (const std::string& pair : site.env) {
        const std::size_t eq = pair.find('=');
        config += "SetEnv " + pair.substr(0, eq) + " \"" + pair.substr(eq + 1) + "\"\n";
      }
      WriteFile(site.dir + "/apache2.conf", config);
      if (daemon_.Spawn({kProgram, "-f", site.dir + "/apache2.conf", "-DFOREGROUND"}, site.dir + "/apache2.out",
                        true, why) &&
          daemon_.WaitListening(port_, "", why))
        return true;
      *why += ErrorLog();
    }
    return false;
  }
  void Stop() override { daemon_.Stop(); }
  int port() const override { return port_; }
  std::string ErrorLog() const override { return ReadFile(dir_ + "/error.log"); }

 private:
  Daemon daemon_;
  int port_ = 0;
  std::string dir_;
};

// Debian's nginx with fcgiwrap running the bridge, as the nginx example
// expects: the test's own fcgiwrap socket in place of the system's one.
class NginxServer : public WebServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  static constexpr const char* kFcgiwrap = "/usr/sbin/fcgiwrap";
  static bool Available(std::string* why) {
    if (!Executable(kProgram)) {
      *why = "nginx is not installed (Debian package nginx)";
      return false;
    }
    if (!Executable(kFcgiwrap)) {
      *why = "fcgiwrap is not installed (Debian package fcgiwrap)";
      return false;
    }
    return true;
  }

  bool Start(const SiteFiles& site, std::string* why) override {
    dir_ = site.dir;
    const std::string socket = site.dir + "/fcgiwrap.sock";
    std::string example;
    if (!ExampleWith("nginx/lumeno.conf.in",
                     {{"@LUMENO_CGI_PATH@", site.bridge},
                      {"unix:/run/fcgiwrap.socket", "unix:" + socket},
                      {"#fastcgi_param LUMENO_REGISTRY /path/to/registry.reg;",
                       "fastcgi_param LUMENO_REGISTRY \"" + site.registry + "\";\n"
                       "    fastcgi_param TZ UTC;\n"
                       "    fastcgi_param TMPDIR \"" + site.tmp + "\";" + FastcgiParams(site.env)},
                      {kNginxStateLine, site.state.empty() ? std::string(kNginxStateLine)
                                                           : "fastcgi_param LUMENO_STATE_DIR \"" + site.state + "\";"}},
                     &example, why))
      return false;
    WriteFile(site.dir + "/nginx-lumeno.conf", example);
    // Several wrappers, so that requests reach the bridge at the same time.
    if (!fcgiwrap_.Spawn({kFcgiwrap, "-f", "-c", "4", "-s", "unix:" + socket}, site.dir + "/fcgiwrap.log", true,
                         why) ||
        !fcgiwrap_.WaitListening(0, socket, why))
      return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreeLoopbackPort();
      if (port_ == 0) {
        *why = "no free loopback port";
        return false;
      }
      const std::string& d = site.dir;
      const std::string config =
          "daemon off;\nmaster_process on;\nworker_processes 2;\n"
          "pid \"" + d + "/nginx.pid\";\n"
          "error_log \"" + d + "/error.log\" warn;\n"
          "events { worker_connections 256; }\n"
          "http {\n"
          "  access_log off;\n"
          "  types { text/html html; image/png png; }\n"
          "  default_type application/octet-stream;\n"
          "  client_body_temp_path \"" + d + "/nginx-body\";\n"
          "  fastcgi_temp_path \"" + d + "/nginx-fastcgi\";\n"
          "  proxy_temp_path \"" + d + "/nginx-proxy\";\n"
          "  uwsgi_temp_path \"" + d + "/nginx-uwsgi\";\n"
          "  scgi_temp_path \"" + d + "/nginx-scgi\";\n"
          "  server {\n"
          "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
          "    root \"" + site.htdocs + "\";\n"
          // A site's own caching of its static files, which the counter's
          // answers must not inherit.
          "    expires 1d;\n"
          "    include \"" + d + "/nginx-lumeno.conf\";\n"
          "  }\n"
          "}\n";
      WriteFile(d + "/nginx.conf", config);
      if (nginx_.Spawn({kProgram, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d + "/nginx.out",
                       true, why) &&
          nginx_.WaitListening(port_, "", why))
        return true;
      *why += ErrorLog();
    }
    return false;
  }
  void Stop() override {
    nginx_.Stop();
    fcgiwrap_.Stop();
  }
  int port() const override { return port_; }
  // fcgiwrap -f hands the bridge's standard error to nginx.
  std::string ErrorLog() const override { return ReadFile(dir_ + "/error.log") + ReadFile(dir_ + "/fcgiwrap.log"); }

 private:
  Daemon fcgiwrap_, nginx_;
  int port_ = 0;
  std::string dir_;
};

template <typename T>
std::unique_ptr<WebServer> Make() {
  return std::make_unique<T>();
}

}  // namespace

const std::vector<ServerKind>& ServerKinds() {
  static const std::vector<ServerKind> kinds = {
      {"lighttpd", &Lighttpd::Available, &Make<LighttpdServer>},
      {"apache", &ApacheServer::Available, &Make<ApacheServer>},
      {"nginx", &NginxServer::Available, &Make<NginxServer>},
      {"wine", &WineServerAvailable, &MakeWineServer},
  };
  return kinds;
}

std::vector<std::string> ServerKindNames() {
  std::vector<std::string> names;
  for (const ServerKind& kind : ServerKinds()) names.push_back(kind.name);
  return names;
}

const ServerKind* FindServerKind(const std::string& name) {
  for (const ServerKind& kind : ServerKinds()) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

ServedSite::~ServedSite() {
  server.Stop();
  if (!dir.empty()) RemoveTree(dir);
}

bool ServedSite::Start(const std::string& templateText, std::string* why, const std::vector<std::string>& env) {
  return Start("lighttpd", templateText, why, env);
}

bool ServedSite::Start(const std::string& kind, const std::string& templateText, std::string* why,
                       const std::vector<std::string>& env) {
  const ServerKind* found = FindServerKind(kind);
  if (found == nullptr) {
    *why = "no server kind " + kind;
    return false;
  }
  if (!found->available(why)) return false;
  dir = MakeTempDir("served");
  ::chmod(dir.c_str(), 0755);
  bin = dir + "/bin";
  htdocs = dir + "/site/htdocs";
  counter = htdocs + "/counter/";
  tmp = dir + "/tmp";
  state = dir + "/state";
  for (const std::string& d : {bin, dir + "/site", htdocs, tmp}) ::mkdir(d.c_str(), 0755);
  // As the README makes it: the log lists every visitor, for the server's
  // user and root alone.
  ::mkdir(counter.c_str(), 0750);
  // As the package makes /var/lib/lumeno: the bridge refuses a key directory
  // that others may write.
  ::mkdir(state.c_str(), 0700);
  if (!CopyFile(LUMENO_TEST_BRIDGE, bin + "/lumeno-cgi", 0755) || !CopyFile(LUMENO_TEST_PROGRAM, bin + "/lumeno", 0755)) {
    *why = "can't copy the programs";
    return false;
  }
  WriteFile(counter + "lumeno.cgi", "");
  WriteFile(counter + "pagcnt.html", templateText);
  WriteFile(dir + "/registry.reg", CounterRegistry(dir + "/site/"));
  GiveToServerUser(dir);
  server.Reset(found->make());
  return server.get()->Start({dir, htdocs, bin + "/lumeno-cgi", dir + "/registry.reg", tmp, env, state}, why);
}

std::vector<std::string> ServedSite::LeftInTmp(long timeoutMs) const {
  std::vector<std::string> left;
  WaitUntil([&] { return (left = ListDir(tmp)).empty(); }, timeoutMs);
  return left;
}

void ServerKindTest::StartSite(const std::string& templateText, const std::vector<std::string>& env) {
  const ServerKind* kind = FindServerKind(GetParam());
  ASSERT_NE(kind, nullptr) << GetParam();
  std::string why;
  if (!kind->available(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(site_.Start(GetParam(), templateText, &why, env)) << why;
}

void ServerKindTest::TearDown() {
  if (HasFailure()) std::cerr << GetParam() << "'s error log:\n" << site_.server.ErrorLog();
}

std::string CounterRegistry(const std::string& serverRoot) {
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"
         "\"ServerRoot\"=\"" + serverRoot + "\"\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"
         "\"/\"=\"htdocs/\"\r\n";
}

bool LighttpdConfig(const SiteFiles& site, const std::string& address, int port, std::string* config,
                    std::string* why) {
  std::string lines;
  if (!LighttpdSiteLines(site, &lines, why)) return false;
  *config = LighttpdBase(site.htdocs, address, port, site.dir) + lines;
  return true;
}

namespace {
// Digits where the pattern has 'd', the pattern's own character elsewhere.
bool Matches(const std::string& text, const char* pattern) {
  if (text.size() != std::strlen(pattern)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
  }
  return true;
}
}  // namespace

bool ParseLogRecord(const std::string& line, const std::string& host, LogRecord& record) {
  if (line.empty() || line.back() != '\r') return false;
  const std::string body = line.substr(0, line.size() - 1);
  const std::size_t a = body.find(' ');
  if (a == std::string::npos || a == 0 || a > 10) return false;
  for (std::size_t i = 0; i < a; ++i) {
    if (body[i] < '0' || body[i] > '9') return false;
  }
  const std::string rest = body.substr(a + 1);
  if (rest.size() != host.size() + 18 || rest.compare(0, host.size(), host) != 0 || rest[host.size()] != ' ')
    return false;
  record.count = std::stoi(body.substr(0, a));
  record.date = rest.substr(host.size() + 1, 8);
  record.time = rest.substr(host.size() + 10, 8);
  return rest[host.size() + 9] == ' ' && Matches(record.date, "dd/dd/dd") && Matches(record.time, "dd:dd:dd");
}

HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& extraHeaders, const std::string& body) {
  const int s = Connect(port);
  if (s < 0) return {};
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return HttpExchange(s, request);
}

HttpResponse HttpExchange(int s, const std::string& request) {
  HttpResponse response;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(s);
      return response;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // the time limit of the socket
      ::close(s);
      return response;
    }
    if (n == 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  const std::size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.compare(0, 5, "HTTP/") != 0) return response;
  response.headers = all.substr(0, end + 2);
  response.body = all.substr(end + 4);
  const std::size_t space = all.find(' ');
  response.status = std::atoi(all.c_str() + space + 1);
  response.ok = true;
  return response;
}

}  // namespace testkit
