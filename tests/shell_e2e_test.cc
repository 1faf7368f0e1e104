// The process as a server sees it: command line, output file and header,
// exit code, silence.
#include "tools/testing/e2e_test_support.h"

namespace e2e {
namespace {

using ShellTest = BuildTest;

TEST_P(ShellTest, ResponseBeginsWithTheContentTypeHeader) {
  testkit::WriteFile(site_->TemplatePath(), "<p>~~~~~</p>");
  const auto response = site_->Request();
  ExpectQuiet(response.run);
  const unsigned char expected[] = {0x43, 0x6F, 0x6E, 0x74, 0x65, 0x6E, 0x74, 0x2D, 0x54, 0x79, 0x70, 0x65, 0x3A,
                                    0x20, 0x74, 0x65, 0x78, 0x74, 0x2F, 0x68, 0x74, 0x6D, 0x6C, 0x0A, 0x0A};
  ASSERT_GE(response.bytes.size(), sizeof expected);
  EXPECT_EQ(response.bytes.substr(0, sizeof expected), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  EXPECT_NE(response.bytes.find("Current visitor:198.51.100.4"), std::string::npos);
}

// A data file that names no output file: nothing is created, nothing counted.
TEST_P(ShellTest, NoOutputFileMeansNoResponseAndNoHit) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  const std::string withoutKey = site_->root + "none.ini";
  testkit::WriteFile(withoutKey, "[CGI]\r\nExecutable Path=/counter/lumeno.exe\r\nRemote Address=1.2.3.4\r\n[System]\r\n");
  const std::string inCgi = site_->root + "incgi.ini";
  testkit::WriteFile(inCgi, "[CGI]\r\nExecutable Path=/counter/lumeno.exe\r\nOutput File=" +
                       runner_->ProgramPath(site_->OutputPath()) + "\r\n[System]\r\nGMT Offset=0\r\n");
  for (const std::string& file : {withoutKey, inCgi, site_->root + "missing.ini"}) {
    SCOPED_TRACE(file);
    const auto response = site_->RunDataFile(file);
    ExpectQuiet(response.run);
    EXPECT_FALSE(response.exists);
    EXPECT_FALSE(testkit::Exists(site_->LogPath()));
  }
}

TEST_P(ShellTest, AnExistingOutputFileHoldsOnlyTheNewResponse) {
  // No template: the response is the header alone, and the hit is counted.
  testkit::WriteFile(site_->OutputPath(), std::string(5000, 'x'));
  const auto response = site_->RunDataFile(site_->WriteDataFile("192.0.2.1"));
  ExpectQuiet(response.run);
  EXPECT_EQ(response.bytes, kHeader);
  EXPECT_NE(testkit::ReadFile(site_->LogPath()).find("1 192.0.2.1 "), std::string::npos);
}

TEST_P(ShellTest, AnOutputFileHeldByAnotherProcessIsLeftUntouched) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  testkit::WriteFile(site_->OutputPath(), "someone else's");
  {
    auto hold = runner_->HoldOpen(site_->OutputPath());
    const auto response = site_->RunDataFile(site_->WriteDataFile("192.0.2.1"));
    ExpectQuiet(response.run);
  }
  EXPECT_EQ(testkit::ReadFile(site_->OutputPath()), "someone else's");
  EXPECT_FALSE(testkit::Exists(site_->LogPath()));
}

// Windows CGI passes the content file, output file and query behind the
// data file; only the first token counts. Tails without a usable token
// name no data file.
TEST_P(ShellTest, CommandLineTails) {
  testkit::WriteFile(site_->TemplatePath(), "~~~~~");
  const std::string data = runner_->ProgramPath(site_->WriteDataFile("192.0.2.9"));
  struct Case {
    std::string tail;
    bool served;
  } cases[] = {
      {data + " " + runner_->ProgramPath(site_->root + "content.txt") + " " +
           runner_->ProgramPath(site_->OutputPath()) + " q=1",
       true},
      {"  \t " + data, true},
      {"", false},
      {"   ", false},
      {"\"" + data + "\"", false},
      {std::string(600, 'a') + " " + data, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail.substr(0, 80));
    testkit::RemoveTree(site_->OutputPath());
    const RunResult run = runner_->Run(c.tail);
    ExpectQuiet(run);
    EXPECT_EQ(testkit::Exists(site_->OutputPath()), c.served);
  }
}

LUMENO_FOR_EVERY_BUILD(ShellTest);

}  // namespace
}  // namespace e2e
