// Whether the bridge's standard error is its standard output. IIS hands a
// CGI program one pipe for both, so that a line written to standard error
// becomes part of the response, before its header even: the bridge must
// then keep its log lines (and the counter's error stream) out of it.
#pragma once

#include <windows.h>

namespace cgi {

inline bool StdErrIsResponse() {
  static const bool same = [] {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE || out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    if (out == err) return true;
    // Two handles of one pipe; the call exists from Windows 10 on.
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    const HMODULE kernel = ::GetModuleHandleA("kernelbase.dll");
    const auto compare = kernel ? reinterpret_cast<Compare>(
                                      reinterpret_cast<void*>(::GetProcAddress(kernel, "CompareObjectHandles")))
                                : nullptr;
    return compare != nullptr && compare(out, err) != FALSE;
  }();
  return same;
}

}  // namespace cgi
