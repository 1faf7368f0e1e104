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
  // First line is one of the two known headers. The rest is parsed either
  // way, for the checker's sake; the registry editor would import nothing
  // from a file without it, and neither does our registry.
  bool header_ok = false;
  std::vector<RegistryFileKey> keys;     // in the order of the file; a key named twice is one key
  std::vector<int> bad_lines;         // 1-based numbers of lines that were skipped
};

// Parses the bytes of a .reg file: 8-bit text, or UTF-16LE with a byte-order mark.
//
// What the registry editor would do on import is what the result holds: a
// value set twice keeps the last data (in the place it was first named),
// "name"=- removes a value and [-path] a key with all its subkeys. Text of a
// UTF-16LE file, and the hex(1), hex(2) and hex(7) data of a Version 5.00
// file, reach the result in Windows-1252 as the A-form calls would hand them
// over (platform/codepage.h: best fit, else '?'). A line that can't be read, and the value
// lines of a key line that can't be, are skipped and their numbers recorded
// (for a value continued over several lines, the number of its first line).
RegistryFile ParseRegistryFile(std::string_view bytes);

// Finds a key by its full path, without regard to letter case; nullptr if absent.
// Only keys named in the file are found, not the parents they imply.
const RegistryFileKey* FindRegistryKey(const RegistryFile& file, std::string_view path);

// Finds a value of a key by name ("" for the default value), without regard
// to letter case; nullptr if absent.
const RegistryValue* FindRegistryValue(const RegistryFileKey& key, std::string_view name);

// A key or value name in the one letter case that the comparisons above use
// (ASCII and Windows-1252 letters folded to upper case).
std::string FoldRegistryName(std::string_view name);

}  // namespace platform
