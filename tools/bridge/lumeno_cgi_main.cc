// lumeno-cgi: the standard CGI bridge to the counter, as a web server
// starts it: the CGI variables in its environment, the response on
// standard output, the log lines on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/bridge/bridge.h"
#include "tools/bridge/bridge_io.h"

namespace {

class StandardStreams : public cgi::BridgeOutput {
 public:
  bool Write(const char* bytes, std::size_t count) override { return cgi::WriteOutput(bytes, count); }
  void Log(const std::string& line) override { cgi::WriteLog(line); }
};

constexpr char kUsage[] =
    "usage: lumeno-cgi\n"
    "The counter's bridge for a web server's standard CGI: started by the server for each request,\n"
    "with the request's CGI variables in its environment; it runs the counter found beside it\n"
    "(LUMENO_PROGRAM names another) and answers on standard output. Its log lines go to standard\n"
    "error. See lumeno-cgi(8).\n"
    "--version shows the version, -h or --help this text.\n";

}  // namespace

int main(int argc, char** argv) {
  // Options only outside a request: a server may pass the words of a
  // visitor's query as arguments, and these must never answer them.
  const char* gateway = std::getenv("GATEWAY_INTERFACE");
  if (argc > 1 && (gateway == nullptr || *gateway == '\0') && argv[1][0] == '-') {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::puts("lumeno-cgi " LUMENO_VERSION);
      return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "lumeno-cgi: unknown option %s\n%s", argv[1], kUsage);
    return 1;
  }
  StandardStreams output;
  return cgi::RunBridge([](const char* name) -> const char* { return std::getenv(name); }, output);
}
