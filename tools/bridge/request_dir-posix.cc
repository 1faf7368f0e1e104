#include "tools/bridge/request_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace cgi {

RequestDirectory::~RequestDirectory() { Remove(); }

std::string RequestDirectory::RootFor(const Environment& env) { return TempRoot(env("TMPDIR")); }

bool RequestDirectory::Create(const std::string& root) {
  std::vector<char> templ(root.begin(), root.end());
  const char suffix[] = "/lumeno-cgi.XXXXXX";
  templ.insert(templ.end(), suffix, suffix + sizeof suffix);
  // mkdtemp makes it with mode 0700, whatever the umask.
  if (::mkdtemp(templ.data()) == nullptr) {
    error_ = errno;
    call_ = "mkdtemp";
    return false;
  }
  path_ = templ.data();
  return true;
}

std::string RequestDirectory::File(const char* name) const { return path_ + "/" + name; }

void RequestDirectory::Remove() {
  if (path_.empty()) return;
  // Symbolic links inside are removed, never followed.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace cgi
