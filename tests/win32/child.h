// What the test-only Windows programs share: a child started with the
// standard handles they choose, and its end.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace win32test {

// Starts program with the command line and the three standard handles,
// which it inherits; false, with the reason printed under the tool's name,
// when it can't be started.
inline bool StartChild(const char* tool, const char* program, std::string& commandLine, HANDLE in, HANDLE out,
                       HANDLE err, PROCESS_INFORMATION& pi) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  pi = PROCESS_INFORMATION{};
  if (!::CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "%s: can't start %s: error %lu\n", tool, program, ::GetLastError());
    return false;
  }
  return true;
}

// Waits for the child to end and closes its handles; its exit code, or 253
// when that can't be read.
inline int WaitForChild(PROCESS_INFORMATION& pi) {
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 253;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace win32test
