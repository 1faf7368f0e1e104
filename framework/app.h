// The application framework: an application object whose start-up step runs
// a modal dialog, and the dialog whose initialisation carries the request.
#pragma once

#include <cstdint>

#include "framework/exception.h"
#include "platform/win_types.h"

class CDataExchange {};

class CWnd {
 public:
  virtual ~CWnd() = default;
  BOOL ShowWindow(int command);
  BOOL DestroyWindow();
  bool HasWindow() const { return m_hWnd != nullptr; }

  HWND m_hWnd = nullptr;

 protected:
  // The window is gone: the application's main-window reference is cleared.
  void OnFinalDestroy();
};

class CDialog : public CWnd {
 public:
  explicit CDialog(unsigned templateId, CWnd* parent = nullptr);

  // Creates the window from the template, never visible, and calls
  // OnInitDialog once inside a guard that catches every CException: the
  // dialog then ends with IDABORT, the exception is dropped, nothing is shown.
  std::intptr_t DoModal();
  void EndDialog(int result);

  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(CDataExchange* exchange);
  // Where windows exist, the dialog's WM_PAINT and WM_QUERYDRAGICON handlers.
  virtual void OnPaint() {}
  virtual HICON OnQueryDragIcon() { return nullptr; }

  // Called by the platform twin inside the window's initialisation.
  void RunGuardedInit();

  unsigned m_nIDTemplate;
  int m_nModalResult = -1;
};

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();

  virtual BOOL InitInstance();
  virtual int ExitInstance();
  HICON LoadIcon(unsigned resourceId) const;

  const char* m_lpCmdLine = "";
  CWnd* m_pMainWnd = nullptr;
};

CWinApp* AfxGetApp();

// The framework's start-up and exit: initialise, InitInstance, exit step.
// Returns the process exit code: 0, or -1 when the framework can't start.
int AfxWinMain(const char* commandTail);

namespace framework {
// Platform twins: set up the window machinery (false: it can't be had).
bool InitPlatform();
}  // namespace framework
