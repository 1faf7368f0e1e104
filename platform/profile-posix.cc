// The profile reader of the POSIX build. It reads a file the way the Windows
// reader does, so that both builds see the same values in the same file:
//
// - a file that starts with a byte-order mark (UTF-8, UTF-16LE or UTF-16BE)
//   is read as the characters it encodes, and a value found is handed over
//   in Windows-1252 as Windows converts it (platform/codepage.h); UTF-16
//   without a mark reads as 8-bit text, in which no section is found; every
//   rule below applies to the characters, before the conversion;
// - lines end at CR LF, LF or a lone CR;
// - a NUL byte ends the text of its line (the rest of that line is dropped),
//   so a value never carries a NUL and the count always equals its length;
// - "[name]" opens a section: blanks before the '[' and around the name are
//   ignored, and so is anything after the ']'; a line without ']' opens none;
// - a line whose first non-blank character is ';' is a comment;
// - "key=value": blanks and tabs around the key and the value are trimmed,
//   blanks inside a key are part of it, later '=' belong to the value, and
//   one pair of matching quotes (" or ') around the whole value is removed;
//   a line without '=' names a key with the empty value;
// - names match without regard to ASCII letter case; other characters are
//   never folded, and a name asked for in Windows-1252 matches only the same
//   character (a best fit is no match);
// - only the first section of a name is read, and in it only the first line
//   of a key.
//
// A request reads its five values through one ProfileFile: one open, one
// status query, one read and one close of the data file. Each
// GetPrivateProfileStringA call reads the file afresh, so it always sees the
// file as it is at that call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blanks.h"
#include "platform/codepage.h"
#include "platform/profile.h"
#include "platform/whole_file.h"

namespace {

using platform::IsBlank;
using platform::Trim;

// ASCII only: the result must not depend on the process's locale, and
// Windows folds no other letter of a profile name either.
template <typename Char>
Char FoldCase(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
bool SameName(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

template <typename Char>
std::basic_string_view<Char> Unquote(std::basic_string_view<Char> value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Any size a buffer can hold: the data file's size is the server's business.
constexpr std::size_t kSizeLimit = PTRDIFF_MAX - 1;


// Where the next character c stands in what is left of the text (its end
// when there is none). The text only ever loses characters at its front, so
// a position found stays good until the scan passes it: the whole text is
// searched once for each of the two line-end characters, however its lines
// end.
template <typename Char>
class NextChar {
 public:
  explicit NextChar(Char c) : c_(c) {}
  const Char* In(std::basic_string_view<Char> text) {
    if (at_ == nullptr || at_ < text.data()) {
      const Char* found = std::char_traits<Char>::find(text.data(), text.size(), c_);
      at_ = found != nullptr ? found : text.data() + text.size();
    }
    return at_;
  }

 private:
  Char c_;
  const Char* at_ = nullptr;
};

// A section line (its name) or a key line (its key and value) of a file,
// as the rules read them; other lines are left out.
template <typename Char>
struct Entry {
  std::basic_string_view<Char> name;
  std::basic_string_view<Char> value;
  bool section;
};

// The reading rules, on 8-bit text or on UTF-16 code units alike: the file's
// lines, once, for any number of values.
template <typename Char>
std::vector<Entry<Char>> ReadEntries(std::basic_string_view<Char> text) {
  using View = std::basic_string_view<Char>;
  std::vector<Entry<Char>> entries;
  entries.reserve(text.size() / 16 + 1);  // a line of a server's data file holds some 25 characters
  NextChar<Char> nextCr('\r');
  NextChar<Char> nextLf('\n');
  NextChar<Char> nextNul(Char{0});
  while (!text.empty()) {
    const Char* const cr = nextCr.In(text);
    const Char* const lf = nextLf.In(text);
    const std::size_t end = static_cast<std::size_t>((cr < lf ? cr : lf) - text.data());
    View line = text.substr(0, end);
    const Char* const nul = nextNul.In(text);  // like the line ends, searched for once in the whole text
    if (end == text.size()) {
      text = {};
    } else {
      text.remove_prefix(end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1));
    }
    if (nul < line.data() + line.size()) line = line.substr(0, static_cast<std::size_t>(nul - line.data()));
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;

    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close != View::npos) {
        entries.push_back(Entry<Char>{Trim(line.substr(1, close - 1)), View{}, true});
        continue;
      }
    }
    const std::size_t eq = line.find('=');
    entries.push_back(Entry<Char>{Trim(line.substr(0, eq)),
                                  eq == View::npos ? View{} : Unquote(Trim(line.substr(eq + 1))), false});
  }
  return entries;
}

// Only the first section of a name is read, and in it the first line of the key.
template <typename Char>
std::optional<std::basic_string_view<Char>> FindValue(const std::vector<Entry<Char>>& entries,
                                                      std::basic_string_view<Char> section,
                                                      std::basic_string_view<Char> key) {
  bool inSection = false;
  for (const Entry<Char>& entry : entries) {
    if (entry.section) {
      if (inSection) return std::nullopt;
      inSection = SameName(entry.name, section);
    } else if (inSection && SameName(entry.name, key)) {
      return entry.value;
    }
  }
  return std::nullopt;
}

DWORD Place(std::string_view text, LPSTR out, DWORD nSize) {
  const std::size_t n = text.size() < nSize ? text.size() : nSize - 1;
  if (n > 0) std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

std::u16string Widen(const char* name) {
  std::u16string out;
  for (const char* p = name; *p != '\0'; ++p) out.push_back(platform::UnitFromCp1252(static_cast<unsigned char>(*p)));
  return out;
}

// The code units of a file with a byte-order mark; false for 8-bit text.
bool DecodeUnicode(std::string_view bytes, std::u16string& units) {
  std::size_t mark = 0;
  switch (platform::DetectEncoding(bytes, mark)) {
    case platform::TextEncoding::kAnsi:
      return false;
    case platform::TextEncoding::kUtf8:
      units = platform::Utf16FromUtf8(bytes.substr(mark));
      return true;
    case platform::TextEncoding::kUtf16Le:
      units = platform::Utf16FromBytes(bytes.substr(mark), false);
      return true;
    case platform::TextEncoding::kUtf16Be:
      units = platform::Utf16FromBytes(bytes.substr(mark), true);
      return true;
  }
  return false;
}

}  // namespace

namespace platform {

// A file's text, read by the rules once: its bytes as they are, or, after a
// byte-order mark, its characters as UTF-16 code units.
struct ProfileFile::Text {
  explicit Text(std::string_view bytes) {
    unicode = DecodeUnicode(bytes, units);
    if (unicode) {
      wide = ReadEntries<char16_t>(units);
    } else {
      narrow = ReadEntries<char>(bytes);
    }
  }

  // Looks a value up and places it in out, in Windows-1252; false when absent.
  bool Lookup(const char* section, const char* key, LPSTR out, DWORD nSize, DWORD& count) const {
    if (!unicode) {
      const std::optional<std::string_view> value = FindValue<char>(narrow, section, key);
      if (!value) return false;
      count = Place(*value, out, nSize);
      return true;
    }
    const std::optional<std::u16string_view> value = FindValue<char16_t>(wide, Widen(section), Widen(key));
    if (!value) return false;
    count = Place(Cp1252FromUtf16(*value), out, nSize);
    return true;
  }

  bool unicode = false;
  std::u16string units;
  std::vector<Entry<char>> narrow;      // views into the file's bytes
  std::vector<Entry<char16_t>> wide;    // views into units
};

}  // namespace platform

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName) {
  if (nSize == 0 || lpReturnedString == nullptr) return 0;
  // A NULL section or key asks Windows for a list of names; the program never
  // asks for one, so here it gives the empty text.
  if (lpAppName == nullptr || lpKeyName == nullptr) return Place({}, lpReturnedString, nSize);

  if (lpFileName != nullptr) {
    std::size_t size = 0;
    if (char* bytes = platform::ReadWholeFile(lpFileName, kSizeLimit, size)) {
      DWORD n = 0;
      const bool found = platform::ProfileFile::Text(std::string_view(bytes, size))
                             .Lookup(lpAppName, lpKeyName, lpReturnedString, nSize, n);
      std::free(bytes);
      if (found) return n;
    }
  }
  // As on Windows, trailing blanks of the default are not part of it.
  std::string_view fallback = lpDefault != nullptr ? std::string_view(lpDefault) : std::string_view{};
  while (!fallback.empty() && IsBlank(fallback.back())) fallback.remove_suffix(1);
  return Place(fallback, lpReturnedString, nSize);
}

namespace platform {

ProfileFile::ProfileFile(const char* path) {
  if (path == nullptr) return;
  bytes_ = platform::ReadWholeFile(path, kSizeLimit, size_);
  if (bytes_ != nullptr) text_ = std::make_unique<Text>(std::string_view(bytes_, size_));
}

ProfileFile::ProfileFile(const char* bytes, std::size_t size) {
  bytes_ = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  if (bytes_ == nullptr) return;  // as a file that can't be read
  if (size > 0) std::memcpy(bytes_, bytes, size);
  size_ = size;
  text_ = std::make_unique<Text>(std::string_view(bytes_, size_));
}

ProfileFile::~ProfileFile() { std::free(bytes_); }

DWORD ProfileFile::GetString(const char* section, const char* key, char* out, DWORD size) const {
  if (size == 0 || out == nullptr) return 0;
  DWORD n = 0;
  if (text_ != nullptr && section != nullptr && key != nullptr && text_->Lookup(section, key, out, size, n)) return n;
  return Place({}, out, size);
}

}  // namespace platform
