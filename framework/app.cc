#include "framework/app.h"

#include <new>

namespace {
CWinApp* g_app = nullptr;

// As in the framework on Windows, a failed allocation raises its memory
// exception, which the dialog's guard catches like any other.
void ThrowMemoryException() { throw CMemoryException(); }
}  // namespace

CWinApp::CWinApp() { g_app = this; }
CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}
BOOL CWinApp::InitInstance() { return FALSE; }
int CWinApp::ExitInstance() { return 0; }

CWinApp* AfxGetApp() { return g_app; }

void CWnd::OnFinalDestroy() {
  m_hWnd = nullptr;
  if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this) app->m_pMainWnd = nullptr;
}

CDialog::CDialog(unsigned templateId, CWnd*) : m_nIDTemplate(templateId) {}

BOOL CDialog::OnInitDialog() {
  DoDataExchange(nullptr);
  return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::EndDialog(int result) { m_nModalResult = result; }

void CDialog::RunGuardedInit() {
  try {
    OnInitDialog();
  } catch (const CException&) {
    EndDialog(IDABORT);
  }
}

int AfxWinMain(const char* commandTail) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr || !framework::InitPlatform()) return -1;
  app->m_lpCmdLine = commandTail ? commandTail : "";
  const std::new_handler saved = std::set_new_handler(ThrowMemoryException);
  if (!app->InitInstance()) {
    if (app->m_pMainWnd) app->m_pMainWnd->DestroyWindow();
  }
  // No message loop ran, so no quit code was ever read: ExitInstance gives 0.
  const int code = app->ExitInstance();
  std::set_new_handler(saved);
  return code;
}
