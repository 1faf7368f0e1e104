// The plain twin: the path kept and joined with each name. No link is
// refused and no lock is taken here; the tools that need that run on POSIX.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/directory.h"

namespace platform {

namespace {

bool Fail(int err) {
  errno = err;
  return false;
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    default: return EIO;
  }
}

}  // namespace

bool IsPlainName(const char* name) {
  return name != nullptr && *name != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
         std::strpbrk(name, "/\\") == nullptr;
}

Directory::~Directory() { Close(); }

bool Directory::IsOpen() const { return open_; }

void Directory::Close() {
  open_ = false;
  path_.clear();
  above_.clear();
}

bool Directory::Open(const char* path) {
  if (open_) return Fail(EBUSY);
  if (path == nullptr || *path == '\0') return Fail(ENOENT);
  const DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(ErrnoOf(::GetLastError()));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(ENOTDIR);
  path_ = path;
  if (path_.back() != '/' && path_.back() != '\\') path_ += '\\';
  open_ = true;
  return true;
}

bool Directory::Status(EntryStatus& status) const {
  if (!open_) return Fail(EBADF);
  status = EntryStatus();
  status.isDirectory = true;
  status.path = path_;
  return true;
}

bool Directory::Lock(bool) { return open_ || Fail(EBADF); }

void Directory::Unlock() {}

int Directory::OpenFile(const char*, int, unsigned) const {
  errno = ENOSYS;
  return -1;
}

bool Directory::StatusOf(const char* name, EntryStatus& status) const {
  if (!IsPlainName(name)) return Fail(EINVAL);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA((path_ + name).c_str(), GetFileExInfoStandard, &data))
    return Fail(ErrnoOf(::GetLastError()));
  status = EntryStatus();
  status.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.isRegular = !status.isDirectory && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  status.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status.path = path_ + name;
  return true;
}

bool Directory::Rename(const char* from, const char* to) const {
  if (!IsPlainName(from) || !IsPlainName(to)) return Fail(EINVAL);
  // Without MOVEFILE_REPLACE_EXISTING, an entry of the new name stays.
  if (!::MoveFileExA((path_ + from).c_str(), (path_ + to).c_str(), MOVEFILE_WRITE_THROUGH))
    return Fail(ErrnoOf(::GetLastError()));
  return true;
}

bool Directory::Replace(const char* from, const char* to) const {
  if (!IsPlainName(from) || !IsPlainName(to)) return Fail(EINVAL);
  if (!::MoveFileExA((path_ + from).c_str(), (path_ + to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(ErrnoOf(::GetLastError()));
  return true;
}

bool Directory::Remove(const char* name) const {
  if (!IsPlainName(name)) return Fail(EINVAL);
  return ::DeleteFileA((path_ + name).c_str()) || Fail(ErrnoOf(::GetLastError()));
}

bool Directory::SetMode(const char* name, unsigned) const {
  EntryStatus status;
  return StatusOf(name, status) && (status.isRegular || Fail(EINVAL));
}

bool Directory::List(std::vector<std::string>& names) const {
  if (!open_) return Fail(EBADF);
  names.clear();
  WIN32_FIND_DATAA found;
  const HANDLE h = ::FindFirstFileA((path_ + "*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND || Fail(ErrnoOf(::GetLastError()));
  do {
    if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0)
      names.emplace_back(found.cFileName);
  } while (::FindNextFileA(h, &found));
  ::FindClose(h);
  return true;
}

bool Directory::Sync() const { return open_ || Fail(EBADF); }

}  // namespace platform
