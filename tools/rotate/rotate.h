// lumeno-rotate: the hit log of each counter directory rotated without
// losing or restarting the count (the log's own operation, RotateHitLog in
// hitlog/hit_log.h), the old logs optionally compressed, and N of them kept.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace rotate {

enum Exit : int {
  kOk = 0,
  kUsage = 1,
  kFailed = 2,  // a directory could not be rotated (the others were)
};

// args: the command line without the program's name. A line per directory
// to out; the reasons of failures to err.
int RunRotate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The name a rotated log of that date takes in dir: access.dat.YYYY-MM-DD,
// or with .1, .2 ... behind it when that (or its .gz) exists.
std::string RotatedName(const std::string& dir, int year, int month, int day);

extern const char kUsageText[];

}  // namespace rotate
