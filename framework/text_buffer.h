// Text put together in a fixed buffer the way snprintf fills one: cut at
// the buffer's last byte and always ended by a NUL (a buffer of size 0
// holds nothing), without the C library's formatter, whose code and
// set-up cost a request more than the two lines it formats.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>

class CTextBuffer {
 public:
  CTextBuffer(char* out, std::size_t size) : begin_(out), p_(out), last_(size ? out + size - 1 : nullptr) {
    if (last_) *p_ = '\0';
  }

  void Text(const char* s) { Bytes(s, std::strlen(s)); }
  void Bytes(const char* s, std::size_t n) {
    if (!last_) return;
    if (n > static_cast<std::size_t>(last_ - p_)) n = static_cast<std::size_t>(last_ - p_);
    std::memcpy(p_, s, n);
    p_ += n;
    *p_ = '\0';
  }
  // "%d"; with a width, "%<width>d": blanks in front up to that many characters.
  void Number(int value, int width = 0) {
    char digits[16];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
    for (int pad = width - static_cast<int>(r.ptr - digits); pad > 0; --pad) Bytes(" ", 1);
    Bytes(digits, static_cast<std::size_t>(r.ptr - digits));
  }
  // "%02d".
  void TwoDigits(int value) {
    if (value >= 0 && value < 10) {
      const char d[2] = {'0', static_cast<char>('0' + value)};
      Bytes(d, 2);
    } else {
      Number(value);
    }
  }
  // The bytes kept, the NUL not among them.
  std::size_t size() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  char* begin_;
  char* p_;
  char* last_;  // the buffer's last byte, for the NUL; null for a buffer of size 0
};
