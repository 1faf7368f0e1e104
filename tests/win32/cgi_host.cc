// lumeno_cgi_host <program>: runs a CGI program as IIS does, one pipe for
// both its standard output and its standard error, its standard input our
// own, and copies what comes through the pipe to our standard output.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/win32/child.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumeno_cgi_host <program>\n");
    return 250;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &sa, 0)) return 251;
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  std::string line = std::string("\"") + argv[1] + "\"";
  PROCESS_INFORMATION pi;
  if (!win32test::StartChild("lumeno_cgi_host", argv[1], line, ::GetStdHandle(STD_INPUT_HANDLE), write, write, pi))
    return 252;
  ::CloseHandle(write);
  char buf[4096];
  DWORD n = 0;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (::ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) {
    DWORD written = 0;
    ::WriteFile(out, buf, n, &written, nullptr);
  }
  return win32test::WaitForChild(pi);
}
