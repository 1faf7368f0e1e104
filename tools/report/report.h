// lumeno-report: what the hit logs tell, for the site's owner. Reads any
// number of logs (plain or gzip), never writes them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace report {

enum Exit : int {
  kOk = 0,
  kUsage = 1,
  kUnreadableLog = 2,  // a log can't be opened, or its gzip data is damaged
  kUnwritable = 3,     // the --html file can't be written
};

struct ReportOutput {
  std::ostream& out;           // the report
  std::ostream& err;           // messages, and the progress line
  bool errIsTerminal = false;  // only then is there a progress line
};

// args: the command line without the program's name.
int RunReport(const std::vector<std::string>& args, ReportOutput& output);

extern const char kUsageText[];

}  // namespace report
