// The profile reader of the POSIX build. It reads a file the way the Windows
// reader does, so that both builds see the same values in the same file:
//
// - lines end at CR LF, LF or a lone CR; a UTF-8 byte-order mark at the very
//   start is skipped;
// - a NUL byte ends the text of its line (the rest of that line is dropped),
//   so a value never carries a NUL and the count always equals its length;
// - "[name]" opens a section: blanks before the '[' and around the name are
//   ignored, and so is anything after the ']'; a line without ']' opens none;
// - a line whose first non-blank character is ';' is a comment;
// - "key=value": blanks and tabs around the key and the value are trimmed,
//   blanks inside a key are part of it, later '=' belong to the value, and
//   one pair of matching quotes (" or ') around the whole value is removed;
//   a line without '=' names a key with the empty value;
// - names match without regard to ASCII letter case; bytes above 127 are
//   plain characters, passed through and never folded;
// - only the first section of a name is read, and in it only the first line
//   of a key.
//
// A request reads its five values through one ProfileFile: one open, one
// status query, one read and one close of the data file. Each
// GetPrivateProfileStringA call reads the file afresh, so it always sees the
// file as it is at that call.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/blanks.h"
#include "platform/profile.h"

namespace {

using platform::IsBlank;
using platform::Trim;

// ASCII only: the result must not depend on the process's locale.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// A regular file whose size a buffer can hold; anything else is unreadable.
bool Readable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<unsigned long long>(st.st_size) < static_cast<unsigned long long>(PTRDIFF_MAX);
}

// The whole file in a block of its size, or nullptr when it isn't a regular
// file that can be read. Opened read-only and without blocking, so a FIFO
// or device can't hang us; a file that shrank while read is what was read.
char* ReadWholeFile(const char* path, std::size_t& size) {
  size = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st{};
  char* data = nullptr;
  if (::fstat(fd, &st) == 0 && Readable(st)) {
    const std::size_t want = static_cast<std::size_t>(st.st_size);
    // A file too big to hold is as unreadable as one we may not open.
    data = static_cast<char*>(std::malloc(want == 0 ? 1 : want));
    while (data != nullptr && size < want) {
      const ssize_t got = ::read(fd, data + size, want - size);
      if (got > 0) {
        size += static_cast<std::size_t>(got);
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        std::free(data);
        data = nullptr;
      }
    }
  }
  ::close(fd);
  return data;
}

// Where the next byte c stands in what is left of the text (its end when
// there is none). The text only ever loses bytes at its front, so a position
// found stays good until the scan passes it: the whole text is searched once
// for each of the two line-end bytes, however its lines end.
class NextByte {
 public:
  explicit NextByte(char c) : c_(c) {}
  const char* In(std::string_view text) {
    if (at_ == nullptr || at_ < text.data()) {
      const void* found = std::memchr(text.data(), c_, text.size());
      at_ = found != nullptr ? static_cast<const char*>(found) : text.data() + text.size();
    }
    return at_;
  }

 private:
  char c_;
  const char* at_ = nullptr;
};

std::optional<std::string_view> FindValue(std::string_view text, std::string_view section, std::string_view key) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());

  bool inSection = false;
  NextByte nextCr('\r');
  NextByte nextLf('\n');
  while (!text.empty()) {
    const char* const cr = nextCr.In(text);
    const char* const lf = nextLf.In(text);
    const std::size_t end = static_cast<std::size_t>((cr < lf ? cr : lf) - text.data());
    std::string_view line = text.substr(0, end);
    if (end == text.size()) {
      text = {};
    } else {
      text.remove_prefix(end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1));
    }
    line = line.substr(0, line.find('\0'));
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;

    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close != std::string_view::npos) {
        if (inSection) return std::nullopt;  // the first section of the name is the only one read
        inSection = SameName(Trim(line.substr(1, close - 1)), section);
        continue;
      }
    }
    if (!inSection) continue;

    const std::size_t eq = line.find('=');
    if (!SameName(Trim(line.substr(0, eq)), key)) continue;
    if (eq == std::string_view::npos) return std::string_view{};
    return Unquote(Trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

DWORD Place(std::string_view text, LPSTR out, DWORD nSize) {
  const std::size_t n = text.size() < nSize ? text.size() : nSize - 1;
  if (n > 0) std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName) {
  if (nSize == 0 || lpReturnedString == nullptr) return 0;
  // A NULL section or key asks Windows for a list of names; the program never
  // asks for one, so here it gives the empty text.
  if (lpAppName == nullptr || lpKeyName == nullptr) return Place({}, lpReturnedString, nSize);

  if (lpFileName != nullptr) {
    std::size_t size = 0;
    if (char* bytes = ReadWholeFile(lpFileName, size)) {
      const std::optional<std::string_view> value = FindValue(std::string_view(bytes, size), lpAppName, lpKeyName);
      const DWORD n = value ? Place(*value, lpReturnedString, nSize) : 0;
      std::free(bytes);
      if (value) return n;
    }
  }
  // As on Windows, trailing blanks of the default are not part of it.
  std::string_view fallback = lpDefault != nullptr ? std::string_view(lpDefault) : std::string_view{};
  while (!fallback.empty() && IsBlank(fallback.back())) fallback.remove_suffix(1);
  return Place(fallback, lpReturnedString, nSize);
}

namespace platform {

ProfileFile::ProfileFile(const char* path) {
  if (path != nullptr) bytes_ = ReadWholeFile(path, size_);
}

ProfileFile::~ProfileFile() { std::free(bytes_); }

DWORD ProfileFile::GetString(const char* section, const char* key, char* out, DWORD size) const {
  if (size == 0 || out == nullptr) return 0;
  if (bytes_ != nullptr && section != nullptr && key != nullptr) {
    if (const std::optional<std::string_view> value = FindValue(std::string_view(bytes_, size_), section, key))
      return Place(*value, out, size);
  }
  return Place({}, out, size);
}

}  // namespace platform
