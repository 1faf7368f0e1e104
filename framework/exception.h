// The framework's exceptions. Stages raise them and never catch them; the
// sequence of the stages (serve/request_stages.h) catches every CException
// and ends the request quietly, and the dialog's guard anything else.
#pragma once

#include <new>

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
    notRegularFile,  // a directory, a pipe or a device where a file was meant
  };

  explicit CFileException(Cause cause = genericException, long osError = -1) : m_cause(cause), m_lOsError(osError) {}

  // The system's own text for the error (the cause's when there is no OS
  // error), without a line end; cut to fit szError. False when nMaxError is 0.
  bool GetErrorMessage(char* szError, unsigned nMaxError) const;

  Cause m_cause;
  long m_lOsError;  // errno on POSIX, GetLastError() on Windows; -1 when none
};

// Also a std::bad_alloc: the framework's allocation handler raises it for
// every failed allocation of the run (see AfxWinMain), where the standard
// allows only that type.
class CMemoryException : public CException, public std::bad_alloc {};

// The system's text for an OS error number, without a line end, cut to fit
// szError (nMaxError > 0); false when the system has none.
bool FormatOsError(long osError, char* szError, unsigned nMaxError);
