// The request dialog. It is never shown: its initialisation serves the
// request, stage by stage, and the dialog then destroys itself.
#pragma once

#include "framework/app.h"
#include "framework/file.h"
#include "hitlog/hit_log.h"
#include "request/request_context.h"

class CCounterDlg : public CDialog {
 public:
  CCounterDlg();

  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* exchange) override;
  // Never shown, so never painted; the icon is there for a drag all the same.
  void OnPaint() override {}
  HICON OnQueryDragIcon() override { return m_hIcon; }

  void TakeCgiDataFilePath();
  void ReadRequestContext(RequestContext& context);
  // False when there is no directory to use: nothing is counted or shown.
  bool ResolveDocumentDirectory(const RequestContext& context, char* szDocDir);
  bool CreateOutputFile();
  HitSummary UpdateHitLog(const char* szLogPath, const char* szRemoteHost);
  void RenderCounterPage(const char* szTemplatePath, const HitSummary& summary, const char* szRemoteHost);

  HICON m_hIcon;
  char m_szCgiDataFile[512];
  char m_szOutputFile[512];
  // Destroyed in the reverse order: m_fileOut first, then m_fileLog; each
  // closes a file that a request ended early left open.
  CFile m_fileLog;
  CFile m_fileOut;
};
