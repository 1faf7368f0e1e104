// Directory: a directory opened once, and the files in it opened, renamed,
// removed and given a mode by name relative to that handle, never through a
// link. Work in a directory that another user may write (the rotation run
// as root) resolves the path once, checks the handle it got, and can't then
// be turned onto another file by a link put in a file's place or by the
// directory swapped for another.
//
// POSIX: a descriptor, every component of the resolved path opened with
// O_NOFOLLOW, and the *at calls with links refused. Windows: the path,
// joined with each name (a plain twin: the tool that needs the guarantee
// runs on POSIX only).
//
// A name is one component: a name with '/' (or '\'), "." or ".." is
// refused with EINVAL. Each function returns false (OpenFile -1) with errno
// set, and leaves what it could not finish as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct EntryStatus {
  unsigned owner = 0;
  unsigned group = 0;
  unsigned mode = 0;  // permission bits and the sticky bit (07777)
  bool isDirectory = false;
  bool isRegular = false;
  std::uint64_t size = 0;
  std::string path;   // for the directories above one: where it is
};

class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the directory at path (a link in the path as given is followed
  // once, to find the real path; then every component of that is opened
  // without following a link, so that a component changed into a link
  // meanwhile fails with ELOOP or ENOTDIR). Fails when already open (EBUSY).
  bool Open(const char* path);
  bool IsOpen() const;
  // The real path, ending with '/'; "" before Open.
  const std::string& Path() const { return path_; }

  // The directory itself, as opened (not the path, which may have changed).
  bool Status(EntryStatus& status) const;
  // The directories above it as they were when it was opened, from the root
  // down to its parent.
  const std::vector<EntryStatus>& Above() const { return above_; }

  // An exclusive lock of the directory that the process holds until Unlock,
  // the handle's close or its own end, a kill included. wait false: fails
  // with EWOULDBLOCK at once when another process holds it.
  bool Lock(bool wait);
  void Unlock();

  // open(2) of a name in it with O_NOFOLLOW | O_CLOEXEC added to oflags;
  // the descriptor, or -1. A link in the name's place fails with ELOOP.
  int OpenFile(const char* name, int oflags, unsigned mode) const;
  // The entry of that name, a link not followed (isRegular false for one).
  bool StatusOf(const char* name, EntryStatus& status) const;
  // Never replaces an entry of the new name (EEXIST).
  bool Rename(const char* from, const char* to) const;
  // Renames, replacing a file of the new name in one step.
  bool Replace(const char* from, const char* to) const;
  // Removes a file (never a directory).
  bool Remove(const char* name) const;
  // Sets the mode of a regular file; a link or anything else is refused.
  bool SetMode(const char* name, unsigned mode) const;
  // The names in it, without "." and "..".
  bool List(std::vector<std::string>& names) const;
  // Waits until its entries (renames, removals, new files) are on the disk.
  bool Sync() const;

  void Close();

 private:
#ifdef _WIN32
  bool open_ = false;
#else
  int fd_ = -1;
#endif
  std::string path_;
  std::vector<EntryStatus> above_;
};

// Whether a name may be used relative to a directory: one component.
bool IsPlainName(const char* name);

}  // namespace platform
