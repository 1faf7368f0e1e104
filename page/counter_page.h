// The counter page: the template with its first "^" replaced by its own
// last-write time and its first "~~~~~" after that by the counter block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/file.h"
#include "hitlog/hit_log.h"

// Reads the template through fileLog, writes the page to fileOut (which
// holds the header) and closes fileOut. Raises CFileException when the
// template can't be opened or read or the output can't be written, and
// CMemoryException when the template doesn't fit in memory.
void RenderCounterPage(CFile& fileLog, CFile& fileOut, const char* szTemplatePath, const HitSummary& summary,
                       const char* szRemoteHost);

// The same page handed to write(context, bytes, count) piece by piece, for
// an answer that is not a file; raises as write does, and as above.
using PageWriter = void (*)(void* context, const char* bytes, std::size_t count);
void RenderCounterPage(CFile& fileLog, const char* szTemplatePath, const HitSummary& summary,
                       const char* szRemoteHost, PageWriter write, void* context);

// The template read as RenderCounterPage reads it (through fileLog, which
// it closes), whole into bytes, and the text for its time marker into
// timeText (empty when it has none): for a program that keeps templates in
// memory. Raises CFileException when it can't be opened or read, and
// CMemoryException when it doesn't fit in memory.
void ReadCounterTemplate(CFile& fileLog, const char* szTemplatePath, std::string& bytes, CString& timeText);

// The page after the header for a template already in memory; timeText is
// the text that replaces the time marker. Exposed for tests and fuzzing.
// write(context, bytes, count) receives each piece in order.
void RenderTemplate(const char* bytes, std::size_t length, const char* timeText, const HitSummary& summary,
                    const char* szRemoteHost, PageWriter write, void* context);

// Where the markers stand: npos when absent. The counter marker is searched
// from the byte after the time marker.
struct TemplateMarkers {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t time = npos;
  std::size_t counter = npos;
};
TemplateMarkers FindMarkers(const char* bytes, std::size_t length);

// Copies text into out with & < > " ' as entities; returns the length.
// out must hold 6 * strlen(text) + 1 bytes.
std::size_t EscapeHtml(const char* text, char* out);

// The same escape appended to out, for texts of any length (NUL included,
// as any other byte); the entity of a character, or null when it has none.
void AppendEscapedHtml(std::string& out, std::string_view text);
const char* HtmlEntity(char c);
