#include <dirent.h>
#include <sys/vfs.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/check/filesystem.h"

namespace check {

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The glusterfs process whose last argument is the mount point: the FUSE
// client that mount.glusterfs (or the administrator) started for it.
ClientCommand GlusterClient(const std::string& mountPoint) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  ClientCommand found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = ReadText("/proc/" + pid + "/cmdline");
    ClientCommand argv;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      argv.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (argv.size() < 2 || argv.back() != mountPoint) continue;
    const std::string& program = argv.front();
    const std::size_t slash = program.rfind('/');
    if (program.substr(slash == std::string::npos ? 0 : slash + 1) == "glusterfs") {
      found = argv;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

FileSystemReport DescribeFileSystem(const std::string& dir) {
  // The mount table speaks of real paths.
  char real[PATH_MAX];
  const std::string path = ::realpath(dir.c_str(), real) ? std::string(real) : dir;
  struct statfs fs;
  const std::uint64_t magic = ::statfs(path.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_type) : 0;
  MountEntry entry;
  if (!FindMount(ReadText("/proc/self/mountinfo"), path, &entry)) return DescribeMount(nullptr, magic);
  return DescribeMount(&entry, magic,
                       entry.type == "fuse.glusterfs" ? GlusterClient(entry.mountPoint) : ClientCommand{});
}

}  // namespace check
