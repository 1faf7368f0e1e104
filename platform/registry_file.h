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

// The registry file read for a few lookups, as the counter needs it: one
// pass finds the key lines, and only the value lines of a key asked for are
// read, with the grammar of ParseRegistryFile, so that every answer is the
// one its result would give. A file without one of the two headers holds
// nothing, as the registry editor imports nothing from it.
class RegistryLookup {
 public:
  explicit RegistryLookup(std::string bytes);
  ~RegistryLookup();
  RegistryLookup(RegistryLookup&&) noexcept;
  RegistryLookup(const RegistryLookup&) = delete;
  RegistryLookup& operator=(const RegistryLookup&) = delete;

  bool header_ok() const { return header_ok_; }
  // Whether the key exists (full path, any letter case): named in the file,
  // or the parent of a key that is.
  bool KeyExists(std::string_view path) const;
  // The value of that name ("" for the default value); false if absent.
  bool FindValue(std::string_view path, std::string_view name, RegistryValue& out) const;
  // The key's values in the order of the file; none when it has none.
  std::vector<RegistryValue> Values(std::string_view path) const;

 private:
  struct KeyLine;
  template <typename Visit>
  void ReadValues(std::string_view path, const Visit& visit) const;

  std::string text_;  // in Windows-1252
  bool header_ok_ = false;
  bool unicodeData_ = false;
  std::vector<KeyLine> keyLines_;
};

// A key or value name in the one letter case that the comparisons above use
// (ASCII and Windows-1252 letters folded to upper case).
std::string FoldRegistryName(std::string_view name);

}  // namespace platform
