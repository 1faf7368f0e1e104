// The private directory of one bridged request: made with an unpredictable
// name and mode 0700, and removed with all it holds when the object goes.
#pragma once

#include <string>

namespace cgi {

class RequestDirectory {
 public:
  RequestDirectory() = default;
  ~RequestDirectory();
  RequestDirectory(const RequestDirectory&) = delete;
  RequestDirectory& operator=(const RequestDirectory&) = delete;

  // Makes root/lumeno-cgi.XXXXXX; false (errno set) when it can't.
  bool Create(const std::string& root);
  // root/name; the directory must have been created.
  std::string File(const char* name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  void Remove();

 private:
  std::string path_;
};

}  // namespace cgi
