// Test support: a real lighttpd on a loopback port with a generated
// configuration, and a plain HTTP/1.0 client for it.
#pragma once

#include <string>
#include <sys/types.h>

namespace testkit {

class Lighttpd {
 public:
  static constexpr const char* kProgram = "/usr/sbin/lighttpd";
  // False, with the reason, when lighttpd or its mod_cgi isn't installed.
  static bool Available(std::string* why);

  Lighttpd() = default;
  ~Lighttpd() { Stop(); }
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  // Writes dir/lighttpd.conf (document root, loopback, a free port, error
  // log in dir) followed by extraConfig, starts the server in the
  // foreground and waits until it accepts connections.
  bool Start(const std::string& dir, const std::string& documentRoot, const std::string& extraConfig,
             std::string* why);
  // Ends the server (TERM, then KILL after a while) and reaps it.
  void Stop();
  int port() const { return port_; }
  std::string ErrorLog() const;

 private:
  bool TryStart(const std::string& config, std::string* why);
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

struct HttpResponse {
  bool ok = false;  // a whole response arrived
  int status = 0;
  std::string headers;  // the header lines, as sent
  std::string body;
};

// A counter site served by lighttpd through the bridge, laid out as it is
// installed: lumeno-cgi with lumeno beside it, the shipped lighttpd example
// configuration, a registry file, and dir/site/htdocs/counter/ holding
// lumeno.cgi and the template. The bridge's TMPDIR is dir/tmp.
class ServedSite {
 public:
  ServedSite() = default;
  ~ServedSite();
  ServedSite(const ServedSite&) = delete;
  ServedSite& operator=(const ServedSite&) = delete;

  bool Start(const std::string& templateText, std::string* why);
  std::string Target() const { return "/counter/lumeno.cgi"; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + Target(); }

  std::string dir;
  std::string counter;  // the counter's directory, ends with '/'
  std::string tmp;
  Lighttpd server;
};

// A hit log line as the counter writes it, from the given host:
// "count host MM/DD/YY HH:MM:SS" CR (the LF split off).
struct LogRecord {
  int count = 0;
  std::string date;
  std::string time;
};
bool ParseLogRecord(const std::string& line, const std::string& host, LogRecord& record);

// One request, HTTP/1.0 with Connection: close, read to the end.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& extraHeaders = "", const std::string& body = "");

}  // namespace testkit
