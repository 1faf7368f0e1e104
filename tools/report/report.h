// lumeno-report: what the hit logs tell, for the site's owner. Reads any
// number of logs (plain or gzip), or the counter directories at or below
// any number of directories, following no link; never writes them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace report {

enum Exit : int {
  kOk = 0,
  kUsage = 1,
  kUnreadableLog = 2,  // a log or directory can't be read, its gzip data is damaged, or memory ran out
  kUnwritable = 3,     // the --html file can't be written
};

struct ReportOutput {
  std::ostream& out;           // the report
  std::ostream& err;           // messages, and the progress line
  bool errIsTerminal = false;  // only then is there a progress line
};

// args: the command line without the program's name. Warnings (a log passed
// over, logs that changed while they were read) go to output.err; the
// report is written only when every log named or found was read.
int RunReport(const std::vector<std::string>& args, ReportOutput& output);

extern const char kUsageText[];

}  // namespace report
