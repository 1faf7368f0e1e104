#include "platform/registry_file.h"

#include <cstddef>
#include <map>
#include <unordered_map>
#include <utility>

#include "platform/blanks.h"
#include "platform/codepage.h"

namespace platform {
namespace {

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

// UTF-16LE to Windows-1252, as the A-form calls hand text over: a
// character outside the basic plane gives "??"; a dangling odd byte is half
// a character and is dropped.
std::string Utf16ToCp1252(std::string_view bytes) {
  return Cp1252FromUtf16(Utf16FromBytes(bytes.substr(0, bytes.size() & ~std::size_t{1}), false));
}

unsigned char FoldChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x9A: return 0x8A;  // š
    case 0x9C: return 0x8C;  // œ
    case 0x9E: return 0x8E;  // ž
    case 0xFF: return 0x9F;  // ÿ
    default: return c;
  }
}

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(static_cast<unsigned char>(a[i])) != FoldChar(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A NUL can't be part of a name or of a text that the file spells out: the
// callers see names and texts only up to their first NUL.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits, the whole of s.
bool ParseHexNumber(std::string_view s, DWORD& out) {
  if (s.empty() || s.size() > 8) return false;
  DWORD n = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    n = static_cast<DWORD>(n << 4 | static_cast<DWORD>(d));
  }
  out = n;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && NamesEqual(s.substr(0, prefix.size()), prefix);
}

// Physical lines; a line end is LF or CR LF.
struct LineReader {
  std::string_view text;
  std::size_t pos = 0;
  int number = 0;

  bool Next(std::string_view& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    return true;
  }
};

// A quoted text with the escapes \\ and \" only, starting at s[0] == '"'.
// On success rest is what follows the closing quote.
bool ParseQuoted(std::string_view s, std::string& out, std::string_view& rest) {
  out.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      rest = s.substr(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
      out.push_back(s[++i]);
    } else {
      out.push_back(c);
    }
  }
  return false;  // no closing quote
}

// Comma-separated bytes of one or two hex digits; a final comma is allowed.
bool ParseHexBytes(std::string_view s, std::vector<BYTE>& out) {
  out.clear();
  s = TrimLeft(TrimRight(s));
  if (s.empty()) return true;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    const bool last = comma == std::string_view::npos;
    if (last) comma = s.size();
    const std::string_view token = TrimLeft(TrimRight(s.substr(start, comma - start)));
    if (token.empty()) {
      if (last && !out.empty()) return true;  // "01,02,"
      return false;
    }
    if (token.size() > 2) return false;
    DWORD b = 0;
    if (!ParseHexNumber(token, b)) return false;
    out.push_back(static_cast<BYTE>(b));
    if (last) return true;
    start = comma + 1;
  }
  return true;
}

bool ValidKeyPath(std::string_view path) {
  if (path.empty() || path.front() == '\\' || path.back() == '\\') return false;
  return path.find("\\\\") == std::string_view::npos;
}

class Builder {
 public:
  Builder(RegistryFile& file, bool unicodeData) : file_(file), unicodeData_(unicodeData) {}

  bool KeyLine(std::string_view s) {
    current_ = kNone;
    if (s.size() < 2 || s.back() != ']') return false;
    std::string_view path = s.substr(1, s.size() - 2);
    const bool remove = !path.empty() && path.front() == '-';
    if (remove) path.remove_prefix(1);
    if (!ValidKeyPath(path) || HasNul(path)) return false;
    std::string folded = FoldRegistryName(path);
    if (remove) {
      RemoveTree(folded);
      return true;
    }
    const auto [it, added] = index_.try_emplace(std::move(folded), file_.keys.size());
    if (added) {
      file_.keys.push_back(RegistryFileKey{std::string(path), {}});
      states_.emplace_back();
    }
    current_ = it->second;
    return true;
  }

  // May take further lines from lines, for a hex value continued with '\'.
  bool ValueLine(std::string_view s, LineReader& lines) {
    std::string name;
    std::string_view rest;
    if (s.front() == '@') {
      rest = s.substr(1);
    } else if (s.front() == '"') {
      if (!ParseQuoted(s, name, rest) || HasNul(name)) return false;
    } else {
      return false;
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest = TrimLeft(rest.substr(1));

    RegistryValue value;
    value.name = std::move(name);
    bool remove = false;
    if (rest == "-") {
      remove = true;
    } else if (!rest.empty() && rest.front() == '"') {
      std::string text;
      std::string_view after;
      if (!ParseQuoted(rest, text, after) || HasNul(text) || !TrimLeft(after).empty()) return false;
      value.type = REG_SZ;
      value.data.assign(text.begin(), text.end());
      value.data.push_back(0);
    } else if (StartsWithNoCase(rest, "dword:")) {
      DWORD n = 0;
      if (!ParseHexNumber(rest.substr(6), n)) return false;
      value.type = REG_DWORD;
      for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<BYTE>(n >> (8 * i)));
    } else if (StartsWithNoCase(rest, "hex")) {
      if (!HexValue(rest.substr(3), lines, value)) return false;
    } else {
      return false;
    }

    if (current_ == kNone) return false;  // no key to hold it
    if (remove) {
      RemoveValue(value.name);
    } else {
      SetValue(std::move(value));
    }
    return true;
  }

  void Finish() {
    std::vector<RegistryFileKey> kept;
    kept.reserve(file_.keys.size());
    for (std::size_t k = 0; k < file_.keys.size(); ++k) {
      if (!states_[k].live) continue;
      RegistryFileKey& key = file_.keys[k];
      std::vector<RegistryValue> values;
      values.reserve(key.values.size());
      for (std::size_t v = 0; v < key.values.size(); ++v) {
        if (states_[k].valueLive[v]) values.push_back(std::move(key.values[v]));
      }
      key.values = std::move(values);
      kept.push_back(std::move(key));
    }
    file_.keys = std::move(kept);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct KeyState {
    bool live = true;
    std::unordered_map<std::string, std::size_t> valueAt;  // folded name -> index in values
    std::vector<bool> valueLive;
  };

  // After "hex": ":" or "(N):", then the bytes, continued over lines ending in '\'.
  bool HexValue(std::string_view s, LineReader& lines, RegistryValue& value) {
    DWORD type = REG_BINARY;
    if (!s.empty() && s.front() == '(') {
      const std::size_t close = s.find(')');
      if (close == std::string_view::npos || !ParseHexNumber(s.substr(1, close - 1), type)) return false;
      s.remove_prefix(close + 1);
    }
    if (s.empty() || s.front() != ':') return false;
    s.remove_prefix(1);

    // Always read to the end of the value, even when it is already known to
    // be bad, so that its continuation lines aren't taken for values.
    std::string joined;
    for (;;) {
      s = TrimRight(s);
      if (s.empty() || s.back() != '\\') {
        joined.append(s);
        break;
      }
      joined.append(s.substr(0, s.size() - 1));
      std::string_view next;
      if (!lines.Next(next)) return false;  // cut off: the data would be partial
      s = TrimLeft(next);
    }
    if (!ParseHexBytes(joined, value.data)) return false;
    value.type = type;
    if (unicodeData_ && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
      const std::string text =
          Utf16ToCp1252(std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
      value.data.assign(text.begin(), text.end());
    }
    return true;
  }

  void SetValue(RegistryValue value) {
    KeyState& state = states_[current_];
    RegistryFileKey& key = file_.keys[current_];
    const auto [it, added] = state.valueAt.try_emplace(FoldRegistryName(value.name), key.values.size());
    if (added) {
      key.values.push_back(std::move(value));
      state.valueLive.push_back(true);
    } else {
      // The name keeps the spelling it was first given, as in the registry.
      key.values[it->second].type = value.type;
      key.values[it->second].data = std::move(value.data);
    }
  }

  void RemoveValue(const std::string& name) {
    KeyState& state = states_[current_];
    const auto it = state.valueAt.find(FoldRegistryName(name));
    if (it == state.valueAt.end()) return;
    state.valueLive[it->second] = false;
    state.valueAt.erase(it);
  }

  // The key and every key below it; a later key line makes a new one.
  void RemoveTree(const std::string& folded) {
    if (const auto it = index_.find(folded); it != index_.end()) {
      states_[it->second].live = false;
      index_.erase(it);
    }
    const std::string prefix = folded + '\\';
    auto it = index_.lower_bound(prefix);
    while (it != index_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      states_[it->second].live = false;
      it = index_.erase(it);
    }
  }

  RegistryFile& file_;
  const bool unicodeData_;
  std::map<std::string, std::size_t> index_;  // folded path -> index in keys; ordered for RemoveTree
  std::vector<KeyState> states_;              // parallel to keys
  std::size_t current_ = kNone;
};

}  // namespace

std::string FoldRegistryName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(FoldChar(static_cast<unsigned char>(c)));
  return out;
}

RegistryFile ParseRegistryFile(std::string_view bytes) {
  RegistryFile file;
  std::string decoded;
  std::string_view text = bytes;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    decoded = Utf16ToCp1252(bytes.substr(2));
    text = decoded;
  }

  LineReader lines{text};
  std::string_view line;
  if (!lines.Next(line)) return file;
  const std::string_view header = TrimRight(line);
  file.header_ok = header == kHeader4 || header == kHeader5;

  Builder builder(file, header == kHeader5);
  while (lines.Next(line)) {
    const int number = lines.number;
    const std::string_view s = TrimLeft(TrimRight(line));
    if (s.empty() || s.front() == ';') continue;
    const bool ok = s.front() == '[' ? builder.KeyLine(s) : builder.ValueLine(s, lines);
    if (!ok) file.bad_lines.push_back(number);
  }
  builder.Finish();
  return file;
}

const RegistryFileKey* FindRegistryKey(const RegistryFile& file, std::string_view path) {
  for (const RegistryFileKey& key : file.keys) {
    if (NamesEqual(key.path, path)) return &key;
  }
  return nullptr;
}

const RegistryValue* FindRegistryValue(const RegistryFileKey& key, std::string_view name) {
  for (const RegistryValue& value : key.values) {
    if (NamesEqual(value.name, name)) return &value;
  }
  return nullptr;
}

}  // namespace platform
