// lumeno-check [--user NAME] DATAFILE: what the counter would find for the
// request that DATAFILE describes, step by step, for the administrator.
// Writes nothing.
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
  check::CheckOptions options;
  int at = 1;
  if (argc == 4 && std::strcmp(argv[1], "--user") == 0) {
    options.user = argv[2];
    at = 3;
  }
  const bool one = argc == at + 1;
  if (!one || std::strcmp(argv[at], "--help") == 0 || std::strcmp(argv[at], "-h") == 0 || argv[at][0] == '-') {
    const bool help = one && (std::strcmp(argv[at], "--help") == 0 || std::strcmp(argv[at], "-h") == 0);
    std::fprintf(help ? stdout : stderr,
                 "usage: lumeno-check [--user NAME] DATAFILE\n"
                 "Runs the counter's read-only stages for the request that the CGI data file DATAFILE\n"
                 "describes, with " LUMENO_REGISTRY_READ ", and reports what they find. Writes nothing.\n"
                 "--user NAME checks with the rights of that user, the web server's (www-data on Debian);\n"
                 "root may take them, and a check as root without it gets a warning.\n"
                 "Exit code: 0 when nothing is wrong, else that of the first problem:\n"
                 "  2 the data file can't be read       3 no registry file\n"
                 "  4 registry lines that can't be read 5 no such document directory\n"
                 "  6 the hit log can't be written      7 no template, or it can't be read\n"
                 "  8 the template has no counter marker\n"
                 "  9 the rights of the user NAME can't be taken\n"
                 "  10 a network mount that several web servers can't share safely\n");
    return help ? 0 : check::kUsage;
  }
  const int code = check::RunCheck(argv[at], std::cout, options);
  std::cout.flush();
  return code;
}
