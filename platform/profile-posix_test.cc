#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/testing/as_nobody.h"

namespace {

constexpr char kGuard = '#';
constexpr std::size_t kGuardBytes = 16;

// Text of n characters whose every position differs from its neighbours, so
// that a cut at the wrong place can't pass for the right one.
std::string Pattern(std::size_t n, char first) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 23);
  return s;
}

struct Read {
  std::string text;
  DWORD count;
};

// Calls the reader with a buffer of exactly `size` bytes followed by guard
// bytes, and checks what every call must keep: the guard untouched, the text
// NUL-terminated inside the buffer, the count its length.
Read ReadValue(const char* section, const char* key, DWORD size, const std::string& path,
               const char* fallback = nullptr) {
  std::vector<char> buffer(size + kGuardBytes, kGuard);
  const DWORD count = GetPrivateProfileStringA(section, key, fallback, buffer.data(), size, path.c_str());
  for (std::size_t i = size; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "written past the buffer at " << i;
  }
  if (size == 0) return Read{"", count};
  EXPECT_LT(count, size);
  const std::size_t length = strnlen(buffer.data(), size);
  EXPECT_LT(length, size) << "not NUL-terminated";
  EXPECT_EQ(length, count) << "count differs from the text placed";
  return Read{std::string(buffer.data(), length), count};
}

class GetPrivateProfileStringTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = testing::TempDir();
    if (base.empty() || base.back() != '/') base += '/';
    std::string pattern = base + "profile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      std::fclose(f);
    }
    return path;
  }

  std::string dir_;
};

// Text in UTF-16 with the byte-order mark of its order (none: no mark).
enum class Order { kLittle, kBig, kLittleNoMark };
std::string Utf16(const std::u16string& text, Order order = Order::kLittle) {
  std::string out = order == Order::kLittle ? "\xff\xfe" : order == Order::kBig ? "\xfe\xff" : "";
  for (char16_t u : text) {
    const char low = static_cast<char>(u & 0xFF);
    const char high = static_cast<char>(u >> 8);
    if (order == Order::kBig) {
      out += high;
      out += low;
    } else {
      out += low;
      out += high;
    }
  }
  return out;
}

enum class Where { kFile, kNoFile, kDirectory, kEmptyPath };

struct Case {
  const char* what;
  std::string file;
  const char* section;
  const char* key;
  std::string expected;
  DWORD size = 256;
  const char* fallback = nullptr;
  Where where = Where::kFile;
};

std::vector<Case> Cases() {
  const std::string request = "[CGI]\r\nServer Name=" + Pattern(300, 'A') + "\r\nExecutable Path=" + Pattern(600, 'B') +
                              "\r\nRemote Address=" + Pattern(200, 'C') + "\r\nRemote Host=" + Pattern(200, 'D') +
                              "\r\n[System]\r\nOutput File=" + Pattern(300, 'E') + "\r\n";
  const std::string longLine = "[CGI]\nJunk=" + std::string(100000, 'j') + "\nExecutable Path=" + Pattern(70000, 'F') +
                               "\nServer Name=after\n";
  using namespace std::string_literals;
  return {
      {"section and key in lower case", "[cgi]\nserver name=a\n", "CGI", "Server Name", "a"},
      {"section and key in upper case", "[CgI]\nSERVER NAME=b\n", "CGI", "Server Name", "b"},
      {"asked for in other case", "[CGI]\nServer Name=c\n", "cgi", "sERVER nAME", "c"},

      {"Server Name cut to 255", request, "CGI", "Server Name", Pattern(255, 'A'), 256},
      {"Output File cut to 255", request, "System", "Output File", Pattern(255, 'E'), 256},
      {"Executable Path cut to 511", request, "CGI", "Executable Path", Pattern(511, 'B'), 512},
      {"Remote Address cut to 127", request, "CGI", "Remote Address", Pattern(127, 'C'), 128},
      {"Remote Host cut to 127", request, "CGI", "Remote Host", Pattern(127, 'D'), 128},
      {"exactly size - 1 kept whole", "[CGI]\nRemote Host=" + Pattern(127, 'G') + "\n", "CGI", "Remote Host",
       Pattern(127, 'G'), 128},
      {"cut after unquoting", "[CGI]\nRemote Host=\"abcdef\"\n", "CGI", "Remote Host", "abc", 4},
      {"size 1 holds only the NUL", "[CGI]\nRemote Host=h\n", "CGI", "Remote Host", "", 1},

      {"no file", "", "CGI", "Server Name", "", 256, nullptr, Where::kNoFile},
      {"a directory", "", "CGI", "Server Name", "", 256, nullptr, Where::kDirectory},
      {"empty path", "", "CGI", "Server Name", "", 256, nullptr, Where::kEmptyPath},
      {"no file gives the default", "", "CGI", "Server Name", "dflt", 256, "dflt", Where::kNoFile},
      {"missing section", "[Other]\nServer Name=x\n", "CGI", "Server Name", ""},
      {"missing key", "[CGI]\nRemote Host=h\n", "CGI", "Server Name", ""},
      {"missing key gives the default", "[CGI]\nRemote Host=h\n", "CGI", "Server Name", "dflt", 256, "dflt"},
      {"empty value", "[CGI]\nRemote Host=\nRemote Address=a\n", "CGI", "Remote Host", ""},
      {"empty value is found, not defaulted", "[CGI]\nRemote Host=\n", "CGI", "Remote Host", "", 256, "dflt"},
      {"Output File in CGI isn't in System", "[CGI]\nOutput File=/tmp/out\n[System]\nGateway=x\n", "System",
       "Output File", ""},
      {"Output File taken from System only", "[CGI]\nOutput File=wrong\n[System]\nOutput File=right\n", "System",
       "Output File", "right"},
      {"key before any section", "Server Name=x\n[CGI]\nRemote Host=h\n", "CGI", "Server Name", ""},

      {"double quotes removed", "[CGI]\nServer Name=\"quoted value\"\n", "CGI", "Server Name", "quoted value"},
      {"single quotes removed", "[CGI]\nServer Name='single'\n", "CGI", "Server Name", "single"},
      {"unmatched quotes kept", "[CGI]\nServer Name=\"mixed'\n", "CGI", "Server Name", "\"mixed'"},
      {"a lone quote kept", "[CGI]\nServer Name=\"\n", "CGI", "Server Name", "\""},
      {"empty quotes", "[CGI]\nServer Name=\"\"\n", "CGI", "Server Name", ""},
      {"only the outer pair removed", "[CGI]\nServer Name=\"a\"b\"\n", "CGI", "Server Name", "a\"b"},
      {"quotes not around the whole value", "[CGI]\nServer Name=x\"y\"\n", "CGI", "Server Name", "x\"y\""},
      {"blanks inside quotes kept", "[CGI]\nServer Name=  \" padded \"  \n", "CGI", "Server Name", " padded "},

      {"CR-only lines", "[CGI]\rServer Name=a\rRemote Host=b\r", "CGI", "Remote Host", "b"},
      {"CR-only lines, first key", "[CGI]\rServer Name=a\rRemote Host=b\r", "CGI", "Server Name", "a"},
      {"CR LF leaves no CR in the value", "[CGI]\r\nServer Name=a\r\n", "CGI", "Server Name", "a"},
      {"LF-only lines", "[CGI]\nServer Name=a\n", "CGI", "Server Name", "a"},
      {"last line without a line end", "[CGI]\nServer Name=end", "CGI", "Server Name", "end"},
      {"byte-order mark skipped", "\xEF\xBB\xBF[CGI]\r\nServer Name=bom\r\n", "CGI", "Server Name", "bom"},

      {"first of two keys", "[CGI]\nServer Name=first\nserver name=second\n", "CGI", "Server Name", "first"},
      {"second section of a name not read", "[CGI]\nRemote Host=h\n[cgi]\nServer Name=late\n", "CGI",
       "Server Name", ""},
      {"first section of a name read", "[CGI]\nServer Name=first\n[System]\n[CGI]\nServer Name=second\n", "CGI",
       "Server Name", "first"},

      {"comment lines", "[CGI]\n;Server Name=hidden\n \t; Server Name=hidden2\nServer Name=shown\n", "CGI",
       "Server Name", "shown"},
      {"commented section", ";[CGI]\nServer Name=x\n", "CGI", "Server Name", ""},
      {"a comment names no key", "[CGI]\n;Server Name=hidden\n", "CGI", ";Server Name", ""},

      {"no '=' names a key with empty value", "[CGI]\n  Server Name  \nServer Name=later\n", "CGI", "Server Name",
       "", 256, "dflt"},

      {"NUL ends its line", "[CGI]\nServer Name=ab\0cd\nRemote Host=h\n"s, "CGI", "Server Name", "ab"},
      {"line after a NUL read", "[CGI]\nServer Name=ab\0cd\nRemote Host=h\n"s, "CGI", "Remote Host", "h"},
      {"NUL inside a key", "[CGI]\nServer\0 Name=x\n"s, "CGI", "Server Name", ""},

      {"blanks trimmed, rest of section line ignored",
       " \t[ CGI ]\t; trailing\n\t Server Name \t=\t value with  inner \t\n", "CGI", "Server Name",
       "value with  inner"},
      {"blanks inside a key matter", "[CGI]\nServerName=x\nServer  Name=y\n", "CGI", "Server Name", ""},
      {"later '=' belong to the value", "[CGI]\nExecutable Path = /a=b = c\n", "CGI", "Executable Path",
       "/a=b = c", 512},
      {"bytes above 127 passed through", "[CGI]\nServer Name=caf\xE9 \xC3\xA9t\xE9\xFF\n", "CGI", "Server Name",
       "caf\xE9 \xC3\xA9t\xE9\xFF"},
      {"no case folding above 127", "[\xC9T\xC9]\nServer Name=x\n", "\xE9t\xE9", "Server Name", ""},
      {"line after a 100000-character line", longLine, "CGI", "Server Name", "after"},

      // A byte-order mark: read as the characters it announces, each value
      // handed over in Windows-1252 as Windows converts it. The answers are
      // those of the Windows reader, asked under Wine.
      {"UTF-8 with a mark", "\xEF\xBB\xBF[CGI]\r\nRemote Host=caf\xC3\xA9 \xE2\x82\xAC x\r\n", "CGI", "Remote Host",
       "caf\xE9 \x80 x"},
      {"UTF-8 with a mark, a lone byte E9", "\xEF\xBB\xBF[CGI]\r\nRemote Host=caf\xE9\r\n", "CGI", "Remote Host",
       "caf?"},
      {"UTF-16LE with a mark", Utf16(u"[CGI]\r\nRemote Host=caf\u00e9 \u20ac x\r\n"), "CGI", "Remote Host",
       "caf\xE9 \x80 x"},
      {"UTF-16BE with a mark", Utf16(u"[CGI]\r\nRemote Host=caf\u00e9 \u20ac x\r\n", Order::kBig), "CGI",
       "Remote Host", "caf\xE9 \x80 x"},
      {"UTF-16LE without a mark reads nothing",
       Utf16(u"[CGI]\r\nRemote Host=caf\u00e9 \u20ac x\r\n", Order::kLittleNoMark), "CGI", "Remote Host", ""},
      {"Windows-1252 without a mark", "[CGI]\r\nRemote Host=caf\xE9 \x80 x\r\n", "CGI", "Remote Host",
       "caf\xE9 \x80 x"},

      {"best fit, else a question mark, two beyond the basic plane",
       "\xEF\xBB\xBF[CGI]\nRemote Host=\xC4\x80\xEF\xBC\xA1 \xD0\x96 \xF0\x9F\x98\x80\n", "CGI", "Remote Host",
       "AA ? ??"},
      {"UTF-16: a pair is two question marks, a lone half one", Utf16(u"[CGI]\nRemote Host=\xd83d\xde00 \xde00\n"), "CGI",
       "Remote Host", "?? ?"},
      {"ill-formed UTF-8: one '?' a piece",
       "\xEF\xBB\xBF[CGI]\nRemote Host=\xE2\x82x\xC0\x80x\xED\xA0\x80x\xF4\x90\x80\x80\n", "CGI", "Remote Host",
       "?x??x??x???"},
      {"ill-formed UTF-8 at the end of the file", "\xEF\xBB\xBF[CGI]\nRemote Host=a\xC3", "CGI", "Remote Host",
       "a?"},
      {"blanks trimmed before the conversion: U+3000 isn't one",
       "\xEF\xBB\xBF[CGI]\nRemote Host= \xE3\x80\x80\"x\"\xE3\x80\x80 \n", "CGI", "Remote Host", " \"x\" "},
      {"quotes removed around converted text", "\xEF\xBB\xBF[CGI]\nRemote Host=\"\xC3\xA9\"\n", "CGI",
       "Remote Host", "\xE9"},
      {"a name in Windows-1252 matches its character", "\xEF\xBB\xBF[\xC3\xA9]\nk=x\n", "\xE9", "k", "x"},
      {"no case folding of other letters", "\xEF\xBB\xBF[\xC3\xA9]\nk=x\n", "\xC9", "k", ""},
      {"a best fit is no match for a name", "\xEF\xBB\xBF[CGI]\n\xC4\x80=x\nA=plain\n", "CGI", "A", "plain"},
      {"UTF-16: NUL ends its line", Utf16(u"[CGI]\nRemote Host=a\0b\n"s), "CGI", "Remote Host", "a"},
      {"UTF-16: a dangling last byte is a character", Utf16(u"[CGI]\nRemote Host=ab") + "c", "CGI", "Remote Host",
       "abc"},
      {"a second mark is a character: no section", "\xEF\xBB\xBF\xEF\xBB\xBF[CGI]\nRemote Host=x\n", "CGI",
       "Remote Host", ""},
      {"cut after the conversion", "\xEF\xBB\xBF[CGI]\nRemote Host=\xC4\x80\xC4\x80\xC4\x80\xC4\x80\n", "CGI",
       "Remote Host", "AAA", 4},
      {"70000-character value cut", longLine, "CGI", "Executable Path", Pattern(511, 'F'), 512},
  };
}

TEST_F(GetPrivateProfileStringTest, ReadsAsTheWindowsReaderDoes) {
  int n = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    std::string path;
    switch (c.where) {
      case Where::kFile:
        path = Write("case" + std::to_string(n++) + ".ini", c.file);
        break;
      case Where::kNoFile:
        path = dir_ + "/absent.ini";
        break;
      case Where::kDirectory:
        path = dir_;
        break;
      case Where::kEmptyPath:
        break;
    }
    const Read r = ReadValue(c.section, c.key, c.size, path, c.fallback);
    EXPECT_EQ(r.text, c.expected);
    EXPECT_EQ(r.count, c.expected.size());
  }
}

TEST_F(GetPrivateProfileStringTest, UnusedArgumentsGiveNothing) {
  const std::string path = Write("data.ini", "[CGI]\nServer Name=www.example\n");

  char untouched[4] = {kGuard, kGuard, kGuard, kGuard};
  EXPECT_EQ(GetPrivateProfileStringA("CGI", "Server Name", nullptr, untouched, 0, path.c_str()), 0u);
  EXPECT_EQ(untouched[0], kGuard) << "size 0 must write nothing";

  // Name lists are never asked for: the empty text, not the names.
  EXPECT_EQ(ReadValue(nullptr, "Server Name", 256, path).text, "");
  EXPECT_EQ(ReadValue("CGI", nullptr, 256, path).text, "");

  std::vector<char> buffer(8, kGuard);
  EXPECT_EQ(GetPrivateProfileStringA("CGI", "Server Name", nullptr, buffer.data(), 8, nullptr), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(GetPrivateProfileStringTest, DefaultIsCutAndLosesTrailingBlanks) {
  const std::string path = Write("data.ini", "[CGI]\nServer Name=www.example\n");
  EXPECT_EQ(ReadValue("CGI", "Server Name", 256, path, "dflt").text, "www.example");
  EXPECT_EQ(ReadValue("CGI", "Remote Host", 256, path, "dflt  \t").text, "dflt");
  EXPECT_EQ(ReadValue("CGI", "Remote Host", 3, path, "dflt").text, "df");
}

TEST_F(GetPrivateProfileStringTest, LeavesTheFileAsItWas) {
  const std::string bytes = "[CGI]\r\nServer Name=www.example\r\n[System]\r\nOutput File=out.htm\r\n";
  const std::string path = Write("data.ini", bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);  // a read-write open would fail here
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  EXPECT_EQ(ReadValue("CGI", "Server Name", 256, path).text, "www.example");
  EXPECT_EQ(ReadValue("System", "Output File", 256, path).text, "out.htm");
  EXPECT_EQ(ReadValue("CGI", "Remote Host", 128, path).text, "");

  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode, before.st_mode);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string now(bytes.size() + 1, '\0');
  now.resize(std::fread(now.data(), 1, now.size(), f));
  std::fclose(f);
  EXPECT_EQ(now, bytes);
}

// As nobody when the suite runs as root, who reads a file of any mode; the
// readable control beside it shows that only the file's mode stops the read.
TEST_F(GetPrivateProfileStringTest, FileWithoutReadRightReadsAsEmpty) {
  const std::string path = Write("data.ini", "[CGI]\nServer Name=www.example\n");
  const std::string control = Write("control.ini", "[CGI]\nServer Name=www.example\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ASSERT_EQ(::chmod(control.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string why = testkit::AsNobody([&] {
    ASSERT_NE(::access(path.c_str(), R_OK), 0) << "the file stays readable";
    EXPECT_EQ(ReadValue("CGI", "Server Name", 256, control).text, "www.example");
    const Read r = ReadValue("CGI", "Server Name", 256, path);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.count, 0u);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST_F(GetPrivateProfileStringTest, SeesAFileRewrittenAtTheSamePath) {
  // Same length, written at once: nothing remembered of the first version.
  const std::string path = Write("data.ini", "[CGI]\nServer Name=one.example\n");
  EXPECT_EQ(ReadValue("CGI", "Server Name", 256, path).text, "one.example");
  Write("data.ini", "[CGI]\nServer Name=two.example\n");
  EXPECT_EQ(ReadValue("CGI", "Server Name", 256, path).text, "two.example");
}

TEST_F(GetPrivateProfileStringTest, BinaryFilesAreReadSafely) {
  // Bytes of every value, line ends and brackets among them, in files of
  // several lengths; ReadValue checks the buffer and the count of each read.
  std::uint32_t state = 12345;
  for (std::size_t length : {1u, 3u, 64u, 4096u, 70000u}) {
    std::string bytes(length, '\0');
    for (char& b : bytes) {
      state = state * 1103515245u + 12345u;
      b = static_cast<char>(state >> 24);
    }
    const std::string path = Write("binary" + std::to_string(length), "[CGI]\n" + bytes);
    SCOPED_TRACE(length);
    ReadValue("CGI", "Server Name", 256, path);
    ReadValue("CGI", "Executable Path", 512, path);
    ReadValue("CGI", "Remote Host", 128, path);
    ReadValue("System", "Output File", 256, path);
  }
}

}  // namespace
