#include <sys/vfs.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/check/filesystem.h"

namespace check {

FileSystemReport DescribeFileSystem(const std::string& dir) {
  // The mount table speaks of real paths.
  char real[PATH_MAX];
  const std::string path = ::realpath(dir.c_str(), real) ? std::string(real) : dir;
  struct statfs fs;
  const std::uint64_t magic = ::statfs(path.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_type) : 0;
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  MountEntry entry;
  const bool found = FindMount(text.str(), path, &entry);
  return DescribeMount(found ? &entry : nullptr, magic);
}

}  // namespace check
