// The checker's naming of the counter directory's file system, from mount
// tables as Linux writes them. The real GlusterFS mount is checked in the
// farm suite (tests/farm).
#include "tools/check/filesystem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/testing/test.h"

namespace {

using check::FileSystemKind;

constexpr char kRoot[] = "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
constexpr char kNfs4[] =
    "40 22 0:45 / /srv/www rw,relatime shared:20 - nfs4 fs.example.org:/export/www "
    "rw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,retrans=2,sec=sys,"
    "clientaddr=192.0.2.10,local_lock=%s,addr=192.0.2.1\n";

std::string Nfs4(const char* localLock) {
  char line[512];
  std::snprintf(line, sizeof line, kNfs4, localLock);
  return std::string(kRoot) + line;
}

struct Case {
  const char* what;
  std::string mountinfo;
  std::string path;
  std::uint64_t magic;
  FileSystemKind kind;
  std::string name;                   // the whole name, as printed
  std::vector<std::string> problems;  // a text that each problem holds, in order
  std::string note;                   // a text that one note holds, or ""
  check::ClientCommand client = {};   // a GlusterFS mount's client
};

const std::string kGluster = std::string(kRoot) +
                             "43 22 0:48 / /srv/farm rw,relatime - fuse.glusterfs 10.0.0.1:farm "
                             "rw,user_id=0,group_id=0,default_permissions,allow_other,max_read=131072\n";
check::ClientCommand Client(std::vector<std::string> options) {
  check::ClientCommand argv = {"/usr/sbin/glusterfs", "--process-name", "fuse", "--volfile-server=10.0.0.1",
                               "--volfile-id=/farm"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("/srv/farm");
  return argv;
}

TEST(FileSystemTest, NamesTheFileSystemAndTheSettingsThatMakeLocksLocal) {
  // One case a row or two.
  // clang-format off
  const std::vector<Case> cases = {
      {"a local disk", kRoot, "/var/www/htdocs/counter", 0xEF53, FileSystemKind::kLocal, "local (ext4, /dev/vda on /)",
       {}, ""},
      {"NFSv4 with shared locks", Nfs4("none"), "/srv/www/htdocs/counter", 0x6969, FileSystemKind::kNfs,
       "NFS (nfs4, fs.example.org:/export/www on /srv/www)", {}, "local_lock=none"},
      {"flock locks kept local", Nfs4("flock"), "/srv/www/counter", 0x6969, FileSystemKind::kNfs,
       "NFS (nfs4, fs.example.org:/export/www on /srv/www)", {"local_lock=flock"}, ""},
      {"every lock kept local", Nfs4("all"), "/srv/www/counter", 0x6969, FileSystemKind::kNfs,
       "NFS (nfs4, fs.example.org:/export/www on /srv/www)", {"local_lock=all"}, ""},
      {"fcntl locks kept local", Nfs4("posix"), "/srv/www/counter", 0x6969, FileSystemKind::kNfs,
       "NFS (nfs4, fs.example.org:/export/www on /srv/www)", {"local_lock=posix"}, ""},
      {"NFSv3 without the lock manager",
       std::string(kRoot) + "41 22 0:46 / /srv rw,relatime - nfs fs:/export rw,vers=3,hard,nolock,proto=tcp,"
                            "mountvers=3,local_lock=all,addr=192.0.2.1\n",
       "/srv/counter", 0x6969, FileSystemKind::kNfs, "NFS (nfs, fs:/export on /srv)", {"nolock", "local_lock=all"},
       ""},
      {"an SMB share", std::string(kRoot) + "42 22 0:47 / /mnt/share rw - cifs //files/www rw,vers=3.1.1,cache=strict\n",
       "/mnt/share/counter", 0xFE534D42, FileSystemKind::kCifs, "CIFS/SMB (cifs, //files/www on /mnt/share)", {},
       "file server"},
      {"an SMB share without byte-range locks",
       std::string(kRoot) + "42 22 0:47 / /mnt/share rw - cifs //files/www rw,vers=3.1.1,nobrl\n",
       "/mnt/share/counter", 0xFE534D42, FileSystemKind::kCifs, "CIFS/SMB (cifs, //files/www on /mnt/share)",
       {"nobrl"}, ""},
      {"a GlusterFS volume, its client with the timeouts at 0", kGluster, "/srv/farm/htdocs/counter", 0x65735546,
       FileSystemKind::kGlusterFs, "GlusterFS (fuse.glusterfs, 10.0.0.1:farm on /srv/farm)", {},
       "gluster volume set farm performance.stat-prefetch off",
       Client({"--attribute-timeout=0", "--entry-timeout=0"})},
      {"a GlusterFS client with its default timeouts", kGluster, "/srv/farm/counter", 0x65735546,
       FileSystemKind::kGlusterFs, "GlusterFS (fuse.glusterfs, 10.0.0.1:farm on /srv/farm)",
       {"attribute-timeout=1", "entry-timeout=1"}, "", Client({})},
      {"timeouts as separate words, one not 0", kGluster, "/srv/farm/counter", 0x65735546, FileSystemKind::kGlusterFs,
       "GlusterFS (fuse.glusterfs, 10.0.0.1:farm on /srv/farm)", {"attribute-timeout=0.5"}, "",
       Client({"--attribute-timeout", "0.5", "--entry-timeout", "0.0"})},
      {"a GlusterFS client that can't be seen", kGluster, "/srv/farm/counter", 0x65735546, FileSystemKind::kGlusterFs,
       "GlusterFS (fuse.glusterfs, 10.0.0.1:farm on /srv/farm)", {}, "can't be seen"},
      {"another FUSE file system",
       std::string(kRoot) + "44 22 0:49 / /mnt/remote rw - fuse.sshfs user@host:/www rw,user_id=0,group_id=0\n",
       "/mnt/remote/counter", 0x65735546, FileSystemKind::kOtherFuse, "FUSE (fuse.sshfs, user@host:/www on /mnt/remote)",
       {}, "on this machine"},
      {"a mount point with a blank, as the table escapes it",
       std::string(kRoot) + "45 22 0:50 / /srv/my\\040site rw - nfs4 fs:/x rw,local_lock=flock\n",
       "/srv/my site/counter", 0x6969, FileSystemKind::kNfs, "NFS (nfs4, fs:/x on /srv/my site)", {"local_lock=flock"},
       ""},
      {"a sibling whose name starts the same is no parent",
       Nfs4("flock") + "46 40 0:51 / /srv/wwwx rw - tmpfs tmpfs rw\n", "/srv/wwwx/counter", 0x01021994,
       FileSystemKind::kLocal, "local (tmpfs, tmpfs on /srv/wwwx)", {}, ""},
      {"a mount inside a share holds only its own tree",
       Nfs4("none") + "46 40 0:51 / /srv/www/cache rw - tmpfs tmpfs rw\n", "/srv/www/counter", 0x6969,
       FileSystemKind::kNfs, "NFS (nfs4, fs.example.org:/export/www on /srv/www)", {}, ""},
      {"the later of two mounts on one point hides the first",
       Nfs4("none") + "47 22 0:52 / /srv/www rw - ext4 /dev/vdb rw\n", "/srv/www/counter", 0xEF53,
       FileSystemKind::kLocal, "local (ext4, /dev/vdb on /srv/www)", {}, ""},
      {"a source with control bytes is printed harmless",
       std::string(kRoot) + "48 22 0:53 / /srv rw - nfs4 fs\\033[2J:/x rw,local_lock=none\n", "/srv/counter", 0x6969,
       FileSystemKind::kNfs, "NFS (nfs4, fs?[2J:/x on /srv)", {}, ""},
      {"no mount table, an NFS statfs type", "", "/srv/counter", 0x6969, FileSystemKind::kNfs, "NFS", {}, ""},
      {"no mount table, an unknown type", "", "/srv/counter", 0, FileSystemKind::kUnknown, "unknown (no mount table)",
       {}, ""},
      {"a cluster file system the checker doesn't know",
       std::string(kRoot) + "49 22 0:54 / /srv rw - ceph 192.0.2.1:/ rw,name=www\n", "/srv/counter", 0x00C36400,
       FileSystemKind::kUnknown, "other (ceph, 192.0.2.1:/ on /srv)", {}, "lock reaches all of them"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check::MountEntry entry;
    const bool found = check::FindMount(c.mountinfo, c.path, &entry);
    EXPECT_EQ(found, !c.mountinfo.empty());
    const check::FileSystemReport r = check::DescribeMount(found ? &entry : nullptr, c.magic, c.client);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.name, c.name);
    ASSERT_EQ(r.problems.size(), c.problems.size());
    for (std::size_t i = 0; i < c.problems.size(); ++i)
      EXPECT_NE(r.problems[i].find(c.problems[i]), std::string::npos) << r.problems[i];
    if (!c.note.empty()) {
      bool noted = false;
      for (const std::string& note : r.notes) noted |= note.find(c.note) != std::string::npos;
      EXPECT_TRUE(noted) << "no note holds \"" << c.note << "\"";
    }
  }
}

// The system's own tables, for a directory of the test: this process's
// mount table names a mount that holds it, whatever the file system is.
TEST(FileSystemTest, TheSystemsTablesNameTheTestsOwnDirectory) {
  const std::string dir = testkit::MakeTempDir("filesystem");
  const check::FileSystemReport r = check::DescribeFileSystem(dir);
  testkit::RemoveTree(dir);
  EXPECT_NE(r.name.find(" on /"), std::string::npos) << r.name;
  EXPECT_TRUE(r.problems.empty());
}

}  // namespace
