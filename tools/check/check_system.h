// What the checker asks of the system, where POSIX and Windows differ:
// files, the user it runs as, and the registry the counter reads.
// check-posix.cc and check-win32.cc; the report itself is check.cc.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/registry_file.h"
#include "tools/check/check.h"

namespace check {

// A text as the report shows it: in quotes, control and 8-bit bytes as \xNN,
// so that nothing in a file can move the terminal's cursor.
std::string Quoted(std::string_view text);

// A registry value's data as the report shows it: text quoted, a DWORD in
// hex, other data as hex bytes (the first 64).
std::string ValueText(const platform::RegistryValue& value);

class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  std::ostream& Line() { return out_; }
  void Problem(Problem code, const std::string& text);
  int Finish();

 private:
  std::ostream& out_;
  int first_ = kNone;
  int count_ = 0;
};

namespace sys {

// The text of an error code of the calls below, and of a CFileException's
// m_lOsError (errno on POSIX, GetLastError on Windows).
std::string ErrorText(long error);

// The directory that holds path: all before its last separator.
std::string DirectoryOf(const std::string& path);
// True when path ends in a separator, so that names go inside it.
bool EndsInSeparator(std::string_view path);

struct FileInfo {
  bool exists = false;
  bool directory = false;
  std::uint64_t size = 0;
  long error = 0;  // why it can't be looked at, when it doesn't exist
};
FileInfo Stat(const std::string& path);

// The whole file; false, with the error, when it can't be read.
bool ReadWholeFile(const std::string& path, std::string& bytes, long& error);

// Whether the user may make a new file in dir.
bool CanCreateIn(const std::string& dir, long& error);
// Opens an existing file for reading and writing, as the counter opens the
// hit log, and closes it again without a write and without waiting.
bool CanOpenForWriting(const std::string& path, long& error);

// Who runs the check, and a note where that user's rights may not be the
// web server's.
void ShowUser(Report& r);

// The registry that the counter would read, with every problem in it.
void ShowRegistry(Report& r);

}  // namespace sys
}  // namespace check
