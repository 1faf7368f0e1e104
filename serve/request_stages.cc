#include "serve/request_stages.h"

#include <cstring>

#include "config/document_directory.h"
#include "hitlog/names.h"
#include "page/counter_page.h"

namespace {

constexpr std::size_t kPathSize = kDocDirSize;

// A directory too long for a file name behind it must not name another
// file: the request fails as for a directory that can't be used.
void AppendName(char* path, const char* name) {
  const std::size_t len = std::strlen(path);
  const std::size_t n = std::strlen(name);
  if (len + n >= kPathSize) throw CFileException(CFileException::badPath);
  std::memcpy(path + len, name, n + 1);
}

void Failed(StageResult& result, StageOutcome outcome, const CException& e) {
  result.outcome = outcome;
  if (const auto* file = dynamic_cast<const CFileException*>(&e)) {
    result.cause = file->m_cause;
    result.lOsError = file->m_lOsError;
  }
}

void WriteToStages(void* context, const char* bytes, std::size_t count) {
  if (count > 0) static_cast<CRequestStages*>(context)->WriteOutput(bytes, count);
}

void WriteBody(CRequestStages& stages, const RequestAnswer& answer) {
  if (answer.nBodyLength > 0) stages.WriteOutput(answer.pBody, answer.nBodyLength);
  stages.CloseOutput();
}

}  // namespace

bool CRequestStages::ResolveDocumentDirectory(const RequestContext& context, char* szDocDir) {
  return ::ResolveDocumentDirectory(context, szDocDir);
}

HitSummary CRequestStages::UpdateHitLog(const char* szLogPath, const char* szRemoteHost) {
  return ::UpdateHitLog(m_fileLog, szLogPath, szRemoteHost);
}

HitSummary CRequestStages::ReadHitLog(const char* szLogPath) { return ::ReadHitLog(m_fileLog, szLogPath); }

void CRequestStages::RenderCounterPage(const char* szTemplatePath, const HitSummary& summary,
                                       const char* szRemoteHost) {
  ::RenderCounterPage(m_fileLog, szTemplatePath, summary, szRemoteHost, WriteToStages, this);
  CloseOutput();
}

StageResult ServeRequest(CRequestStages& stages, const RequestContext& context, const RequestAnswer& answer) {
  StageResult result;
  char szDocDir[kPathSize];
  bool haveDocDir = false;
  try {
    haveDocDir = stages.ResolveDocumentDirectory(context, szDocDir);
  } catch (const CException& e) {
    // Before the header, as the counter has always stopped there.
    Failed(result, StageOutcome::kNoAnswer, e);
    return result;
  }

  if (!stages.CreateOutputFile(answer.szHeader)) {
    result.outcome = StageOutcome::kNoAnswer;
    return result;
  }
  const bool crawler = answer.kind == AnswerKind::kCrawler;
  // Without a document directory the request ends after the header; a
  // crawler's answer never depends on its record.
  if (!haveDocDir) {
    result.outcome = StageOutcome::kNoDirectory;
    if (crawler) {
      try {
        WriteBody(stages, answer);
      } catch (const CException&) {
      }
    }
    stages.m_fileLog.Close();
    return result;
  }

  char szLogPath[kPathSize];
  try {
    std::memcpy(szLogPath, szDocDir, kPathSize);
    AppendName(szLogPath, crawler ? kCrawlerLogName : kLogName);
    // Both names fit before anything is counted: a page that can't be
    // shown counts no hit.
    if (answer.kind == AnswerKind::kPage) AppendName(szDocDir, kTemplateName);
    switch (answer.kind) {
      case AnswerKind::kPage:
      case AnswerKind::kCount:
        result.summary = stages.UpdateHitLog(szLogPath, context.szRemoteHost);
        result.bCounted = true;
        break;
      case AnswerKind::kView:
        result.summary = stages.ReadHitLog(szLogPath);
        break;
      case AnswerKind::kCrawler:
        result.summary = stages.UpdateHitLog(szLogPath, answer.szCrawlerName ? answer.szCrawlerName : "");
        result.bCounted = true;
        break;
    }
  } catch (const CException& e) {
    Failed(result, StageOutcome::kLogFailed, e);
    stages.m_fileLog.Close();
    if (!crawler) return result;
  }

  try {
    switch (answer.kind) {
      case AnswerKind::kPage:
        stages.RenderCounterPage(szDocDir, result.summary, context.szRemoteHost);
        break;
      case AnswerKind::kCount:
      case AnswerKind::kView:
        if (answer.pRenderer) answer.pRenderer->Render(result.summary, stages);
        stages.CloseOutput();
        break;
      case AnswerKind::kCrawler:
        WriteBody(stages, answer);
        break;
    }
  } catch (const CException& e) {
    if (result.outcome == StageOutcome::kServed) Failed(result, StageOutcome::kAnswerFailed, e);
  }
  stages.m_fileLog.Close();
  return result;
}
