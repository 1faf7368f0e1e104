#include <windows.h>

#include "tools/check/filesystem.h"

namespace check {

// Windows tells only the drive's type. A network drive is an SMB share,
// whose file server keeps the share modes of every machine's opens.
FileSystemReport DescribeFileSystem(const std::string& dir) {
  FileSystemReport r;
  std::string root;
  if (dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/')) {
    root = "\\\\";  // a UNC path is a share
  } else if (dir.size() >= 2 && dir[1] == ':') {
    root = dir.substr(0, 2) + "\\";
  }
  const UINT type = root == "\\\\" ? DRIVE_REMOTE : GetDriveTypeA(root.empty() ? nullptr : root.c_str());
  if (type == DRIVE_REMOTE) {
    r.kind = FileSystemKind::kCifs;
    r.name = "network drive (SMB)";
    r.notes.push_back(
        "share modes are kept by the file server, so the counter's exclusive open keeps every web "
        "server that uses this share out while a request holds the hit log");
  } else {
    r.kind = FileSystemKind::kLocal;
    r.name = "local";
  }
  return r;
}

}  // namespace check
