// The registry editor's export format (.reg), parsed into keys and values.
// Shared by the POSIX registry and by the administrators' checker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace platform {

struct RegistryValue {
  std::string name;         // "" for the default value (@=)
  DWORD type = 0;           // REG_SZ, REG_DWORD, REG_BINARY, hex(N) gives N, ...
  std::vector<BYTE> data;   // as RegQueryValueExA hands it over (text: 8-bit chars + NUL)
};

struct RegistryFileKey {
  std::string path;         // full path as written, e.g. HKEY_LOCAL_MACHINE\SOFTWARE\...
  std::vector<RegistryValue> values;  // in the order of the file
};

struct RegistryFile {
  bool header_ok = false;             // first line is one of the two known headers
  std::vector<RegistryFileKey> keys;     // in the order of the file; a key named twice is one key
  std::vector<int> bad_lines;         // 1-based numbers of lines that were skipped
};

// Parses the bytes of a .reg file: 8-bit text, or UTF-16LE with a byte-order mark.
RegistryFile ParseRegistryFile(std::string_view bytes);

// Finds a key by its full path, without regard to letter case; nullptr if absent.
const RegistryFileKey* FindRegistryKey(const RegistryFile& file, std::string_view path);

}  // namespace platform
