#include "platform/codepage.h"

#include <algorithm>
#include <iterator>

namespace platform {
namespace {

struct Fit {
  char16_t unit;
  unsigned char byte;
};

// From U+0100 up, every unit that doesn't give '?', in order.
constexpr Fit kFrom0100[] = {
#include "platform/codepage/cp1252_table.inc"
};

// Windows-1252 bytes 0x80..0x9F as UTF-16 units.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void AppendCodePoint(char32_t c, std::u16string& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

}  // namespace

char Cp1252FromUnit(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  if (unit < 0xA0) {
    // Of U+0080..U+009F only the five the code page leaves undefined map.
    return (unit == 0x81 || unit == 0x8D || unit == 0x8F || unit == 0x90 || unit == 0x9D) ? static_cast<char>(unit)
                                                                                           : '?';
  }
  const Fit* const end = std::end(kFrom0100);
  const Fit* const at =
      std::lower_bound(std::begin(kFrom0100), end, unit, [](const Fit& f, char16_t u) { return f.unit < u; });
  return at != end && at->unit == unit ? static_cast<char>(at->byte) : '?';
}

std::string Cp1252FromUtf16(std::u16string_view units) {
  std::string out(units.size(), '\0');
  for (std::size_t i = 0; i < units.size(); ++i) out[i] = Cp1252FromUnit(units[i]);
  return out;
}

char16_t UnitFromCp1252(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : static_cast<char16_t>(byte);
}

TextEncoding DetectEncoding(std::string_view bytes, std::size_t& bomSize) {
  const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (starts("\xEF\xBB\xBF")) {
    bomSize = 3;
    return TextEncoding::kUtf8;
  }
  bomSize = 2;
  if (starts("\xFF\xFE")) return TextEncoding::kUtf16Le;
  if (starts("\xFE\xFF")) return TextEncoding::kUtf16Be;
  bomSize = 0;
  return TextEncoding::kAnsi;
}

std::u16string Utf16FromUtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i++]);
    if (lead < 0x80) {
      out.push_back(lead);
      continue;
    }
    int more = 0;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      c = lead & 0x07;
    } else {
      out.push_back(kReplacement);
      continue;
    }
    bool good = true;
    for (int k = 0; k < more; ++k) {
      if (i >= bytes.size() || !IsContinuation(static_cast<unsigned char>(bytes[i]))) {
        good = false;  // the byte that broke off begins the next piece
        break;
      }
      c = c << 6 | (static_cast<unsigned char>(bytes[i++]) & 0x3F);
      if (k == 0 && more == 2 && (c < 0x20 || (c >= 0x360 && c < 0x380))) {
        good = false;  // below U+0800, or a surrogate
        break;
      }
      if (k == 0 && more == 3 && (c < 0x10 || c >= 0x110)) {
        good = false;  // below U+10000, or beyond U+10FFFF
        break;
      }
    }
    if (good) {
      AppendCodePoint(c, out);
    } else {
      out.push_back(kReplacement);
    }
  }
  return out;
}

std::u16string Utf16FromBytes(std::string_view bytes, bool bigEndian) {
  std::u16string out;
  out.reserve(bytes.size() / 2 + 1);
  const auto byteAt = [&](std::size_t i) { return static_cast<char16_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t first = byteAt(i);
    const char16_t second = byteAt(i + 1);
    out.push_back(bigEndian ? static_cast<char16_t>(first << 8 | second) : static_cast<char16_t>(second << 8 | first));
  }
  if (i < bytes.size()) out.push_back(byteAt(i));
  return out;
}

}  // namespace platform
