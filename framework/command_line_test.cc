#include "framework/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool NoLeadBytes(unsigned char) { return false; }
// As in a double-byte code page: 0x81..0x9F and 0xE0..0xFC start a character.
bool ShiftJisLeadBytes(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

TEST(SkipProgramName, GivesTheTailAfterTheProgramName) {
  struct Case {
    std::string line;
    std::string tail;
  } cases[] = {
      {"lumeno.exe C:\\cgi\\req.ini C:\\cgi\\req.inp C:\\cgi\\req.out", "C:\\cgi\\req.ini C:\\cgi\\req.inp C:\\cgi\\req.out"},
      {"lumeno.exe  \t  data.ini", "data.ini"},
      {"\"C:\\Program Files\\Lumeno\\lumeno.exe\" data.ini", "data.ini"},
      {"\"C:\\Program Files\\lumeno.exe\"data.ini", "data.ini"},
      {"\"unterminated name data.ini", ""},
      {"lumeno.exe \"data.ini\"", "\"data.ini\""},
      {" data.ini", "data.ini"},  // a line that begins with a blank has an empty name
      {"lumeno.exe", ""},
      {"", ""},
      {"l\xE9meno.exe data.ini", "data.ini"},  // bytes above 0x7F belong to the name
      {"lumeno.exe \x01\x1F data.ini", "data.ini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::SkipProgramName(c.line.c_str(), NoLeadBytes), c.tail) << c.line;
  }
}

TEST(SkipProgramName, ATrailByteIsNeverTakenForTheClosingQuote) {
  // 0x81 0x22 is one double-byte character whose second byte is a quote.
  const std::string line = "\"C:\\\x81\"dir\\lumeno.exe\" data.ini";
  EXPECT_EQ(std::string(framework::SkipProgramName(line.c_str(), ShiftJisLeadBytes)), "data.ini");
  EXPECT_EQ(std::string(framework::SkipProgramName(line.c_str(), NoLeadBytes)), "dir\\lumeno.exe\" data.ini");
}

}  // namespace
