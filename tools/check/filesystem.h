// The file system that holds the counter's directory, as the checker names
// it: several web servers can share one counter only where the hit log's
// lock reaches every one of them, and a read-back under the lock sees what
// the last holder appended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace check {

enum class FileSystemKind { kLocal, kNfs, kCifs, kGlusterFs, kOtherFuse, kUnknown };

// The command line of the FUSE client that serves a GlusterFS mount, as
// /proc shows it; empty when it can't be seen (another namespace, hidepid).
using ClientCommand = std::vector<std::string>;

struct FileSystemReport {
  FileSystemKind kind = FileSystemKind::kUnknown;
  std::string name;                   // "NFS (nfs4, server:/export on /srv)", printable
  std::vector<std::string> notes;     // what the administrator must know or set
  std::vector<std::string> problems;  // settings that make locks local to one machine
};

// One line of /proc/self/mountinfo, its escapes (\040 ...) decoded.
struct MountEntry {
  std::string mountPoint;
  std::string type;          // "ext4", "nfs4", "fuse.glusterfs"
  std::string source;        // "server:/export", "host:volume"
  std::string mountOptions;  // the mount's own ("rw,relatime")
  std::string superOptions;  // the file system's ("rw,vers=4.2,local_lock=none")
};

// The entry that holds path (an absolute path with no symbolic links):
// the longest mount point that is path or one of its parents, the later
// line where a mount hides another. False when none does.
bool FindMount(const std::string& mountinfo, const std::string& path, MountEntry* entry);

// What the entry's type and options mean for a counter that several
// machines share. magic is the statfs type (0 when unknown); it names the
// file system when no entry was found.
// For GlusterFS, client is the mount's client command line: its kernel
// cache timeouts must be 0.
FileSystemReport DescribeMount(const MountEntry* entry, std::uint64_t magic, const ClientCommand& client = {});

// The report for a directory, from the system's own tables (-posix: statfs
// and /proc/self/mountinfo, and /proc for a GlusterFS mount's client;
// -win32: the drive type).
FileSystemReport DescribeFileSystem(const std::string& dir);

}  // namespace check
