// lumeno_launch <program> <file>: starts <program> with the bytes of <file>
// as its whole command line, as a web server would, and ends with its exit
// code. Wine would build a command line of its own from the arguments; the
// tests need the very bytes, quotes, tabs and runs of blanks included.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lumeno_launch <program> <command-line-file>\n");
    return 250;
  }
  std::FILE* f = std::fopen(argv[2], "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "lumeno_launch: can't read %s\n", argv[2]);
    return 251;
  }
  std::string line;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) line.append(buf, n);
  std::fclose(f);
  // Gone: the runner can tell that we ran.
  ::DeleteFileA(argv[2]);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // The program's own output, if it ever wrote any, reaches our streams.
  if (!::CreateProcessA(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "lumeno_launch: can't start %s: error %lu\n", argv[1], ::GetLastError());
    return 252;
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 253;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
