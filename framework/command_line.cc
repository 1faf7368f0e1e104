#include "framework/command_line.h"

namespace framework {

const char* SkipProgramName(const char* commandLine, bool (*isLeadByte)(unsigned char)) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(commandLine ? commandLine : "");
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') {
      if (isLeadByte && isLeadByte(*p) && p[1]) ++p;
      ++p;
    }
    if (*p == '"') ++p;
  } else {
    while (*p > 0x20) ++p;
  }
  while (*p && *p <= 0x20) ++p;
  return reinterpret_cast<const char*>(p);
}

}  // namespace framework
