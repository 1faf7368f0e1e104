// The data file reader on any bytes: the five keys of a request, each into a
// buffer of exactly the size passed, so that a byte past it is caught.
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = fuzz::ScratchPath("request.ini");
  fuzz::WriteBytes(path, data, size);
  const struct {
    const char* section;
    const char* key;
    DWORD size;
  } queries[] = {
      {"CGI", "Server Name", 256},    {"System", "Output File", 256}, {"CGI", "Executable Path", 512},
      {"CGI", "Remote Address", 128}, {"CGI", "Remote Host", 128},    {"cgi", "remote host", 1},
      {"CGI", "Remote Host", 2},
  };
  for (const auto& q : queries) {
    const auto buffer = std::make_unique<char[]>(q.size);
    std::memset(buffer.get(), 0x55, q.size);
    const DWORD n = GetPrivateProfileStringA(q.section, q.key, nullptr, buffer.get(), q.size, path.c_str());
    FUZZ_CHECK(n < q.size);
    FUZZ_CHECK(buffer[n] == '\0');
    FUZZ_CHECK(std::strlen(buffer.get()) == n);
  }
  // Reading changes nothing in the file.
  FUZZ_CHECK(testkit::ReadFile(path) == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
