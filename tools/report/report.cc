#include "tools/report/report.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "tools/report/log_input.h"
#include "tools/report/log_summary.h"
#include "tools/report/render.h"

namespace report {

const char kUsageText[] =
    "usage: lumeno-report [--json | --csv] [--html FILE] [--threads N] LOG...\n"
    "Reads the hit logs LOG... (plain, or gzip), in the order of their first record's time,\n"
    "and reports the hits in all, per day and per hour, the top hosts, and the places where\n"
    "the count doesn't rise by one. A text report by default; --json one JSON object;\n"
    "--csv the per-day table; --html FILE a self-contained page with charts (FILE \"-\":\n"
    "standard output). Exit code: 0, 1 bad usage, 2 a log can't be read, 3 FILE can't be written.\n";

namespace {

enum class Format { kText, kJson, kCsv, kNone };

std::string Size(std::uint64_t bytes) {
  char buf[32];
  if (bytes >= (std::uint64_t(1) << 30))
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / double(1 << 30));
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / double(1 << 20));
  return buf;
}

}  // namespace

int RunReport(const std::vector<std::string>& args, ReportOutput& io) {
  Format format = Format::kText;
  bool formatGiven = false;
  std::string htmlPath;
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (threads > 16) threads = 16;
  std::vector<std::string> paths;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && (a == "--json" || a == "--csv")) {
      const Format f = a == "--json" ? Format::kJson : Format::kCsv;
      if (formatGiven && format != f) {
        io.err << "lumeno-report: --json and --csv exclude each other\n" << kUsageText;
        return kUsage;
      }
      format = f;
      formatGiven = true;
    } else if (options && (a == "--html" || a == "--threads")) {
      if (i + 1 == args.size()) {
        io.err << "lumeno-report: " << a << " needs a value\n" << kUsageText;
        return kUsage;
      }
      const std::string& v = args[++i];
      if (a == "--html") {
        htmlPath = v;
      } else {
        char* end = nullptr;
        const unsigned long n = std::strtoul(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || n == 0 || n > 256) {
          io.err << "lumeno-report: --threads takes a number from 1 to 256\n";
          return kUsage;
        }
        threads = static_cast<unsigned>(n);
      }
    } else if (options && (a == "--help" || a == "-h")) {
      io.out << kUsageText;
      return kOk;
    } else if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      io.err << "lumeno-report: unknown option " << a << "\n" << kUsageText;
      return kUsage;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    io.err << "lumeno-report: no log named\n" << kUsageText;
    return kUsage;
  }
  if (!htmlPath.empty() && !formatGiven) format = Format::kNone;
  if (htmlPath == "-" && format != Format::kNone) {
    io.err << "lumeno-report: --html - writes the page to standard output, where the "
           << (format == Format::kJson  ? "JSON"
               : format == Format::kCsv ? "CSV"
                                        : "text")
           << " report would go\n";
    return kUsage;
  }

  // Every log is read before anything is reported: a report without one of
  // them would show its hits as lost.
  std::vector<std::unique_ptr<LogBytes>> bytes;
  std::vector<NamedLog> logs;
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    std::string error;
    bytes.push_back(OpenLog(path, error));
    if (!bytes.back()) {
      io.err << "lumeno-report: " << path << ": " << error << "\n";
      return kUnreadableLog;
    }
    logs.push_back({path, bytes.back().get()});
    total += bytes.back()->size();
  }

  std::atomic<std::uint64_t> done{0};
  Summary summary;
  if (io.errIsTerminal) {
    auto job = std::async(std::launch::async, [&] { return Summarize(logs, threads, &done); });
    bool shown = false;
    while (job.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
      const std::uint64_t now = done.load(std::memory_order_relaxed);
      char line[128];
      std::snprintf(line, sizeof line, "\rlumeno-report: reading %s of %s (%d%%) ", Size(now).c_str(),
                    Size(total).c_str(), total ? static_cast<int>(now * 100 / total) : 100);
      io.err << line << std::flush;
      shown = true;
    }
    summary = job.get();
    if (shown) io.err << "\r\033[K" << std::flush;
  } else {
    summary = Summarize(logs, threads);
  }

  switch (format) {
    case Format::kText:
      RenderText(summary, io.out);
      break;
    case Format::kJson:
      RenderJson(summary, io.out);
      break;
    case Format::kCsv:
      RenderCsv(summary, io.out);
      break;
    case Format::kNone:
      break;
  }
  if (htmlPath == "-") {
    RenderHtml(summary, io.out);
  } else if (!htmlPath.empty()) {
    std::ofstream page(htmlPath, std::ios::binary | std::ios::trunc);
    if (page) RenderHtml(summary, page);
    page.close();
    if (!page) {
      io.err << "lumeno-report: " << htmlPath << ": can't be written\n";
      return kUnwritable;
    }
  }
  io.out.flush();
  return kOk;
}

}  // namespace report
