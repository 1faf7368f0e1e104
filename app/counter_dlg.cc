#include "app/counter_dlg.h"

#include <cstring>

#include "app/resources/resource.h"
#include "config/document_directory.h"
#include "hitlog/names.h"
#include "page/counter_page.h"

namespace {

constexpr char kContentType[] = "Content-Type: text/html\n\n";
constexpr std::size_t kPathSize = 512;

// What ends a word of the command line: C's white space, not only the
// blanks of a data file's line (platform/blanks.h).
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A directory too long for a file name behind it must not name another
// file: the request fails as for a directory that can't be used.
void AppendName(char* path, const char* name) {
  const std::size_t len = std::strlen(path);
  const std::size_t n = std::strlen(name);
  if (len + n >= kPathSize) throw CFileException(CFileException::badPath);
  std::memcpy(path + len, name, n + 1);
}

}  // namespace

CCounterDlg::CCounterDlg() : CDialog(IDD_LUMENO_DIALOG, nullptr) {
  m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

void CCounterDlg::DoDataExchange(CDataExchange* exchange) { CDialog::DoDataExchange(exchange); }

BOOL CCounterDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  ShowWindow(SW_HIDE);

  TakeCgiDataFilePath();
  RequestContext context;
  ReadRequestContext(context);
  char szDocDir[kPathSize];
  const bool haveDocDir = ResolveDocumentDirectory(context, szDocDir);

  // Without a document directory the request ends after the header.
  if (CreateOutputFile() && haveDocDir) {
    char szLogPath[kPathSize];
    std::memcpy(szLogPath, szDocDir, kPathSize);
    AppendName(szLogPath, kLogName);
    AppendName(szDocDir, kTemplateName);

    const HitSummary summary = UpdateHitLog(szLogPath, context.szRemoteHost);
    RenderCounterPage(szDocDir, summary, context.szRemoteHost);
  }

  DestroyWindow();
  return FALSE;
}

void CCounterDlg::TakeCgiDataFilePath() {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(AfxGetApp()->m_lpCmdLine);
  while (*p && IsSpace(*p)) ++p;
  std::size_t n = 0;
  while (p[n] && !IsSpace(p[n])) ++n;
  // A longer token cut to fit could name another, existing file.
  if (n >= sizeof m_szCgiDataFile) n = 0;
  std::memcpy(m_szCgiDataFile, p, n);
  m_szCgiDataFile[n] = '\0';
}

void CCounterDlg::ReadRequestContext(RequestContext& context) {
  ::ReadRequestContext(m_szCgiDataFile, context, m_szOutputFile);
}

bool CCounterDlg::ResolveDocumentDirectory(const RequestContext& context, char* szDocDir) {
  return ::ResolveDocumentDirectory(context, szDocDir);
}

bool CCounterDlg::CreateOutputFile() {
  if (!m_fileOut.Open(m_szOutputFile, CFile::modeCreate | CFile::modeWrite)) return false;
  m_fileOut.Write(kContentType, sizeof kContentType - 1);
  return true;
}

HitSummary CCounterDlg::UpdateHitLog(const char* szLogPath, const char* szRemoteHost) {
  return ::UpdateHitLog(m_fileLog, szLogPath, szRemoteHost);
}

void CCounterDlg::RenderCounterPage(const char* szTemplatePath, const HitSummary& summary,
                                    const char* szRemoteHost) {
  ::RenderCounterPage(m_fileLog, m_fileOut, szTemplatePath, summary, szRemoteHost);
}
