// lumeno-check DATAFILE: what the counter would find for the request that
// DATAFILE describes, step by step, for the administrator. Writes nothing.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/check/check.h"

#ifdef _WIN32
#define LUMENO_REGISTRY_READ "the machine's registry, as the counter reads it"
#else
#define LUMENO_REGISTRY_READ "the registry file that the counter would read (LUMENO_REGISTRY, else\n/etc/lumeno/registry.reg)"
#endif

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: lumeno-check DATAFILE\n"
                 "Runs the counter's read-only stages for the request that the CGI data file DATAFILE\n"
                 "describes, with " LUMENO_REGISTRY_READ ", and reports what they find. Writes nothing.\n"
                 "Exit code: 0 when nothing is wrong, else that of the first problem:\n"
                 "  2 the data file can't be read       3 no registry file\n"
                 "  4 registry lines that can't be read 5 no such document directory\n"
                 "  6 the hit log can't be written      7 no template, or it can't be read\n"
                 "  8 the template has no counter marker\n");
    return argc == 2 ? 0 : check::kUsage;
  }
  const int code = check::RunCheck(argv[1], std::cout);
  std::cout.flush();
  return code;
}
