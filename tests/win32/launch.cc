// lumeno_launch <program> <file>: starts <program> with the bytes of <file>
// as its whole command line, as a web server would, and ends with its exit
// code. Wine would build a command line of its own from the arguments; the
// tests need the very bytes, quotes, tabs and runs of blanks included.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/win32/child.h"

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

  // The program's own output, if it ever wrote any, reaches our streams.
  PROCESS_INFORMATION pi;
  if (!win32test::StartChild("lumeno_launch", argv[1], line, ::GetStdHandle(STD_INPUT_HANDLE),
                             ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE), pi))
    return 252;
  return win32test::WaitForChild(pi);
}
