// Process entry on Windows: the command-line tail is what follows the
// program name in the process's own command line, byte for byte.
#include "framework/app.h"
#include "framework/command_line.h"

namespace {
bool IsLeadByte(unsigned char c) { return ::IsDBCSLeadByte(c) != FALSE; }
}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return AfxWinMain(framework::SkipProgramName(::GetCommandLineA(), IsLeadByte));
}
