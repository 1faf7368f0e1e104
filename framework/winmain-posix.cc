// Process entry on POSIX: there is no single command line, so the tail is
// the arguments after the program name joined by single blanks.
#include <cstdlib>
#include <cstring>

#include "framework/app.h"

int main(int argc, char** argv) {
  std::size_t size = 1;
  for (int i = 1; i < argc; ++i) size += std::strlen(argv[i]) + 1;
  char* tail = static_cast<char*>(std::malloc(size));
  if (tail == nullptr) return -1;
  char* p = tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) *p++ = ' ';
    const std::size_t n = std::strlen(argv[i]);
    std::memcpy(p, argv[i], n);
    p += n;
  }
  *p = '\0';
  const int code = AfxWinMain(tail);
  std::free(tail);
  return code;
}
