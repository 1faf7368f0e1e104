// The private directory of one bridged request: made with an unpredictable
// name where only the bridge's user may enter (POSIX: mode 0700; Windows: a
// protected DACL that names that user alone), and removed with all it holds
// when the object goes.
#pragma once

#include <string>

#include "tools/bridge/cgi_bridge.h"

namespace cgi {

class RequestDirectory {
 public:
  RequestDirectory() = default;
  ~RequestDirectory();
  RequestDirectory(const RequestDirectory&) = delete;
  RequestDirectory& operator=(const RequestDirectory&) = delete;

  // Where the directories go for this environment. POSIX: TempRoot of
  // TMPDIR. Windows: GetTempPath, in its short form when the long one holds
  // blanks (the counter takes its data file's path as the first run of
  // non-blank characters); Create fails when neither fits.
  static std::string RootFor(const Environment& env);

  // Makes root/lumeno-cgi.XXXXXX; false when it can't, with error() and
  // call() telling why.
  bool Create(const std::string& root);
  // The path of a file inside, with the system's separator; the directory
  // must have been created.
  std::string File(const char* name) const;
  const std::string& path() const { return path_; }
  void Remove();

  int error() const { return error_; }
  const char* call() const { return call_; }

 private:
  std::string path_;
  int error_ = 0;
  const char* call_ = "";
};

}  // namespace cgi
