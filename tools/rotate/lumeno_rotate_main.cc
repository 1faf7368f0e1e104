// lumeno-rotate [--keep N] [--compress] [--dry-run] DIRECTORY...: see rotate.h.
#include <sys/stat.h>

#include <cstring>
#include <iostream>

#include "tools/rotate/rotate.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "lumeno-rotate " LUMENO_VERSION "\n";
    return 0;
  }
  // The copies are made private, then given the mode of the log they copy.
  ::umask(077);
  const int code = rotate::RunRotate(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  std::cout.flush();
  return code;
}
