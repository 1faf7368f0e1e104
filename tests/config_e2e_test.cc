// Where the counter keeps its files, as the server's settings say.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/testing/e2e_test_support.h"

namespace e2e {
namespace {

using DocumentDirectoryTest = BuildTest;

std::string Key(const std::string& tail) {
  return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion" + tail + "]\r\n";
}

TEST_P(DocumentDirectoryTest, EachSiteOfAServerCountsInItsOwnDirectory) {
  std::string reg = site_->StandardRegistry();
  reg += "\r\n" + Key("\\MultiHome\\HostName") + "\"1\"=\"www.example.org\"\r\n\"2\"=\"sales.example.org\"\r\n";
  reg += "\r\n" + Key("\\MultiHome\\URLPrefix") + "\"2\"=\"/sales\"\r\n";
  site_->SetRegistry(reg);
  const std::string sales = site_->root + "htdocs/sales/counter/";
  std::filesystem::create_directories(sales);
  testkit::WriteFile(site_->TemplatePath(), "main ~~~~~");
  testkit::WriteFile(sales + "pagcnt.html", "sales ~~~~~");

  const std::string data = site_->WriteDataFile("192.0.2.1", "", "main.ini");
  std::string salesData = testkit::ReadFile(data);
  salesData.replace(salesData.find("www.example.org"), 15, "sales.example.org");
  testkit::WriteFile(site_->root + "sales.ini", salesData);

  auto main1 = site_->RunDataFile(data);
  auto sales1 = site_->RunDataFile(site_->root + "sales.ini");
  ExpectQuiet(main1.run);
  ExpectQuiet(sales1.run);
  EXPECT_EQ(sales1.bytes.rfind(std::string(kHeader) + "sales          1<br>", 0), 0u) << sales1.bytes;
  auto main2 = site_->RunDataFile(data);
  EXPECT_EQ(main2.bytes.rfind(std::string(kHeader) + "main          2<br>", 0), 0u) << main2.bytes;
  EXPECT_EQ(testkit::ReadFile(sales + "access.dat").rfind("1 192.0.2.1 ", 0), 0u);
}

// Settings that lead nowhere usable: the run still ends quietly, with the
// header alone, and counts nowhere.
TEST_P(DocumentDirectoryTest, UnusableSettingsGiveTheHeaderAlone) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  struct Case {
    const char* what;
    std::string reg;
    std::string executablePath;
  } cases[] = {
      {"no registry file", "", "/counter/lumeno.exe"},
      {"a registry file of another program",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"a\"=\"b\"\r\n", "/counter/lumeno.exe"},
      {"a directory too long for the file names", site_->StandardRegistry(),
       "/" + std::string(480, 'd') + "/lumeno.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.reg.empty()) {
      std::filesystem::remove(site_->registry);
      runner_->UseRegistry(site_->registry);
    } else {
      site_->SetRegistry(c.reg);
    }
    testkit::WriteFile(site_->root + "case.ini",
              "[CGI]\r\nExecutable Path=" + c.executablePath + "\r\nRemote Address=192.0.2.1\r\n[System]\r\n"
              "Output File=" + runner_->ProgramPath(site_->OutputPath()) + "\r\n");
    ::unlink(site_->OutputPath().c_str());
    const auto response = site_->RunDataFile(site_->root + "case.ini");
    ExpectQuiet(response.run);
    EXPECT_EQ(response.bytes, kHeader);
    EXPECT_FALSE(testkit::Exists(site_->LogPath()));
  }
}

TEST_P(DocumentDirectoryTest, TheDataFileIsReadWhateverTheLetterCaseOfItsNames) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  const std::string data = site_->root + "lower.ini";
  testkit::WriteFile(data, "[cgi]\r\nexecutable path=/counter/lumeno.exe\r\nremote address=192.0.2.5\r\n"
                  "REMOTE HOST=visitor.example\r\n[SYSTEM]\r\noutput FILE=" +
                      runner_->ProgramPath(site_->OutputPath()) + "\r\n");
  const auto response = site_->RunDataFile(data);
  ExpectQuiet(response.run);
  EXPECT_NE(response.bytes.find("Current visitor:visitor.example"), std::string::npos) << response.bytes;
  EXPECT_EQ(testkit::ReadFile(site_->LogPath()).rfind("1 visitor.example ", 0), 0u);
}

// Text in UTF-16, behind the byte-order mark of its order unless told not.
std::string Utf16(const std::string& ascii, bool bigEndian, bool mark = true) {
  std::string out = !mark ? "" : bigEndian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) {
    if (bigEndian) out += '\0';
    out += c;
    if (!bigEndian) out += '\0';
  }
  return out;
}

// A data file that starts with a byte-order mark is read as the characters
// it encodes, and the values reach the program in Windows-1252, as Windows'
// own reader hands them over: "caf\xe9 \x80 x" for the visitor "café € x".
TEST_P(DocumentDirectoryTest, DataFilesInUnicodeAreReadAsWindowsReadsThem) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  const std::string head = "[CGI]\r\nExecutable Path=/counter/lumeno.exe\r\nRemote Address=192.0.2.7\r\n";
  const std::string tail = "\r\n[System]\r\nOutput File=" + runner_->ProgramPath(site_->OutputPath()) + "\r\n";
  // The visitor's text in each encoding, between the ASCII of head and tail.
  const auto utf16 = [&](const std::u16string& host, bool bigEndian, bool mark = true) {
    std::string out = Utf16(head + "Remote Host=", bigEndian, mark);
    for (char16_t u : host) {
      const char low = static_cast<char>(u & 0xFF);
      const char high = static_cast<char>(u >> 8);
      out += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return out + Utf16(tail, bigEndian, false);
  };
  const std::string cafe = "caf\xe9 \x80 x";
  const struct {
    const char* what;
    std::string file;
    std::string host;  // "": nothing read, so no output file and no hit
  } cases[] = {
      {"UTF-8 with a mark", "\xef\xbb\xbf" + head + "Remote Host=caf\xc3\xa9 \xe2\x82\xac x" + tail, cafe},
      {"UTF-8 with a mark, a lone byte E9", "\xef\xbb\xbf" + head + "Remote Host=caf\xe9" + tail, "caf?"},
      {"UTF-16LE with a mark", utf16(u"caf\u00e9 \u20ac x", false), cafe},
      {"UTF-16BE with a mark", utf16(u"caf\u00e9 \u20ac x", true), cafe},
      {"UTF-16LE without a mark", utf16(u"caf\u00e9 \u20ac x", false, false), ""},
      {"Windows-1252 without a mark", head + "Remote Host=" + cafe + tail, cafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(site_->OutputPath().c_str());
    ::unlink(site_->LogPath().c_str());
    testkit::WriteFile(site_->root + "unicode.ini", c.file);
    const auto response = site_->RunDataFile(site_->root + "unicode.ini");
    ExpectQuiet(response.run);
    if (c.host.empty()) {
      EXPECT_FALSE(response.exists);
      EXPECT_FALSE(testkit::Exists(site_->LogPath()));
      continue;
    }
    EXPECT_NE(response.bytes.find("Current visitor:" + c.host), std::string::npos) << response.bytes;
    EXPECT_EQ(testkit::ReadFile(site_->LogPath()).rfind("1 " + c.host + " ", 0), 0u) << testkit::ReadFile(site_->LogPath());
  }
}

// A registry file in UTF-16LE: its text reaches the program as the A-form
// registry calls of Windows hand it over, best fit included (U+0100 gives
// A, a fullwidth separator the separator).
TEST_P(DocumentDirectoryTest, RegistryTextInUnicodeIsHandedOverAsWindowsDoes) {
  const bool posix = runner_->Separator() == '/';
  std::string reg = site_->StandardRegistry();
  const std::string docMap = std::string("\"htdocs") + (posix ? "/" : "\\\\") + "\"";
  ASSERT_NE(reg.find(docMap), std::string::npos) << reg;
  std::u16string wide;
  for (std::size_t i = 0; i < reg.size(); ++i) {
    if (reg.compare(i, docMap.size(), docMap) == 0) {
      wide += posix ? u"\"h\u0100docs\uff0f\"" : u"\"h\u0100docs\uff3c\"";
      i += docMap.size() - 1;
    } else {
      wide += static_cast<char16_t>(static_cast<unsigned char>(reg[i]));
    }
  }
  std::string bytes = "\xff\xfe";
  for (char16_t u : wide) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  site_->SetRegistry(bytes);
  const std::string counter = site_->root + "hAdocs/counter/";
  std::filesystem::create_directories(counter);
  testkit::WriteFile(counter + "pagcnt.html", "~~~~~");

  const auto response = site_->Request("192.0.2.8");
  ExpectQuiet(response.run);
  EXPECT_NE(response.bytes.find("Current visitor:192.0.2.8"), std::string::npos) << response.bytes;
  EXPECT_EQ(testkit::ReadFile(counter + "access.dat").rfind("1 192.0.2.8 ", 0), 0u);
}

// Every file opened, read, created or changed in one directory (the
// directory itself listed included), as the kernel reports it.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS | IN_CREATE | IN_MODIFY) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // What was touched since the last call. The events of a process that has
  // ended are all queued by then: one read takes them.
  std::vector<std::string> Touched() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return names;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.push_back(event->len > 0 ? std::string(event->name) : std::string("(the directory)"));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Without a ServerRoot that can be read (and no DocMap with a drive letter
// to replace it), the URL path would be the whole directory: a visitor's
// "/tmp/lumeno.cgi" would count in /tmp. The request ends after the header
// instead: nothing counted, no file of the would-be directory opened.
TEST_P(DocumentDirectoryTest, WithoutAServerRootNoFileOfTheURLsDirectoryIsOpened) {
  const std::string planted = site_->root + "planted/";
  std::filesystem::create_directories(planted);
  testkit::WriteFile(planted + "pagcnt.html", "planted ~~~~~");
  testkit::WriteFile(planted + "access.dat", "7 192.0.2.1 01/01/02 00:00:00\r\n");
  std::string executablePath = runner_->ProgramPath(planted + "lumeno.exe");
  const std::string docMapKey = Key("\\DocMap");
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string withRoot = site_->StandardRegistry();
  const bool posix = runner_->Name() == "posix";

  enum class File { kText, kMissing, kTooBig, kUnreadable };
  const struct Case {
    const char* what;
    std::string reg;
    File file = File::kText;
    bool counts = false;
  } cases[] = {
      {"no registry", "", File::kMissing},
      {"no ServerRoot, no DocMap", header + Key(""), File::kText},
      {"no ServerRoot, a relative DocMap", header + Key("") + docMapKey + "\"/\"=\"planted/\"\r\n"},
      {"no ServerRoot, a DocMap that begins with a separator",
       header + Key("") + docMapKey + "\"/\"=" + testkit::RegQuoted(runner_->ProgramPath(planted)) + "\r\n"},
      {"a ServerRoot too long to be read",
       header + Key("") + "\"ServerRoot\"=\"" + std::string(300, 'r') + "\"\r\n"},
      {"a registry file with a UTF-8 byte-order mark", "\xef\xbb\xbf" + withRoot},
      {"a registry file too big to be read", withRoot, File::kTooBig},
      {"a registry file that can't be read", withRoot, File::kUnreadable},
      // The control: an empty ServerRoot can be read, and the URL path then
      // is the directory, as the settings say.
      {"an empty ServerRoot and DocMap", header + Key("") + "\"ServerRoot\"=\"\"\r\n" + docMapKey + "\"/\"=\"\"\r\n",
       File::kText, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the POSIX build keeps its registry in a file that can be too big
    // or unreadable.
    if (!posix && (c.file == File::kTooBig || c.file == File::kUnreadable)) continue;
    RunOptions options;
    std::filesystem::remove(site_->registry);
    if (c.file == File::kMissing) {
      runner_->UseRegistry(site_->registry);
    } else {
      site_->SetRegistry(c.reg);
    }
    if (c.file == File::kTooBig) {
      ASSERT_EQ(::truncate(site_->registry.c_str(), 65 << 20), 0);  // the rest is a hole
    } else if (c.file == File::kUnreadable) {
      ASSERT_EQ(::chmod(site_->registry.c_str(), 0), 0);
      ::chmod(site_->root.c_str(), 0777);  // the output file stays creatable
      options.unprivileged = true;
    }
    testkit::WriteFile(site_->root + "case.ini", "[CGI]\r\nExecutable Path=" + executablePath +
                                                    "\r\nRemote Address=192.0.2.9\r\n[System]\r\nOutput File=" +
                                                    runner_->ProgramPath(site_->OutputPath()) + "\r\n");
    ::unlink(site_->OutputPath().c_str());
    DirectoryWatch watch(planted);
    ASSERT_TRUE(watch.Ok()) << "inotify: " << std::strerror(errno);
    const auto response = site_->RunDataFile(site_->root + "case.ini", options);
    ExpectQuiet(response.run);
    const std::vector<std::string> touched = watch.Touched();
    if (c.counts) {
      EXPECT_NE(response.bytes.find("planted          8"), std::string::npos) << response.bytes;
      EXPECT_FALSE(touched.empty()) << "the watch saw nothing of a request that counted";
      testkit::WriteFile(planted + "access.dat", "7 192.0.2.1 01/01/02 00:00:00\r\n");
      continue;
    }
    EXPECT_EQ(response.bytes, kHeader);
    EXPECT_EQ(Joined(touched), "");
    EXPECT_EQ(testkit::ReadFile(planted + "access.dat"), "7 192.0.2.1 01/01/02 00:00:00\r\n");
    EXPECT_FALSE(testkit::Exists("/planted"));
  }
}

LUMENO_FOR_EVERY_BUILD(DocumentDirectoryTest);

}  // namespace
}  // namespace e2e
