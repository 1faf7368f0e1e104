// lumeno_hold <path>: opens the file without sharing, as another program
// would, says "held" on its output and keeps it open until its input ends.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumeno_hold <path>\n");
    return 2;
  }
  const HANDLE h = ::CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "lumeno_hold: can't open %s: error %lu\n", argv[1], ::GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char c;
  DWORD n;
  while (::ReadFile(in, &c, 1, &n, nullptr) && n > 0) {
  }
  ::CloseHandle(h);
  return 0;
}
