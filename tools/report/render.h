// The renderers of a summary: each writes the whole of it to a sink.
#pragma once

#include <ostream>

#include "tools/report/log_summary.h"

namespace report {

// For the terminal: aligned tables and a bar of block characters per day.
void RenderText(const Summary& summary, std::ostream& out);
// One JSON object; texts that aren't UTF-8 keep their bytes as \u00XX.
void RenderJson(const Summary& summary, std::ostream& out);
// The per-day table: a header line, then date,hits,hosts.
void RenderCsv(const Summary& summary, std::ostream& out);
// One self-contained page: no script, nothing from outside, SVG charts.
void RenderHtml(const Summary& summary, std::ostream& out);

}  // namespace report
