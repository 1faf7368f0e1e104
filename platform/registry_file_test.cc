#include "platform/registry_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

using platform::FindRegistryKey;
using platform::FindRegistryValue;
using platform::FoldRegistryName;
using platform::ParseRegistryFile;
using platform::RegistryFile;

// Bytes as a C string would spell them: \\, \" and \xNN for the rest.
std::string Show(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

// A key path as written, with only what isn't printable spelled \xNN.
std::string ShowPath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// The whole parse as text, so that one comparison sees every key and value
// and their order.
std::string Dump(const RegistryFile& file) {
  std::string out = file.header_ok ? "header ok\n" : "header bad\n";
  if (!file.bad_lines.empty()) {
    out += "bad";
    for (int n : file.bad_lines) {
      out += ' ';
      out += std::to_string(n);
    }
    out += "\n";
  }
  for (const auto& key : file.keys) {
    out += '[';
    out += ShowPath(key.path);
    out += "]\n";
    for (const auto& value : key.values) {
      out += "  ";
      out += Show(value.name);
      out += ' ';
      out += std::to_string(value.type);
      out += ' ';
      out += Show(std::string(value.data.begin(), value.data.end()));
      out += '\n';
    }
  }
  return out;
}

// A UTF-16LE file with its byte-order mark.
std::string Utf16(const std::u16string& text) {
  std::string out = "\xff\xfe";
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

struct ParseCase {
  const char* what;
  std::string bytes;
  std::string dump;
};

std::vector<ParseCase> ParseCases() {
  const std::string longText(300, 'x');
  return {
      {"REGEDIT4: text values, escapes, the default value",
       "REGEDIT4\n"
       "\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel]\n"
       "\"ServerRoot\"=\"C:\\\\WebSrv\\\\\"\n"
       "@=\"default\"\n"
       "\"say \\\"hi\\\"\"=\"a\\\"b\"\n"
       "\"\"=\"the default once more\"\n"
       "\"empty\"=\"\"\n",
       R"(header ok
[HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel]
  "ServerRoot" 1 "C:\\WebSrv\\\x00"
  "" 1 "the default once more\x00"
  "say \"hi\"" 1 "a\"b\x00"
  "empty" 1 "\x00"
)"},
      {"Version 5.00 with CR LF: dword, hex, hex(N), continuations",
       "Windows Registry Editor Version 5.00\r\n"
       "\r\n"
       "[HKEY_LOCAL_MACHINE\\A]\r\n"
       "\"n\"=dword:0000010a\r\n"
       "\"D\"=DWORD:FFFFFFFF\r\n"
       "\"b\"=hex:de,ad,\\\r\n"
       "  be,ef\r\n"
       "\"q\"=hex(b):01,00,00,00,\\\r\n"
       "  00,00,\\\r\n"
       "  00,00\r\n"
       "\"none\"=hex(0):\r\n"
       "\"e\"=hex:\r\n"
       "\"odd\"=hex(12345678):7,A\r\n",
       R"(header ok
[HKEY_LOCAL_MACHINE\A]
  "n" 4 "\x0a\x01\x00\x00"
  "D" 4 "\xff\xff\xff\xff"
  "b" 3 "\xde\xad\xbe\xef"
  "q" 11 "\x01\x00\x00\x00\x00\x00\x00\x00"
  "none" 0 ""
  "e" 3 ""
  "odd" 305419896 "\x07\x0a"
)"},
      {"Version 5.00: hex(1), hex(2) and hex(7) data are UTF-16LE, handed over in 8 bits",
       "Windows Registry Editor Version 5.00\n"
       "[HKEY_LOCAL_MACHINE\\A]\n"
       "\"path\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\n"
       "\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
       "\"sz\"=hex(1):e9,00,ac,20,16,04,3d,d8,00,de,00,01,00,00\n"
       "\"half\"=hex(2):41,00,42\n"
       "\"bin\"=hex:41,00\n",
       R"(header ok
[HKEY_LOCAL_MACHINE\A]
  "path" 2 "%PATH%\x00"
  "multi" 7 "a\x00b\x00\x00"
  "sz" 1 "\xe9\x80???A\x00"
  "half" 2 "A"
  "bin" 3 "A\x00"
)"},
      {"REGEDIT4: hex(2) data are 8-bit already",
       "REGEDIT4\n"
       "[HKEY_LOCAL_MACHINE\\A]\n"
       "\"path\"=hex(2):25,50,41,54,48,25,00\n"
       "\"wide\"=hex(2):41,00,42,00\n",
       R"(header ok
[HKEY_LOCAL_MACHINE\A]
  "path" 2 "%PATH%\x00"
  "wide" 2 "A\x00B\x00"
)"},
      {"a wrong first line: reported, the rest still parsed for the checker",
       "REGEDIT5\n"
       "[HKEY_LOCAL_MACHINE\\A]\n"
       "\"x\"=\"1\"\n",
       R"(header bad
[HKEY_LOCAL_MACHINE\A]
  "x" 1 "1\x00"
)"},
      {"the header must be the first line", "\nREGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n", R"(header bad
bad 2
[HKEY_LOCAL_MACHINE\A]
)"},
      {"no bytes at all", "", "header bad\n"},
      {"comments, blank lines and blanks around the parts",
       "REGEDIT4  \n"
       "; a comment\n"
       "   ; an indented one: \"x\"=\"not a value\"\n"
       " \t \n"
       "[HKEY_LOCAL_MACHINE\\A]  \n"
       "  \"x\" = \"spaced\"   \n"
       "@=dword:0\n"
       "\"last\"=\"no line end\"",
       R"(header ok
[HKEY_LOCAL_MACHINE\A]
  "x" 1 "spaced\x00"
  "" 4 "\x00\x00\x00\x00"
  "last" 1 "no line end\x00"
)"},
      {"lines that can't be read are skipped, by number, and the rest still counts",
       "REGEDIT4\n"                                // 1
       "\"orphan\"=\"before any key\"\n"           // 2
       "[HKEY_LOCAL_MACHINE\\A]\n"                 // 3
       "\"ok\"=\"1\"\n"                            // 4
       "\"unterminated=\"x\n"                      // 5
       "\"bad escape\"=\"C:\\Web\"\n"              // 6
       "novalue\n"                                 // 7
       "\"x\"=dword:123456789\n"                   // 8
       "\"y\"=dword:12g\n"                         // 9
       "\"h\"=hex:0g,01\n"                         // 10
       "\"t\"=\"text\" trailing\n"                 // 11
       "\"after\"=\"still read\"\n"                // 12
       "[HKEY_LOCAL_MACHINE\\B\n"                  // 13
       "\"lost\"=\"its key line was bad\"\n"       // 14
       "[HKEY_LOCAL_MACHINE\\\\C]\n"               // 15
       "[HKEY_LOCAL_MACHINE\\D]\n"                 // 16
       "\"d\"=dword:1\n"                           // 17
       "\"w\"=word:1\n"                            // 18
       "\"h3\"=hex:001\n"                          // 19
       "\"h4\"=hex:01,,02\n"                       // 20
       "\"h5\"=hex(2:01\n"                         // 21
       "\"h6\"=hex(2)01\n"                         // 22
       "\"h7\"=hex:,\n"                            // 23
       "\"nul\"=\"a" + std::string(1, '\0') + "b\"\n"  // 24
       "[HKEY_LOCAL_MACHINE\\E\\]\n"               // 25
       "\"unterminated\n"                          // 26
       "\"dangling\"=\"x\\\n"                      // 27
       "\"end\"=\"1\"\n",                          // 28
       R"(header ok
bad 2 5 6 7 8 9 10 11 13 14 15 18 19 20 21 22 23 24 25 26 27 28
[HKEY_LOCAL_MACHINE\A]
  "ok" 1 "1\x00"
  "after" 1 "still read\x00"
[HKEY_LOCAL_MACHINE\D]
  "d" 4 "\x01\x00\x00\x00"
)"},
      {"a continued value is one line: its own lines are never taken for values",
       "REGEDIT4\n"                 // 1
       "[HKEY_LOCAL_MACHINE\\A]\n"  // 2
       "\"h\"=hex:01,zz,\\\n"       // 3
       "  02,03\n"                  // 4
       "\"next\"=hex:01,\\\n"       // 5
       "  02\n"                     // 6
       "\"cut\"=hex:01,\\\n",       // 7: continued past the end
       R"(header ok
bad 3 7
[HKEY_LOCAL_MACHINE\A]
  "next" 3 "\x01\x02"
)"},
      {"a key named twice is one key; a value named twice keeps its place and first spelling",
       "REGEDIT4\n"
       "[HKEY_LOCAL_MACHINE\\A]\n"
       "\"One\"=\"1\"\n"
       "\"Two\"=\"2\"\n"
       "[HKEY_LOCAL_MACHINE\\B]\n"
       "\"b\"=\"b\"\n"
       "[hkey_local_machine\\a]\n"
       "\"ONE\"=dword:1\n"
       "\"three\"=\"3\"\n",
       R"(header ok
[HKEY_LOCAL_MACHINE\A]
  "One" 4 "\x01\x00\x00\x00"
  "Two" 1 "2\x00"
  "three" 1 "3\x00"
[HKEY_LOCAL_MACHINE\B]
  "b" 1 "b\x00"
)"},
      {"deletions: a key with its subkeys, a value",
       "REGEDIT4\n"                                  // 1
       "[HKEY_LOCAL_MACHINE\\A]\n"                   // 2
       "\"old\"=\"1\"\n"                             // 3
       "[HKEY_LOCAL_MACHINE\\A\\Sub]\n"              // 4
       "\"s\"=\"s\"\n"                               // 5
       "[HKEY_LOCAL_MACHINE\\AB]\n"                  // 6
       "\"ab\"=\"not below A\"\n"                    // 7
       "\"gone\"=\"x\"\n"                            // 8
       "\"GONE\"=-\n"                                // 9
       "\"never there\"=-\n"                         // 10
       "[-hkey_local_machine\\a]\n"                  // 11
       "\"lost\"=\"no key after a deletion\"\n"      // 12
       "[-HKEY_LOCAL_MACHINE\\Never]\n"              // 13
       "[HKEY_LOCAL_MACHINE\\A]\n"                   // 14
       "\"new\"=\"A again\"\n",                      // 15
       R"(header ok
bad 12
[HKEY_LOCAL_MACHINE\AB]
  "ab" 1 "not below A\x00"
[HKEY_LOCAL_MACHINE\A]
  "new" 1 "A again\x00"
)"},
      {"a UTF-16LE file: Windows' best fit, else '?' (\"??\" beyond the basic plane); an odd last byte is dropped",
       Utf16(u"Windows Registry Editor Version 5.00\r\n"
             u"\r\n"
             u"[HKEY_LOCAL_MACHINE\\Caf\u00e9\u0416]\r\n"
             u"\"\u20ac\"=\"\u0416 \U0001F600 \u00ff \u0100\u3000\uff21\"\r\n"
             u"\"p\"=hex(2):41,00,16,04,00,00\r\n") +
           "x",
       R"(header ok
[HKEY_LOCAL_MACHINE\Caf\xe9?]
  "\x80" 1 "? ?? \xff A A\x00"
  "p" 2 "A?\x00"
)"},
      {"a UTF-16LE file with the REGEDIT4 header keeps hex(2) as written",
       Utf16(u"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"p\"=hex(2):41,00\r\n"),
       R"(header ok
[HKEY_LOCAL_MACHINE\A]
  "p" 2 "A\x00"
)"},
      {"long lines are read whole",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"long\"=\"" + longText + "\"\n",
       "header ok\n[HKEY_LOCAL_MACHINE\\A]\n  \"long\" 1 \"" + longText + "\\x00\"\n"},
  };
}

TEST(RegistryFileTest, ParsesWhatTheRegistryEditorWrites) {
  for (const auto& c : ParseCases()) {
    EXPECT_EQ(Dump(ParseRegistryFile(c.bytes)), c.dump) << c.what;
  }
}

// Every key path a file's key lines name, and each of its parents, in the
// letter case written: the questions the lookup is asked below.
std::vector<std::string> KeyPathsOf(const std::string& text) {
  std::vector<std::string> paths = {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE\\Nowhere"};
  std::size_t at = 0;
  while ((at = text.find('[', at)) != std::string::npos) {
    std::size_t end = text.find_first_of("]\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string path = text.substr(at + 1, end - at - 1);
    if (!path.empty() && path[0] == '-') path.erase(0, 1);
    for (std::size_t slash = path.find('\\'); slash != std::string::npos; slash = path.find('\\', slash + 1))
      paths.push_back(path.substr(0, slash));
    paths.push_back(path);
    at = end;
  }
  return paths;
}

// The counter's lookup gives, for every key and value, what the full parse
// (the checker's) gives: the same keys, parents included, the same values
// in the same order, the same data.
TEST(RegistryFileTest, TheLookupAgreesWithTheFullParse) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& c : ParseCases()) files.emplace_back(c.what, c.bytes);
  files.emplace_back("a key removed and named again below its removed parent",
                     "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\B]\n\"v\"=\"1\"\n[-HKEY_LOCAL_MACHINE\\A\\B]\n"
                     "[HKEY_LOCAL_MACHINE\\A\\C]\n[-HKEY_LOCAL_MACHINE\\A\\C]\n[HKEY_LOCAL_MACHINE\\A\\B\\D]\n"
                     "\"v\"=\"2\"\n\"w\"=-\n\"w\"=\"3\"\n\"V\"=-\n\"v\"=\"4\"\n");
  files.emplace_back("no header: nothing", "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n");
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    const RegistryFile full = ParseRegistryFile(bytes);
    const platform::RegistryLookup lookup(bytes);
    for (const std::string& path : KeyPathsOf(bytes)) {
      SCOPED_TRACE(path);
      const platform::RegistryFileKey* key = full.header_ok ? FindRegistryKey(full, path) : nullptr;
      bool exists = key != nullptr;
      for (const auto& k : full.keys) {
        const std::string folded = FoldRegistryName(k.path);
        if (full.header_ok && folded.rfind(FoldRegistryName(path) + "\\", 0) == 0) exists = true;
      }
      EXPECT_EQ(lookup.KeyExists(path), exists);
      const std::vector<platform::RegistryValue> values = lookup.Values(path);
      const std::vector<platform::RegistryValue> none;
      const std::vector<platform::RegistryValue>& want = key != nullptr ? key->values : none;
      ASSERT_EQ(values.size(), want.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].name, want[i].name);
        EXPECT_EQ(values[i].type, want[i].type);
        EXPECT_EQ(values[i].data, want[i].data);
        platform::RegistryValue found;
        ASSERT_TRUE(lookup.FindValue(path, FoldRegistryName(want[i].name), found)) << want[i].name;
        EXPECT_EQ(found.type, want[i].type);
        EXPECT_EQ(found.data, want[i].data);
      }
      for (const char* name : {"v", "w", "gone", "lost", "h", "nosuchvalue"}) {
        platform::RegistryValue found;
        EXPECT_EQ(lookup.FindValue(path, name, found), key != nullptr && FindRegistryValue(*key, name) != nullptr)
            << name;
      }
    }
  }
}

TEST(RegistryFileTest, FindsKeysAndValuesWithoutRegardToLetterCase) {
  const RegistryFile file = ParseRegistryFile(
      "REGEDIT4\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\xe9]\n"
      "\"ServerRoot\"=\"1\"\n"
      "\"\xe6\x9a\"=\"2\"\n"
      "@=\"3\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\xe9\\Sub]\n");
  const auto* key = FindRegistryKey(file, "hkey_local_machine\\software\\CAF\xc9");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->path, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\xe9");
  EXPECT_NE(FindRegistryKey(file, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\xe9\\SUB"), nullptr);
  // A parent implied by a key line isn't a key of the file.
  EXPECT_EQ(FindRegistryKey(file, "HKEY_LOCAL_MACHINE\\SOFTWARE"), nullptr);
  EXPECT_EQ(FindRegistryKey(file, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf"), nullptr);

  const struct {
    const char* name;
    const char* data;  // nullptr: absent
  } values[] = {
      {"serverroot", "1"}, {"SERVERROOT", "1"}, {"\xc6\x8a", "2"}, {"", "3"}, {"ServerRoo", nullptr},
      {"ServerRoot ", nullptr},
  };
  for (const auto& v : values) {
    const auto* value = FindRegistryValue(*key, v.name);
    if (v.data == nullptr) {
      EXPECT_EQ(value, nullptr) << v.name;
    } else {
      ASSERT_NE(value, nullptr) << v.name;
      EXPECT_STREQ(reinterpret_cast<const char*>(value->data.data()), v.data) << v.name;
    }
  }
  // Letters only: characters with no case pair stay as they are.
  EXPECT_EQ(FoldRegistryName("aZ\xdf\xf7\xff\\1"), "AZ\xdf\xf7\x9f\\1");
}

// Whatever the bytes, the parse ends, and what it gives is consistent.
TEST(RegistryFileTest, SurvivesHostileBytes) {
  std::vector<std::string> inputs = {
      "\xff\xfe",
      "\xff\xfe\x41",
      std::string(64, '\0'),
      "REGEDIT4\n" + std::string(16, '\0') + "\n[",
      "REGEDIT4\n[",
      "REGEDIT4\n[]\n[-]\n[-\n]\n[\\]",
      "REGEDIT4\n\"",
      "REGEDIT4\n\"\\",
      "REGEDIT4\n@",
      "REGEDIT4\n@=",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=hex:\\",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=hex(ffffffff):\n@=hex(100000000):\n@=hex():\n@=hex(",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=dword:\n@=dword\n@=\"\\\"",
      "REGEDIT4\r\r\r\n\r",
      "REGEDIT4\n[A]\n@=hex:" + std::string(1 << 20, '\\'),
      "REGEDIT4\n[A]\n\"" + std::string((1 << 20) + 1, '\\'),
      "REGEDIT4\n[A]\n@=hex:" + std::string(1 << 16, ',') + "\n",
      Utf16(u"Windows Registry Editor Version 5.00\n[A]\n@=hex(2):01\n\"\xd800\"=\"\xdc00\xd800\"\n"),
  };
  // And a good many made at random from the pieces that the parser cares about.
  const std::string pieces[] = {"REGEDIT4", "Windows Registry Editor Version 5.00", "\n", "\r\n", "\r", "[",
                                "]", "[-", "\\", "\"", "@", "=", "-", "hex", "hex(", ")", ":", "dword:",
                                ",", "0", "f", "g", ";", " ", "\t", "A", "HKEY_LOCAL_MACHINE", "\xff\xfe",
                                std::string(1, '\0'), "\xe9"};
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = next() % 2 ? "REGEDIT4\n" : "";
    for (unsigned n = next() % 60; n > 0; --n) {
      bytes += pieces[next() % std::size(pieces)];
    }
    inputs.push_back(bytes);
  }

  for (const auto& bytes : inputs) {
    const RegistryFile file = ParseRegistryFile(bytes);
    int previous = 1;  // the header's line is judged by header_ok alone
    for (int n : file.bad_lines) {
      EXPECT_GT(n, previous) << Show(bytes);
      previous = n;
    }
    std::vector<std::string> paths;
    for (const auto& key : file.keys) {
      EXPECT_FALSE(key.path.empty()) << Show(bytes);
      const std::string folded = FoldRegistryName(key.path);
      for (const auto& other : paths) EXPECT_NE(other, folded) << Show(bytes);
      paths.push_back(folded);
      std::vector<std::string> names;
      for (const auto& value : key.values) {
        const std::string name = FoldRegistryName(value.name);
        for (const auto& other : names) EXPECT_NE(other, name) << Show(bytes);
        names.push_back(name);
      }
    }
  }
}

}  // namespace
