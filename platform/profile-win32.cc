// The system's own reader, one call per value: the Windows build reads data
// files exactly as the server that wrote them expects.
#include "platform/profile.h"

namespace platform {

ProfileFile::ProfileFile(const char* path) : path_(path) {}

ProfileFile::~ProfileFile() = default;

DWORD ProfileFile::GetString(const char* section, const char* key, char* out, DWORD size) const {
  return GetPrivateProfileStringA(section, key, nullptr, out, size, path_);
}

}  // namespace platform
