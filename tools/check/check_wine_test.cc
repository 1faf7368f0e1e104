// lumeno-check.exe under Wine: the registry it reads is the machine's own,
// here a Wine prefix's, imported from the same .reg text as the counter's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tools/check/check.h"
#include "tools/testing/e2e.h"
#include "tools/testing/e2e_wine.h"
#include "tools/testing/test.h"

namespace {

// A path as the report quotes it.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + "\"";
}

class CheckWineTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::WineRunner().Available(&why)) GTEST_SKIP() << why;
    checker_ = e2e::WindowsBuildFile("tools/check/lumeno-check.exe");
    if (!testkit::Exists(checker_)) GTEST_SKIP() << "the Windows build has no " << checker_;
    site_ = std::make_unique<e2e::Site>(e2e::WineRunner());
    testkit::WriteFile(site_->LogPath(), "41 192.0.2.7 01/05/02 09:30:12\r\n");
    testkit::WriteFile(site_->TemplatePath(), "<p>^ ~~~~~</p>");
    dataFile_ = site_->WriteDataFile("192.0.2.1");
  }

  std::string Win(const std::string& hostPath) const { return e2e::WineRunner().ProgramPath(hostPath); }

  // Its report, with the line ends of a Windows console turned into LF.
  e2e::RunResult Check(bool asNobody = false) {
    e2e::RunOptions options;
    options.unprivileged = asNobody;
    e2e::RunResult run = e2e::RunWindowsProgram({checker_, Win(dataFile_)}, options);
    std::string out;
    for (std::size_t i = 0; i < run.out.size(); ++i) {
      if (!(run.out[i] == '\r' && i + 1 < run.out.size() && run.out[i + 1] == '\n')) out += run.out[i];
    }
    run.out = out;
    return run;
  }

  std::string checker_, dataFile_;
  std::unique_ptr<e2e::Site> site_;
};

TEST_F(CheckWineTest, AGoodSetUpIsReadFromTheMachinesRegistry) {
  const auto run = Check();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string root = Win(site_->root);
  const std::string expected[] = {
      "Registry: the machine's own, read as the counter reads it\n",
      "  [HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\n",
      "    \"ServerRoot\" = " + Quoted(root) + "\n",
      "  [HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\MultiHome\\HostName]\n",
      "ServerRoot: " + Quoted(root) + "\n",
      "Document directory: " + Quoted(root + "htdocs/counter/") + "\n",
      "  present, 32 bytes\n",
      "  as read: count 41, host \"192.0.2.7\", date \"01/05/02\", time \"09:30:12\"\n",
      "  counter marker \"~~~~~\" at byte 5\n",
      "No problem found.\n",
  };
  for (const auto& line : expected) EXPECT_NE(run.out.find(line), std::string::npos) << line << "in:\n" << run.out;
  EXPECT_EQ(run.out.find("PROBLEM"), std::string::npos) << run.out;
}

TEST_F(CheckWineTest, EveryBrokenSetUpGetsItsLineAndCode) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    int code;
    std::string line;  // the start of the first problem line, COUNTER for the counter's directory
    bool asNobody = false;
  };
  const std::string counter = "COUNTER";
  const Case cases[] = {
      {"no registry key", [&] { site_->SetRegistry("Windows Registry Editor Version 5.00\r\n"); }, check::kNoRegistry,
       "PROBLEM: no registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion: "},
      {"no such directory",
       [&] { std::filesystem::remove_all(site_->counter); }, check::kNoDirectory,
       "PROBLEM: no such directory: \"COUNTER\""},
      {"a log that is a directory",
       [&] {
         std::filesystem::remove(site_->LogPath());
         std::filesystem::create_directory(site_->LogPath());
       },
       check::kLogNotWritable, "PROBLEM: the hit log \"" + counter + "/access.dat\" is a directory"},
      // Root writes a read-only file all the same, under Wine too: as nobody.
      {"a read-only log", [&] { ::chmod(site_->LogPath().c_str(), 0444); }, check::kLogNotWritable,
       "PROBLEM: the hit log \"" + counter + "/access.dat\" can't be opened for writing: ", true},
      {"no template", [&] { std::filesystem::remove(site_->TemplatePath()); }, check::kNoTemplate,
       "PROBLEM: no template \"" + counter + "/pagcnt.html\" ("},
      {"no counter marker", [&] { testkit::WriteFile(site_->TemplatePath(), "~~~~~ ^ only"); }, check::kNoCounterMarker,
       "PROBLEM: the template has no counter marker \"~~~~~\" after its first \"^\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_ = std::make_unique<e2e::Site>(e2e::WineRunner());
    testkit::WriteFile(site_->LogPath(), "41 192.0.2.7 01/05/02 09:30:12\r\n");
    testkit::WriteFile(site_->TemplatePath(), "<p>^ ~~~~~</p>");
    dataFile_ = site_->WriteDataFile("192.0.2.1");
    c.breakIt();
    const std::string logBefore = testkit::Exists(site_->LogPath()) ? testkit::ReadFile(site_->LogPath()) : "";
    const auto run = Check(c.asNobody);
    EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
    std::string line = c.line;
    if (const std::size_t at = line.find("COUNTER"); at != std::string::npos)
      line.replace(at, 7, Win(site_->root) + "htdocs/counter");
    EXPECT_NE(run.out.find("\n" + line), std::string::npos) << line << "\nin:\n" << run.out;
    if (testkit::Exists(site_->LogPath()) && !std::filesystem::is_directory(site_->LogPath())) {
      EXPECT_EQ(testkit::ReadFile(site_->LogPath()), logBefore) << "the checker changed the log";
    }
  }
}

// The registry settings shipped for IIS, as the counter would read them.
TEST_F(CheckWineTest, TheIisRegistryExampleNamesTheDefaultSite) {
  site_->SetRegistry(testkit::ReadFile(LUMENO_TEST_EXAMPLES "/iis/registry.reg"));
  const auto run = Check();
  EXPECT_NE(run.out.find("ServerRoot: \"C:\\\\inetpub\\\\\"\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Document directory: \"C:\\\\inetpub\\\\wwwroot/counter/\"\n"), std::string::npos) << run.out;
  // No such site in the test's prefix.
  EXPECT_EQ(run.exitCode, check::kNoDirectory) << run.out;
}

}  // namespace
