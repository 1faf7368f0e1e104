// CFile::OpenAt: the open of framework/file-posix.cc, relative to a
// directory handle, with links and non-regular files refused.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "framework/busy_wait.h"
#include "framework/file.h"
#include "platform/directory.h"

namespace {

CFileException::Cause CauseOfOpenAt(int err) {
  switch (err) {
    case EWOULDBLOCK: return CFileException::sharingViolation;
    case ENOENT: return CFileException::fileNotFound;
    case ELOOP:  // a link in the file's place
    case ENOTDIR:
    case EINVAL:
    case ENAMETOOLONG: return CFileException::badPath;
    case EACCES:
    case EPERM:
    case EROFS: return CFileException::accessDenied;
    case EISDIR:
    case ENXIO:
    case ENODEV: return CFileException::notRegularFile;
    case EMFILE:
    case ENFILE: return CFileException::tooManyOpenFiles;
    case ENOSPC:
    case EDQUOT: return CFileException::diskFull;
    default: return CFileException::genericException;
  }
}

int TryOpenAt(const platform::Directory& dir, const char* name, unsigned flags) {
  int oflags = O_NONBLOCK;
  switch (flags & 3u) {
    case CFile::modeWrite: oflags |= O_WRONLY; break;
    case CFile::modeReadWrite: oflags |= O_RDWR; break;
    default: oflags |= O_RDONLY; break;
  }
  if (flags & CFile::modeCreate) oflags |= O_CREAT;
  const bool empties = (flags & CFile::modeCreate) && !(flags & CFile::modeNoTruncate);
  const int fd = dir.OpenFile(name, oflags, 0666);
  if (fd < 0) return -1;
  struct stat st;
  int rc = ::fstat(fd, &st);
  if (rc == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    rc = -1;
  }
  // Locked before anything is changed, as Open does.
  const bool shared = (flags & CFile::shareDenyWrite) != 0;
  if (rc == 0) rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  if (rc == 0 && empties && st.st_size != 0) rc = ::ftruncate(fd, 0);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

bool CFile::OpenAt(const platform::Directory& dir, const char* name, unsigned flags, CFileException* error) {
  int err = EBUSY;
  if (!IsOpen()) {
    CBusyWait wait;
    for (;;) {
      const int fd = TryOpenAt(dir, name, flags);
      if (fd >= 0) {
        m_hFile = fd;
        return true;
      }
      err = errno;
      if (err != EWOULDBLOCK) break;
      const unsigned pause = wait.NextPause();
      if (pause == 0) break;
      timespec ts = {static_cast<time_t>(pause / 1000000), static_cast<long>(pause % 1000000) * 1000};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    }
  }
  if (error != nullptr) {
    error->m_cause = err == EBUSY ? CFileException::genericException : CauseOfOpenAt(err);
    error->m_lOsError = err;
  }
  return false;
}
