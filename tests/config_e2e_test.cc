// Where the counter keeps its files, as the server's settings say.
#include <unistd.h>

#include <filesystem>

#include "tests/e2e_test_support.h"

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

LUMENO_FOR_EVERY_BUILD(DocumentDirectoryTest);

}  // namespace
}  // namespace e2e
