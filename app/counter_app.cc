#include "app/counter_app.h"

#include "app/counter_dlg.h"

// The one application object; the framework's entry finds it.
CCounterApp theApp;

BOOL CCounterApp::InitInstance() {
  CCounterDlg dlg;
  m_pMainWnd = &dlg;
  dlg.DoModal();
  // No message loop: the request is served, the process ends.
  return FALSE;
}
