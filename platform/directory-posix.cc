#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/directory.h"

namespace platform {

namespace {

EntryStatus FromStat(const struct stat& st, const std::string& path) {
  EntryStatus s;
  s.owner = st.st_uid;
  s.group = st.st_gid;
  s.mode = st.st_mode & 07777;
  s.isDirectory = S_ISDIR(st.st_mode);
  s.isRegular = S_ISREG(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.path = path;
  return s;
}

// close(2) that keeps the caller's errno.
void CloseQuietly(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

}  // namespace

bool IsPlainName(const char* name) {
  return name != nullptr && *name != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
         std::strchr(name, '/') == nullptr;
}

Directory::~Directory() { Close(); }

bool Directory::IsOpen() const { return fd_ >= 0; }

void Directory::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  above_.clear();
}

bool Directory::Open(const char* path) {
  if (IsOpen()) {
    errno = EBUSY;
    return false;
  }
  char resolved[PATH_MAX];
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return false;
  }
  if (::realpath(path, resolved) == nullptr) return false;
  // The components above are opened with O_PATH: searching a directory needs
  // no right to read it.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<EntryStatus> above;
  std::string at = "/";
  const char* p = resolved;
  for (;;) {
    while (*p == '/') ++p;
    const char* end = std::strchr(p, '/');
    const std::string component = end ? std::string(p, end) : std::string(p);
    const bool last = end == nullptr || end[1] == '\0';
    if (component.empty()) break;  // the path was "/"
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      CloseQuietly(fd);
      return false;
    }
    above.push_back(FromStat(st, at));
    const int next = ::openat(fd, component.c_str(),
                              (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    CloseQuietly(fd);
    if (next < 0) return false;
    fd = next;
    at += component + "/";
    if (last) break;
    p = end + 1;
  }
  if (at == "/") {
    // The root itself: reopened to be read.
    const int readable = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    CloseQuietly(fd);
    if (readable < 0) return false;
    fd = readable;
  }
  fd_ = fd;
  path_ = at;
  above_ = std::move(above);
  return true;
}

bool Directory::Status(EntryStatus& status) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  status = FromStat(st, path_);
  return true;
}

bool Directory::Lock(bool wait) {
  int rc;
  do rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void Directory::Unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

int Directory::OpenFile(const char* name, int oflags, unsigned mode) const {
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do fd = ::openat(fd_, name, oflags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool Directory::StatusOf(const char* name, EntryStatus& status) const {
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return false;
  }
  struct stat st;
  if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  status = FromStat(st, path_ + name);
  return true;
}

bool Directory::Rename(const char* from, const char* to) const {
  if (!IsPlainName(from) || !IsPlainName(to)) {
    errno = EINVAL;
    return false;
  }
  if (::renameat2(fd_, from, fd_, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a link, which never replaces,
  // then the old name removed.
  if (::linkat(fd_, from, fd_, to, 0) != 0) return false;
  return ::unlinkat(fd_, from, 0) == 0;
}

bool Directory::Replace(const char* from, const char* to) const {
  if (!IsPlainName(from) || !IsPlainName(to)) {
    errno = EINVAL;
    return false;
  }
  return ::renameat(fd_, from, fd_, to) == 0;
}

bool Directory::Remove(const char* name) const {
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return false;
  }
  return ::unlinkat(fd_, name, 0) == 0;
}

bool Directory::SetMode(const char* name, unsigned mode) const {
  const int fd = OpenFile(name, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  ok = ok && ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  CloseQuietly(fd);
  return ok;
}

bool Directory::List(std::vector<std::string>& names) const {
  // fdopendir takes the descriptor it is given: a copy, opened anew so that
  // its reading position is its own.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    CloseQuietly(fd);
    return false;
  }
  names.clear();
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0;
}

bool Directory::Sync() const { return ::fsync(fd_) == 0; }

}  // namespace platform
