#include "tools/check/filesystem.h"

#include <set>
#include <sstream>

namespace check {

namespace {

// statfs types, for when no mount table names the file system.
constexpr std::uint64_t kNfsMagic = 0x6969;
constexpr std::uint64_t kCifsMagic = 0xFF534D42;
constexpr std::uint64_t kSmb2Magic = 0xFE534D42;
constexpr std::uint64_t kSmbMagic = 0x517B;
constexpr std::uint64_t kFuseMagic = 0x65735546;

// A mount table's field: "\040" and its kin decoded, then every byte that
// could steer a terminal replaced, since the report prints it.
std::string Field(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3' && raw[i + 2] >= '0' &&
        raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
      c = static_cast<unsigned char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
      i += 3;
    }
    out += c < 0x20 || c >= 0x7F ? '?' : static_cast<char>(c);
  }
  return out;
}

// True when the mount point is path or one of its parents.
bool Holds(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

std::vector<std::string> Options(const std::string& list) {
  std::vector<std::string> options;
  std::istringstream in(list);
  for (std::string option; std::getline(in, option, ',');) options.push_back(option);
  return options;
}

bool HasOption(const MountEntry& entry, const std::string& option) {
  for (const std::string* list : {&entry.mountOptions, &entry.superOptions}) {
    for (const std::string& o : Options(*list)) {
      if (o == option) return true;
    }
  }
  return false;
}

std::string OptionValue(const MountEntry& entry, const std::string& name) {
  for (const std::string* list : {&entry.superOptions, &entry.mountOptions}) {
    for (const std::string& o : Options(*list)) {
      if (o.compare(0, name.size() + 1, name + "=") == 0) return o.substr(name.size() + 1);
    }
  }
  return "";
}

bool IsLocalType(const std::string& type) {
  static const std::set<std::string> local = {"ext2", "ext3",  "ext4",     "xfs",      "btrfs",   "f2fs",
                                              "zfs",  "jfs",   "reiserfs", "bcachefs", "tmpfs",   "ramfs",
                                              "vfat", "exfat", "ntfs",     "ntfs3",    "hfsplus", "overlay"};
  return local.count(type) != 0;
}

void DescribeNfs(const MountEntry& entry, FileSystemReport& r) {
  r.notes.push_back(
      "locks reach the NFS server (NFSv4 in the protocol, NFSv3 through the lock manager), and taking "
      "one drops what this machine had cached of the file, so a read-back under the lock sees the "
      "last holder's append; every web server must mount it with local_lock=none (the default)");
  if (HasOption(entry, "nolock"))
    r.problems.push_back(
        "the NFS mount has the option nolock: every lock stays on this machine, so two web servers "
        "on this share can give the same count twice; mount it without nolock");
  const std::string local = OptionValue(entry, "local_lock");
  if (local == "flock" || local == "all")
    r.problems.push_back("the NFS mount has local_lock=" + local +
                         ": the counter's flock locks stay on this "
                         "machine, so two web servers on this share can give the same count twice; mount it with "
                         "local_lock=none");
  else if (local == "posix")
    r.problems.push_back(
        "the NFS mount has local_lock=posix: fcntl locks stay on this machine, so a program that "
        "locks the hit log that way (a rotation, a backup) doesn't keep other web servers out; mount "
        "it with local_lock=none");
}

// The client's value of a "--name=value" option (or "--name value"), or
// its default when it has none.
std::string ClientOption(const ClientCommand& client, const std::string& name, const std::string& fallback) {
  std::string value = fallback;
  for (std::size_t i = 1; i < client.size(); ++i) {
    if (client[i].compare(0, name.size() + 1, name + "=") == 0)
      value = client[i].substr(name.size() + 1);
    else if (client[i] == name && i + 1 < client.size())
      value = client[++i];
  }
  return value;
}

bool IsZero(const std::string& seconds) {
  return !seconds.empty() && seconds.find_first_not_of("0.") == std::string::npos;
}

void DescribeGluster(const MountEntry& entry, const ClientCommand& client, FileSystemReport& r) {
  const std::size_t colon = entry.source.rfind(':');
  const std::string volume = colon == std::string::npos ? entry.source : entry.source.substr(colon + 1);
  r.notes.push_back(
      "locks reach every mount of the volume; for a read-back that sees the other servers' appends, "
      "each web server's client needs attribute-timeout=0 and entry-timeout=0 (mount options, or "
      "glusterfs --attribute-timeout=0 --entry-timeout=0)");
  if (client.empty()) {
    r.notes.push_back("the mount's client process can't be seen from here: check its options by hand");
  } else {
    for (const char* option : {"--attribute-timeout", "--entry-timeout"}) {
      const std::string value = Field(ClientOption(client, option, "1"));
      if (!IsZero(value))
        r.problems.push_back(std::string("the GlusterFS client of this mount runs with ") + (option + 2) + "=" + value +
                             " (seconds): it answers from what it saw before another web server "
                             "appended, so hits are lost or counted twice; mount with " +
                             (option + 2) + "=0");
    }
  }
  r.notes.push_back("and the volume needs, once, on a server of the pool:");
  for (const char* option : {"performance.quick-read", "performance.stat-prefetch", "performance.write-behind"})
    r.notes.push_back("  gluster volume set " + volume + " " + option + " off");
  r.notes.push_back("with the volume's default caching, hits are lost or counted twice (docs/web-farm.md)");
}

}  // namespace

bool FindMount(const std::string& mountinfo, const std::string& path, MountEntry* entry) {
  bool found = false;
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    std::size_t dash = 6;
    while (dash < w.size() && w[dash] != "-") ++dash;
    if (w.size() < 6 || dash + 2 >= w.size()) continue;
    MountEntry e;
    e.mountPoint = Field(w[4]);
    e.mountOptions = Field(w[5]);
    e.type = Field(w[dash + 1]);
    e.source = Field(w[dash + 2]);
    if (dash + 3 < w.size()) e.superOptions = Field(w[dash + 3]);
    if (!Holds(e.mountPoint, path)) continue;
    if (!found || e.mountPoint.size() >= entry->mountPoint.size()) {
      *entry = e;
      found = true;
    }
  }
  return found;
}

FileSystemReport DescribeMount(const MountEntry* entry, std::uint64_t magic, const ClientCommand& client) {
  FileSystemReport r;
  const std::string type = entry ? entry->type : "";
  const std::string where = entry ? " (" + type + ", " + entry->source + " on " + entry->mountPoint + ")" : "";
  if (type == "nfs" || type == "nfs4" || (!entry && magic == kNfsMagic)) {
    r.kind = FileSystemKind::kNfs;
    r.name = "NFS" + where;
    if (entry) DescribeNfs(*entry, r);
  } else if (type == "cifs" || type == "smb3" || type == "smbfs" ||
             (!entry && (magic == kCifsMagic || magic == kSmb2Magic || magic == kSmbMagic))) {
    r.kind = FileSystemKind::kCifs;
    r.name = "CIFS/SMB" + where;
    r.notes.push_back("locks are kept by the SMB file server, for every machine that mounts the share");
    if (entry && HasOption(*entry, "nobrl"))
      r.problems.push_back(
          "the SMB mount has the option nobrl: locks stay on this machine, so two web servers on "
          "this share can give the same count twice; mount it without nobrl");
  } else if (type == "fuse.glusterfs") {
    r.kind = FileSystemKind::kGlusterFs;
    r.name = "GlusterFS" + where;
    DescribeGluster(*entry, client, r);
  } else if (type.compare(0, 4, "fuse") == 0 || (!entry && magic == kFuseMagic)) {
    r.kind = FileSystemKind::kOtherFuse;
    r.name = "FUSE" + where;
    r.notes.push_back(
        "whether its locks reach other machines depends on the file system behind it: share the "
        "counter only between web servers on this machine");
  } else if (IsLocalType(type)) {
    r.kind = FileSystemKind::kLocal;
    r.name = "local" + where;
  } else {
    r.kind = FileSystemKind::kUnknown;
    r.name = entry ? "other" + where : "unknown (no mount table)";
    r.notes.push_back(
        "several web servers can share the counter only where the hit log's lock reaches all of "
        "them (docs/web-farm.md)");
  }
  return r;
}

}  // namespace check
