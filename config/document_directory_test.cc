#include "config/document_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tools/testing/test.h"

namespace {

const std::string kBase = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion";

// A registry file built from the parts a test names; an empty optional part
// is left out altogether.
struct Settings {
  const char* serverRoot = nullptr;
  const char* docMap = nullptr;
  std::vector<std::pair<std::string, std::string>> hostNames;
  std::vector<std::pair<std::string, std::string>> urlPrefixes;

  std::string Text() const {
    std::string reg = "REGEDIT4\n\n[" + kBase + "]\n";
    if (serverRoot) reg += "\"ServerRoot\"=" + testkit::RegQuoted(serverRoot) + "\n";
    reg += "\n[" + kBase + "\\DocMap]\n";
    if (docMap) reg += "\"/\"=" + testkit::RegQuoted(docMap) + "\n";
    if (!hostNames.empty()) {
      reg += "\n[" + kBase + "\\MultiHome\\HostName]\n";
      for (const auto& [name, data] : hostNames) reg += testkit::RegQuoted(name) + "=" + testkit::RegQuoted(data) + "\n";
    }
    if (!urlPrefixes.empty()) {
      reg += "\n[" + kBase + "\\MultiHome\\URLPrefix]\n";
      for (const auto& [name, data] : urlPrefixes) reg += testkit::RegQuoted(name) + "=" + testkit::RegQuoted(data) + "\n";
    }
    return reg;
  }
};

class DocumentDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/lumeno-reg-XXXXXX";
    const int fd = ::mkstemp(templ);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = templ;
    ::setenv("LUMENO_REGISTRY", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unsetenv("LUMENO_REGISTRY");
    platform::ResetRegistryForTesting();
  }

  std::string Resolve(const Settings& settings, const char* serverName, const char* executablePath) {
    return ResolveWith(settings.Text(), serverName, executablePath);
  }

  // The same on the bytes of a registry file.
  std::string ResolveWith(const std::string& text, const char* serverName, const char* executablePath) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    platform::ResetRegistryForTesting();
    RequestContext context{};
    std::snprintf(context.szServerName, sizeof context.szServerName, "%s", serverName);
    std::snprintf(context.szExecutablePath, sizeof context.szExecutablePath, "%s", executablePath);
    char dir[kDocDirSize];
    std::memset(dir, 'Z', sizeof dir);
    found_ = ResolveDocumentDirectory(context, dir);
    return dir;
  }

  std::string path_;
  bool found_ = false;  // what the last Resolve returned
};

Settings WorkedExample() {
  Settings s;
  s.serverRoot = "C:\\WebSrv\\";
  s.docMap = "htdocs\\";
  s.hostNames = {{"1", "main"}, {"2", "sales"}};
  s.urlPrefixes = {{"2", "/sales"}};
  return s;
}

// A registry file with only these two values, each left out when nullptr.
std::string Registry(const char* serverRoot, const char* docMap) {
  Settings s;
  s.serverRoot = serverRoot;
  s.docMap = docMap;
  return s.Text();
}

TEST_F(DocumentDirectoryTest, ComposesTheDirectoryFromTheServersSettings) {
  const std::string longData(300, 'x');
  const std::string longServerName = longData.substr(0, 255);
  struct Case {
    const char* what;
    Settings settings;
    const char* serverName;
    const char* executablePath;
    const char* expected;
  } cases[] = {
      {"worked example", WorkedExample(), "sales", "/counter/lumeno.exe", "C:\\WebSrv\\htdocs/sales/counter/"},
      {"matching value without a URL prefix", WorkedExample(), "main", "/counter/lumeno.exe",
       "C:\\WebSrv\\htdocs/counter/"},
      {"DocMap with a drive letter replaces the root",
       [] { auto s = WorkedExample(); s.docMap = "D:\\Pages\\"; return s; }(), "sales", "/counter/lumeno.exe",
       "D:\\Pages/sales/counter/"},
      {"DocMap without a trailing separator loses its last letter",
       [] { auto s = WorkedExample(); s.docMap = "htdocs"; return s; }(), "nobody", "/counter/lumeno.exe",
       "C:\\WebSrv\\htdoc/counter/"},
      {"DocMap beginning with a separator is appended",
       [] { auto s = WorkedExample(); s.docMap = "\\htdocs\\"; return s; }(), "nobody", "/c/lumeno.exe",
       "C:\\WebSrv\\\\htdocs/c/"},
      {"DocMap of one character is appended", [] { auto s = WorkedExample(); s.docMap = "x"; return s; }(),
       "nobody", "/c/lumeno.exe", "C:\\WebSrv\\/c/"},
      {"empty DocMap is appended", [] { auto s = WorkedExample(); s.docMap = ""; return s; }(), "nobody",
       "/c/lumeno.exe", "C:\\WebSrv/c/"},
      {"missing DocMap, root with a drive letter",
       [] { auto s = WorkedExample(); s.docMap = nullptr; return s; }(), "nobody", "/counter/lumeno.exe",
       "C:\\WebSrv/counter/"},
      {"missing DocMap, POSIX root appended to itself",
       [] { Settings s; s.serverRoot = "/srv/web/"; return s; }(), "", "/counter/lumeno.exe",
       "/srv/web//srv/web/counter/"},
      {"missing ServerRoot: a drive-letter DocMap still gives a whole directory",
       [] { auto s = WorkedExample(); s.serverRoot = nullptr; s.docMap = "D:\\Pages\\"; return s; }(), "sales",
       "/counter/lumeno.exe", "D:\\Pages/sales/counter/"},
      {"server name compared with its letter case", WorkedExample(), "SALES", "/counter/lumeno.exe",
       "C:\\WebSrv\\htdocs/counter/"},
      {"the first of two matching values gives the prefix",
       [] {
         auto s = WorkedExample();
         s.hostNames = {{"1", "main"}, {"2", "sales"}, {"3", "sales"}};
         s.urlPrefixes = {{"3", "/three"}, {"2", "/two"}};
         return s;
       }(),
       "sales", "/c/lumeno.exe", "C:\\WebSrv\\htdocs/two/c/"},
      {"a match without URL prefix stops the lookup",
       [] {
         auto s = WorkedExample();
         s.hostNames = {{"1", "sales"}, {"2", "sales"}};
         s.urlPrefixes = {{"2", "/two"}};
         return s;
       }(),
       "sales", "/c/lumeno.exe", "C:\\WebSrv\\htdocs/c/"},
      {"an empty server name matches empty data",
       [] {
         auto s = WorkedExample();
         s.hostNames = {{"1", "main"}, {"9", ""}};
         s.urlPrefixes = {{"9", "/default"}};
         return s;
       }(),
       "", "/c/lumeno.exe", "C:\\WebSrv\\htdocs/default/c/"},
      {"over-long data never match, even when their start would",
       [&] {
         auto s = WorkedExample();
         s.hostNames = {{"1", longData}};
         s.urlPrefixes = {{"1", "/long"}};
         return s;
       }(),
       longServerName.c_str(), "/c/lumeno.exe", "C:\\WebSrv\\htdocs/c/"},
      {"the enumeration goes on past an over-long name",
       [] {
         auto s = WorkedExample();
         s.hostNames = {{std::string(300, 'n'), "sales"}, {"2", "sales"}};
         return s;
       }(),
       "sales", "/c/lumeno.exe", "C:\\WebSrv\\htdocs/sales/c/"},
      {"an empty URL prefix appends nothing",
       [] { auto s = WorkedExample(); s.urlPrefixes = {{"2", ""}}; return s; }(), "sales", "/c/lumeno.exe",
       "C:\\WebSrv\\htdocs/c/"},
      {"executable path of exactly the program name", WorkedExample(), "sales", "lumeno.exe",
       "C:\\WebSrv\\htdocs/sales"},
      {"executable path without a leading separator", WorkedExample(), "sales", "counter/lumeno.exe",
       "C:\\WebSrv\\htdocs/salescounter/"},
      {"executable path shorter than the program name appends nothing", WorkedExample(), "sales", "x.exe",
       "C:\\WebSrv\\htdocs/sales"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.settings, c.serverName, c.executablePath), c.expected) << c.what;
    EXPECT_TRUE(found_) << c.what;
  }
}

// Without a ServerRoot to start from, the directory would be the URL path
// alone (/tmp/lumeno.exe counting in /tmp/): there is none, unless a DocMap
// text with a drive letter replaces the start.
TEST_F(DocumentDirectoryTest, WithoutAServerRootThereIsNoDirectory) {
  const std::string reg = Registry(nullptr, "htdocs/");
  const std::string withRoot = Registry("/srv/web/", "htdocs/");
  struct Case {
    const char* what;
    std::string file;
    bool found;
  } cases[] = {
      {"nothing in the registry", Settings{}.Text(), false},
      {"no ServerRoot, a relative DocMap", reg, false},
      {"no ServerRoot, a DocMap that begins with a separator", Registry(nullptr, "/srv/web/"), false},
      {"a ServerRoot of 256 characters can't be read", Registry(std::string(256, 'r').c_str(), "htdocs/"),
       false},
      {"a registry file with a UTF-8 byte-order mark is not read", "\xEF\xBB\xBF" + withRoot, false},
      {"a registry file without its header is not read", withRoot.substr(withRoot.find('\n') + 1), false},
      {"an empty file", "", false},
      {"an empty ServerRoot is one that can be read", Registry("", "htdocs/"), true},
      {"no ServerRoot, a DocMap with a drive letter", Registry(nullptr, "D:\\Pages\\"), true},
      {"the same settings with a ServerRoot", withRoot, true},
  };
  for (const auto& c : cases) {
    const std::string dir = ResolveWith(c.file, "", "/tmp/lumeno.exe");
    EXPECT_EQ(found_, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(dir.substr(dir.size() - 5), "/tmp/") << c.what;
    } else {
      EXPECT_EQ(dir, "") << c.what;
    }
  }

  // A registry file that can't be read at all.
  ::unlink(path_.c_str());
  platform::ResetRegistryForTesting();
  RequestContext context{};
  std::snprintf(context.szExecutablePath, sizeof context.szExecutablePath, "/tmp/lumeno.exe");
  char dir[kDocDirSize] = "untouched";
  DocumentDirectoryTrace trace;
  EXPECT_FALSE(ResolveDocumentDirectory(context, dir, &trace));
  EXPECT_STREQ(dir, "");
  EXPECT_TRUE(trace.noServerRoot);
}

TEST_F(DocumentDirectoryTest, AnOverlongCompositionNeverOverrunsTheBuffer) {
  Settings s;
  const std::string root = "/" + std::string(253, 'r') + "/";
  const std::string docMap = std::string(254, 'd') + "/";
  s.serverRoot = root.c_str();
  s.docMap = docMap.c_str();
  const std::string executable = "/" + std::string(400, 'e') + "/lumeno.exe";
  const std::string dir = Resolve(s, "", executable.c_str());
  // Cut at the buffer's 511 characters: too long for a file name to follow.
  EXPECT_EQ(dir.size(), kDocDirSize - 1);
  EXPECT_EQ(dir.substr(0, root.size()), root);
}

TEST_F(DocumentDirectoryTest, AFailedReadLeavesTheCallersBufferAlone) {
  Resolve(WorkedExample(), "", "");
  char out[256] = "untouched";
  EXPECT_NE(ReadRegistryString("SOFTWARE\\Ostrel\\WebServer\\CurrentVersion", "NoSuchValue", out), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_NE(ReadRegistryString("SOFTWARE\\NoSuchKey", "ServerRoot", out), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(ReadRegistryString("SOFTWARE\\Ostrel\\WebServer\\CurrentVersion", "ServerRoot", out), 0);
  EXPECT_STREQ(out, "C:\\WebSrv\\");
}

}  // namespace
