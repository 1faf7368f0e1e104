// What only the Windows build can show, and what the two builds must agree
// on: real command lines, the resources that Windows reads, and the same
// bytes from the same requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "framework/exception.h"
#include "tools/testing/e2e.h"
#include "tools/testing/e2e_wine.h"
#include "tools/testing/test.h"

namespace e2e {

namespace {

void ExpectQuiet(const RunResult& run) {
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

#define SKIP_WITHOUT_WINE()                                      \
  do {                                                           \
    std::string why;                                             \
    if (!WineRunner().Available(&why)) GTEST_SKIP() << why;      \
  } while (false)

// The command line as a Windows server hands it over, program name
// included: only the real command line shows how the name is skipped.
TEST(WindowsCommandLine, TheDataFileIsTheFirstTokenAfterTheProgramName) {
  SKIP_WITHOUT_WINE();
  Runner& wine = WineRunner();
  Site site(wine);
  testkit::WriteFile(site.TemplatePath(), "~~~~~");
  const std::string exe = WindowsBuildFile("app/lumeno.exe");
  const std::string program = wine.ProgramPath(exe);
  const std::string data = wine.ProgramPath(site.WriteDataFile("192.0.2.9"));
  const std::string elsewhere = site.root + "other.html";
  // A name that is no file at all: what the program skips is the text, not a path.
  const std::string quotedWithBlanks = "\"C:\\Program Files\\Web Server\\cgi-win\\lumeno.exe\"";
  struct Case {
    const char* name;
    std::string line;
    bool served;
  } cases[] = {
      {"plain program name", program + " " + data, true},
      {"quoted program name with blanks", quotedWithBlanks + " " + data, true},
      {"quoted name followed directly by the path", quotedWithBlanks + data, true},
      {"quoted name of the program itself", "\"" + program + "\" " + data, true},
      {"several blanks and tabs", program + "  \t \t  " + data, true},
      {"control characters after the name", program + "\x01\x1f " + data, true},
      {"further Windows CGI arguments",
       program + " " + data + " " + wine.ProgramPath(site.root + "content.inp") + " " + wine.ProgramPath(elsewhere) +
           " \"q=a b\"",
       true},
      {"data file path in double quotes", program + " \"" + data + "\"", false},
      {"quote that never closes", "\"" + program + " " + data, false},
      {"program name alone", program, false},
      {"blanks after the program name alone", program + " \t ", false},
  };
  int counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RemoveTree(site.OutputPath());
    const RunResult run = RunWindowsCommandLine(exe, c.line);
    ExpectQuiet(run);
    EXPECT_EQ(testkit::Exists(site.OutputPath()), c.served);
    if (c.served) {
      ++counted;
      EXPECT_EQ(testkit::ReadFile(site.OutputPath()).substr(0, sizeof kHeader - 1), kHeader);
    }
    EXPECT_FALSE(testkit::Exists(elsewhere)) << "an argument behind the data file was used";
    // No hit without a response: the log holds one line per served case.
    const std::string log = testkit::ReadFile(site.LogPath());
    EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), counted);
  }
}

// Dates and times differ between any two runs; everything else must not.
std::string WithoutDatesAndTimes(const std::string& bytes) {
  static const std::regex date("[0-9]{2}/[0-9]{2}/[0-9]{2}");
  static const std::regex time("[0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(std::regex_replace(bytes, date, "MM/DD/YY"), time, "HH:MM:SS");
}

struct Outcome {
  std::vector<std::string> outputs;  // one per request, in order
  std::string log, salesLog;
  std::vector<int> exitCodes;
};

// Two sites of one server (multi-homing), a log carried over from earlier
// runs, templates with CR LF, NUL and bytes above 127, visitors with and
// without host names, one whose name needs escaping, and a template that
// goes missing: the same requests, in the same order, on one build.
Outcome RunScenario(Runner& runner) {
  Site site(runner);
  const std::string sep(1, runner.Separator());
  site.SetRegistry(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"
      "\"ServerRoot\"=" + testkit::RegQuoted(runner.ProgramPath(site.root)) + "\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"
      "\"/\"=" + testkit::RegQuoted("htdocs" + sep) + "\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\MultiHome\\HostName]\r\n"
      "\"1\"=\"www.example.org\"\r\n\"2\"=\"sales.example.org\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\MultiHome\\URLPrefix]\r\n"
      "\"2\"=\"/sales\"\r\n");
  const std::string salesCounter = site.root + "htdocs/sales/counter/";
  std::filesystem::create_directories(salesCounter);
  testkit::WriteFile(site.TemplatePath(), "<html><p>Page of ^</p>\r\n<p>~~~~~</p>\r\n</html>\r\n");
  const char salesTemplate[] = "\xE9t\xE9 ~~~~~ \0 ^ ~~~~~~\n";
  testkit::WriteFile(salesCounter + "pagcnt.html", std::string(salesTemplate, sizeof salesTemplate - 1));
  testkit::WriteFile(site.LogPath(), "41 192.0.2.7 01/05/02 09:30:12\r\n");

  struct Request {
    const char* server;
    const char* address;
    const char* host;  // nullptr: no Remote Host key
  } requests[] = {
      {"www.example.org", "198.51.100.4", nullptr},
      {"www.example.org", "198.51.100.5", "client.example.net"},
      {"sales.example.org", "203.0.113.9", "x<y>&z.example"},
      {"sales.example.org", "203.0.113.10", ""},
      {"unknown.example.org", "192.0.2.200", "\xC0\xFF.example"},
      {"www.example.org", "198.51.100.6", nullptr},  // after the template is gone
  };
  Outcome outcome;
  int n = 0;
  for (const Request& r : requests) {
    if (n == 5) std::filesystem::remove(site.TemplatePath());
    const std::string output = site.root + "out-" + std::to_string(n) + ".html";
    const std::string data = site.root + "request-" + std::to_string(n) + ".ini";
    std::string text = "[CGI]\r\nRequest Method=GET\r\nExecutable Path=/counter/lumeno.exe\r\nServer Name=" +
                       std::string(r.server) + "\r\nRemote Address=" + r.address + "\r\n";
    if (r.host) text += "Remote Host=" + std::string(r.host) + "\r\n";
    text += "[System]\r\nGMT Offset=0\r\nOutput File=" + runner.ProgramPath(output) + "\r\n";
    testkit::WriteFile(data, text);
    const RunResult run = runner.Run(runner.ProgramPath(data), RunOptions{{"TZ=UTC"}});
    EXPECT_EQ(run.out + run.err, "") << runner.Name();
    outcome.exitCodes.push_back(run.exitCode);
    outcome.outputs.push_back(WithoutDatesAndTimes(testkit::ReadFile(output)));
    ++n;
  }
  outcome.log = WithoutDatesAndTimes(testkit::ReadFile(site.LogPath()));
  outcome.salesLog = WithoutDatesAndTimes(testkit::ReadFile(salesCounter + "access.dat"));
  return outcome;
}

TEST(BothBuilds, TheSameRequestsGiveTheSameBytes) {
  SKIP_WITHOUT_WINE();
  const Outcome posix = RunScenario(PosixRunner());
  const Outcome wine = RunScenario(WineRunner());
  // The scenario did what it is meant to: pages with counts from the
  // carried-over log, a multi-homed site of its own, a missing template.
  ASSERT_EQ(posix.outputs.size(), 6u);
  EXPECT_NE(posix.outputs[1].find("43<br>Last accessed by 198.51.100.4 on MM/DD/YY at HH:MM:SS"), std::string::npos)
      << posix.outputs[1];
  EXPECT_NE(posix.outputs[3].find("2<br>Last accessed by x&lt;y&gt;&amp;z.example"), std::string::npos)
      << posix.outputs[3];
  EXPECT_EQ(posix.outputs[5], kHeader);
  EXPECT_EQ(posix.exitCodes, std::vector<int>(6, 0));
  EXPECT_EQ(wine.exitCodes, posix.exitCodes);
  for (std::size_t i = 0; i < posix.outputs.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(wine.outputs[i], posix.outputs[i]);
  }
  EXPECT_EQ(wine.log, posix.log);
  EXPECT_EQ(wine.salesLog, posix.salesLog);
  EXPECT_EQ(std::count(posix.log.begin(), posix.log.end(), '\n'), 5);
}

// The Windows twin of the file class: why an open failed, with the system's
// error and its text, and readers that share a file against one that holds
// it alone. Each refusal for sharing waits out the bound first.
TEST(WindowsFile, AFailedOpenTellsWhyAndReadersShare) {
  SKIP_WITHOUT_WINE();
  testkit::TempDir temp("winfile");
  const std::string& dir = temp.path();
  testkit::WriteFile(dir + "file", "x");
  std::filesystem::create_directory(dir + "dir");
  ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0644), 0);
  const auto path = [&](const std::string& name) { return WineRunner().ProgramPath(dir + name); };
  const auto refused = [](CFileException::Cause cause, long osError) {
    return "refused " + std::to_string(cause) + " " + std::to_string(osError) + " ";
  };
  struct Case {
    std::vector<std::string> opens;  // flags, name, flags, name, ...
    std::vector<std::string> lines;  // each line's start
  } cases[] = {
      {{"2", "missing"}, {refused(CFileException::fileNotFound, 2)}},
      {{"1001", "no\\such\\f"}, {refused(CFileException::badPath, 3)}},
      {{"2", "dir"}, {refused(CFileException::notRegularFile, 5)}},
      // Opens, as a pipe or a device does, and is no file on a disk.
      {{"2", "fifo"}, {refused(CFileException::notRegularFile, -1)}},
      {{"20", "fifo"}, {refused(CFileException::notRegularFile, -1)}},
      {{"20", "file", "20", "file", "0", "file"}, {"opened", "opened", refused(CFileException::sharingViolation, 32)}},
      {{"0", "file", "20", "file"}, {"opened", refused(CFileException::sharingViolation, 32)}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {WindowsBuildFile("tests/win32/lumeno_open.exe")};
    for (std::size_t i = 0; i < c.opens.size(); i += 2) {
      argv.push_back(c.opens[i]);
      argv.push_back(path(c.opens[i + 1]));
    }
    SCOPED_TRACE(c.opens[1]);
    const RunResult run = RunWindowsProgram(argv);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = testkit::Lines(run.out);
    for (auto& line : lines) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    ASSERT_EQ(lines.size(), c.lines.size()) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, c.lines[i].size()), c.lines[i]) << run.out;
      // The system's words follow, not a number.
      if (lines[i] != "opened") {
        EXPECT_TRUE(std::regex_search(lines[i].substr(c.lines[i].size()), std::regex("[A-Za-z]{3}"))) << lines[i];
      }
    }
  }
}

// The hit log's rotation on the Windows twin: the log copied aside and cut
// in place while held without sharing (Windows renames no file so held),
// the copy named once the log is cut, and the next rotation finishing one
// that died after the cut.
TEST(WindowsRotation, TheLogIsCopiedAndCutInPlace) {
  SKIP_WITHOUT_WINE();
  testkit::TempDir temp("winrotate");
  const std::string& dir = temp.path();
  const std::string old = "1 a 03/01/26 10:00:00\r\n2 b 03/01/26 10:00:01\r\n";
  const std::string last = "3 c 03/01/26 10:00:02\r\n";
  const auto rotate = [&](const std::string& copy) {
    return RunWindowsProgram({WindowsBuildFile("tests/win32/lumeno_rotate_log.exe"),
                              WineRunner().ProgramPath(dir + "access.dat"),
                              WineRunner().ProgramPath(dir + ".access.dat.rotating"), WineRunner().ProgramPath(dir + copy)});
  };
  testkit::WriteFile(dir + "access.dat", old + last);
  const RunResult first = rotate("access.dat.2026-03-01");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "rotated " + std::to_string(last.size()) + "\r\n");
  EXPECT_EQ(testkit::ReadFile(dir + "access.dat.2026-03-01"), old + last);
  EXPECT_EQ(testkit::ReadFile(dir + "access.dat"), last);
  EXPECT_FALSE(testkit::Exists(dir + ".access.dat.rotating"));

  // Died after the cut, before the copy was named; a request came since.
  const std::string next = "4 d 03/02/26 09:00:00\r\n";
  testkit::WriteFile(dir + ".access.dat.rotating", old + last);
  testkit::WriteFile(dir + "access.dat", last + next);
  const RunResult second = rotate("access.dat.2026-03-02");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "finished " + std::to_string(last.size()) + "\r\n");
  EXPECT_EQ(testkit::ReadFile(dir + "access.dat.2026-03-02"), old + last);
  EXPECT_EQ(testkit::ReadFile(dir + "access.dat"), last + next);
  EXPECT_FALSE(testkit::Exists(dir + ".access.dat.rotating"));
}

// The version block, the dialog template and the icon, as Windows reads
// them from lumeno.exe.
TEST(WindowsResources, VersionDialogAndIconReadBack) {
  SKIP_WITHOUT_WINE();
  const RunResult info = RunWindowsProgram(
      {WindowsBuildFile("tests/win32/lumeno_resinfo.exe"), WineRunner().ProgramPath(WindowsBuildFile("app/lumeno.exe"))});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.out,
            "signature 0xfeef04bd\n"
            "file version 1.0.0.1\n"
            "product version 1.0.0.1\n"
            "file flags mask 0x3f\n"
            "file flags 0x0\n"
            "file os 0x4\n"
            "file type 0x1\n"
            "file subtype 0x0\n"
            "translation 0x0409 1200\n"
            "string CompanyName \"\"\n"
            "string FileDescription \"Lumeno MFC Application\"\n"
            "string FileVersion \"1, 0, 0, 1\"\n"
            "string InternalName \"Lumeno\"\n"
            "string OriginalFilename \"lumeno.exe\"\n"
            "string ProductName \"Lumeno Application\"\n"
            "string ProductVersion \"1, 0, 0, 1\"\n"
            "string LegalCopyright absent\n"
            "string Comments absent\n"
            "dialog 102 style 0x800000c0 exstyle 0x0 at 0,0 size 57 by 40 menu '' class '' caption \"\"\n"
            "dialog 102 font 8 \"MS Sans Serif\"\n"
            "control 1 class #128 text \"OK\" at 5,4 size 50 by 14 style 0x50010001 exstyle 0x0\n"
            "control 2 class #128 text \"Cancel\" at 6,20 size 50 by 14 style 0x50010000 exstyle 0x0\n"
            "icon group 128 type 1 images 2\n"
            "icon 32x32 colours 16 planes 1 bits 4 image 32x32 4 bits\n"
            "icon 16x16 colours 16 planes 1 bits 4 image 16x16 4 bits\n");
}

// A GUI program (no console window opens for a request) that needs none of
// the compiler's run-time libraries beside it.
TEST(WindowsResources, AStaticGuiProgram) {
  const std::string exe = WindowsBuildFile("app/lumeno.exe");
  if (!testkit::Exists(exe)) {
    std::string why;
    WineRunner().Available(&why);
    GTEST_SKIP() << "no " << exe << ": " << why;
  }
  const std::string image = testkit::ReadFile(exe);
  ASSERT_GT(image.size(), 0x40u);
  ASSERT_EQ(image.substr(0, 2), "MZ");
  const std::uint32_t pe = static_cast<unsigned char>(image[0x3C]) | static_cast<unsigned char>(image[0x3D]) << 8 |
                           static_cast<unsigned char>(image[0x3E]) << 16 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(image[0x3F])) << 24;
  ASSERT_LT(pe + 24 + 70, image.size());
  ASSERT_EQ(image.substr(pe, 4), std::string("PE\0\0", 4));
  const std::size_t optional = pe + 24;
  EXPECT_EQ(static_cast<unsigned char>(image[optional]) | static_cast<unsigned char>(image[optional + 1]) << 8, 0x20B)
      << "not a 64-bit image";
  EXPECT_EQ(static_cast<unsigned char>(image[optional + 68]) | static_cast<unsigned char>(image[optional + 69]) << 8, 2)
      << "not the GUI subsystem";
  for (const char* dll : {"libstdc++", "libgcc_s", "libwinpthread"}) {
    EXPECT_EQ(image.find(dll), std::string::npos) << "needs " << dll;
  }
}

}  // namespace
}  // namespace e2e
