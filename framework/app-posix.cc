// Without a window system the dialog is a window that is never shown: its
// handle only marks that it exists.
#include "framework/app.h"

#include <signal.h>

namespace {
HWND TheHiddenWindow() { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(1)); }
}  // namespace

namespace framework {
bool InitPlatform() {
  // Beyond a file-size limit a write then fails with EFBIG instead of ending
  // the process, so that the hit log can take back a record cut short.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
  return true;
}
}  // namespace framework

BOOL CWnd::ShowWindow(int) { return FALSE; }

BOOL CWnd::DestroyWindow() {
  if (m_hWnd == nullptr) return FALSE;
  OnFinalDestroy();
  return TRUE;
}

HICON CWinApp::LoadIcon(unsigned) const { return nullptr; }

std::intptr_t CDialog::DoModal() {
  m_nModalResult = -1;
  m_hWnd = TheHiddenWindow();
  RunGuardedInit();
  // A dialog ended during its initialisation is destroyed by the system.
  if (m_hWnd != nullptr) DestroyWindow();
  return m_nModalResult;
}
