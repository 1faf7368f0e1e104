// The framework's exceptions. Stages raise them and never catch them; the
// dialog's guard catches every CException and ends the request quietly.
#pragma once

class CException {
 public:
  virtual ~CException() = default;
};

class CFileException : public CException {
 public:
  enum Cause {
    none,
    genericException,
    fileNotFound,
    badPath,
    tooManyOpenFiles,
    accessDenied,
    invalidFile,
    removeCurrentDir,
    directoryFull,
    badSeek,
    hardIO,
    sharingViolation,
    lockViolation,
    diskFull,
    endOfFile,
  };

  explicit CFileException(Cause cause = genericException, long osError = -1) : m_cause(cause), m_lOsError(osError) {}

  Cause m_cause;
  long m_lOsError;  // errno on POSIX, GetLastError() on Windows; -1 when none
};

class CMemoryException : public CException {};
