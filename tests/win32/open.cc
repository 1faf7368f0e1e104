// lumeno_open FLAGS PATH [FLAGS PATH]...: opens each path through the
// framework's file class, in turn, keeping every file open until the end.
// One line per open: "opened", or "refused CAUSE OSERROR MESSAGE". FLAGS is
// the open's flags in hexadecimal.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "framework/file.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: lumeno_open FLAGS PATH [FLAGS PATH]...\n");
    return 2;
  }
  std::vector<std::unique_ptr<CFile>> files;
  for (int i = 1; i + 1 < argc; i += 2) {
    files.push_back(std::make_unique<CFile>());
    CFileException error;
    const unsigned flags = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 16));
    if (files.back()->Open(argv[i + 1], flags, &error)) {
      std::printf("opened\n");
    } else {
      char text[256];
      error.GetErrorMessage(text, sizeof text);
      std::printf("refused %d %ld %s\n", static_cast<int>(error.m_cause), error.m_lOsError, text);
    }
  }
  return 0;
}
