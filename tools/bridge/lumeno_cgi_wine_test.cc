// lumeno-cgi.exe under Wine, run as IIS runs a CGI program: the variables
// that IIS sets, the request body on standard input, the response read from
// standard output. Installed as on Windows: the bridge and the counter side
// by side in a directory whose path holds blanks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tools/testing/e2e.h"
#include "tools/testing/e2e_wine.h"
#include "tools/testing/test.h"
#include "tools/web/visitor_token.h"

namespace {

using testkit::ReadFile;
using testkit::WriteFile;

// What IIS 10 hands a CGI program for GET /counter/lumeno.cgi on its
// default site (allowPathInfo off: PATH_INFO is the script's own path).
std::vector<std::string> IisEnvironment() {
  return {"GATEWAY_INTERFACE=CGI/1.1",
          "SERVER_SOFTWARE=Microsoft-IIS/10.0",
          "SERVER_PROTOCOL=HTTP/1.1",
          "SERVER_NAME=www.example.org",
          "SERVER_PORT=80",
          "SERVER_PORT_SECURE=0",
          "HTTPS=off",
          "REQUEST_METHOD=GET",
          "SCRIPT_NAME=/counter/lumeno.cgi",
          "PATH_INFO=/counter/lumeno.cgi",
          "PATH_TRANSLATED=C:\\inetpub\\wwwroot\\counter\\lumeno.cgi",
          "QUERY_STRING=",
          "REMOTE_ADDR=198.51.100.4",
          "REMOTE_HOST=198.51.100.4",
          "REMOTE_PORT=50123",
          "LOCAL_ADDR=127.0.0.1",
          "CONTENT_LENGTH=0",
          "AUTH_TYPE=",
          "LOGON_USER=",
          "REMOTE_USER=",
          "INSTANCE_ID=1",
          "INSTANCE_META_PATH=/LM/W3SVC/1",
          "APPL_MD_PATH=/LM/W3SVC/1/ROOT",
          "APPL_PHYSICAL_PATH=C:\\inetpub\\wwwroot\\",
          "HTTP_HOST=www.example.org",
          "HTTP_USER_AGENT=Mozilla/5.0 (Windows NT 10.0; Win64; x64)",
          "HTTP_ACCEPT=text/html",
          "HTTP_CONNECTION=keep-alive"};
}

class WineBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::WineRunner().Available(&why)) GTEST_SKIP() << why;
    for (const char* file : {"tools/bridge/lumeno-cgi.exe", "tests/win32/lumeno_fake_counter.exe"}) {
      if (!testkit::Exists(e2e::WindowsBuildFile(file)))
        GTEST_SKIP() << "the Windows build has no " << e2e::WindowsBuildFile(file);
    }
    site_ = std::make_unique<e2e::Site>(e2e::WineRunner());
    bin_ = site_->root + "Program Files/Lumeno/";
    std::filesystem::create_directories(bin_);
    ASSERT_TRUE(testkit::CopyFile(e2e::WindowsBuildFile("tools/bridge/lumeno-cgi.exe"), bin_ + "lumeno-cgi.exe", 0755));
    ASSERT_TRUE(testkit::CopyFile(e2e::WindowsBuildFile("app/lumeno.exe"), bin_ + "lumeno.exe", 0755));
    fake_ = e2e::WindowsBuildFile("tests/win32/lumeno_fake_counter.exe");
    state_ = site_->root + "state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    std::string temp = e2e::RunWindowsProgram({fake_, "--temp"}, {}).out;
    while (!temp.empty() && (temp.back() == '\\' || temp.back() == '\n' || temp.back() == '\r')) temp.pop_back();
    ASSERT_FALSE(temp.empty());
    tempWin_ = temp;
    temp_ = e2e::WindowsHostPath(temp);
  }

  std::string Win(const std::string& hostPath) const { return e2e::WineRunner().ProgramPath(hostPath); }

  // One request as IIS makes it; extra variables replace IIS's own.
  e2e::RunResult Bridge(const std::vector<std::string>& extra = {}, const std::string& input = "") {
    e2e::RunOptions options;
    options.env = IisEnvironment();
    options.env.push_back("LUMENO_STATE_DIR=" + Win(state_));
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    return e2e::RunWindowsProgram({bin_ + "lumeno-cgi.exe"}, options, input);
  }
  e2e::RunResult Fake(const std::string& query, std::vector<std::string> extra = {}, const std::string& input = "") {
    extra.push_back("LUMENO_PROGRAM=" + Win(fake_));
    extra.push_back("QUERY_STRING=" + query);
    return Bridge(extra, input);
  }

  // The request directories that are still there.
  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    for (const auto& name : testkit::ListDir(temp_)) {
      if (name.rfind("lumeno-cgi.", 0) == 0) left.push_back(name);
    }
    return left;
  }
  void ExpectNothingLeft() {
    EXPECT_TRUE(testkit::WaitUntil([&] { return Left().empty(); })) << "a request directory is left in " << temp_;
  }
  // How many fake counters run in the prefix, once that is none or the wait
  // ends; those still there then are ended, so that the next test of this
  // prefix starts with none.
  int FakesRunning() {
    int running = -1;
    testkit::WaitUntil(
        [&] {
          running = std::atoi(e2e::RunWindowsProgram({fake_, "--count"}, {}).out.c_str());
          return running == 0;
        },
        10000, 100);
    if (running != 0) e2e::RunWindowsProgram({"taskkill.exe", "/F", "/IM", "lumeno_fake_counter.exe"}, {});
    return running;
  }

  // A value of the data file that the fake counter copied into its response.
  std::string DataValue(const std::string& out, const char* section, const char* key) {
    const std::size_t begin = out.find("DATA<<"), end = out.find(">>\n", begin);
    if (begin == std::string::npos || end == std::string::npos) return "<no data file>";
    const std::string copy = site_->root + "copy.ini";
    WriteFile(copy, out.substr(begin + 6, end - begin - 6));
    char buf[1024];
    GetPrivateProfileStringA(section, key, nullptr, buf, sizeof buf, copy.c_str());
    return buf;
  }

  std::unique_ptr<e2e::Site> site_;
  std::string bin_, fake_, temp_, tempWin_, state_;
};

TEST_F(WineBridgeTest, TheCounterBesideTheBridgeCountsEachRequest) {
  WriteFile(site_->TemplatePath(), "<p>~~~~~</p>");
  const auto first = Bridge({"LUMENO_CGI_ADDRESSES=masked"});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out,
            "Content-Type: text/html\n\n<p>         1<br>Last accessed by Unknown on Unknown at Unknown"
            "<br>Current visitor:198.51.100.0</p>")
      << first.err;
  EXPECT_EQ(first.err, "");
  ExpectNothingLeft();

  // By default a token, the same as the POSIX build makes from the day's key
  // with its own library: BCrypt's HMAC is the same function.
  const auto second = Bridge({"REMOTE_ADDR=203.0.113.9", "REMOTE_HOST=203.0.113.9"});
  EXPECT_EQ(second.err, "");
  const auto keys = testkit::ListDir(state_);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].rfind("key-", 0), 0u) << keys[0];
  const std::string keyText = ReadFile(state_ + "/" + keys[0]);
  ASSERT_EQ(keyText.size(), web::kKeyBytes);
  web::VisitorKey key;
  std::copy(keyText.begin(), keyText.end(), key.begin());
  const std::string token =
      web::VisitorToken(key, "203.0.113.9", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "www.example.org");
  EXPECT_NE(second.out.find("         2<br>Last accessed by 198.51.100.0 on "), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("<br>Current visitor:" + token + "</p>"), std::string::npos) << second.out;
  const auto lines = testkit::Lines(ReadFile(site_->LogPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("1 198.51.100.0 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("2 " + token + " ", 0), 0u) << lines[1];
  ExpectNothingLeft();
}

// The count answers of lumeno-cgi.exe: run in the bridge, on the same log.
TEST_F(WineBridgeTest, TheCountOnAnyPage) {
  const auto svg = Bridge({"QUERY_STRING=svg"});
  EXPECT_EQ(svg.err, "");
  EXPECT_EQ(svg.out.rfind("Content-Type: image/svg+xml\nCache-Control: no-cache, no-store, must-revalidate, "
                          "max-age=0\n",
                          0),
            0u)
      << svg.out;
  EXPECT_NE(svg.out.find("<title>page views: 1</title>"), std::string::npos) << svg.out;
  const auto view = Bridge({"QUERY_STRING=json&view"});
  EXPECT_EQ(view.out.substr(view.out.find("\n\n") + 2), "{\"count\":1}\n") << view.out;
  const auto txt = Bridge({"QUERY_STRING=txt"});
  EXPECT_EQ(txt.out.substr(txt.out.find("\n\n") + 2), "2\n") << txt.out;
  EXPECT_EQ(testkit::Lines(ReadFile(site_->LogPath())).size(), 2u);
  ExpectNothingLeft();
}

// A key file that can't be the day's key is refused, not replaced.
TEST_F(WineBridgeTest, AKeyOfTheWrongSizeIsRefusedAndTheAddressMasked) {
  WriteFile(site_->TemplatePath(), "<p>~~~~~</p>");
  Bridge();  // makes the day's key
  const auto names = testkit::ListDir(state_);
  ASSERT_EQ(names.size(), 1u);
  WriteFile(state_ + "/" + names[0], "short");
  const auto run = Bridge();
  EXPECT_NE(run.out.find("<br>Current visitor:198.51.100.0</p>"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("lumeno-cgi: the visitor key is not a regular file of 32 bytes; remove it ("),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(state_ + "/" + names[0]), "short");
}

// lumeno-cgi.exe's key store on a new day: CreateHardLink in place of
// link(), which only one of the bridges can win.
TEST_F(WineBridgeTest, SixteenAtOnceOnANewDayShareOneKey) {
  testkit::TempDir out("wine-keys");
  const auto children = testkit::ForkTogether(16, [&](int i) {
    const auto run = Bridge({"QUERY_STRING=txt"});
    WriteFile(out.Path(std::to_string(i)), run.err);
    return run.exitCode;
  });
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ReadFile(out.Path(std::to_string(i))), "") << i;
  const auto names = testkit::ListDir(state_);
  ASSERT_EQ(names.size(), 1u) << "a temporary left beside the key";
  EXPECT_EQ(names[0].rfind("key-", 0), 0u) << names[0];
  std::set<std::string> hosts;
  const auto lines = testkit::Lines(ReadFile(site_->LogPath()));
  for (const std::string& line : lines) {
    const std::size_t blank = line.find(' ');
    hosts.insert(line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1));
  }
  EXPECT_EQ(lines.size(), 16u);
  EXPECT_EQ(hosts.size(), 1u) << "one visitor, one key, one token";
}

// What the counter is handed, as its own C run-time and profile reader see it.
TEST_F(WineBridgeTest, TheCounterGetsItsFilesInADirectoryOnlyItsUserMayOpen) {
  const std::string body = std::string("a=1&b=2\r\n[System]\r\nOutput File=C:\\x\0end", 40);
  const std::string query = "q=\"two words\" \\\"";
  const auto run = Fake(query,
                        {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                         "CONTENT_LENGTH=" + std::to_string(body.size())},
                        body + "and what follows the announced length");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.out.rfind("Content-Type: text/plain\n\n", 0), 0u) << run.out << run.err;

  const std::string dir = tempWin_ + "\\lumeno-cgi.";
  const std::vector<std::string> args = testkit::Lines(run.out.substr(run.out.find("ARGC=")));
  ASSERT_GE(args.size(), 6u) << run.out;
  EXPECT_EQ(args[0], "ARGC=5");
  EXPECT_EQ(args[2].rfind("ARG=" + dir, 0), 0u) << args[2];
  EXPECT_EQ(args[2].substr(args[2].size() - 12), "\\request.ini");
  EXPECT_EQ(args[3].substr(args[3].size() - 12), "\\content.bin");
  EXPECT_EQ(args[4].substr(args[4].size() - 12), "\\output.html");
  // One argument, as the visitor sent it, blanks, quotes and backslashes too.
  EXPECT_EQ(args[5], "ARG=" + query);
  // The program's path is quoted; the data file's path is the first token after it.
  const std::string cmdline = run.out.substr(run.out.find("CMDLINE=") + 8);
  std::string program(1, '"');  // appended, not '+': GCC 12 warns wrongly about "x" + string
  program += Win(fake_);
  program += "\" ";
  EXPECT_EQ(cmdline.rfind(program + dir, 0), 0u) << cmdline;

  // Wine keeps no DACL of its own for a file: it shows one made from the
  // mode it chose for the DACL it was given. Without that DACL everyone
  // could read the directory; with it, only the user and the user's group.
  EXPECT_NE(run.out.find("DIRECTORY=user=1 world=0\n"), std::string::npos) << run.out;

  EXPECT_EQ(DataValue(run.out, "CGI", "Server Software"), "Microsoft-IIS/10.0");
  EXPECT_EQ(DataValue(run.out, "CGI", "Executable Path"), "/counter/lumeno.exe");
  EXPECT_EQ(DataValue(run.out, "CGI", "Request Method"), "POST");
  const std::string token = DataValue(run.out, "CGI", "Remote Address");  // a token, by default
  EXPECT_EQ(token.size(), web::kTokenLength) << token;
  EXPECT_EQ(token[0], 'v');
  EXPECT_EQ(DataValue(run.out, "CGI", "Remote Host"), "");
  EXPECT_EQ(DataValue(run.out, "CGI", "Content Length"), std::to_string(body.size()));
  EXPECT_EQ(DataValue(run.out, "System", "Output File").rfind(dir, 0), 0u);
  EXPECT_NE(run.out.find("CONTENT<<" + body + ">>\n"), std::string::npos) << run.out;
  ExpectNothingLeft();
}

TEST_F(WineBridgeTest, NoUsableResponseIsABadGatewayWithALogLine) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string log;
  } cases[] = {
      {"no output file", {"LUMENO_PROGRAM=" + Win(fake_), "QUERY_STRING=no-output"},
       "lumeno-cgi: the counter left no output file: CreateFileA(\""},
      {"no such program", {"LUMENO_PROGRAM=" + Win(site_->root + "missing.exe")},
       "lumeno-cgi: can't start the counter: CreateProcessA(\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Bridge(c.env);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("Status: 502 Bad Gateway\nContent-Type: text/plain\n\n", 0), 0u) << run.out;
    EXPECT_EQ(testkit::WithoutLogTimes(run.err).rfind(c.log, 0), 0u) << run.err;
    ExpectNothingLeft();
  }
}

TEST_F(WineBridgeTest, AHangIsEndedAtTheTimeLimitWithAllItStarted) {
  const auto run = Fake("hang", {"LUMENO_CGI_TIMEOUT=1"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.rfind("Status: 504 Gateway Timeout\n", 0), 0u) << run.out;
  EXPECT_NE(run.err.find("took longer than 1 s and was stopped"), std::string::npos) << run.err;
  EXPECT_EQ(FakesRunning(), 0);
  ExpectNothingLeft();
}

// IIS ends a CGI program that overruns its own limit; the counter goes with it.
TEST_F(WineBridgeTest, ABridgeEndedByTheServerTakesTheCounterAlong) {
  const auto run = Fake("end-bridge");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(FakesRunning(), 0);
  for (const auto& name : Left()) testkit::RemoveTree(temp_ + "/" + name);
}

// IIS gives a CGI program one pipe for its output and its error stream: the
// bridge's log lines must stay out of the response, before its header above all.
TEST_F(WineBridgeTest, WhereTheErrorStreamIsTheResponseTheLogStaysOutOfIt) {
  const std::string host = e2e::WindowsBuildFile("tests/win32/lumeno_cgi_host.exe");
  if (!testkit::Exists(host)) GTEST_SKIP() << "the Windows build has no " << host;
  WriteFile(site_->TemplatePath(), "<p>~~~~~</p>");
  auto asIisRunsIt = [&](const std::vector<std::string>& extra) {
    e2e::RunOptions options;
    options.env = IisEnvironment();
    options.env.push_back("LUMENO_STATE_DIR=" + Win(state_));
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    return e2e::RunWindowsProgram({host, Win(bin_ + "lumeno-cgi.exe")}, options);
  };
  // A warning of the bridge's, then the page.
  const auto page = asIisRunsIt({"LUMENO_CGI_CRAWLERS=" + Win(site_->root + "missing.txt")});
  EXPECT_EQ(page.out.rfind("Content-Type: text/html\n\n<p>         1<br>", 0), 0u) << page.out;
  EXPECT_EQ(page.out.find("lumeno-cgi:"), std::string::npos) << page.out;
  // A failure: the status line first, and the details nowhere in the response.
  const auto failed = asIisRunsIt({"LUMENO_PROGRAM=" + Win(site_->root + "missing.exe")});
  EXPECT_EQ(failed.out.rfind("Status: 502 Bad Gateway\n", 0), 0u) << failed.out;
  EXPECT_EQ(failed.out.find("lumeno-cgi:"), std::string::npos) << failed.out;
  ExpectNothingLeft();
}

// The bridge's own answers, which come from the portable sequence, with the
// Windows paths and files they need.
TEST_F(WineBridgeTest, TheBridgesOwnAnswersHoldOnWindows) {
  WriteFile(bin_ + "crawlers.txt", "# installed beside the bridge\nExampleCrawler\n");
  WriteFile(site_->root + "named.txt", "OtherAgent\n");
  WriteFile(site_->TemplatePath(), "<p>~~~~~</p>");
  const std::string crawlerPage = "Status: 200 OK\nContent-Type: text/html\nX-Robots-Tag: noindex\n\n";
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string input;
    std::string response;  // what it begins with
    std::string log;       // what the log holds; "" for no log at all
  } cases[] = {
      {"a HEAD", {"REQUEST_METHOD=HEAD"}, "", "Content-Type: text/html\n\n", ""},
      {"a crawler of the list beside the bridge", {"HTTP_USER_AGENT=ExampleCrawler/2.1"}, "", crawlerPage, ""},
      {"a crawler of a list named by its Windows path",
       {"HTTP_USER_AGENT=OtherAgent/1.0", "LUMENO_CGI_CRAWLERS=" + Win(site_->root + "named.txt")}, "", crawlerPage,
       ""},
      {"a content length that is no number", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=12abc"}, "x",
       "Status: 400 Bad Request\n", "lumeno-cgi: CONTENT_LENGTH is not a number"},
      {"a body over the limit", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=2000", "LUMENO_CGI_MAX_BODY=1000"},
       std::string(2000, 'x'), "Status: 413 Payload Too Large\n", "over the limit of 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Bridge(c.env, c.input);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind(c.response, 0), 0u) << run.out;
    if (c.log.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.log), std::string::npos) << run.err;
    }
    EXPECT_FALSE(testkit::Exists(site_->LogPath())) << "counted";
    ExpectNothingLeft();
  }

  // A counter that could write no more than its header counted nothing.
  std::filesystem::remove(site_->TemplatePath());
  std::filesystem::remove_all(site_->counter);
  const auto alone = Bridge();
  EXPECT_EQ(alone.out.rfind("Status: 502 Bad Gateway\n", 0), 0u) << alone.out;
  // The log line names the directory that is missing, as lumeno-check.exe would.
  EXPECT_NE(alone.err.find("lumeno-cgi: /counter/lumeno.cgi: " + Win(site_->root) + "htdocs/counter: "),
            std::string::npos)
      << alone.err;
  EXPECT_NE(alone.err.find(" (nothing counted)"), std::string::npos) << alone.err;
  EXPECT_NE(alone.out.find("\n\nThe counter could not count this visit.\n"), std::string::npos) << alone.out;
  ExpectNothingLeft();
}

}  // namespace
