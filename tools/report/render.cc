#include "tools/report/render.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "page/counter_page.h"

namespace report {

namespace {

std::string DateText(int year, int month, int day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::string StampText(const Stamp& s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", s.year, s.month, s.day, s.hour, s.minute, s.second);
  return buf;
}

// A text from a log for the terminal: control and 8-bit bytes as \xNN, so
// that nothing in a log can move the cursor.
std::string Shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    const unsigned c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= t.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned d = static_cast<unsigned char>(t[i + k]);
      if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

std::string Json(std::string_view text) {
  const bool utf8 = IsUtf8(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Html(std::string_view text) {
  std::string out;
  AppendEscapedHtml(out, text);
  return out;
}

// A bar of block characters, eighths at its end, of at most width cells.
std::string Bar(std::uint64_t value, std::uint64_t max, int width) {
  static const char* const kEighths[] = {"", "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589"};
  if (max == 0) return "";
  const std::uint64_t eighths = (value * static_cast<std::uint64_t>(width) * 8 + max / 2) / max;
  std::string bar;
  for (std::uint64_t i = 0; i < eighths / 8; ++i) bar += "\u2588";
  bar += kEighths[eighths % 8];
  if (bar.empty() && value > 0) bar = kEighths[1];
  return bar;
}

std::string Right(std::uint64_t n, std::size_t width) {
  std::string s = std::to_string(n);
  return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

std::size_t Digits(std::uint64_t n) { return std::to_string(n).size(); }

}  // namespace

void RenderText(const Summary& s, std::ostream& out) {
  out << s.hits << (s.hits == 1 ? " hit" : " hits") << " from " << s.hosts << (s.hosts == 1 ? " host" : " hosts")
      << " in " << s.logs.size() << (s.logs.size() == 1 ? " log" : " logs") << "\n";
  if (s.anyHit) out << "First hit  " << StampText(s.first) << "\nLast hit   " << StampText(s.last) << "\n";

  out << "\nLogs, in the order read\n";
  std::size_t nameWidth = 4;
  for (const LogFile& f : s.logs) nameWidth = std::max(nameWidth, Shown(f.file).size());
  for (const LogFile& f : s.logs) {
    const std::string name = Shown(f.file);
    out << "  " << name << std::string(nameWidth - name.size(), ' ') << "  " << Right(f.records, 10) << " hits"
        << (f.carriedOver ? "  (its first record carried over from the log before, counted once)" : "") << "\n";
  }

  if (!s.days.empty()) {
    std::uint64_t most = 0;
    for (const DayHits& d : s.days) most = std::max(most, d.hits);
    const std::size_t w = std::max<std::size_t>(5, Digits(most));
    out << "\nHits per day\n  Date        " << std::string(w - 4, ' ') << "Hits " << std::string(w - 5, ' ')
        << "Hosts\n";
    for (const DayHits& d : s.days)
      out << "  " << DateText(d.year, d.month, d.day) << "  " << Right(d.hits, w) << " " << Right(d.hosts, w) << "  "
          << Bar(d.hits, most, 40) << "\n";

    most = *std::max_element(s.hours.begin(), s.hours.end());
    const std::size_t hw = std::max<std::size_t>(4, Digits(most));
    out << "\nHits per hour of the day\n  Hour  " << std::string(hw - 4, ' ') << "Hits\n";
    for (std::size_t h = 0; h < 24; ++h) {
      char hour[8];
      std::snprintf(hour, sizeof hour, "%02zu", h);
      out << "  " << hour << "    " << Right(s.hours[h], hw) << "  " << Bar(s.hours[h], most, 40) << "\n";
    }

    const std::size_t tw = std::max<std::size_t>(4, Digits(s.topHosts.empty() ? 0 : s.topHosts[0].hits));
    out << "\nTop hosts\n  " << std::string(tw - 4, ' ') << "Hits  Host\n";
    for (const HostHits& h : s.topHosts) out << "  " << Right(h.hits, tw) << "  " << Shown(h.host) << "\n";
  }

  if (s.breakCount > 0) {
    out << "\nBreaks in the count (hits lost, or a log damaged): " << s.breakCount << "\n";
    for (const Break& b : s.breaks)
      out << "  " << Shown(b.file) << ":" << b.line << ": " << b.count << " after " << b.previous << "\n";
    if (s.breakCount > s.breaks.size()) out << "  ... and " << s.breakCount - s.breaks.size() << " more\n";
  }
  if (s.badLines > 0) {
    out << "\nLines that are not records, skipped: " << s.badLines << "\n";
    for (const Place& p : s.badExamples) out << "  " << Shown(p.file) << ":" << p.line << "\n";
    if (s.badLines > s.badExamples.size()) out << "  ... and " << s.badLines - s.badExamples.size() << " more\n";
  }
}

void RenderJson(const Summary& s, std::ostream& out) {
  out << "{\"hits\":" << s.hits << ",\"hosts\":" << s.hosts;
  if (s.anyHit)
    out << ",\"first\":" << Json(StampText(s.first)) << ",\"last\":" << Json(StampText(s.last));
  else
    out << ",\"first\":null,\"last\":null";
  out << ",\"days\":[";
  for (std::size_t i = 0; i < s.days.size(); ++i) {
    const DayHits& d = s.days[i];
    out << (i ? "," : "") << "{\"date\":\"" << DateText(d.year, d.month, d.day) << "\",\"hits\":" << d.hits
        << ",\"hosts\":" << d.hosts << "}";
  }
  out << "],\"hours\":[";
  for (std::size_t h = 0; h < 24; ++h) out << (h ? "," : "") << s.hours[h];
  out << "],\"top_hosts\":[";
  for (std::size_t i = 0; i < s.topHosts.size(); ++i)
    out << (i ? "," : "") << "{\"host\":" << Json(s.topHosts[i].host) << ",\"hits\":" << s.topHosts[i].hits << "}";
  out << "],\"breaks\":[";
  for (std::size_t i = 0; i < s.breaks.size(); ++i) {
    const Break& b = s.breaks[i];
    out << (i ? "," : "") << "{\"file\":" << Json(b.file) << ",\"line\":" << b.line << ",\"count\":" << b.count
        << ",\"previous\":" << b.previous << "}";
  }
  out << "],\"breaks_total\":" << s.breakCount << ",\"bad_lines\":" << s.badLines << ",\"bad_examples\":[";
  for (std::size_t i = 0; i < s.badExamples.size(); ++i)
    out << (i ? "," : "") << "{\"file\":" << Json(s.badExamples[i].file) << ",\"line\":" << s.badExamples[i].line
        << "}";
  out << "],\"logs\":[";
  for (std::size_t i = 0; i < s.logs.size(); ++i)
    out << (i ? "," : "") << "{\"file\":" << Json(s.logs[i].file) << ",\"hits\":" << s.logs[i].records
        << ",\"carried_over\":" << (s.logs[i].carriedOver ? "true" : "false") << "}";
  out << "]}\n";
}

void RenderCsv(const Summary& s, std::ostream& out) {
  out << "date,hits,hosts\n";
  for (const DayHits& d : s.days) out << DateText(d.year, d.month, d.day) << "," << d.hits << "," << d.hosts << "\n";
}

namespace {

constexpr char kStyle[] = R"(
:root { color-scheme: light; }
body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1d2330;
       margin: 2rem auto; max-width: 60rem; padding: 0 1rem; }
h1 { font-size: 1.6rem; margin: 0 0 .2rem; }
h2 { font-size: 1.15rem; margin: 2rem 0 .5rem; border-bottom: 1px solid #d5dae3; padding-bottom: .2rem; }
.lead { color: #4a5263; margin: 0 0 1rem; }
.figures { display: flex; flex-wrap: wrap; gap: 1rem; margin: 1rem 0; }
.figure { border: 1px solid #d5dae3; border-radius: 6px; padding: .6rem 1rem; min-width: 9rem; }
.figure b { display: block; font-size: 1.5rem; }
.figure span { color: #4a5263; font-size: .85rem; }
svg { width: 100%; height: auto; display: block; }
svg text { font: 11px system-ui, sans-serif; fill: #4a5263; }
.grid { stroke: #e3e7ee; stroke-width: 1; }
.hits { fill: #3f6fc4; }
.hosts { fill: none; stroke: #e0772c; stroke-width: 2; }
.dot { fill: #e0772c; }
.legend { font-size: .85rem; color: #4a5263; margin: .3rem 0 0; }
.key { display: inline-block; width: .8rem; height: .8rem; vertical-align: -.1rem; margin: 0 .3rem 0 1rem; }
table { border-collapse: collapse; margin: .5rem 0; font-variant-numeric: tabular-nums; }
th, td { padding: .2rem .8rem; border-bottom: 1px solid #e3e7ee; text-align: left; }
td.n, th.n { text-align: right; }
.warn { color: #a3330f; }
figure { margin: 0; break-inside: avoid; }
@media print {
  body { margin: 0; max-width: none; font-size: 10pt; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  h2 { break-after: avoid; }
  tr { break-inside: avoid; }
}
)";

// Five lines across a chart, from 0 to most in quarters, each labelled at its
// left end with its value.
void GridLines(double left, double right, double top, double plotH, std::uint64_t most, std::string& out) {
  char buf[256];
  for (int g = 0; g <= 4; ++g) {
    const double y = top + plotH - plotH * g / 4;
    std::snprintf(buf, sizeof buf,
                  "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%llu</text>\n",
                  left, y, right, y, left - 6, y + 4, static_cast<unsigned long long>(most * g / 4));
    out += buf;
  }
}

// Bars of hits per day, with the distinct hosts of each day as a line.
void DaysChart(const Summary& s, std::string& out) {
  const double W = 900, H = 260, left = 48, right = 12, top = 12, bottom = 36;
  std::uint64_t most = 1;
  for (const DayHits& d : s.days) most = std::max(most, d.hits);
  const double n = static_cast<double>(s.days.size());
  const double slot = (W - left - right) / n;
  const double plotH = H - top - bottom;
  char buf[512];
  std::snprintf(buf, sizeof buf, "<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"Hits and hosts per day\">\n",
                W, H);
  out += buf;
  GridLines(left, W - right, top, plotH, most, out);
  std::string points;
  for (std::size_t i = 0; i < s.days.size(); ++i) {
    const DayHits& d = s.days[i];
    const double x = left + slot * static_cast<double>(i);
    const double h = plotH * static_cast<double>(d.hits) / static_cast<double>(most);
    const double gap = slot > 4 ? slot * 0.15 : 0;
    const std::string date = DateText(d.year, d.month, d.day);
    std::snprintf(buf, sizeof buf,
                  "<rect class=\"hits\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\">"
                  "<title>%s: %llu hits, %llu hosts</title></rect>\n",
                  x + gap / 2, top + plotH - h, std::max(slot - gap, 0.5), h, date.c_str(),
                  static_cast<unsigned long long>(d.hits), static_cast<unsigned long long>(d.hosts));
    out += buf;
    const double hy = top + plotH - plotH * static_cast<double>(d.hosts) / static_cast<double>(most);
    std::snprintf(buf, sizeof buf, "%.2f,%.2f ", x + slot / 2, hy);
    points += buf;
    if (s.days.size() <= 62) {
      std::snprintf(buf, sizeof buf, "<circle class=\"dot\" cx=\"%.2f\" cy=\"%.2f\" r=\"2.5\"/>\n", x + slot / 2, hy);
      out += buf;
    }
  }
  out += "<polyline class=\"hosts\" points=\"" + points + "\"/>\n";
  // Dates under the axis: the first, the last and a few between.
  const std::size_t labels = std::min<std::size_t>(s.days.size(), 6);
  for (std::size_t k = 0; k < labels; ++k) {
    const std::size_t i = labels == 1 ? 0 : k * (s.days.size() - 1) / (labels - 1);
    const DayHits& d = s.days[i];
    const double x = left + slot * (static_cast<double>(i) + 0.5);
    const char* anchor = labels > 1 && k == 0 ? "start" : labels > 1 && k + 1 == labels ? "end" : "middle";
    const double ax = k == 0 && labels > 1 ? left : k + 1 == labels && labels > 1 ? W - right : x;
    std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">%s</text>\n", ax, H - bottom + 18,
                  anchor, DateText(d.year, d.month, d.day).c_str());
    out += buf;
  }
  out += "</svg>\n";
}

void HoursChart(const Summary& s, std::string& out) {
  const double W = 900, H = 200, left = 48, right = 12, top = 12, bottom = 28;
  const std::uint64_t most = std::max<std::uint64_t>(1, *std::max_element(s.hours.begin(), s.hours.end()));
  const double slot = (W - left - right) / 24, plotH = H - top - bottom;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"Hits per hour of the day\">\n", W, H);
  out += buf;
  GridLines(left, W - right, top, plotH, most, out);
  for (int h = 0; h < 24; ++h) {
    const double x = left + slot * h;
    const double bh = plotH * static_cast<double>(s.hours[static_cast<std::size_t>(h)]) / static_cast<double>(most);
    std::snprintf(buf, sizeof buf,
                  "<rect class=\"hits\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"><title>%02d:00: %llu "
                  "hits</title></rect>"
                  "<text x=\"%.2f\" y=\"%.1f\" text-anchor=\"middle\">%02d</text>\n",
                  x + slot * 0.1, top + plotH - bh, slot * 0.8, bh, h,
                  static_cast<unsigned long long>(s.hours[static_cast<std::size_t>(h)]), x + slot / 2, H - bottom + 16,
                  h);
    out += buf;
  }
  out += "</svg>\n";
}

}  // namespace

void RenderHtml(const Summary& s, std::ostream& os) {
  std::string out;
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
      "<title>Hit report</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>Hit report</h1>\n<p class=\"lead\">";
  if (s.anyHit)
    out += "From " + StampText(s.first) + " to " + StampText(s.last) + ", local time of the server.";
  else
    out += "The logs hold no hit.";
  out += "</p>\n<div class=\"figures\">";
  auto figure = [&out](const std::string& value, const char* what) {
    out += "<div class=\"figure\"><b>" + value + "</b><span>" + what + "</span></div>";
  };
  figure(std::to_string(s.hits), "hits");
  figure(std::to_string(s.hosts), "distinct hosts");
  figure(std::to_string(s.days.size()), "days with hits");
  figure(std::to_string(s.breakCount), "breaks in the count");
  figure(std::to_string(s.badLines), "lines that are not records");
  out += "</div>\n";

  if (!s.days.empty()) {
    out += "<h2>Hits and distinct hosts per day</h2>\n<figure>\n";
    DaysChart(s, out);
    out +=
        "<p class=\"legend\"><span class=\"key\" style=\"background:#3f6fc4\"></span>hits"
        "<span class=\"key\" style=\"background:#e0772c\"></span>distinct hosts</p>\n</figure>\n";
    out += "<h2>Hits per hour of the day</h2>\n<figure>\n";
    HoursChart(s, out);
    out += "</figure>\n";

    out += "<h2>Top hosts</h2>\n<table>\n<tr><th class=\"n\">Hits</th><th>Host</th></tr>\n";
    for (const HostHits& h : s.topHosts)
      out += "<tr><td class=\"n\">" + std::to_string(h.hits) + "</td><td>" + Html(h.host) + "</td></tr>\n";
    out += "</table>\n";

    out += "<h2>Per day</h2>\n<table>\n<tr><th>Date</th><th class=\"n\">Hits</th><th class=\"n\">Hosts</th></tr>\n";
    for (const DayHits& d : s.days)
      out += "<tr><td>" + DateText(d.year, d.month, d.day) + "</td><td class=\"n\">" + std::to_string(d.hits) +
             "</td><td class=\"n\">" + std::to_string(d.hosts) + "</td></tr>\n";
    out += "</table>\n";
  }

  if (s.breakCount > 0) {
    out +=
        "<h2 class=\"warn\">Breaks in the count</h2>\n<p>Where the count doesn't rise by one from the record "
        "before: hits were lost, the counter started again, or a log was damaged.</p>\n<table>\n"
        "<tr><th>Log</th><th class=\"n\">Line</th><th class=\"n\">Count</th><th class=\"n\">After</th></tr>\n";
    for (const Break& b : s.breaks)
      out += "<tr><td>" + Html(b.file) + "</td><td class=\"n\">" + std::to_string(b.line) + "</td><td class=\"n\">" +
             std::to_string(b.count) + "</td><td class=\"n\">" + std::to_string(b.previous) + "</td></tr>\n";
    out += "</table>\n";
    if (s.breakCount > s.breaks.size())
      out += "<p>... and " + std::to_string(s.breakCount - s.breaks.size()) + " more.</p>\n";
  }
  if (s.badLines > 0) {
    out += "<h2 class=\"warn\">Lines that are not records</h2>\n<p>" + std::to_string(s.badLines) +
           " skipped; the first of them:</p>\n<table>\n<tr><th>Log</th><th class=\"n\">Line</th></tr>\n";
    for (const Place& p : s.badExamples)
      out += "<tr><td>" + Html(p.file) + "</td><td class=\"n\">" + std::to_string(p.line) + "</td></tr>\n";
    out += "</table>\n";
  }

  out += "<h2>Logs, in the order read</h2>\n<table>\n<tr><th>Log</th><th class=\"n\">Hits</th><th></th></tr>\n";
  for (const LogFile& f : s.logs)
    out += "<tr><td>" + Html(f.file) + "</td><td class=\"n\">" + std::to_string(f.records) + "</td><td>" +
           (f.carriedOver ? "first record carried over, counted once" : "") + "</td></tr>\n";
  out += "</table>\n</body>\n</html>\n";
  os << out;
}

}  // namespace report
