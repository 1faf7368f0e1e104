// The framework's window machinery on Win32: the dialog is a real dialog
// made from its template resource, created invisible. Its initialisation
// runs inside the guard; the window is gone before anything could show it.
#include <exception>

#include "framework/app.h"

namespace {

// An exception that isn't the framework's must not unwind through the
// system's dialog code: it is carried past it and raised again in DoModal.
std::exception_ptr g_pendingException;

INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CDialog*>(lParam);
    ::SetWindowLongPtrA(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(dialog));
    dialog->m_hWnd = hWnd;
    try {
      dialog->RunGuardedInit();
    } catch (...) {
      g_pendingException = std::current_exception();
    }
    return FALSE;
  }
  auto* dialog = reinterpret_cast<CDialog*>(::GetWindowLongPtrA(hWnd, DWLP_USER));
  if (dialog == nullptr) return FALSE;
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      ::BeginPaint(hWnd, &paint);
      dialog->OnPaint();
      ::EndPaint(hWnd, &paint);
      return TRUE;
    }
    case WM_QUERYDRAGICON:
      // One of the messages whose result a dialog procedure returns directly.
      return reinterpret_cast<INT_PTR>(dialog->OnQueryDragIcon());
    case WM_NCDESTROY:
      ::SetWindowLongPtrA(hWnd, DWLP_USER, 0);
      dialog->m_hWnd = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

namespace framework {
bool InitPlatform() {
  // No critical-error and no file-error message box, for any file operation.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  return true;
}
}  // namespace framework

BOOL CWnd::ShowWindow(int command) { return m_hWnd != nullptr && ::ShowWindow(m_hWnd, command); }

BOOL CWnd::DestroyWindow() {
  if (m_hWnd == nullptr) return FALSE;
  const HWND hWnd = m_hWnd;
  const BOOL destroyed = ::DestroyWindow(hWnd);
  if (destroyed || !::IsWindow(hWnd)) OnFinalDestroy();
  return destroyed;
}

HICON CWinApp::LoadIcon(unsigned resourceId) const {
  return ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(resourceId));
}

std::intptr_t CDialog::DoModal() {
  m_nModalResult = -1;
  g_pendingException = nullptr;
  ::CreateDialogParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(m_nIDTemplate), nullptr, DialogProc,
                       reinterpret_cast<LPARAM>(this));
  // The window is destroyed here when the dialog was ended during its
  // initialisation, and also when it neither ended nor destroyed itself:
  // nobody could ever answer a window that is never shown.
  if (m_hWnd != nullptr) DestroyWindow();
  if (m_hWnd == nullptr) OnFinalDestroy();
  if (g_pendingException) {
    std::exception_ptr pending = g_pendingException;
    g_pendingException = nullptr;
    std::rethrow_exception(pending);
  }
  return m_nModalResult;
}
