#include "platform/registry_file.h"

#include <algorithm>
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

constexpr unsigned char FoldChar(unsigned char c) {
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

struct FoldTable {
  unsigned char of[256];
  constexpr FoldTable() : of() {
    for (unsigned c = 0; c < 256; ++c) of[c] = FoldChar(static_cast<unsigned char>(c));
  }
};
constexpr FoldTable kFold;

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // names are mostly asked for as they are written
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (kFold.of[static_cast<unsigned char>(a[i])] != kFold.of[static_cast<unsigned char>(b[i])]) return false;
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
// On success raw is what stands between the quotes, escaped tells whether
// it holds an escape, and rest is what follows the closing quote.
bool ScanQuoted(std::string_view s, std::string_view& raw, bool& escaped, std::string_view& rest) {
  escaped = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      raw = s.substr(1, i - 1);
      rest = s.substr(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
      escaped = true;
      ++i;
    }
  }
  return false;  // no closing quote
}

// The text of a quoted text that ScanQuoted accepted with an escape in it.
std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') ++i;
    out.push_back(raw[i]);
  }
  return out;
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

// The grammar of the two kinds of line, shared by the full parse (for the
// checker) and the lookup (for the counter).

// A key line, s[0] == '[': "[path]" or "[-path]".
bool ParseKeyLine(std::string_view s, std::string_view& path, bool& remove) {
  if (s.size() < 2 || s.back() != ']') return false;
  path = s.substr(1, s.size() - 2);
  remove = !path.empty() && path.front() == '-';
  if (remove) path.remove_prefix(1);
  return ValidKeyPath(path) && !HasNul(path);
}

struct ParsedValue {
  bool remove = false;  // "name"=-
  RegistryValue value;  // the name always; type and data unless removed
};

enum class ValueLine { kBad, kSkipped, kRead };

// After "hex": ":" or "(N):", then the bytes, continued over lines ending
// in '\'. The lines of the value are always read to its end, even when it is
// already known to be bad or isn't wanted, so that its continuation lines
// aren't taken for lines of their own. Without out only that is done.
bool HexValue(std::string_view s, LineReader& lines, bool unicodeData, RegistryValue* out) {
  DWORD type = REG_BINARY;
  if (!s.empty() && s.front() == '(') {
    const std::size_t close = s.find(')');
    if (close == std::string_view::npos || !ParseHexNumber(s.substr(1, close - 1), type)) return false;
    s.remove_prefix(close + 1);
  }
  if (s.empty() || s.front() != ':') return false;
  s.remove_prefix(1);

  std::string joined;
  for (;;) {
    s = TrimRight(s);
    if (s.empty() || s.back() != '\\') {
      if (out != nullptr) joined.append(s);
      break;
    }
    if (out != nullptr) joined.append(s.substr(0, s.size() - 1));
    std::string_view next;
    if (!lines.Next(next)) return false;  // cut off: the data would be partial
    s = TrimLeft(next);
  }
  if (out == nullptr) return true;
  if (!ParseHexBytes(joined, out->data)) return false;
  out->type = type;
  if (unicodeData && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
    const std::string text =
        Utf16ToCp1252(std::string_view(reinterpret_cast<const char*>(out->data.data()), out->data.size()));
    out->data.assign(text.begin(), text.end());
  }
  return true;
}

// A value line: "name"=..., or @=... for the default value. The name is read
// first; unless wanted(name) says yes, the rest is only read past (its
// continuation lines taken), and the result is kSkipped. Takes further lines
// from lines for a hex value continued with '\'.
template <typename Wanted>
ValueLine ParseValueLine(std::string_view s, LineReader& lines, bool unicodeData, const Wanted& wanted,
                         ParsedValue& out) {
  std::string_view rest;
  std::string_view raw;  // the name as written, between its quotes
  bool escaped = false;
  if (s.front() == '@') {
    rest = s.substr(1);
  } else if (s.front() == '"') {
    if (!ScanQuoted(s, raw, escaped, rest) || HasNul(raw)) return ValueLine::kBad;
  } else {
    return ValueLine::kBad;
  }
  rest = TrimLeft(rest);
  if (rest.empty() || rest.front() != '=') return ValueLine::kBad;
  rest = TrimLeft(rest.substr(1));

  std::string unescaped;
  if (escaped) unescaped = Unescape(raw);
  const std::string_view name = escaped ? std::string_view(unescaped) : raw;
  if (!wanted(name)) {
    // Only a hex value can take the lines after it.
    if (StartsWithNoCase(rest, "hex") && !HexValue(rest.substr(3), lines, unicodeData, nullptr)) return ValueLine::kBad;
    return ValueLine::kSkipped;
  }
  out.value.name.assign(name);
  out.remove = false;
  out.value.type = 0;
  out.value.data.clear();
  if (rest == "-") {
    out.remove = true;
  } else if (!rest.empty() && rest.front() == '"') {
    std::string_view text;
    std::string_view after;
    bool textEscaped = false;
    if (!ScanQuoted(rest, text, textEscaped, after) || HasNul(text) || !TrimLeft(after).empty())
      return ValueLine::kBad;
    out.value.type = REG_SZ;
    if (textEscaped) {
      const std::string plain = Unescape(text);
      out.value.data.assign(plain.begin(), plain.end());
    } else {
      out.value.data.assign(text.begin(), text.end());
    }
    out.value.data.push_back(0);
  } else if (StartsWithNoCase(rest, "dword:")) {
    DWORD n = 0;
    if (!ParseHexNumber(rest.substr(6), n)) return ValueLine::kBad;
    out.value.type = REG_DWORD;
    for (int i = 0; i < 4; ++i) out.value.data.push_back(static_cast<BYTE>(n >> (8 * i)));
  } else if (StartsWithNoCase(rest, "hex")) {
    if (!HexValue(rest.substr(3), lines, unicodeData, &out.value)) return ValueLine::kBad;
  } else {
    return ValueLine::kBad;
  }
  return ValueLine::kRead;
}

// A file is read as UTF-16LE after that byte-order mark (its text then
// converted to Windows-1252), else as it is.
bool IsUtf16Le(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
}

struct Header {
  bool present = false;  // the text has a first line
  bool ok = false;       // one of the two known headers
  bool unicodeData = false;
  LineReader body;       // the lines after it
};

Header ReadHeader(std::string_view text) {
  Header h;
  h.body = LineReader{text};
  std::string_view line;
  if (!h.body.Next(line)) return h;
  h.present = true;
  const std::string_view header = TrimRight(line);
  h.ok = header == kHeader4 || header == kHeader5;
  h.unicodeData = header == kHeader5;
  return h;
}

bool IsUnder(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() && path[parent.size()] == '\\' && NamesEqual(path.substr(0, parent.size()), parent);
}

// Whether a removal [-removed] takes away the key at path.
bool RemovesKey(std::string_view removed, std::string_view path) {
  return NamesEqual(removed, path) || IsUnder(path, removed);
}

class Builder {
 public:
  explicit Builder(RegistryFile& file) : file_(file) {}

  bool KeyLine(std::string_view s) {
    current_ = kNone;
    std::string_view path;
    bool remove = false;
    if (!ParseKeyLine(s, path, remove)) return false;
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

  bool ValueLine(std::string_view s, LineReader& lines, bool unicodeData) {
    ParsedValue parsed;
    const auto all = [](std::string_view) { return true; };
    if (ParseValueLine(s, lines, unicodeData, all, parsed) != ValueLine::kRead) return false;
    if (current_ == kNone) return false;  // no key to hold it
    if (parsed.remove) {
      RemoveValue(parsed.value.name);
    } else {
      SetValue(std::move(parsed.value));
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
  std::map<std::string, std::size_t> index_;  // folded path -> index in keys; ordered for RemoveTree
  std::vector<KeyState> states_;              // parallel to keys
  std::size_t current_ = kNone;
};

}  // namespace

std::string FoldRegistryName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(kFold.of[static_cast<unsigned char>(c)]);
  return out;
}

RegistryFile ParseRegistryFile(std::string_view bytes) {
  RegistryFile file;
  const std::string decoded = IsUtf16Le(bytes) ? Utf16ToCp1252(bytes.substr(2)) : std::string();
  Header h = ReadHeader(IsUtf16Le(bytes) ? std::string_view(decoded) : bytes);
  if (!h.present) return file;
  file.header_ok = h.ok;

  Builder builder(file);
  std::string_view line;
  while (h.body.Next(line)) {
    const int number = h.body.number;
    const std::string_view s = TrimLeft(TrimRight(line));
    if (s.empty() || s.front() == ';') continue;
    const bool ok = s.front() == '[' ? builder.KeyLine(s) : builder.ValueLine(s, h.body, h.unicodeData);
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

// The lookup: one pass finds the key lines, and the value lines of a key are
// read only when that key is asked for, with the grammar of the full parse.
// Each question replays the key lines in order, so that removals and keys
// named twice come out as the full parse leaves them.

struct RegistryLookup::KeyLine {
  std::string_view path;  // as written; empty for a key line that is bad
  bool remove = false;
  std::size_t bodyStart = 0;  // the lines after it, up to the next key line
  std::size_t bodyEnd = 0;
  int bodyLine = 0;  // the number of the line before bodyStart
};

RegistryLookup::RegistryLookup(std::string bytes) : text_(std::move(bytes)) {
  if (IsUtf16Le(text_)) text_ = Utf16ToCp1252(std::string_view(text_).substr(2));
  Header h = ReadHeader(text_);
  header_ok_ = h.ok;
  unicodeData_ = h.unicodeData;
  if (!header_ok_) return;  // the registry editor imports nothing from it

  std::string_view line;
  ParsedValue ignored;
  const auto none = [](std::string_view) { return false; };
  for (;;) {
    const std::size_t at = h.body.pos;
    if (!h.body.Next(line)) break;
    const std::string_view s = TrimLeft(TrimRight(line));
    if (s.empty() || s.front() == ';') continue;
    if (s.front() != '[') {
      // Only a line that ends in a backslash can take the lines after it.
      if (s.back() == '\\') ParseValueLine(s, h.body, unicodeData_, none, ignored);
      continue;
    }
    if (!keyLines_.empty()) keyLines_.back().bodyEnd = at;
    KeyLine key;
    if (!ParseKeyLine(s, key.path, key.remove)) key.path = {};
    key.bodyStart = h.body.pos;
    key.bodyLine = h.body.number;
    keyLines_.push_back(key);
  }
  if (!keyLines_.empty()) keyLines_.back().bodyEnd = text_.size();
}

RegistryLookup::~RegistryLookup() = default;
RegistryLookup::RegistryLookup(RegistryLookup&&) noexcept = default;

bool RegistryLookup::KeyExists(std::string_view path) const {
  bool named = false;
  std::vector<std::string_view> below;  // keys named under it, still there
  for (const KeyLine& key : keyLines_) {
    if (key.path.empty()) continue;
    if (key.remove) {
      if (RemovesKey(key.path, path)) {
        named = false;
        below.clear();
      } else if (IsUnder(key.path, path)) {
        std::erase_if(below, [&](std::string_view b) { return RemovesKey(key.path, b); });
      }
    } else if (NamesEqual(key.path, path)) {
      named = true;
    } else if (IsUnder(key.path, path)) {
      below.push_back(key.path);
    }
  }
  return named || !below.empty();
}

// For each key line of path in the file's order: visit.Line(s, lines,
// parsed) with each of its value lines, or visit.KeyRemoved() where a
// removal takes the key away.
template <typename Visit>
void RegistryLookup::ReadValues(std::string_view path, const Visit& visit) const {
  for (const KeyLine& key : keyLines_) {
    if (key.path.empty()) continue;
    if (key.remove) {
      if (RemovesKey(key.path, path)) visit.KeyRemoved();  // and with it its values
      continue;
    }
    if (!NamesEqual(key.path, path)) continue;
    LineReader lines{std::string_view(text_).substr(0, key.bodyEnd), key.bodyStart, key.bodyLine};
    std::string_view line;
    ParsedValue parsed;
    while (lines.Next(line)) {
      const std::string_view s = TrimLeft(TrimRight(line));
      if (s.empty() || s.front() == ';') continue;
      visit.Line(s, lines, parsed);
    }
  }
}

bool RegistryLookup::FindValue(std::string_view path, std::string_view name, RegistryValue& out) const {
  bool found = false;
  struct Visitor {
    std::string_view name;
    bool unicodeData;
    bool& found;
    RegistryValue& out;
    void KeyRemoved() const { found = false; }
    void Line(std::string_view s, LineReader& lines, ParsedValue& parsed) const {
      const auto wanted = [&](std::string_view n) { return NamesEqual(n, name); };
      if (ParseValueLine(s, lines, unicodeData, wanted, parsed) != ValueLine::kRead) return;
      found = !parsed.remove;
      if (found) {
        out.type = parsed.value.type;
        out.data = std::move(parsed.value.data);
      }
    }
  };
  ReadValues(path, Visitor{name, unicodeData_, found, out});
  if (found) out.name = std::string(name);
  return found;
}

std::vector<RegistryValue> RegistryLookup::Values(std::string_view path) const {
  std::vector<RegistryValue> values;
  struct Visitor {
    bool unicodeData;
    std::vector<RegistryValue>& values;
    void KeyRemoved() const { values.clear(); }
    void Line(std::string_view s, LineReader& lines, ParsedValue& parsed) const {
      const auto all = [](std::string_view) { return true; };
      if (ParseValueLine(s, lines, unicodeData, all, parsed) != ValueLine::kRead) return;
      auto it = std::find_if(values.begin(), values.end(),
                             [&](const RegistryValue& v) { return NamesEqual(v.name, parsed.value.name); });
      if (parsed.remove) {
        if (it != values.end()) values.erase(it);
      } else if (it != values.end()) {
        // The name keeps the spelling it was first given, as in the registry.
        it->type = parsed.value.type;
        it->data = std::move(parsed.value.data);
      } else {
        values.push_back(std::move(parsed.value));
      }
    }
  };
  ReadValues(path, Visitor{unicodeData_, values});
  return values;
}

}  // namespace platform
