// lumeno-cgi: the standard CGI bridge to the counter, as a web server
// starts it: the CGI variables in its environment, the response on
// standard output, the log lines on standard error.
#include <cstdlib>

#include "tools/bridge/bridge.h"
#include "tools/bridge/bridge_io.h"

namespace {

class StandardStreams : public cgi::BridgeOutput {
 public:
  bool Write(const char* bytes, std::size_t count) override { return cgi::WriteOutput(bytes, count); }
  void Log(const std::string& line) override { cgi::WriteLog(line); }
};

}  // namespace

int main() {
  StandardStreams output;
  return cgi::RunBridge([](const char* name) -> const char* { return std::getenv(name); }, output);
}
