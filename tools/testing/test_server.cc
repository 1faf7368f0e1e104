#include "tools/testing/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/testing/test_process.h"

extern char** environ;

namespace testkit {

namespace {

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

}  // namespace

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
    const std::string config = "server.document-root = \"" + documentRoot + "\"\n" +
                               "server.bind = \"127.0.0.1\"\n" + "server.port = " + std::to_string(port_) + "\n" +
                               "server.errorlog = \"" + dir + "/error.log\"\n" +
                               "mimetype.assign = ( \".html\" => \"text/html\", \".png\" => \"image/png\" )\n" +
                               extraConfig + "\n";
    if (TryStart(config, why)) return true;
  }
  return false;
}

bool Lighttpd::TryStart(const std::string& config, std::string* why) {
  const std::string configPath = dir_ + "/lighttpd.conf";
  WriteFile(configPath, config);
  std::vector<std::string> argv = {kProgram, "-D", "-f", configPath};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = dir_ + "/lighttpd.out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, kProgram, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    *why = std::string("can't start lighttpd: ") + std::strerror(rc);
    return false;
  }
  // Up to 10 s for it to listen.
  for (int i = 0; i < 1000; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "lighttpd ended at start: " + ReadFile(out) + ErrorLog();
      return false;
    }
    const int s = Connect(port_);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    ::usleep(10000);
  }
  *why = "lighttpd didn't listen within 10 s";
  Stop();
  return false;
}

void Lighttpd::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 500; ++i) {  // 5 s
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string Lighttpd::ErrorLog() const { return ReadFile(dir_ + "/error.log"); }

ServedSite::~ServedSite() {
  server.Stop();
  if (!dir.empty()) RemoveTree(dir);
}

bool ServedSite::Start(const std::string& templateText, std::string* why) {
  if (!Lighttpd::Available(why)) return false;
  dir = MakeTempDir("served");
  ::chmod(dir.c_str(), 0755);
  const std::string bin = dir + "/bin", htdocs = dir + "/site/htdocs";
  counter = htdocs + "/counter/";
  tmp = dir + "/tmp";
  for (const std::string& d : {bin, dir + "/site", htdocs, counter, tmp}) ::mkdir(d.c_str(), 0755);
  if (!CopyFile(LUMENO_TEST_BRIDGE, bin + "/lumeno-cgi", 0755) || !CopyFile(LUMENO_TEST_PROGRAM, bin + "/lumeno", 0755)) {
    *why = "can't copy the programs";
    return false;
  }
  WriteFile(counter + "lumeno.cgi", "");
  WriteFile(counter + "pagcnt.html", templateText);
  WriteFile(dir + "/registry.reg",
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"
            "\"ServerRoot\"=\"" + dir + "/site/\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"
            "\"/\"=\"htdocs/\"\r\n");

  // The example that is installed for administrators, naming this bridge.
  std::string example = ReadFile(LUMENO_TEST_EXAMPLES "/lighttpd/90-lumeno.conf.in");
  const std::string placeholder = "@LUMENO_CGI_PATH@";
  const std::size_t at = example.find(placeholder);
  if (at == std::string::npos) {
    *why = "the lighttpd example names no bridge";
    return false;
  }
  example.replace(at, placeholder.size(), bin + "/lumeno-cgi");
  // The bridge's standard error goes to this test's own directory.
  const std::string breakageLog = "\"/var/log/lighttpd/breakage.log\"";
  const std::size_t log = example.find(breakageLog);
  if (log == std::string::npos) {
    *why = "the lighttpd example keeps no log of the bridge's standard error";
    return false;
  }
  example.replace(log, breakageLog.size(), "\"" + dir + "/breakage.log\"");
  WriteFile(dir + "/90-lumeno.conf", example);
  // lighttpd hands its CGI programs none of its own environment.
  const std::string extra = "server.modules = ( \"mod_setenv\" )\n"
                            "include \"" + dir + "/90-lumeno.conf\"\n"
                            "setenv.add-environment = ( \"LUMENO_REGISTRY\" => \"" + dir + "/registry.reg\", "
                            "\"TZ\" => \"UTC\", \"TMPDIR\" => \"" + tmp + "\" )\n";
  return server.Start(dir, htdocs, extra, why);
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
  HttpResponse response;
  const int s = Connect(port);
  if (s < 0) return response;
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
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
