// Reading values of a profile (INI) file. Windows: the system's own reader.
// Elsewhere: ours, reading files as the Windows reader does.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/win_types.h"

#ifndef _WIN32
// Copies the value of lpKeyName in section lpAppName of lpFileName into
// lpReturnedString (nSize bytes, always NUL-terminated when nSize > 0) and
// returns the number of characters placed there. Names match without regard
// to letter case; anything missing or unreadable gives lpDefault (NULL: "").
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);
#endif

namespace platform {

// One profile file for several values, read as GetPrivateProfileStringA
// reads it with no default. On POSIX the file is read once, when the object
// is made; on Windows each value is one call of the system's reader.
class ProfileFile {
 public:
  explicit ProfileFile(const char* path);
#ifndef _WIN32
  // A profile's text already in memory, copied, read by the same rules.
  ProfileFile(const char* bytes, std::size_t size);
#endif
  ~ProfileFile();
  ProfileFile(const ProfileFile&) = delete;
  ProfileFile& operator=(const ProfileFile&) = delete;

  DWORD GetString(const char* section, const char* key, char* out, DWORD size) const;

 private:
#ifdef _WIN32
  const char* path_;
#else
 public:
  struct Text;  // the file's lines, read once; GetPrivateProfileStringA uses it too

 private:
  char* bytes_ = nullptr;  // the file's bytes, or nullptr when unreadable
  std::size_t size_ = 0;
  std::unique_ptr<Text> text_;  // views into bytes_
#endif
};

}  // namespace platform
