// CFile::OpenAt on Windows: Open of the directory's path and the name.
#include <string>

#include "framework/file.h"
#include "platform/directory.h"

bool CFile::OpenAt(const platform::Directory& dir, const char* name, unsigned flags, CFileException* error) {
  if (!platform::IsPlainName(name)) {
    if (error != nullptr) *error = CFileException(CFileException::badPath, -1);
    return false;
  }
  return Open((dir.Path() + name).c_str(), flags, error);
}
