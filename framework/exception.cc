#include "framework/exception.h"

#include <cstdio>

namespace {

const char* CauseText(CFileException::Cause cause) {
  switch (cause) {
    case CFileException::none: return "no error";
    case CFileException::fileNotFound: return "the file was not found";
    case CFileException::badPath: return "the path is not valid";
    case CFileException::tooManyOpenFiles: return "too many open files";
    case CFileException::accessDenied: return "access denied";
    case CFileException::invalidFile: return "the file is not open";
    case CFileException::removeCurrentDir: return "the current directory can't be removed";
    case CFileException::directoryFull: return "the directory is full";
    case CFileException::badSeek: return "a position before the start of the file";
    case CFileException::hardIO: return "an input/output error";
    case CFileException::sharingViolation: return "another process holds the file open";
    case CFileException::lockViolation: return "another process has locked a part of the file";
    case CFileException::diskFull: return "the disk is full";
    case CFileException::endOfFile: return "the file ended early";
    case CFileException::notRegularFile: return "not a regular file";
    default: return "a file error";
  }
}

}  // namespace

bool CFileException::GetErrorMessage(char* szError, unsigned nMaxError) const {
  if (szError == nullptr || nMaxError == 0) return false;
  if (m_lOsError >= 0 && FormatOsError(m_lOsError, szError, nMaxError)) return true;
  std::snprintf(szError, nMaxError, "%s", CauseText(m_cause));
  return true;
}
