#include "page/counter_page.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/text_buffer.h"

namespace {

constexpr char kTimeMarker = '^';
constexpr char kCounterMarker[] = "~~~~~";
constexpr std::size_t kCounterMarkerLength = 5;

// Escaped fields: a summary field holds at most 63 characters, the current
// host 127, and no character grows past 6 bytes.
constexpr std::size_t kEscapedSummaryField = 63 * 6 + 1;
constexpr std::size_t kEscapedHost = 127 * 6 + 1;
// Both counter texts, formatted one after the other.
constexpr std::size_t kCounterTextSize = 11 + 21 + 3 * (kEscapedSummaryField - 1) + 8 + 20 + kEscapedHost;

void WriteToFile(void* context, const char* bytes, std::size_t count) {
  if (count > 0) static_cast<CFile*>(context)->Write(bytes, static_cast<unsigned>(count));
}

// Bounded copies keep every text within its field even when a caller hands
// over an unterminated buffer.
void EscapeField(const char* field, std::size_t size, char* out) {
  char copy[128];
  // At most size - 1 characters: what a terminated text of that field holds.
  const std::size_t n = strnlen(field, size <= sizeof copy ? size - 1 : sizeof copy - 1);
  std::memcpy(copy, field, n);
  copy[n] = '\0';
  EscapeHtml(copy, out);
}

}  // namespace

const char* HtmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

std::size_t EscapeHtml(const char* text, char* out) {
  std::size_t n = 0;
  for (const char* p = text; *p; ++p) {
    const char* entity = HtmlEntity(*p);
    if (entity == nullptr) {
      out[n++] = *p;
      continue;
    }
    const std::size_t len = std::strlen(entity);
    std::memcpy(out + n, entity, len);
    n += len;
  }
  out[n] = '\0';
  return n;
}

void AppendEscapedHtml(std::string& out, std::string_view text) {
  for (char c : text) {
    if (const char* entity = HtmlEntity(c))
      out += entity;
    else
      out += c;
  }
}

TemplateMarkers FindMarkers(const char* bytes, std::size_t length) {
  TemplateMarkers markers;
  std::size_t start = 0;
  if (length == 0) return markers;
  if (const void* hat = std::memchr(bytes, kTimeMarker, length)) {
    markers.time = static_cast<std::size_t>(static_cast<const char*>(hat) - bytes);
    start = markers.time + 1;
  }
  for (std::size_t q = start; q + kCounterMarkerLength <= length; ++q) {
    const void* tilde = std::memchr(bytes + q, '~', length - q - kCounterMarkerLength + 1);
    if (tilde == nullptr) break;
    q = static_cast<std::size_t>(static_cast<const char*>(tilde) - bytes);
    if (std::memcmp(bytes + q, kCounterMarker, kCounterMarkerLength) == 0) {
      markers.counter = q;
      break;
    }
  }
  return markers;
}

void RenderTemplate(const char* bytes, std::size_t length, const char* timeText, const HitSummary& summary,
                    const char* szRemoteHost, PageWriter write, void* context) {
  const TemplateMarkers markers = FindMarkers(bytes, length);
  std::size_t start = 0;
  if (markers.time != TemplateMarkers::npos) {
    write(context, bytes, markers.time);
    write(context, timeText, std::strlen(timeText));
    start = markers.time + 1;
  }
  // Without a counter marker the count still shows: the block goes at the end.
  const std::size_t counter = markers.counter != TemplateMarkers::npos ? markers.counter : length;
  write(context, bytes + start, counter - start);

  char host[kEscapedSummaryField], date[kEscapedSummaryField], time[kEscapedSummaryField];
  char visitor[kEscapedHost];
  EscapeField(summary.szLastHost, sizeof summary.szLastHost, host);
  EscapeField(summary.szLastDate, sizeof summary.szLastDate, date);
  EscapeField(summary.szLastTime, sizeof summary.szLastTime, time);
  EscapeField(szRemoteHost, 128, visitor);

  char buffer[kCounterTextSize];
  CTextBuffer text(buffer, sizeof buffer);
  text.Number(summary.nCount, 10);
  text.Text("<br>Last accessed by ");
  text.Text(host);
  text.Text(" on ");
  text.Text(date);
  text.Text(" at ");
  text.Text(time);
  text.Text("<br>Current visitor:");
  text.Text(visitor);
  // The two texts follow each other directly, so one write carries both.
  write(context, buffer, text.size());

  if (markers.counter != TemplateMarkers::npos)
    write(context, bytes + counter + kCounterMarkerLength, length - counter - kCounterMarkerLength);
}

namespace {

// The template's bytes in memory, as a request reads them: freed on leaving.
struct TemplateBytes {
  char* p = nullptr;
  std::size_t got = 0;
  ~TemplateBytes() { std::free(p); }
};

void ReadTemplate(CFile& fileLog, const char* szTemplatePath, TemplateBytes& out, CString& timeText) {
  // Requests only read the template, so they read it together; an editor
  // that holds it alone still keeps them out, briefly. The hit log is closed
  // by now: one shared file at a time, so no two requests wait on each other.
  // A template that can't be opened fails at its length query.
  fileLog.Open(szTemplatePath, CFile::modeRead | CFile::shareDenyWrite);
  const std::uint64_t length = fileLog.GetLength();
  if (length > 0xFFFFFFFFu) throw CMemoryException();
  out.p = static_cast<char*>(std::malloc(length > 0 ? static_cast<std::size_t>(length) : 1));
  if (out.p == nullptr) throw CMemoryException();
  // A template cut short since its length was taken gives what was read,
  // never bytes the read didn't fill.
  out.got = fileLog.Read(out.p, static_cast<unsigned>(length));
  fileLog.Close();

  if (out.got > 0 && std::memchr(out.p, kTimeMarker, out.got) != nullptr) {
    CFileStatus status;
    // A template removed since its read has no time to show.
    if (CFile::GetStatus(szTemplatePath, status)) timeText = status.m_mtime.Format("%c");
  }
}

}  // namespace

void RenderCounterPage(CFile& fileLog, CFile& fileOut, const char* szTemplatePath, const HitSummary& summary,
                       const char* szRemoteHost) {
  TemplateBytes bytes;
  CString timeText;
  ReadTemplate(fileLog, szTemplatePath, bytes, timeText);
  RenderTemplate(bytes.p, bytes.got, timeText.c_str(), summary, szRemoteHost, WriteToFile, &fileOut);
  fileOut.Close();
}

void RenderCounterPage(CFile& fileLog, const char* szTemplatePath, const HitSummary& summary,
                       const char* szRemoteHost, PageWriter write, void* context) {
  TemplateBytes bytes;
  CString timeText;
  ReadTemplate(fileLog, szTemplatePath, bytes, timeText);
  RenderTemplate(bytes.p, bytes.got, timeText.c_str(), summary, szRemoteHost, write, context);
}

void ReadCounterTemplate(CFile& fileLog, const char* szTemplatePath, std::string& bytes, CString& timeText) {
  TemplateBytes read;
  timeText.clear();
  ReadTemplate(fileLog, szTemplatePath, read, timeText);
  bytes.assign(read.p, read.got);
}
