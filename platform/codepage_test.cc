#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#ifndef LUMENO_CODEPAGE_TABLE
#error "LUMENO_CODEPAGE_TABLE names platform/codepage/cp1252.txt"
#endif

namespace {

using platform::Cp1252FromUnit;
using platform::Cp1252FromUtf16;
using platform::Utf16FromUtf8;

// What Windows answered for every code point (the probe's output).
std::map<unsigned, std::string> Recorded() {
  std::ifstream in(LUMENO_CODEPAGE_TABLE);
  std::map<unsigned, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code;
    std::string bytes;
    fields >> code >> bytes;
    out[std::stoul(code, nullptr, 16)] = bytes;
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(CodepageTest, EveryCodePointConvertsAsWindowsAnswered) {
  const std::map<unsigned, std::string> recorded = Recorded();
  ASSERT_GT(recorded.size(), 600u) << "can't read " << LUMENO_CODEPAGE_TABLE;
  int wrong = 0;
  for (unsigned c = 1; c < 0x10000; ++c) {
    if (c == '\n' || c == '\r') continue;  // the probe can't ask for these
    const auto it = recorded.find(c);
    const std::string want = it == recorded.end() ? "3f" : it->second;
    const std::string got = Hex(std::string(1, Cp1252FromUnit(static_cast<char16_t>(c))));
    if (got != want && ++wrong <= 10) ADD_FAILURE() << std::hex << "U+" << c << ": " << got << ", Windows " << want;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(CodepageTest, EveryByteComesBackAsItWent) {
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(static_cast<unsigned char>(Cp1252FromUnit(platform::UnitFromCp1252(static_cast<unsigned char>(b)))), b);
  }
  EXPECT_EQ(platform::UnitFromCp1252(0x80), u'\u20ac');
  EXPECT_EQ(platform::UnitFromCp1252(0x81), u'\u0081');
}

// Answers of the Windows profile reader (asked under Wine) for a file with a
// UTF-8 byte-order mark holding "a<bytes>x": each ill-formed piece is one '?'.
TEST(CodepageTest, DecodesUtf8AsWindowsDoes) {
  const struct {
    const char* what;
    std::string bytes;
    std::string cp1252;
  } cases[] = {
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xc4\x80", "\xe9\x80" "A"},
      {"beyond the basic plane: a surrogate pair, two '?'", "\xf0\x9f\x98\x80", "??"},
      {"U+0080 has no byte", "\xc2\x80", "?"},
      {"a lone lead byte", "\xe9", "?"},
      {"a lone continuation byte each", "\x80\x80", "??"},
      {"bytes that begin nothing", "\xc0\xc1\xf5\xff", "????"},
      {"cut short: the bytes read so far, once", "\xe2\x82", "?"},
      {"cut short, then a character", "\xe2\x82\xe2\x82\xac", "?\x80"},
      {"four bytes cut short", "\xf0\x9f\x98", "?"},
      {"overlong two bytes", "\xc0\x80", "??"},
      {"overlong three bytes: its first two, then one", "\xe0\x80\x80", "??"},
      {"a surrogate: its first two, then one", "\xed\xa0\x80", "??"},
      {"beyond U+10FFFF: its first two, then one each", "\xf4\x90\x80\x80", "???"},
      {"the smallest three-byte character", "\xe0\xa0\x80", "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Cp1252FromUtf16(Utf16FromUtf8("a" + c.bytes + "x"))), Hex("a" + c.cp1252 + "x")) << c.what;
  }
  // At the very end, too.
  EXPECT_EQ(Cp1252FromUtf16(Utf16FromUtf8("a\xc3")), "a?");
}

TEST(CodepageTest, ReadsUtf16InEitherOrder) {
  EXPECT_EQ(platform::Utf16FromBytes(std::string("a\0\x16\x04", 4), false), u"a\u0416");
  EXPECT_EQ(platform::Utf16FromBytes(std::string("\0a\x04\x16", 4), true), u"a\u0416");
  // A dangling last byte is the unit of its number, in both orders.
  EXPECT_EQ(platform::Utf16FromBytes(std::string("a\0c", 3), false), u"ac");
  EXPECT_EQ(platform::Utf16FromBytes(std::string("\0ac", 3), true), u"ac");
  // Each half of a pair, or a lone half, is '?'.
  EXPECT_EQ(Cp1252FromUtf16(u"\xd83d\xde00 \xd83d"), "?? ?");
}

TEST(CodepageTest, TellsTheEncodingByItsMark) {
  const struct {
    std::string bytes;
    platform::TextEncoding encoding;
    std::size_t mark;
  } cases[] = {
      {"\xef\xbb\xbf[", platform::TextEncoding::kUtf8, 3},
      {"\xff\xfe[", platform::TextEncoding::kUtf16Le, 2},
      {"\xfe\xff[", platform::TextEncoding::kUtf16Be, 2},
      {"\xef\xbb[", platform::TextEncoding::kAnsi, 0},
      {std::string("[\0", 2), platform::TextEncoding::kAnsi, 0},  // UTF-16 without a mark
      {"", platform::TextEncoding::kAnsi, 0},
  };
  for (const auto& c : cases) {
    std::size_t mark = 99;
    EXPECT_EQ(platform::DetectEncoding(c.bytes, mark), c.encoding) << Hex(c.bytes);
    EXPECT_EQ(mark, c.mark) << Hex(c.bytes);
  }
}

}  // namespace
