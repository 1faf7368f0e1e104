// The bridge as a web server runs it: CGI variables in, a CGI response out,
// and nothing of its private directory left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tools/testing/test_process.h"

namespace {

using testkit::Exists;
using testkit::ListDir;
using testkit::ReadFile;
using testkit::WriteFile;

// Writes its arguments, its data file and its content file into its output
// file, as a counter that shows what it was given.
constexpr char kShowAll[] =
    "#!/bin/sh\n"
    "{ printf 'Content-Type: text/plain\\n\\n'\n"
    "  printf 'ARGC=%s\\n' $#\n"
    "  for a in \"$@\"; do printf 'ARG=%s\\n' \"$a\"; done\n"
    "  printf 'REGISTRY=%s\\nTZ=%s\\n' \"$LUMENO_REGISTRY\" \"$TZ\"\n"
    "  printf 'DATA<<\\n'; cat \"$1\"; printf '>>\\n'\n"
    "  printf 'CONTENT<<'; cat \"$2\"; printf '>>\\n'\n"
    "} > \"$3\"\n";

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("bridge");
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/state").c_str(), 0700), 0);
  }
  void TearDown() override {
    // Every path of the bridge removes its directory.
    EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{});
    testkit::RemoveTree(dir_);
  }

  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, text, 0755);
    return path;
  }

  // A GET of /counter/lumeno.cgi unless the extra variables say otherwise.
  testkit::RunResult Bridge(const std::string& program, std::vector<std::string> extra = {},
                            const std::string& input = "", const std::string& bridge = LUMENO_TEST_BRIDGE,
                            std::vector<std::string> launcher = {}) {
    testkit::RunOptions options;
    options.env = {"GATEWAY_INTERFACE=CGI/1.1",
                   "SERVER_PROTOCOL=HTTP/1.1",
                   "REQUEST_METHOD=GET",
                   "SCRIPT_NAME=/counter/lumeno.cgi",
                   "SERVER_NAME=www.example.org",
                   "SERVER_PORT=80",
                   "REMOTE_ADDR=192.0.2.5",
                   "TMPDIR=" + tmp_,
                   "LUMENO_REGISTRY=" + dir_ + "/registry.reg",
                   "LUMENO_STATE_DIR=" + dir_ + "/state",
                   "TZ=UTC"};
    if (!program.empty()) options.env.push_back("LUMENO_PROGRAM=" + program);
    for (auto& e : extra) options.env.push_back(e);
    options.unset = {"QUERY_STRING", "CONTENT_LENGTH", "CONTENT_TYPE", "REMOTE_HOST"};
    if (program.empty()) options.unset.push_back("LUMENO_PROGRAM");
    options.input = input;
    options.timeoutMs = 20000;
    launcher.push_back(bridge);
    return testkit::Run(launcher, options);
  }

  // The data file as the fake counter copied it, read back with the
  // counter's own profile reader.
  std::string DataValue(const std::string& out, const char* section, const char* key) {
    const std::size_t begin = out.find("DATA<<\n"), end = out.find(">>\n", begin);
    if (begin == std::string::npos || end == std::string::npos) return "<no data file>";
    const std::string copy = dir_ + "/copy.ini";
    WriteFile(copy, out.substr(begin + 7, end - begin - 7));
    char buf[1024];
    GetPrivateProfileStringA(section, key, nullptr, buf, sizeof buf, copy.c_str());
    return buf;
  }

  std::string dir_;
  std::string tmp_;
};

TEST_F(BridgeTest, TheCounterGetsItsFilesAndTheBridgesEnvironment) {
  const auto run = Bridge(Script("show", kShowAll), {"QUERY_STRING=a=1&b=two words"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.out.rfind("Content-Type: text/plain\n\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("ARGC=4\n"), std::string::npos) << run.out;
  // One argument, never split, never through a shell.
  EXPECT_NE(run.out.find("ARG=a=1&b=two words\n"), std::string::npos);
  EXPECT_NE(run.out.find("REGISTRY=" + dir_ + "/registry.reg\n"), std::string::npos);
  EXPECT_NE(run.out.find("TZ=UTC\n"), std::string::npos);
  EXPECT_EQ(DataValue(run.out, "CGI", "Executable Path"), "/counter/lumeno.exe");
  EXPECT_EQ(DataValue(run.out, "CGI", "Query String"), "a=1&b=two words");
  const std::string token = DataValue(run.out, "CGI", "Remote Address");  // a token by default
  EXPECT_EQ(token.size(), 13u) << token;
  EXPECT_EQ(token[0], 'v');
  EXPECT_EQ(DataValue(run.out, "CGI", "Content Length"), "0");
  EXPECT_EQ(DataValue(run.out, "System", "GMT Offset"), "0");
  const std::string output = DataValue(run.out, "System", "Output File");
  EXPECT_EQ(output.rfind(tmp_ + "/lumeno-cgi.", 0), 0u) << output;
  EXPECT_NE(run.out.find("ARG=" + output + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("CONTENT<<>>"), std::string::npos);

  const auto noQuery = Bridge(dir_ + "/show");
  EXPECT_NE(noQuery.out.find("ARGC=3\n"), std::string::npos) << noQuery.out;
}

TEST_F(BridgeTest, APostBodyReachesTheContentFileUnread) {
  const std::string body = std::string("a=1&b=2\r\n[System]\r\nOutput File=/etc/x\0end", 41);
  const auto run = Bridge(Script("show", kShowAll),
                          {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/octet-stream",
                           "CONTENT_LENGTH=" + std::to_string(body.size())},
                          body + "and what follows the announced length");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("CONTENT<<" + body + ">>\n"), std::string::npos) << run.out;
  EXPECT_EQ(DataValue(run.out, "CGI", "Content Length"), std::to_string(body.size()));
  EXPECT_EQ(DataValue(run.out, "CGI", "Content Type"), "application/octet-stream");
  EXPECT_EQ(DataValue(run.out, "CGI", "Request Method"), "POST");

  // A body shorter than announced: what came, and its true length.
  const auto shorter = Bridge(dir_ + "/show", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=100"}, "only this");
  EXPECT_NE(shorter.out.find("CONTENT<<only this>>\n"), std::string::npos) << shorter.out;
  EXPECT_EQ(DataValue(shorter.out, "CGI", "Content Length"), "9");

  const auto bad = Bridge(dir_ + "/show", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=12abc"}, "x");
  EXPECT_EQ(bad.out.rfind("Status: 400 ", 0), 0u) << bad.out;
}

TEST_F(BridgeTest, OddServerNamesStayInTheirLine) {
  const std::string odd = "www.example.org\r\n[System]\r\nOutput File=/tmp/elsewhere\n= / [ ]";
  const auto run = Bridge(Script("show", kShowAll), {"SERVER_NAME=" + odd, "HTTP_USER_AGENT=" + odd});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(DataValue(run.out, "CGI", "Server Name"), "www.example.org  [System]  Output File=/tmp/elsewhere = / [ ]");
  EXPECT_EQ(DataValue(run.out, "System", "Output File").rfind(tmp_ + "/lumeno-cgi.", 0), 0u);
  const std::size_t begin = run.out.find("DATA<<\n") + 7;
  const auto lines = testkit::Lines(run.out.substr(begin, run.out.find(">>\n", begin) - begin));
  EXPECT_EQ(lines.size(), 20u);
}

// When the counter gives no response, the bridge says so in the status,
// with a short text for the visitor and the details in the server's log.
TEST_F(BridgeTest, NoUsableResponseIsABadGateway) {
  struct Case {
    const char* name;
    std::string program;
  } cases[] = {
      {"writes nothing", "/bin/true"},
      {"no such program", dir_ + "/missing"},
      {"no header block", Script("headless", "#!/bin/sh\nprintf 'just text' > \"$3\"\n")},
      {"crashes after a header", Script("crash", "#!/bin/sh\nprintf 'Content-Type: text/html\\n\\npart' > \"$3\"\n"
                                                 "kill -SEGV $$\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Bridge(c.program);
    EXPECT_EQ(run.exitCode, 0);
    if (std::string(c.name) == "crashes after a header") {
      // What the counter wrote before it failed is its response.
      EXPECT_EQ(run.out, "Content-Type: text/html\n\npart");
      continue;
    }
    EXPECT_EQ(run.out.rfind("Status: 502 Bad Gateway\nContent-Type: text/plain\n\n", 0), 0u) << run.out;
    EXPECT_NE(run.err.find("lumeno-cgi: "), std::string::npos);
    EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{});
  }
}

TEST_F(BridgeTest, NoPlaceForThePrivateDirectoryIsAServerError) {
  const auto run = Bridge(Script("show", kShowAll), {"TMPDIR=" + dir_ + "/missing"});
  EXPECT_EQ(run.out.rfind("Status: 500 Internal Server Error\n", 0), 0u) << run.out;
  EXPECT_NE(run.err.find(dir_ + "/missing"), std::string::npos) << run.err;
}

// Under the server's file-size limit the body can't be stored: the visitor
// gets a status and the log the reason, instead of a bridge that vanished.
TEST_F(BridgeTest, ABodyBeyondTheFileSizeLimitIsAServerError) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (Debian package util-linux)";
  const auto run = Bridge(Script("show", kShowAll), {"REQUEST_METHOD=POST", "CONTENT_LENGTH=5000"},
                          std::string(5000, 'x'), LUMENO_TEST_BRIDGE, {"/usr/bin/prlimit", "--fsize=1000", "--"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Status: 500 Internal Server Error\n", 0), 0u) << run.out;
  EXPECT_NE(run.err.find("can't store the request body: write("), std::string::npos) << run.err;
}

TEST_F(BridgeTest, ACounterThatHangsIsStoppedWithItsChildren) {
  const std::string pidFile = dir_ + "/sleeper.pid";
  const std::string hang =
      Script("hang", "#!/bin/sh\nsleep 60 &\necho $! > '" + pidFile + "'\nwait\n");
  const auto run = Bridge(hang, {"LUMENO_CGI_TIMEOUT=1"});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.out.rfind("Status: 504 Gateway Timeout\n", 0), 0u) << run.out;
  const int sleeper = std::atoi(ReadFile(pidFile).c_str());
  ASSERT_GT(sleeper, 0);
  // The shell's child was killed with it: gone, or a zombie left to init.
  // A process killed with SIGKILL still needs the processor once to end, so
  // on a busy machine it may read as running for a moment after the 504.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    const testkit::ProcStat st = testkit::ReadProcStat(sleeper);
    return !st.exists || st.state == 'Z';
  })) << ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
}

TEST_F(BridgeTest, AStopFromTheServerEndsTheCounterAndCleansUp) {
  const std::string stop = Script("stop", "#!/bin/sh\nkill -TERM $PPID\nsleep 30\n");
  const auto run = Bridge(stop);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.out, "");
}

// The counter itself, found beside the bridge as it is installed.
TEST_F(BridgeTest, TheRealCounterBesideTheBridge) {
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_TRUE(testkit::CopyFile(LUMENO_TEST_BRIDGE, bin + "/lumeno-cgi", 0755));
  ASSERT_TRUE(testkit::CopyFile(LUMENO_TEST_PROGRAM, bin + "/lumeno", 0755));
  const std::string site = dir_ + "/site";
  ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((site + "/counter").c_str(), 0755), 0);
  WriteFile(site + "/counter/pagcnt.html", "<p>~~~~~</p>");
  WriteFile(dir_ + "/registry.reg",
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"
            "\"ServerRoot\"=\"" + site + "\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"
            "\"/\"=\"/\"\r\n");
  const auto first = Bridge("", {"LUMENO_CGI_ADDRESSES=masked"}, "", bin + "/lumeno-cgi");
  EXPECT_EQ(first.out, "Content-Type: text/html\n\n<p>         1<br>Last accessed by Unknown on Unknown at Unknown"
                       "<br>Current visitor:192.0.2.0</p>") << first.err;
  // The host name of the server's look-up reaches the counter only in full.
  const auto second =
      Bridge("", {"REMOTE_HOST=client.example.net", "LUMENO_CGI_ADDRESSES=full"}, "", bin + "/lumeno-cgi");
  EXPECT_NE(second.out.find("         2<br>Last accessed by 192.0.2.0 on "), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("<br>Current visitor:client.example.net</p>"), std::string::npos);
  EXPECT_EQ(testkit::Lines(ReadFile(site + "/counter/access.dat")).size(), 2u);
}

// A request that gives the header alone: the log line names the time, the
// URL, the file at fault and why, found as lumeno-check finds it; the
// visitor is told whether the visit was counted, and never told wrongly.
TEST_F(BridgeTest, AHeaderAloneIsLoggedWithItsOneCause) {
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_TRUE(testkit::CopyFile(LUMENO_TEST_BRIDGE, bin + "/lumeno-cgi", 0755));
  ASSERT_TRUE(testkit::CopyFile(LUMENO_TEST_PROGRAM, bin + "/lumeno", 0755));
  // Readable by the runs as nobody; the private directories go in tmp_.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(tmp_.c_str(), 01777);
  const std::string site = dir_ + "/site", counter = site + "/counter/";
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string owner = me->pw_name;
  const bool root = ::geteuid() == 0;
  const std::string server = root ? std::string(::getpwuid(65534)->pw_name) : owner;
  const std::vector<std::string> asServer =
      root ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}
           : std::vector<std::string>{};
  constexpr char kNotCounted[] = "The counter could not count this visit.\n";
  constexpr char kCounted[] = "This visit was counted, but its page can't be shown.\n";
  constexpr char kMaybe[] = "The counter could not show its page; this visit may not have been counted.\n";
  int holder = -1;
  const auto writeRegistry = [&] {
    WriteFile(dir_ + "/registry.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion]\r\n"
              "\"ServerRoot\"=\"" +
                  site +
                  "\"\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\WebServer\\CurrentVersion\\DocMap]\r\n"
                  "\"/\"=\"/\"\r\n");
  };
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string script;
    std::string line;  // after the time and "lumeno-cgi: "
    const char* visitor;
    std::size_t records;  // in the log afterwards
    bool asServer = false;
  } cases[] = {
      {"an unwritable directory", [&] { ::chmod(counter.c_str(), 0755); }, "/counter/lumeno.cgi",
       "/counter/lumeno.cgi: " + counter + "access.dat: Permission denied: the directory belongs to " + owner +
           ", mode 0755, the server runs as " + server + " (nothing counted)",
       kNotCounted, 0, true},
      {"a missing directory", [] {}, "/nowhere/lumeno.cgi",
       "/nowhere/lumeno.cgi: " + site + "/nowhere: No such file or directory (nothing counted)", kNotCounted, 0},
      {"a missing template", [&] { ::unlink((counter + "pagcnt.html").c_str()); }, "/counter/lumeno.cgi",
       "/counter/lumeno.cgi: " + counter +
           "pagcnt.html: No such file or directory (the hit was counted, no page shown)",
       kCounted, 1},
      {"a log held past the wait",
       [&] {
         WriteFile(counter + "access.dat", "");
         holder = ::open((counter + "access.dat").c_str(), O_RDONLY | O_CLOEXEC);
         ::flock(holder, LOCK_EX);
       },
       "/counter/lumeno.cgi",
       "/counter/lumeno.cgi: " + counter + "access.dat: held by another process for longer than a request waits",
       kMaybe, 0},
      {"a log that is a directory", [&] { ::mkdir((counter + "access.dat").c_str(), 0755); }, "/counter/lumeno.cgi",
       "/counter/lumeno.cgi: " + counter + "access.dat: a directory (nothing counted)", kNotCounted, 0},
      {"no registry", [&] { ::unlink((dir_ + "/registry.reg").c_str()); }, "/counter/lumeno.cgi",
       "/counter/lumeno.cgi: " + dir_ + "/registry.reg: No such file or directory (nothing counted)", kNotCounted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RemoveTree(site);
    ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(counter.c_str(), 0777), 0);
    ::chmod(counter.c_str(), 0777);
    WriteFile(counter + "pagcnt.html", "<p>~~~~~</p>");
    writeRegistry();
    c.breakIt();
    const auto run = Bridge("", {"SCRIPT_NAME=" + c.script, "LUMENO_CGI_ADDRESSES=masked"}, "", bin + "/lumeno-cgi",
                            c.asServer ? asServer : std::vector<std::string>{});
    if (holder >= 0) ::close(holder);
    holder = -1;
    EXPECT_EQ(run.out, std::string("Status: 502 Bad Gateway\nContent-Type: text/plain\n\n") + c.visitor);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(run.err, m, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ lumeno-cgi: (.*)\n)")))
        << run.err;
    if (!m.empty()) {
      EXPECT_EQ(m[1].str(), c.line);
    }
    const std::string log = ReadFile(counter + "access.dat");
    struct stat st;
    if (::stat((counter + "access.dat").c_str(), &st) == 0 && S_ISREG(st.st_mode))
      EXPECT_EQ(testkit::Lines(log).size(), c.records) << log;
    else
      EXPECT_EQ(c.records, 0u);
  }
}

// Outside a request the bridge answers its options; inside one, a
// visitor's query words passed as arguments never reach them.
TEST(BridgeUsage, OptionsOnlyOutsideARequest) {
  testkit::RunOptions options;
  options.unset = {"GATEWAY_INTERFACE"};
  const auto version = testkit::Run({LUMENO_TEST_BRIDGE, "--version"}, options);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "lumeno-cgi " LUMENO_VERSION "\n");
  const auto bad = testkit::Run({LUMENO_TEST_BRIDGE, "--bogus"}, options);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("lumeno-cgi: unknown option --bogus\nusage: lumeno-cgi"), std::string::npos) << bad.err;

  options.unset.clear();
  options.env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=HEAD", "QUERY_STRING=--version"};
  const auto asked = testkit::Run({LUMENO_TEST_BRIDGE, "--version"}, options);
  EXPECT_EQ(asked.out, "Content-Type: text/html\n\n") << "a HEAD gets the counter's header, not the version";
}

}  // namespace
