// The blanks of the text files the platform layer reads (.ini and .reg
// lines): space and tab only. A line's other control characters are data.
#pragma once

#include <string_view>

namespace platform {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

inline std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string_view Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }

// The same blanks in the UTF-16 text of a file with a byte-order mark.
inline bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

inline std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace platform
