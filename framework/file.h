// CFile: one open file, never shared. Every open behaves as a Windows open
// with share mode 0: while any process holds the file open through CFile,
// another open of it fails at once, without waiting.
//
// Open returns false and raises nothing. Every other failure raises
// CFileException, a write that writes fewer bytes than asked included.
#pragma once

#include <cstdint>

#include "framework/exception.h"
#include "framework/time.h"

struct CFileStatus {
  CTime m_mtime;              // last write, in local time (offset in force now)
  std::uint64_t m_size = 0;
  bool m_isDirectory = false;
};

class CFile {
 public:
  enum OpenFlags : unsigned {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    modeCreate = 0x1000,      // create when absent; empty when present...
    modeNoTruncate = 0x2000,  // ...unless this is given too
  };
  enum SeekPosition { begin = 0, current = 1, end = 2 };

  CFile() = default;
  ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  bool Open(const char* path, unsigned flags);
  bool IsOpen() const;

  // Reads up to count bytes; fewer only at the end of the file.
  unsigned Read(void* buffer, unsigned count);
  void Write(const void* buffer, unsigned count);
  // Returns the new position from the start; a position before it raises badSeek.
  std::uint64_t Seek(std::int64_t offset, SeekPosition from);
  std::uint64_t GetLength() const;
  void SetLength(std::uint64_t length);
  // Does nothing when no file is open.
  void Close();

  // True when the path names an entry, a file or a directory; opens nothing.
  static bool GetStatus(const char* path, CFileStatus& status);

 private:
  void Abort() noexcept;

#ifdef _WIN32
  void* m_hFile = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
  int m_hFile = -1;
#endif
};
